#include "core/atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace casemire {
namespace fs = std::filesystem;

namespace {

std::string sys_error(const std::string &what, const std::string &path, int err)
{
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "' (" +
           what + ")";
}

// "." + name + "." + 16 hex digits + ".tmp", as temp_name_for makes them.
bool is_temporary_of(const std::string &candidate, const std::string &name)
{
    const std::string head = "." + name + ".";
    constexpr std::size_t HEX = 16;
    if (candidate.size() != head.size() + HEX + 4 || candidate.compare(0, head.size(), head) != 0 ||
        candidate.compare(candidate.size() - 4, 4, ".tmp") != 0)
        return false;
    return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       candidate.end() - 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ".<name>.part-" + 8 hex digits, as part_path_for makes them.
bool is_part_file_name(const std::string &candidate)
{
    constexpr std::string_view MARK = ".part-";
    constexpr std::size_t HEX = 8;
    if (candidate.size() < 1 + 1 + MARK.size() + HEX || candidate.front() != '.')
        return false;
    const std::size_t at = candidate.size() - HEX - MARK.size();
    return candidate.compare(at, MARK.size(), MARK) == 0 &&
           std::all_of(candidate.end() - HEX, candidate.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_stale(const fs::directory_entry &entry, fs::file_time_type now)
{
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    return !ec && now - written >= std::chrono::seconds(STALE_TEMPORARY_SECONDS);
}

std::string temp_name_for(const fs::path &target)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return (target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp"))
        .string();
}

} // namespace

std::string resolve_save_target(const std::string &path)
{
    std::error_code ec;
    if (!fs::is_symlink(path, ec))
        return path;
    // Follows a chain of links to the final name, also when that file does not exist yet.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec || resolved.empty() ? path : resolved.string();
}

int remove_stale_temporaries(const std::string &path)
{
    const fs::path target(resolve_save_target(path));
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string name = target.filename().string();
    const auto now = fs::file_time_type::clock::now();
    int removed = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        std::error_code entry_ec;
        if (!is_temporary_of(entry.path().filename().string(), name) ||
            !entry.is_regular_file(entry_ec))
            continue;
        if (!is_stale(entry, now))
            continue;
        if (fs::remove(entry.path(), entry_ec))
            ++removed;
    }
    return removed;
}

std::string part_path_for(const std::string &output)
{
    static thread_local std::mt19937 rng{std::random_device{}()};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(rng()));
    const fs::path path(output);
    return (path.parent_path() / ("." + path.filename().string() + suffix)).string();
}

int remove_stale_part_files(const std::string &dir)
{
    const auto now = fs::file_time_type::clock::now();
    int removed = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
        std::error_code entry_ec;
        // Only regular files by their own name: a link of that name is not followed anywhere.
        if (!is_part_file_name(entry.path().filename().string()) ||
            !entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec) || !is_stale(entry, now))
            continue;
        if (fs::remove(entry.path(), entry_ec))
            ++removed;
    }
    return removed;
}

std::string refuse_non_regular_target(const std::string &path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return {}; // nothing there yet (or a dangling link, whose target will be created)
    if (S_ISREG(st.st_mode))
        return {};
    const char *kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return "'" + path + "' is " + kind + ", not a regular file; it is never replaced";
}

std::string write_file_atomically(const std::string &requested_path, std::string_view data)
{
    // Saving through a link must change the file it points at; renaming over the link itself
    // would replace the link with a copy and leave the real file behind with the old content.
    const std::string path = resolve_save_target(requested_path);
    const fs::path target(path);
    if (std::string refused = refuse_non_regular_target(path); !refused.empty())
        return refused;

    // The rename below would replace a read-only file without a word (renaming needs only the
    // folder's permission), so the file's own permission is checked first. Root passes access(),
    // hence the mode bits as well.
    struct stat existing
    {
    };
    if (::stat(path.c_str(), &existing) == 0) {
        if (::access(path.c_str(), W_OK) != 0)
            return sys_error("not writable", requested_path, errno);
        if ((existing.st_mode & 0222) == 0)
            return sys_error("read-only", requested_path, EACCES);
    }

    const std::string tmp = temp_name_for(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return sys_error("create", path, errno);

    auto fail = [&](const char *what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sys_error(what, path, err);
    };

    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail("fsync");

    // Keep the permissions of the file we replace (a case file may be shared read-only).
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0)
        ::fchmod(fd, st.st_mode & 07777);

    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sys_error("close", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sys_error("rename", path, err);
    }
    // Make the rename itself durable.
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

} // namespace casemire
