// File fingerprints: the digest against the system's own sha256sum, progress, cancellation, and
// the refusals (missing file, folder, file written to while it was read).

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fingerprint.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What the system's sha256sum says about a file.
std::string sha256sum_of(const fs::path &file)
{
    // The expected digest comes from a separate program, so an error in the hashing code cannot
    // confirm itself.
    std::string out;
    const int status = test::run_command("sha256sum " + test::shell_quote(file.string()), &out);
    EXPECT_EQ(status, 0) << out;
    // The tool prints the digest, then a space and the file name; cutting at the first space
    // leaves the digest.
    return out.substr(0, out.find(' '));
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct SizeCase
{
    const char *label;
    std::size_t size;
};

class FingerprintMatchesSha256sum : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(FingerprintMatchesSha256sum, OnFilesOfEverySize)
{
    TempDir dir;
    const fs::path file = test::random_bytes_file(dir.path(), "clip.bin", GetParam().size, 7);

    const FingerprintResult result = fingerprint_file(file.string());

    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.fingerprint.sha256, sha256sum_of(file));
    EXPECT_EQ(result.fingerprint.size, static_cast<std::int64_t>(GetParam().size));
    EXPECT_EQ(result.fingerprint.path, file.string());
    // The size and time stored with the digest must equal a fresh stat of the untouched file,
    // since later cheap checks rely on that comparison.
    EXPECT_EQ(result.fingerprint.stat(), stat_file(file.string()));
}

// The sizes sit on the edges of the read loop: nothing to read, less than a chunk, exactly one, a
// single byte left over, and several chunks with a partial one at the end.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FingerprintMatchesSha256sum,
    ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                      SizeCase{"one_chunk", FINGERPRINT_CHUNK_BYTES},
                      SizeCase{"chunk_and_a_byte", FINGERPRINT_CHUNK_BYTES + 1},
                      SizeCase{"several_chunks", 3 * FINGERPRINT_CHUNK_BYTES + 12345}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Sha256, PiecesGiveTheDigestOfTheWhole)
{
    TempDir dir;
    const fs::path file = test::random_bytes_file(dir.path(), "data.bin", 100000, 3);
    const std::string data = test::read_file(file);

    Sha256 hash;
    // 777 divides neither the data nor SHA-256's 64-byte blocks. 128 full pieces cover 99456 bytes
    // and the last holds 544, so updates begin at shifting places within a block and leftovers
    // have to be carried over.
    for (std::size_t at = 0; at < data.size(); at += 777)
        hash.update(std::string_view(data).substr(at, 777));
    const std::string pieces = hash.hex_digest();

    EXPECT_EQ(pieces, sha256sum_of(file));
    EXPECT_EQ(sha256_hex(data), pieces);
    // The object starts over after a digest.
    hash.update(data);
    // Without the reset, this digest would cover the data twice and differ from the first.
    EXPECT_EQ(hash.hex_digest(), pieces);
}

TEST(Fingerprint, ReportsProgressUpToTheSize)
{
    TempDir dir;
    // Two and a half chunks, so the last step is shorter than the others and the final report has
    // to be the true size, not a multiple of the chunk.
    const std::size_t size = 5 * FINGERPRINT_CHUNK_BYTES / 2;
    const fs::path file = test::random_bytes_file(dir.path(), "clip.bin", size);

    std::vector<std::int64_t> seen;
    const FingerprintResult result =
        fingerprint_file(file.string(), {}, [&](std::int64_t done, std::int64_t total) {
            EXPECT_EQ(total, static_cast<std::int64_t>(size));
            seen.push_back(done);
        });

    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_GE(seen.size(), 3u);
    // The first report comes before any bytes are counted, which lets a progress display start
    // from zero.
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), static_cast<std::int64_t>(size));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Fingerprint, StopsWhenCancelled)
{
    TempDir dir;
    const fs::path file =
        test::random_bytes_file(dir.path(), "clip.bin", 8 * FINGERPRINT_CHUNK_BYTES);
    std::stop_source stop;
    std::int64_t last = 0;

    const FingerprintResult result =
        fingerprint_file(file.string(), stop.get_token(), [&](std::int64_t done, std::int64_t) {
            last = done;
            // The stop is requested from inside the callback once a chunk has been counted. One
            // more report would raise last to two chunks and fail the check below.
            if (done >= static_cast<std::int64_t>(FINGERPRINT_CHUNK_BYTES))
                stop.request_stop();
        });

    EXPECT_TRUE(result.cancelled());
    // A cancelled run hands out no digest, so a hash of part of the file cannot be mistaken for
    // the whole.
    EXPECT_TRUE(result.fingerprint.sha256.empty());
    // It stopped at the next chunk, not at the end of the file.
    EXPECT_EQ(last, static_cast<std::int64_t>(FINGERPRINT_CHUNK_BYTES));
}

TEST(Fingerprint, RefusesWhatIsNoReadableFile)
{
    TempDir dir;
    const FingerprintResult missing = fingerprint_file((dir / "gone.mp4").string());
    EXPECT_EQ(missing.status, FingerprintResult::Status::Failed);
    EXPECT_FALSE(missing.error.empty());
    // The path is filled in even on failure, so a caller can say which file was refused.
    EXPECT_EQ(missing.fingerprint.path, (dir / "gone.mp4").string());

    const FingerprintResult folder = fingerprint_file(dir.str());
    EXPECT_EQ(folder.status, FingerprintResult::Status::Failed);
    EXPECT_FALSE(folder.error.empty());

    // stat_file refuses a missing file and a folder alike with an empty result.
    EXPECT_FALSE(stat_file((dir / "gone.mp4").string()));
    EXPECT_FALSE(stat_file(dir.str()));
}

TEST(Fingerprint, FailsWhenTheFileIsWrittenWhileItIsRead)
{
    TempDir dir;
    const fs::path file =
        test::random_bytes_file(dir.path(), "growing.bin", 3 * FINGERPRINT_CHUNK_BYTES);
    bool appended = false;

    const FingerprintResult result =
        fingerprint_file(file.string(), {}, [&](std::int64_t done, std::int64_t) {
            // Appends once, after some bytes have been read. The temporary stream closes at the
            // end of its statement, so the file has grown before hashing goes on.
            if (done > 0 && !appended) {
                std::ofstream(file, std::ios::binary | std::ios::app) << "more";
                appended = true;
            }
        });

    EXPECT_EQ(result.status, FingerprintResult::Status::Failed);
    EXPECT_NE(result.error.find("changed while"), std::string::npos) << result.error;
}

TEST(FileStat, ModificationTimeKeepsNanoseconds)
{
    TempDir dir;
    const fs::path file = test::random_bytes_file(dir.path(), "clip.bin", 10);
    // The first entry is the access time and the second the modification time; the latter is the
    // one checked.
    const struct timespec times[2] = {{1612325106, 123456789}, {1612325106, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const auto stat = stat_file(file.string());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->size, 10);
    EXPECT_EQ(stat->mtime, "2021-02-03T04:05:06.123456789Z");
    // With zero nanoseconds the fraction is left out entirely, not written as zeros.
    EXPECT_EQ(format_file_time(1612325106, 0), "2021-02-03T04:05:06Z");
}

} // namespace
} // namespace casemire
