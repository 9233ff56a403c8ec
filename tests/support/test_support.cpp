/*
 * Gives tests scoped control of process-wide state, plain file and shell helpers, and lookup of
 * test data. The scoped classes change the state in the constructor and put it back in the
 * destructor, so nested ones must end in reverse order. The lookups prefer environment variables
 * and build on each other: source_dir feeds shared_dir, which feeds the model and media folders.
 */
#include "support/test_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

#include "utils/logging.h"

namespace casemire::test {
namespace fs = std::filesystem;

TempDir::TempDir()
{
    fs::path root;
    if (const char *t = std::getenv("VT_TEST_TMP"); t && *t)
        root = t;
    else
        root = fs::temp_directory_path() / "vtcasemire-tests";
    fs::create_directories(root);
    std::random_device rd;
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "t%08x%08x", rd(), rd());
        path_ = root / name;
        // False means the name is already taken, so another is drawn; other failures throw.
        if (fs::create_directory(path_))
            break;
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have made the folder read-only, which would stop its entries from being deleted.
    // The error code keeps the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

CaptureStdout::CaptureStdout()
    : old_(std::cout.rdbuf(buffer_.rdbuf()))
{
}
CaptureStdout::~CaptureStdout()
{
    // Must happen before buffer_ is destroyed, or std::cout would keep writing to a dead buffer.
    std::cout.rdbuf(old_);
}

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000))
{
    logging::add_sink(sink_);
}

LogCapture::~LogCapture()
{
    logging::remove_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const
{
    return sink_->last_formatted();
}

bool LogCapture::contains(const std::string &needle) const
{
    for (const auto &l : lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

ScopedEnv::ScopedEnv(const char *name, const char *value)
    : name_(name)
{
    // Copied before the change, since setenv may invalidate the pointer. had_old_ tells a variable
    // set to empty from one that was unset.
    const char *old = std::getenv(name);
    had_old_ = old != nullptr;
    if (old)
        old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_old_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &p, const std::string &data)
{
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

int run_command(const std::string &command, std::string *output)
{
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buf{};
    std::string out;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (output)
        *output = out;
    // -1 stands for a command ended by a signal, as well as for a pipe that could not be opened,
    // in which case `output` is left untouched.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

fs::path source_dir()
{
    if (const char *s = std::getenv("VT_SOURCE_DIR"); s && *s)
        return s;
#ifdef VT_DEFAULT_SOURCE_DIR
    return VT_DEFAULT_SOURCE_DIR;
#else
    return {};
#endif
}

fs::path shared_dir()
{
    // The variable's value is returned without checking that the folder exists, unlike the sibling
    // folder below.
    if (const char *s = std::getenv("VT_SHARED_DIR"); s && *s)
        return s;
    const fs::path src = source_dir();
    std::error_code ec;
    if (!src.empty() && fs::is_directory(src / ".." / "shared", ec))
        return fs::weakly_canonical(src / ".." / "shared", ec);
    return {};
}

fs::path reference_model_dir()
{
    const fs::path shared = shared_dir();
    // Joining onto an empty path would give a relative one that no longer reads as absent.
    return shared.empty() ? fs::path() : shared / "models" / "detector";
}

fs::path superres_model_dir()
{
    const fs::path shared = shared_dir();
    return shared.empty() ? fs::path() : shared / "models" / "superres";
}

fs::path media_dir()
{
    std::vector<fs::path> candidates;
    if (const char *d = std::getenv("VT_TEST_DATA"); d && *d)
        candidates.push_back(fs::path(d) / "media");
#ifdef VT_DEFAULT_TEST_DATA
    // A benchmark started by hand, outside ctest: the cache the media fixture fills in this build.
    candidates.push_back(fs::path(VT_DEFAULT_TEST_DATA) / "media");
#endif
    if (const fs::path shared = shared_dir(); !shared.empty())
        candidates.push_back(shared / "media");
    // The first candidate holding vtest.avi wins, so a cache folder not yet filled falls through
    // to the next.
    for (const auto &c : candidates)
        if (fs::exists(c / "vtest.avi"))
            return c;
    return {};
}

} // namespace casemire::test
