#include "core/case_lock.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/atomic_file.h"

namespace casemire {
namespace fs = std::filesystem;

CaseLock::CaseLock(std::string case_path, int fd)
    : case_path_(std::move(case_path))
    , fd_(fd)
{
}

CaseLock::~CaseLock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::string CaseLock::lock_path_for(const std::string &case_path)
{
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(resolve_save_target(case_path), ec), ec);
    if (ec || real.empty())
        real = fs::absolute(case_path, ec);
    return (real.parent_path() / ("." + real.filename().string() + ".lock")).string();
}

std::unique_ptr<CaseLock> CaseLock::acquire(const std::string &case_path, std::string *error)
{
    if (error)
        error->clear();
    const std::string lock_path = lock_path_for(case_path);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = std::string(std::strerror(errno)) + ": '" + lock_path + "'";
        return nullptr;
    }
    // flock belongs to the open file description: a second open of the same file conflicts even
    // inside this process (a second window), and the kernel drops the lock when the process dies.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (error && err != EWOULDBLOCK)
            *error = std::string(std::strerror(err)) + ": '" + lock_path + "'";
        return nullptr;
    }
    return std::unique_ptr<CaseLock>(new CaseLock(case_path, fd));
}

} // namespace casemire
