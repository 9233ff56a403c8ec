// The advisory lock that keeps two windows or instances from saving over the same case.

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/case_lock.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

TEST(CaseLock, OneHolderAtATimeAlsoThroughALinkAndAcrossProcesses)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    test::write_file(file, "{}");
    fs::create_symlink(file, dir / "alias.vtvproj");

    std::string error;
    auto first = CaseLock::acquire(file.string(), &error);
    ASSERT_TRUE(first) << error;
    // A second holder in this process (another window), also through a link, is refused as
    // "in use", not as a failure.
    EXPECT_FALSE(CaseLock::acquire(file.string(), &error));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(CaseLock::acquire((dir / "alias.vtvproj").string(), &error));
    EXPECT_TRUE(error.empty());
    // Another case in the same folder is independent.
    EXPECT_TRUE(CaseLock::acquire((dir / "other.vtvproj").string()));

    // Another process is refused too.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(CaseLock::acquire(file.string()) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Released with its holder; the lock file stays beside the case, hidden.
    first.reset();
    EXPECT_TRUE(CaseLock::acquire(file.string()));
    EXPECT_TRUE(fs::exists(dir / ".case.vtvproj.lock"));
}

TEST(CaseLock, AFolderThatCannotHoldTheLockFileIsAnErrorNotInUse)
{
    std::string error;
    EXPECT_FALSE(CaseLock::acquire("/proc/no-such-folder/case.vtvproj", &error));
    EXPECT_FALSE(error.empty());
}
