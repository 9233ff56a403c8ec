#include "core/atomic_file.h"

#include <cerrno>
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
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "' (" + what
           + ")";
}

std::string temp_name_for(const fs::path &target)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return (target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp")).string();
}

} // namespace

std::string write_file_atomically(const std::string &path, std::string_view data)
{
    const fs::path target(path);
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
    struct stat st{};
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
