#pragma once

#include <unistd.h>

namespace casemire {

// An open file descriptor, closed when it goes: every way out of a function that opened a file
// closes it. Not copyable; -1 holds nothing.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1)
        : fd_(fd)
    {
    }
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace casemire
