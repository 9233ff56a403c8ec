/*
 * Measures what probe_export reports for generated clips that are whole, cut in half, empty,
 * random or absent. One helper makes a ten-second source, as streamed Matroska or indexed MP4.
 * Each test hands a path and a cancel flag that stays false to the probe, then compares the
 * verdict, covered seconds, frame count or error text.
 */
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "nvr/export_probe.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using casemire::nvr::probe_export;
namespace fs = std::filesystem;

// 100 frames at 10 a second give the 10 s that the tests measure against. If the clip can't be
// made, the failure is recorded with its message and the empty path is still returned.
fs::path clip(bool streamed, std::vector<std::string> extra = {})
{
    casemire::test::ClipSpec spec;
    spec.container = streamed ? "mkv" : "mp4";
    spec.fps_num = 10;
    spec.frame_count = 100;
    spec.gop = 10;
    spec.streamed = streamed;
    spec.extra_args = std::move(extra);
    std::string error;
    const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

TEST(ExportProbe, CompleteFilesCoverTheirLength)
{
    const std::atomic<bool> cancel{false};
    for (const bool streamed : {true, false}) {
        const auto result = probe_export(clip(streamed).string(), cancel);
        EXPECT_TRUE(result.is_video) << result.error;
        EXPECT_NEAR(result.covered_seconds, 10.0, 0.15) << (streamed ? "streamed" : "indexed");
        EXPECT_EQ(result.frames, 100);
    }
}

TEST(ExportProbe, FileCutShortCoversOnlyWhatArrived)
{
    casemire::test::TempDir tmp;
    const std::atomic<bool> cancel{false};
    // A recorder's stream without an index, and a file whose header (written first) promises the
    // whole length.
    for (const auto &source : {clip(true), clip(false, {"-movflags", "+faststart"})}) {
        const auto cut = casemire::test::truncated_copy(source, tmp.path(), 0.5);
        const auto result = probe_export(cut.string(), cancel);
        EXPECT_TRUE(result.is_video) << source << ": " << result.error;
        EXPECT_GT(result.covered_seconds, 0.0) << source;
        // Half the bytes need not hold exactly half the seconds, so the limit is 7 rather than 5.
        // A probe that believed the header's length would report 10 and fail here.
        EXPECT_LT(result.covered_seconds, 7.0) << source;
    }
}

TEST(ExportProbe, EmptyAndNonVideoFilesAreNotVideos)
{
    casemire::test::TempDir tmp;
    const std::atomic<bool> cancel{false};
    casemire::test::write_file(tmp / "empty.mkv", "");
    auto result = probe_export((tmp / "empty.mkv").string(), cancel);
    EXPECT_FALSE(result.is_video);
    EXPECT_EQ(result.error, "the file is empty");
    const auto noise = casemire::test::random_bytes_file(tmp.path(), "noise.mkv", 200'000);
    result = probe_export(noise.string(), cancel);
    EXPECT_FALSE(result.is_video);
    EXPECT_FALSE(result.error.empty());
    // For a file that does not exist only the verdict is fixed, not the error text.
    result = probe_export((tmp / "missing.mkv").string(), cancel);
    EXPECT_FALSE(result.is_video);
}

} // namespace
