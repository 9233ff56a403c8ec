// The worker's first step: the pictures of a run read from a generated clip through the media
// layer, checked by the number burned into each picture and by its own presentation time.

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QString>

#include "enhancement/enhancement_worker.h"
#include "enhancement/video_frames.h"
#include "playback/frame_index.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

// ASSERT cannot be used in a function that returns a value, so a failure is recorded and an empty
// path returned; callers must check for it before going on.
fs::path clip_of(const ClipSpec &spec)
{
    std::string error;
    fs::path path = make_clip(clip_cache_dir(), spec, &error);
    if (path.empty())
        ADD_FAILURE() << "cannot make " << spec.file_name() << ": " << error;
    return path;
}

// The end is exclusive: numbers(20, 40) runs from 20 to 39, and an end at or below first gives an
// empty list.
std::vector<int> numbers(int first, int end)
{
    std::vector<int> out;
    for (int n = first; n < end; ++n)
        out.push_back(n);
    return out;
}

struct CollectCase
{
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    const char *name;
    ClipSpec spec;
    // Centre and count are a wish that frame_window fits to the clip; the test takes its expected
    // length from the fitted window.
    int center;
    int count;
};

// Fixes the length at 90 pictures, which the centres in the case list rely on. Empty units leave
// the clip without a pattern of varying picture durations.
ClipSpec spec_of(std::string codec, std::string container, int gop, int b_frames,
                 std::vector<int> units = {}, int rotation = 0)
{
    ClipSpec spec;
    spec.codec = std::move(codec);
    spec.container = std::move(container);
    spec.frame_count = 90;
    spec.gop = gop;
    spec.b_frames = b_frames;
    spec.frame_units = std::move(units);
    spec.rotation = rotation;
    return spec;
}

class CollectVideoFrames : public ::testing::TestWithParam<CollectCase>
{
};

} // namespace

TEST_P(CollectVideoFrames, EachPictureIsTheOneItsNumberNames)
{
    const CollectCase &c = GetParam();
    const fs::path clip = clip_of(c.spec);
    ASSERT_FALSE(clip.empty());
    // The window is half open, so end - first is the number of pictures expected.
    const auto [first, end] = frame_window(c.center, c.count, c.spec.frame_count);
    FrameRequest request{clip.string(), numbers(first, end)};
    std::vector<int> reported;
    const CollectedVideoFrames got =
        collect_video_frames(request, nullptr, [&](int done, int total) {
            // The total stays the same through the run while done climbs from 1 in steps of one,
            // with no report skipped or repeated.
            EXPECT_EQ(total, end - first);
            reported.push_back(done);
        });
    EXPECT_TRUE(got.error.empty()) << got.error;
    EXPECT_FALSE(got.cancelled);
    ASSERT_EQ(static_cast<int>(got.frames.size()), end - first);
    EXPECT_EQ(reported, numbers(1, end - first + 1));
    const FrameIndexPtr index = frame_index_for(clip.string()).index;
    ASSERT_TRUE(index);
    for (std::size_t i = 0; i < got.frames.size(); ++i) {
        const CollectedFrame &f = got.frames[i];
        EXPECT_EQ(f.frame_number, request.frame_numbers[i]);
        // frame_number alone could merely echo the request; the number read from the pixels proves
        // that the right picture was decoded.
        EXPECT_EQ(burned_frame_number(f.image), f.frame_number) << "frame " << f.frame_number;
        // Upright, as the player shows it.
        EXPECT_EQ(f.image.size(), cv::Size(c.spec.width, c.spec.height));
        // The picture's own time, as the readers give it (the index), which is the clip's to
        // the container's precision (Matroska keeps milliseconds).
        EXPECT_EQ(f.seconds, index->seconds(f.frame_number)) << "frame " << f.frame_number;
        // Rounding to whole milliseconds can be off by up to 0.0005 s, and the tolerance sits just
        // above that.
        EXPECT_NEAR(f.seconds, clip_frame_time(c.spec, f.frame_number), 0.0006)
            << "frame " << f.frame_number;
    }
}

