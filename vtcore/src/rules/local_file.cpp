#include "local_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vtcore/rules/agent.h"

namespace vtcore::rules::detail {

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::optional<std::string> read_local_file(const std::string &path, const std::string &what,
                                           Privacy privacy, bool missing_ok, std::size_t max_bytes)
{
    // Opened without following a final link, then checked through the open descriptor, so the
    // file checked is the file read.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT && missing_ok)
            return std::nullopt;
        if (errno == ELOOP)
            throw ConfigError(what + " " + path + " is a symbolic link; name the file itself");
        throw ConfigError("Cannot open " + what + " " + path + ": " + std::strerror(errno));
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ConfigError(what + " " + path + " is not a regular file");
    if (privacy == Privacy::Private) {
        if (st.st_uid != ::geteuid())
            throw ConfigError(what + " " + path + " belongs to another user");
        if ((st.st_mode & 077) != 0)
            throw ConfigError(what + " " + path + " can be read or written by others (mode " +
                              mode_text(st.st_mode) + "); make it private with chmod 600");
    }
    if (static_cast<std::size_t>(st.st_size) > max_bytes)
        throw ConfigError(what + " " + path + " is larger than " + std::to_string(max_bytes) +
                          " bytes");
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ConfigError("Cannot read " + what + " " + path + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes)
            throw ConfigError(what + " " + path + " is larger than " + std::to_string(max_bytes) +
                              " bytes");
    }
    return content;
}

nlohmann::json parse_local_json(const std::string &text, const std::string &what)
{
    bool too_deep = false;
    const nlohmann::json::parser_callback_t depth_limit =
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json &) {
            if (depth > MAX_JSON_DEPTH)
                too_deep = true;
            return !too_deep;
        };
    auto document = nlohmann::json::parse(text, depth_limit, false);
    if (too_deep)
        throw ConfigError(what + " is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                          " levels");
    if (document.is_discarded())
        throw ConfigError(what + " is not valid JSON");
    return document;
}

void write_private_file(const std::string &path, const std::string &data)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec)
            throw Error("Cannot make the folder " + folder.string() + ": " + ec.message());
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        throw Error(path + " is not a regular file of this user; it is left as it is");
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0)
        throw Error("Cannot write beside " + path + ": " + std::strerror(errno));
    const auto fail = [&](const std::string &doing) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        throw Error("Cannot " + doing + " " + path + ": " + reason);
    };
    // mkstemp makes the file private (0600) whatever the umask.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        fail("flush");
    if (::close(fd.release()) != 0)
        fail("close");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("replace");
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

} // namespace vtcore::rules::detail
