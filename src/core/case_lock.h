#pragma once

#include <memory>
#include <string>

namespace casemire {

// An advisory lock on one case file, so that two windows or two instances never save over each
// other. The lock lives on a hidden file beside the case (".<name>.lock"), not on the case file
// itself, because every save replaces the case file by a rename and a lock on the old file would
// not be seen by whoever opens the new one. Links are resolved first, so a case opened through a
// link and through its real name is one case. The lock goes when the object is destroyed or the
// process ends (also when it is killed); the lock file itself stays, empty, and is reused.
class CaseLock
{
public:
    ~CaseLock();
    CaseLock(const CaseLock &) = delete;
    CaseLock &operator=(const CaseLock &) = delete;

    // The lock on `case_path`, or null when another holder has it (or the folder cannot hold a
    // lock file; `error` then says why, and is empty when the case is simply in use).
    static std::unique_ptr<CaseLock> acquire(const std::string &case_path,
                                             std::string *error = nullptr);

    // The lock file used for `case_path`.
    static std::string lock_path_for(const std::string &case_path);

    const std::string &case_path() const { return case_path_; }

private:
    CaseLock(std::string case_path, int fd);

    std::string case_path_;
    int fd_ = -1;
};

} // namespace casemire
