// What the player receives while the engine plays: consecutive frames forwards, every Nth frame at
// high speed, descending frames in reverse (also beyond the prefetched window), wrapping with
// loop on, and a finish at either end without it.

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <QScopeGuard>

#include "support/playback_engine_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

enum class Kind { OpenCV, FFmpeg };

const char *kind_name(Kind kind)
{
    return kind == Kind::OpenCV ? "OpenCV" : "FFmpeg";
}

class Playback : public ::testing::TestWithParam<Kind>
{
protected:
    void SetUp() override
    {
        path_ = make_clip_or_fail(fast_clip());
        ASSERT_FALSE(path_.empty());
        log_.attach(engine_);
        ASSERT_TRUE(load_and_settle(engine_, log_, path_, GetParam() == Kind::FFmpeg));
    }

    bool play_to_finish(int timeout_ms = 15000)
    {
        engine_.play();
        return wait_until(
            [&] { return log_.finished > 0 && engine_.state() == PlaybackState::PAUSED; },
            timeout_ms);
    }

    PlaybackEngine engine_;
    EngineLog log_;
    std::string path_;
};

std::vector<int> range_step(int first, int last, int step)
{
    std::vector<int> out;
    for (int n = first; step > 0 ? n <= last : n >= last; n += step)
        out.push_back(n);
    return out;
}

TEST_P(Playback, ForwardShowsConsecutiveFramesToTheEnd)
{
    ASSERT_TRUE(play_to_finish());
    EXPECT_EQ(log_.numbers(), range_step(1, 119, 1));
    log_.expect_pictures_match();
    EXPECT_EQ(log_.finished, 1);
    EXPECT_EQ(engine_.current_frame(), 119);
    // Each frame is followed by its position in seconds.
    ASSERT_EQ(log_.positions.size(), log_.frames.size());
    for (std::size_t i = 0; i < log_.positions.size(); ++i) {
        EXPECT_EQ(log_.positions[i].first, log_.frames[i].frame_num);
        EXPECT_DOUBLE_EQ(log_.positions[i].second, log_.frames[i].frame_num / 240.0);
    }

    // On the last frame without loop, play finishes at once and shows nothing new.
    log_.clear();
    ASSERT_TRUE(play_to_finish());
    spin_for(30);
    EXPECT_TRUE(log_.frames.empty());
    EXPECT_EQ(engine_.state(), PlaybackState::PAUSED);
}

TEST_P(Playback, ReverseShowsDescendingFramesToTheStart)
{
    LogCapture capture;
    ASSERT_TRUE(seek_and_settle(engine_, log_, 100));
    // The seek decoded the keyframe group that ends at the current picture: those pictures are
    // kept and shown first, without decoding them again, and the first fetch is only the group
    // below them, not the whole window.
    const auto md = engine_.metadata();
    ASSERT_TRUE(md && md->frame_index);
    const FrameIndex &index = *md->frame_index;
    const int group = index.keyframe_at_or_before(100);
    ASSERT_GT(group, 0); // a group of its own, below which the ticks fetch the rest
    const int group_start = index.keyframes[group].picture;
    const int below_start = index.keyframes[group - 1].picture;
    engine_.set_reverse(true);
    EXPECT_TRUE(wait_until([&] {
        return capture.contains(
            "Reverse playback from frame 100: " + std::to_string(100 - group_start + 1) +
            " frames kept from the last read (window=960, fps=240.0, "
            "speed=1.0)");
    }));
    EXPECT_TRUE(wait_until([&] {
        return capture.contains("Reverse playback: prefetched " +
                                std::to_string(group_start - below_start) +
                                " frames (window=960, fps=240.0, speed=1.0)");
    }));
    log_.clear();
    ASSERT_TRUE(play_to_finish());
    EXPECT_EQ(log_.numbers(), range_step(99, 0, -1));
    log_.expect_pictures_match();
    EXPECT_EQ(engine_.current_frame(), 0);

    // At frame 0 without loop, reverse play finishes at once.
    log_.clear();
    ASSERT_TRUE(play_to_finish());
    EXPECT_TRUE(log_.frames.empty());
}