// With B-frames pictures are stored in another order than they are shown. Eleven pictures centred
// on 2 would reach back to -3, and centred on 88 forward to 93, beyond the last picture, 89. In
// the variable-rate clip a time cannot be had by dividing the number by a fixed rate.
INSTANTIATE_TEST_SUITE_P(
    Enhancement, CollectVideoFrames,
    ::testing::Values(CollectCase{"h264_bframes_middle", spec_of("libx264", "mp4", 12, 3), 45, 11},
                      CollectCase{"h264_bframes_start", spec_of("libx264", "mp4", 12, 3), 2, 11},
                      CollectCase{"h264_bframes_end", spec_of("libx264", "mp4", 12, 3), 88, 11},
                      CollectCase{"mpeg4_avi_middle", spec_of("mpeg4", "avi", 10, 0), 50, 7},
                      CollectCase{"variable_rate_mkv",
                                  spec_of("libx264", "mkv", 15, 2, alternating_rates()), 61, 9},
                      CollectCase{"rotated_mp4", spec_of("libx264", "mp4", 12, 0, {}, 90), 30, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CollectVideoFramesCancel, StopsBetweenPicturesAndKeepsNone)
{
    const ClipSpec spec = spec_of("libx264", "mp4", 12, 3);
    const fs::path clip = clip_of(spec);
    ASSERT_FALSE(clip.empty());
    std::atomic<bool> cancel{false};
    int reports = 0;
    const CollectedVideoFrames got =
        collect_video_frames({clip.string(), numbers(20, 40)}, &cancel, [&](int done, int) {
            ++reports;
            // The flag is raised from within the report of the third picture, so the collector has
            // to look at it again before reading the fourth. The three pictures already read are
            // dropped, not returned as a partial run.
            if (done == 3)
                cancel = true;
        });
    EXPECT_TRUE(got.cancelled);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(reports, 3); // not one picture read after the cancel
}

TEST(CollectVideoFramesFailure, AFileThatCannotBeReadGivesNoFrames)
{
    TempDir dir;
    const fs::path junk = random_bytes_file(dir.path(), "junk.mp4", 4096);
    // The cancel flag and the progress callback are both optional. An unreadable file is reported
    // through error and kept distinct from a cancel.
    const CollectedVideoFrames got = collect_video_frames({junk.string(), numbers(0, 5)});
    EXPECT_TRUE(got.frames.empty());
    EXPECT_FALSE(got.error.empty());
    EXPECT_FALSE(got.cancelled);
}

TEST(EnhancementWorkerRun, AVideoThatCannotBeOpenedIsTheErrorShown)
{
    TempDir dir;
    const fs::path junk = random_bytes_file(dir.path(), "junk.mp4", 4096);
    EnhancementWorker worker;
    worker.configure({junk.string(), numbers(0, 5)}, EnhancementRecipe{});
    QString failure;
    bool completed = false;
    // Connected without a receiver object, the lambdas are called directly in the emitting thread,
    // so no event loop is needed.
    QObject::connect(&worker, &EnhancementWorker::completed,
                     [&](const EnhancementResult &) { completed = true; });
    QObject::connect(&worker, &EnhancementWorker::error,
                     [&](const QString &message) { failure = message; });
    // Called directly, run works in the test's own thread and has finished when it returns, so the
    // captured variables can be read at once.
    worker.run();
    EXPECT_FALSE(completed);
    EXPECT_EQ(failure.toStdString(), "Cannot open video: " + junk.string());
}

TEST(EnhancementWorkerRun, ReadsTheRequestedPicturesFirstThenStacksThem)
{
    const ClipSpec spec = spec_of("libx264", "mp4", 12, 3);
    const fs::path clip = clip_of(spec);
    ASSERT_FALSE(clip.empty());
    EnhancementWorker worker;
    EnhancementRecipe recipe;
    recipe.method = StackingMethod::MAX;
    worker.configure({clip.string(), numbers(40, 45)}, recipe);
    QStringList reports;
    std::optional<EnhancementResult> result;
    QString failure;
    QObject::connect(&worker, &EnhancementWorker::progress,
                     [&](int, int, const QString &message) { reports << message; });
    QObject::connect(&worker, &EnhancementWorker::completed,
                     [&](const EnhancementResult &r) { result = r; });
    QObject::connect(&worker, &EnhancementWorker::error,
                     [&](const QString &message) { failure = message; });
    worker.run();
    // Stays empty if completed was never emitted; the text caught from the error signal then
    // explains why.
    ASSERT_TRUE(result) << failure.toStdString();
    EXPECT_EQ(result->frame_numbers, numbers(40, 45));
    ASSERT_EQ(result->frame_seconds.size(), 5u);
    // The times belong to pictures 40 to 44 of the clip and are not counted from the start of the
    // run. The tolerance can be far tighter than for the mkv case, as this mp4 is not held to
    // milliseconds.
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(result->frame_seconds[i], clip_frame_time(spec, 40 + i), 1e-6);
    EXPECT_EQ(result->image.size(), cv::Size(spec.width, spec.height));
    const QStringList expected_start = {QStringLiteral("Collecting frames..."),
                                        QStringLiteral("Collecting frames... (1 of 5)"),
                                        QStringLiteral("Collecting frames... (2 of 5)"),
                                        QStringLiteral("Collecting frames... (3 of 5)"),
                                        QStringLiteral("Collecting frames... (4 of 5)"),
                                        QStringLiteral("Collecting frames... (5 of 5)"),
                                        QStringLiteral("Stacking frames...")};
    // Checked before the slice is compared. Only the opening reports are fixed: one without a
    // count, five for the pictures and the start of stacking, which must come after the last
    // picture is read. Later steps may report whatever they like.
    ASSERT_GE(reports.size(), expected_start.size());
    EXPECT_EQ(reports.mid(0, expected_start.size()), expected_start);
}
