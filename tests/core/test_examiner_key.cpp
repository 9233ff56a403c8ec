// The examiner's signing key: created on first use as a private file, loaded again as the same
// key, readable by OpenSSL's own tool, refused when it is not the examiner's own, and the same
// key for two processes that create it at once.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/examiner_key.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t mode_of(const fs::path &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(ExaminerKey, CreatedOnFirstUseAsAPrivateFileAndLoadedAgain)
{
    TempDir dir;
    const fs::path path = dir / "config" / "vtcasemire" / EXAMINER_KEY_FILE;
    std::string error;
    const auto key = ExaminerKey::load_or_create(path.string(), &error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(key->public_key().size(), 32u);
    EXPECT_EQ(key->fingerprint(), ExaminerKey::fingerprint_of(key->public_key()));

    const auto again = ExaminerKey::load_or_create(path.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint(), key->fingerprint());

    // The fingerprint as the README tells an examiner to compute it from the key file.
    std::string out;
    ASSERT_EQ(test::run_command("openssl pkey -in " + test::shell_quote(path.string()) +
                                    " -pubout -outform DER | tail -c 32 | sha256sum",
                                &out),
              0);
    EXPECT_EQ(out.substr(0, 64), key->fingerprint());

    const std::string signature = key->sign("a record");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(ExaminerKey::verify(key->public_key(), "a record", signature));
    EXPECT_FALSE(ExaminerKey::verify(key->public_key(), "a record.", signature));
    const auto other = ExaminerKey::load_or_create((dir / "other.pem").string());
    ASSERT_TRUE(other);
    EXPECT_NE(other->fingerprint(), key->fingerprint());
    EXPECT_FALSE(ExaminerKey::verify(other->public_key(), "a record", signature));
    EXPECT_FALSE(ExaminerKey::verify(key->public_key().substr(1), "a record", signature));
}

TEST(ExaminerKey, AKeyOthersCouldReadIsNarrowed)
{
    TempDir dir;
    const fs::path path = dir / "key.pem";
    ASSERT_TRUE(ExaminerKey::load_or_create(path.string()));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_TRUE(ExaminerKey::load_or_create(path.string()));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ExaminerKey, RefusesWhatIsNotTheExaminersOwnKey)
{
    TempDir dir;
    const fs::path fifo = dir / "fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path garbage = dir / "garbage.pem";
    test::write_file(garbage,
                     "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    ::chmod(garbage.c_str(), 0600);
    const fs::path rsa = dir / "rsa.pem";
    ASSERT_EQ(
        test::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                          test::shell_quote(rsa.string()) + " 2> /dev/null"),
        0);
    const fs::path link = dir / "link.pem";
    const fs::path real = dir / "real.pem";
    ASSERT_TRUE(ExaminerKey::load_or_create(real.string()));
    fs::create_symlink(real, link);
    std::vector<std::pair<fs::path, std::string>> cases = {
        {fifo, "not a regular file"},
        {garbage, "not an Ed25519 private key"},
        {rsa, "not an Ed25519 private key"},
        {link, "Cannot open the examiner key"},
    };
    if (::geteuid() == 0) {
        // Root can give a file away, and so can make this case.
        const fs::path foreign = dir / "foreign.pem";
        fs::copy_file(real, foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
        cases.emplace_back(foreign, "belongs to another user");
    }
    for (const auto &[path, message] : cases) {
        std::string error;
        EXPECT_FALSE(ExaminerKey::load_or_create(path.string(), &error)) << path;
        EXPECT_NE(error.find(message), std::string::npos) << path << ": " << error;
    }
}

TEST(ExaminerKey, TwoProcessesCreatingItAtOnceShareOneKey)
{
    TempDir dir;
    const fs::path path = dir / "shared" / "key.pem";
    constexpr int CHILDREN = 4;
    int pipes[CHILDREN][2];
    std::vector<pid_t> children;
    for (int c = 0; c < CHILDREN; ++c) {
        ASSERT_EQ(::pipe(pipes[c]), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const auto key = ExaminerKey::load_or_create(path.string());
            const std::string print = key ? key->fingerprint() : std::string(64, '-');
            const bool sent = ::write(pipes[c][1], print.data(), print.size()) ==
                              static_cast<ssize_t>(print.size());
            ::_exit(sent ? 0 : 1);
        }
        children.push_back(pid);
        ::close(pipes[c][1]);
    }
    std::vector<std::string> prints;
    for (int c = 0; c < CHILDREN; ++c) {
        std::string print(64, '\0');
        EXPECT_EQ(::read(pipes[c][0], print.data(), print.size()), 64);
        ::close(pipes[c][0]);
        int status = 0;
        ::waitpid(children[c], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        prints.push_back(print);
    }
    const auto key = ExaminerKey::load_or_create(path.string());
    ASSERT_TRUE(key);
    for (const std::string &print : prints)
        EXPECT_EQ(print, key->fingerprint());
    // One key file and nothing else beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}),
              1);
}

TEST(Base64, RoundTripsAndTakesOnlyTheCanonicalForm)
{
    for (const std::string &data : {std::string(), std::string("f"), std::string("fo"),
                                    std::string("foo"), std::string("\0\xff\x10", 3)}) {
        const std::string text = base64_encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), data);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_FALSE(base64_decode("Zm9"));
    EXPECT_FALSE(base64_decode("Zm9v!mFy"));
    EXPECT_FALSE(base64_decode("Zh==")); // a stray bit in the padding
    EXPECT_FALSE(base64_decode("Zm=v"));
}

} // namespace
} // namespace casemire