TEST_P(Playback, LoopWrapsAtBothEnds)
{
    engine_.set_loop(true);
    ASSERT_TRUE(seek_and_settle(engine_, log_, 116));
    log_.clear();
    engine_.play();
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 6; }));
    engine_.pause();
    auto n = log_.numbers();
    n.resize(6);
    EXPECT_EQ(n, (std::vector<int>{117, 118, 119, 0, 1, 2}));

    ASSERT_TRUE(seek_and_settle(engine_, log_, 2));
    engine_.set_reverse(true);
    log_.clear();
    engine_.play();
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 5; }));
    engine_.pause();
    n = log_.numbers();
    n.resize(5);
    EXPECT_EQ(n, (std::vector<int>{1, 0, 119, 118, 117}));
    EXPECT_EQ(log_.finished, 0);
    log_.expect_pictures_match();
}

TEST_P(Playback, DirectionChangesWhilePlaying)
{
    ASSERT_TRUE(seek_and_settle(engine_, log_, 60));
    engine_.set_speed(0.5);
    engine_.play();
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 3; }));
    // Frames the worker sent before a turn may still be on their way (at most
    // MAX_FRAMES_IN_FLIGHT of them), so each turn is judged by what arrives, not by counting from
    // the moment of the call.
    const auto run_of = [&](bool descending) {
        const auto n = log_.numbers();
        int run = 0;
        for (std::size_t i = n.size() - 1; i > 0 && (n[i] < n[i - 1]) == descending; --i)
            ++run;
        return run;
    };
    engine_.set_reverse(true);
    ASSERT_TRUE(wait_until([&] { return run_of(true) >= 6; }));
    engine_.set_reverse(false);
    ASSERT_TRUE(wait_until([&] { return run_of(false) >= 4; }));
    engine_.pause();
    ASSERT_TRUE(wait_until([&] { return engine_.state() == PlaybackState::PAUSED; }));

    // Every frame is one away from the one before: a turn never skips or repeats a frame range.
    const auto n = log_.numbers();
    int descending = 0;
    for (std::size_t i = 1; i < n.size(); ++i) {
        ASSERT_EQ(std::abs(n[i] - n[i - 1]), 1) << "at " << i;
        descending += n[i] < n[i - 1];
    }
    EXPECT_GE(descending, 6);
    // The turns happened once each: up, down, up.
    int turns = 0;
    for (std::size_t i = 2; i < n.size(); ++i)
        turns += (n[i] < n[i - 1]) != (n[i - 1] < n[i - 2]);
    EXPECT_EQ(turns, 2);
    log_.expect_pictures_match();
}

INSTANTIATE_TEST_SUITE_P(Readers, Playback, ::testing::Values(Kind::OpenCV, Kind::FFmpeg),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// Playing backwards right after a seek starts with the pictures that seek decoded on its way
// (the keyframe group up to the picture shown): they come while the feeder is still busy with
// the group below them, so the first backward pictures never wait for a decode.
class ReverseStart : public ::testing::TestWithParam<Kind>
{
};

TEST_P(ReverseStart, TheFirstBackwardPicturesComeWhileTheFeederIsStillDecoding)
{
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    std::shared_ptr<ProbeReader> probe;
    const bool ffmpeg = GetParam() == Kind::FFmpeg && HAS_FFMPEG;
    engine.set_reader_factory([&](bool) {
        std::shared_ptr<FrameReader> inner;
        if (ffmpeg)
            inner = std::make_shared<AVVideoReader>(0);
        else
            inner = std::make_shared<VideoReader>(0);
        probe = std::make_shared<ProbeReader>(inner);
        return probe;
    });
    ASSERT_TRUE(load_and_settle(engine, log, make_clip_or_fail(fast_clip())));
    ASSERT_TRUE(wait_until([&] { return engine.metadata() && engine.metadata()->frame_index; }));
    ASSERT_TRUE(seek_and_settle(engine, log, 100)); // keyframes every 30 pictures: 90 starts it
    log.clear();
    probe->hold_prefetches();
    // Let go however the test ends, or the engine would wait for its feeder forever.
    const auto release = qScopeGuard([held = probe] { held->release_prefetches(); });
    engine.set_reverse(true);
    engine.play();
    ASSERT_TRUE(wait_until([&] { return probe->prefetches_waiting.load() > 0; }));
    ASSERT_TRUE(wait_until([&] { return log.last_frame() == 90; }));
    EXPECT_EQ(log.numbers(), range_step(99, 90, -1));
    probe->release_prefetches();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    EXPECT_EQ(log.numbers(), range_step(99, 0, -1));
    log.expect_pictures_match();
}

INSTANTIATE_TEST_SUITE_P(Readers, ReverseStart, ::testing::Values(Kind::OpenCV, Kind::FFmpeg),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// --- High speeds ----------------------------------------------------------------------------

class HighSpeed : public ::testing::TestWithParam<std::tuple<Kind, double, int>>
{
};

TEST_P(HighSpeed, ShowsEveryNthFrameAndStillTheLast)
{
    const auto [kind, speed, step] = GetParam();
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    ASSERT_TRUE(load_and_settle(engine, log, make_clip_or_fail(fast_clip()), kind == Kind::FFmpeg));
    engine.set_speed(speed);
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    // Jumps of `step` frames at the native tick rate; the last jump is cut short so that the
    // final frame is shown before playback finishes.
    auto expected = range_step(step, 119, step);
    if (expected.back() != 119)
        expected.push_back(119);
    EXPECT_EQ(log.numbers(), expected);
    log.expect_pictures_match();

    // Backwards as well.
    engine.set_reverse(true);
    log.clear();
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    expected = range_step(119 - step, 0, -step);
    if (expected.back() != 0)
        expected.push_back(0);
    EXPECT_EQ(log.numbers(), expected);
    log.expect_pictures_match();
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, HighSpeed,
    ::testing::Values(std::make_tuple(Kind::OpenCV, 4.0, 4), std::make_tuple(Kind::OpenCV, 8.0, 8),
                      std::make_tuple(Kind::OpenCV, 3.0, 3), std::make_tuple(Kind::OpenCV, 2.5, 2),
                      std::make_tuple(Kind::FFmpeg, 4.0, 4), std::make_tuple(Kind::FFmpeg, 8.0, 8)),
    [](const auto &info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" +
               std::to_string(static_cast<int>(std::get<1>(info.param) * 10)) + "tenths";
    });

// --- Reverse beyond the prefetched window ------------------------------------------------------

// The window the engine prefetches covers four seconds of playback; this clip plays backwards
// for five, so the rest must be fetched while playing.
TEST(ReverseLong, DescendsPastThePrefetchedWindow)
{
    auto spec = fast_clip(300, 60);
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    ASSERT_TRUE(load_and_settle(engine, log, make_clip_or_fail(spec)));
    ASSERT_TRUE(seek_and_settle(engine, log, 299));
    engine.set_reverse(true);
    EXPECT_TRUE(wait_until([&] { return engine.reader()->cache_max_size() == 240; }));
    log.clear();
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 30000));
    EXPECT_EQ(log.numbers(), range_step(298, 0, -1));
    log.expect_pictures_match();
}

// At 1080p the memory budget (1024 MB, less the 64 MB of pictures the reader keeps from its last
// reads) holds 161 frames. Four seconds at 1x (120 frames) fit; at 2x (240) the window is cut to
// two thirds of what the cache may hold beside the frames in transit, so that frames beyond it can
// be fetched while playing. (The clip is read from its start by OpenCV's capture, whose pictures
// are not kept: the whole clip is fetched.)
TEST(ReverseWindowLog, FullHdWindowAndBudget)
{
    auto spec = fast_clip(12, 30);
    spec.width = 1920;
    spec.height = 1080;
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    ASSERT_TRUE(load_and_settle(engine, log, make_clip_or_fail(spec)));
    ASSERT_TRUE(seek_and_settle(engine, log, 11));
    {
        LogCapture capture;
        engine.set_reverse(true);
        EXPECT_TRUE(wait_until([&] {
            return capture.contains(
                "Reverse playback: prefetched 12 frames (window=120, fps=30.0, speed=1.0)");
        }));
        EXPECT_GE(engine.reader()->cache_max_size(), 120);
    }
    engine.set_reverse(false);
    EXPECT_TRUE(wait_until([&] { return engine.reader()->cache_size() == 0; }));
    engine.set_speed(2.0);
    {
        LogCapture capture;
        engine.set_reverse(true);
        EXPECT_TRUE(wait_until([&] {
            return capture.contains(
                "Reverse playback: prefetched 12 frames (window=102, fps=30.0, speed=2.0)");
        }));
    }
    log.clear();
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    EXPECT_EQ(log.numbers(), range_step(10, 0, -1));
    log.expect_pictures_match();
    // The cache never outgrows the budget less the frames in transit.
    EXPECT_LE(engine.reader()->cache_max_size(), 161 - 8);
}

// A file loaded while reverse is already on starts without any prefetched frames.
TEST(ReverseLong, ReverseCarriedOverToANewFile)
{
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    engine.set_reverse(true);
    ASSERT_TRUE(load_and_settle(engine, log, make_clip_or_fail(fast_clip())));
    EXPECT_EQ(engine.reader()->cache_max_size(), 0);
    ASSERT_TRUE(seek_and_settle(engine, log, 80));
    log.clear();
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    EXPECT_EQ(log.numbers(), range_step(79, 0, -1));
    log.expect_pictures_match();
}

// --- Variable-rate footage -------------------------------------------------------------------

// Stretches at the nominal rate and at half of it: every picture is shown in order, forwards and
// backwards, each reported with its own presentation time; a seek by time lands on the picture
// shown at that time.
class VariableRate : public ::testing::TestWithParam<Kind>
{
};

TEST_P(VariableRate, EveryPictureInOrderWithItsOwnTime)
{
    ClipSpec spec = fast_clip(120, 240);
    spec.frame_units = two_rate_stretches();
    const std::string path = make_clip_or_fail(spec);
    PlaybackEngine engine;
    EngineLog log;
    log.attach(engine);
    ASSERT_TRUE(load_and_settle(engine, log, path, GetParam() == Kind::FFmpeg));
    // The file is indexed in the background.
    ASSERT_TRUE(wait_until([&] {
        const auto md = engine.metadata();
        return md && md->frame_index;
    }));
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    EXPECT_EQ(log.numbers(), range_step(1, 119, 1));
    log.expect_pictures_match();
    ASSERT_EQ(log.positions.size(), log.frames.size());
    for (const auto &[frame, seconds] : log.positions)
        EXPECT_NEAR(seconds, clip_frame_time(spec, frame), 1e-6) << "frame " << frame;
    EXPECT_NEAR(engine.current_time(), clip_frame_time(spec, 119), 1e-6);

    engine.set_reverse(true);
    log.clear();
    engine.play();
    ASSERT_TRUE(wait_until(
        [&] { return log.finished > 0 && engine.state() == PlaybackState::PAUSED; }, 15000));
    EXPECT_EQ(log.numbers(), range_step(118, 0, -1));
    log.expect_pictures_match();

    // Half-way through the time picture 45 is shown (a slow-stretch picture).
    log.clear();
    engine.seek_to_time((clip_frame_time(spec, 45) + clip_frame_time(spec, 46)) / 2);
    ASSERT_TRUE(wait_until(
        [&] { return log.last_frame() == 45 && engine.state() == PlaybackState::PAUSED; }));
    log.expect_pictures_match();
}

INSTANTIATE_TEST_SUITE_P(Readers, VariableRate, ::testing::Values(Kind::OpenCV, Kind::FFmpeg),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

TEST(PictureInterval, EachPictureStaysForItsOwnDuration)
{
    ClipSpec spec = fast_clip(120, 30);
    spec.frame_units = two_rate_stretches(); // 30 pictures at 30 fps, then 30 at 15 fps
    const auto build = build_frame_index(make_clip_or_fail(spec), nullptr, {}, 0);
    ASSERT_TRUE(build.index) << build.problem;
    VideoMetadata md;
    md.fps = 30.0;
    md.frame_index = build.index;
    const double nominal = 1 / 30.0;
    // At 1x each picture stays for its own duration, forwards and backwards.
    EXPECT_NEAR(picture_interval(nominal, &md, 5, 6, 1), 1 / 30.0, 1e-9);
    EXPECT_NEAR(picture_interval(nominal, &md, 35, 36, 1), 2 / 30.0, 1e-9);
    EXPECT_NEAR(picture_interval(nominal, &md, 36, 35, 1), 2 / 30.0, 1e-9);
    // At 2x half of it.
    EXPECT_NEAR(picture_interval(nominal / 2, &md, 35, 36, 1), 1 / 30.0, 1e-9);
    // Jumps of 4 pictures at the native tick (4x): the slow stretch takes twice as long.
    EXPECT_NEAR(picture_interval(nominal, &md, 4, 8, 4), nominal, 1e-9);
    EXPECT_NEAR(picture_interval(nominal, &md, 34, 38, 4), 2 * nominal, 1e-9);
    // A wrap of a loop, and footage without an index, keep the nominal interval.
    EXPECT_DOUBLE_EQ(picture_interval(nominal, &md, 119, 0, 1), nominal);
    VideoMetadata plain;
    plain.fps = 30.0;
    EXPECT_DOUBLE_EQ(picture_interval(nominal, &plain, 35, 36, 1), nominal);
}

} // namespace
