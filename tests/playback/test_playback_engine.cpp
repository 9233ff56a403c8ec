// The playback engine's control surface: loading and reader choice, seeks and steps landing on
// the exact frame, states, speed settings, unloading, and a bounded shutdown.

#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "support/playback_engine_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

enum class Kind { OpenCV, FFmpeg };

// Both kinds give a filled optional, so a load that passes it on fixes the reader. An empty
// optional, which leaves the choice to the engine, is covered by the ReaderChoice table.
std::optional<bool> force_of(Kind kind)
{
    return kind == Kind::FFmpeg;
}

class EngineTest : public ::testing::Test
{
protected:
    // A failed assertion here keeps the test body from running, so no test works on an empty path.
    // The log is attached before any load, because what the engine announces during the first one
    // has to be recorded too.
    void SetUp() override
    {
        path_ = make_clip_or_fail(fast_clip());
        ASSERT_FALSE(path_.empty());
        log_.attach(engine_);
    }

    // GoogleTest builds a new fixture object for each test, so speed, loop, reverse and reader
    // factory settings cannot leak from one test into the next.
    PlaybackEngine engine_;
    EngineLog log_;
    std::string path_;
};

TEST_F(EngineTest, LoadAnnouncesMetadataAndShowsFirstFrame)
{
    engine_.load_video(path_);
    // The call returns before the file is opened (on the playback thread): nothing of it is
    // known yet.
    EXPECT_TRUE(engine_.is_loading());
    EXPECT_FALSE(engine_.metadata());
    EXPECT_EQ(engine_.total_frames(), 0);
    ASSERT_TRUE(wait_until([&] { return !log_.loaded.empty(); }));
    EXPECT_FALSE(engine_.is_loading());
    // The owner learns of the file before any frame of it.
    ASSERT_EQ(log_.loaded.size(), 1u);
    EXPECT_EQ(log_.frames_when_loaded[0], 0u);
    ASSERT_TRUE(log_.loaded[0]);
    EXPECT_EQ(log_.loaded[0]->width, 160);
    EXPECT_EQ(log_.loaded[0]->total_frames, 120);
    EXPECT_EQ(engine_.total_frames(), 120);
    EXPECT_DOUBLE_EQ(engine_.fps(), 240.0);
    // 120 frames at 240 frames per second last 0.5 s. The tolerance of 0.01 s is a little over two
    // frames.
    EXPECT_NEAR(engine_.duration(), 0.5, 0.01);
    EXPECT_FALSE(engine_.using_ffmpeg());

    // Frame and state are waited for together, since seeing frame 0 does not by itself prove that
    // the engine has settled. Loading alone ends in PAUSED, not STOPPED, and no play call is
    // involved.
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 0 && engine_.state() == PlaybackState::PAUSED; }));
    log_.expect_pictures_match();
    ASSERT_FALSE(log_.positions.empty());
    EXPECT_EQ(log_.positions.back().first, 0);
}

TEST_F(EngineTest, FailedOpenReportsAndStartsNothing)
{
    // The directory is real but nothing is written into it, so the open is certain to fail on a
    // missing file.
    TempDir dir;
    const std::string missing = (dir / "no such clip.mp4").string();
    EXPECT_FALSE(load_and_wait(engine_, log_, missing));
    ASSERT_EQ(log_.errors.size(), 1u);
    EXPECT_EQ(log_.errors[0].toStdString(), "Failed to open video: " + missing);
    // The failure is announced twice over: as a readable message and as the bare path that was
    // asked for.
    EXPECT_EQ(log_.load_failures, std::vector<QString>{QString::fromStdString(missing)});
    EXPECT_TRUE(log_.loaded.empty());
    EXPECT_FALSE(engine_.is_loading());

    // Without a worker every control call is a no-op.
    engine_.play();
    engine_.seek_to_frame(10);
    engine_.step_forward();
    // An empty log proves nothing straight after the calls. The wait gives a wrongly started
    // worker time to deliver something.
    spin_for(50);
    EXPECT_TRUE(log_.frames.empty());
    EXPECT_EQ(engine_.state(), PlaybackState::STOPPED);
    EXPECT_EQ(engine_.current_frame(), 0);
    EXPECT_FALSE(engine_.metadata());
    EXPECT_FALSE(engine_.get_frame(0).has_value());
    // With no metadata, fps() falls back to 30 rather than 0, while the current time stays at 0.
    EXPECT_DOUBLE_EQ(engine_.fps(), 30.0);
    EXPECT_DOUBLE_EQ(engine_.current_time(), 0.0);
}

TEST_F(EngineTest, ControlsWithoutVideoDoNothing)
{
    engine_.play();
    engine_.pause();
    engine_.stop();
    engine_.toggle_play_pause();
    engine_.seek_to_time(1.0);
    engine_.seek_to_timestamp(1.0);
    engine_.seek_relative(5);
    engine_.step_backward();
    // Reverse and loop are settings, not commands to a worker: they are stored even with nothing
    // loaded, and the checks below read them back.
    engine_.set_reverse(true);
    engine_.set_loop(true);
    engine_.unload_video();
    spin_for(30);
    EXPECT_TRUE(log_.frames.empty());
    EXPECT_EQ(engine_.state(), PlaybackState::STOPPED);
    EXPECT_FALSE(engine_.is_playing());
    EXPECT_TRUE(engine_.is_reverse());
    EXPECT_TRUE(engine_.is_loop());
    // unload_video announces itself even when there was nothing to unload, and exactly once for
    // the one call.
    EXPECT_EQ(log_.unloaded, 1);
    EXPECT_FALSE(engine_.refresh_reader());
}

// --- Seeks and steps land on the exact frame, with either reader -----------------------------

class EngineSeek : public EngineTest, public ::testing::WithParamInterface<Kind>
{
};

TEST_P(EngineSeek, SeeksLandOnTheFrameAsked)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_, force_of(GetParam())));
    // In a build without FFmpeg a forced FFmpeg load still has to work, only with the other
    // reader, so the expectation is tied to HAS_FFMPEG.
    EXPECT_EQ(engine_.using_ffmpeg(), GetParam() == Kind::FFmpeg && HAS_FFMPEG);
    // Forward, backward across keyframes (every 30 frames), the ends, and back to the start.
    for (int target : {37, 89, 30, 29, 119, 0, 61, 60, 1}) {
        // Each seek settles before the next one starts, so the order of targets matters: 30 to 29
        // steps back over a keyframe by a single frame, and 119 to 0 spans the whole clip.
        ASSERT_TRUE(seek_and_settle(engine_, log_, target)) << "seek to " << target;
        EXPECT_EQ(engine_.current_frame(), target);
        log_.expect_pictures_match();
    }
}

TEST_P(EngineSeek, StepsMoveExactlyOneFrame)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_, force_of(GetParam())));
    // Starting at 58 makes the steps run over the keyframe at 60 in both directions: 58, 59, 60,
    // then back to 59, which belongs to the previous group of pictures.
    ASSERT_TRUE(seek_and_settle(engine_, log_, 58));
    // Each of these four steps waits for its frame before the next is sent. The burst further down
    // leaves that wait out on purpose.
    engine_.step_forward();
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 59; }));
    engine_.step_forward();
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 60; }));
    engine_.step_backward();
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 59; }));
    engine_.step_backward();
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 58; }));
    log_.expect_pictures_match();

    // Steps issued faster than frames are decoded add up instead of collapsing into one.
    log_.clear();
    // From 58, three steps have to end on 61. If each were counted from the last frame shown
    // instead of the last one asked for, the result would be 59.
    for (int i = 0; i < 3; ++i)
        engine_.step_forward();
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 61 && engine_.state() == PlaybackState::PAUSED; }));
    // The target was already reached, so this wait is there to catch an extra step that would
    // carry the position past 61.
    spin_for(30);
    EXPECT_EQ(log_.last_frame(), 61);
    log_.expect_pictures_match();
}

TEST_P(EngineSeek, TimeAndTimestampSeeks)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_, force_of(GetParam())));
    // 0.25 s at 240 fps is frame 60.
    engine_.seek_to_time(0.25);
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 60; }));
    // Frame 60 divided by 240 gives back exactly the 0.25 s that was asked for, so the reported
    // time follows the frame shown.
    EXPECT_NEAR(engine_.current_time(), 0.25, 1e-9);
    // The presentation time of frame 90.
    log_.clear();
    // 90 / 240 is 0.375 s. Written as a quotient, the value shows which frame it stands for.
    engine_.seek_to_timestamp(90.0 / 240.0);
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 90 && engine_.state() == PlaybackState::PAUSED; }));
    log_.expect_pictures_match();
}

INSTANTIATE_TEST_SUITE_P(Readers, EngineSeek, ::testing::Values(Kind::OpenCV, Kind::FFmpeg),
                         [](const auto &info) {
                             // The returned text becomes the suffix of the test name, where
                             // GoogleTest allows only letters, digits and underscores.
                             return info.param == Kind::OpenCV ? "OpenCV" : "FFmpeg";
                         });

TEST_F(EngineTest, SeeksOutsideTheFileAreClamped)
{
    // The capture is created before the seeks, because the last check looks for the message that
    // the clamping writes.
    LogCapture capture;
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    ASSERT_TRUE(seek_and_settle(engine_, log_, 50));
    log_.clear();
    // A negative target becomes 0. The one past the end, 170, becomes 119, the last index of 120
    // frames, and not 120.
    engine_.seek_to_frame(-5);
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 0; }));
    log_.clear();
    engine_.seek_to_frame(170);
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 119 && engine_.state() == PlaybackState::PAUSED; }));
    log_.expect_pictures_match();
    EXPECT_TRUE(capture.contains("_do_seek: clamped frame 170 -> 119 (total_frames=120)"));
}

TEST_F(EngineTest, BurstOfSeeksServesOnlyTheLatest)
{
    std::shared_ptr<ProbeReader> probe;
    // The factory wraps an ordinary VideoReader in a probe and stores it in the local variable, so
    // the test and the engine hold the same object. Its bool argument is ignored: whichever reader
    // is asked for, the probe is what comes back.
    engine_.set_reader_factory([&](bool) {
        probe = std::make_shared<ProbeReader>(std::make_shared<VideoReader>(0));
        return probe;
    });
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    ASSERT_TRUE(probe);
    // Loading has already read frame 0, so the counter starts again here and covers the burst
    // alone.
    probe->reads = 0;
    // Reads wait while the burst is sent, so the worker can take at most one seek before it ends,
    // however the threads are scheduled.
    probe->hold();
    for (int target = 10; target <= 100; target += 10)
        engine_.seek_to_frame(target);
    probe->release();
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 100 && engine_.state() == PlaybackState::PAUSED; }));
    // Seeks that were wrongly queued one by one would still be served after frame 100 or before
    // it. The wait lets them show up in the counts below.
    spin_for(60);
    // At most the seek the worker had already taken before the burst, then the last one.
    EXPECT_LE(probe->reads.load(), 2);
    EXPECT_LE(log_.frames.size(), 2u);
    EXPECT_EQ(log_.last_frame(), 100);
    log_.expect_pictures_match();
}

// --- States ----------------------------------------------------------------------------------

TEST_F(EngineTest, SeekWhilePlayingEndsPausedOnTheTarget)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    engine_.set_speed(0.25); // 60 frames a second: still playing when the seek comes
    engine_.play();
    EXPECT_EQ(engine_.state(), PlaybackState::PLAYING);
    // Several delivered frames prove that playback is really running, so the seek interrupts it
    // instead of overtaking its start.
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 3; }));
    engine_.seek_to_frame(100);
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 100 && engine_.state() == PlaybackState::PAUSED; }));
    const auto delivered = log_.frames.size();
    // At 60 frames a second, playback still running would add about six frames in these 100 ms,
    // enough to change the count.
    spin_for(100);
    EXPECT_EQ(log_.frames.size(), delivered) << "frames kept coming after the seek";
    EXPECT_EQ(engine_.state(), PlaybackState::PAUSED);
    EXPECT_FALSE(engine_.is_playing());
    EXPECT_TRUE(engine_.is_paused());
    log_.expect_pictures_match();
}

TEST_F(EngineTest, PauseRightAfterASeekEndsPaused)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    // The three calls are sent without waiting in between. The seek is still open when the pause
    // comes, and completing it must not bring PLAYING back.
    engine_.play();
    engine_.seek_to_frame(70);
    engine_.pause();
    ASSERT_TRUE(wait_until(
        [&] { return log_.last_frame() == 70 && engine_.state() == PlaybackState::PAUSED; }));
    spin_for(60);
    EXPECT_EQ(engine_.state(), PlaybackState::PAUSED);
    EXPECT_EQ(log_.last_frame(), 70);
    // The last announced state is checked as well as the getter, since a listener that follows
    // only the announcements must end up on PAUSED too.
    EXPECT_EQ(log_.states.back(), PlaybackState::PAUSED);
}

TEST_F(EngineTest, StopShowsFrameZeroAndStaysStopped)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    engine_.set_speed(0.25);
    engine_.play();
    // Playback has to move away from the start first, otherwise frame 0 would already be the last
    // one logged and its return would prove nothing.
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() >= 5; }));
    engine_.stop();
    // The state changes within the stop call, while frame 0 arrives later.
    EXPECT_EQ(engine_.state(), PlaybackState::STOPPED);
    ASSERT_TRUE(wait_until([&] { return log_.last_frame() == 0; }));
    // Showing frame 0 resembles a seek, and a seek ends in PAUSED. After the wait the state must
    // still be STOPPED.
    spin_for(60);
    EXPECT_EQ(log_.last_frame(), 0);
    EXPECT_EQ(engine_.state(), PlaybackState::STOPPED);
    EXPECT_EQ(engine_.current_frame(), 0);
    log_.expect_pictures_match();
}

TEST_F(EngineTest, TogglePlayPause)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    engine_.set_speed(0.25);
    engine_.toggle_play_pause();
    EXPECT_TRUE(engine_.is_playing());
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 2; }));
    engine_.toggle_play_pause();
    EXPECT_TRUE(engine_.is_paused());
    ASSERT_TRUE(wait_until([&] { return engine_.state() == PlaybackState::PAUSED; }));
    // A frame already on its way when the pause was asked for may still arrive. It is let in
    // before the count is taken, and only then must the count stand still.
    spin_for(30);
    const auto delivered = log_.frames.size();
    // Playback at 60 frames a second would add four or five frames in 80 ms.
    spin_for(80);
    EXPECT_EQ(log_.frames.size(), delivered);
}

TEST_F(EngineTest, DirectFrameReadsWhilePlaying)
{
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    // The clip lasts only half a second, so without looping it could run out before the direct
    // reads are done.
    engine_.set_loop(true);
    engine_.play();
    // The direct reads jump forward and back while the worker reads in sequence. The number drawn
    // into each image shows that the caller got its own frame and not one that playback was
    // fetching.
    for (int n : {5, 100, 42}) {
        auto image = engine_.get_frame(n);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(burned_frame_number(*image), n);
    }
    engine_.pause();
    ASSERT_TRUE(wait_until([&] { return engine_.state() == PlaybackState::PAUSED; }));
    // This is the other half of the check: the frames delivered by playback must carry their right
    // numbers too, despite the reads in between.
    log_.expect_pictures_match();
}

// --- Speed -----------------------------------------------------------------------------------

struct SpeedCase
{
    double asked;
    // The value kept after limiting to the range 0.25 to 8: 10 becomes 8, while 0.1 and even -3
    // become 0.25.
    double stored;
    // Frames left out between two shown ones. Up to speed 2 none are skipped and the ticks change
    // instead; above 2 it is the rounded speed minus one, so 3.5 rounds to 4 and skips 3, while
    // 2.5 rounds to 2 and skips 1.
    int frame_skip;
    // Tick interval in units of one frame at the native rate.
    double interval_frames;
};

class EngineSpeed : public ::testing::TestWithParam<SpeedCase>
{
};

TEST_P(EngineSpeed, SpeedSetsSkipAndTickInterval)
{
    const auto c = GetParam();
    PlaybackEngine engine;
    engine.set_speed(c.asked);
    EXPECT_DOUBLE_EQ(engine.speed(), c.stored);
    EXPECT_EQ(engine.config().frame_skip, c.frame_skip);

    auto reader = std::make_shared<VideoReader>(0);
    ASSERT_TRUE(reader->open(make_clip_or_fail(fast_clip())));
    PlaybackWorker worker(reader);
    // The engine's configuration is handed to a separately built worker, so the test covers both
    // halves: how a speed becomes a configuration, and how the worker turns that into a tick.
    worker.set_config(engine.config());
    // At speed 0.25 a tick is 4 / 240, or 1/60 s. At speed 4 it stays at 1 / 240 s, as skipping
    // alone provides the speed.
    EXPECT_NEAR(worker.frame_interval(), c.interval_frames / 240.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineSpeed,
    ::testing::Values(SpeedCase{10.0, 8.0, 7, 1.0}, SpeedCase{8.0, 8.0, 7, 1.0},
                      SpeedCase{4.0, 4.0, 3, 1.0}, SpeedCase{3.0, 3.0, 2, 1.0},
                      // Halves round to the even neighbour.
                      SpeedCase{2.5, 2.5, 1, 1.0}, SpeedCase{3.5, 3.5, 3, 1.0},
                      SpeedCase{2.0, 2.0, 0, 0.5}, SpeedCase{1.5, 1.5, 0, 1.0 / 1.5},
                      SpeedCase{1.0, 1.0, 0, 1.0}, SpeedCase{0.1, 0.25, 0, 4.0},
                      SpeedCase{-3.0, 0.25, 0, 4.0}));

TEST(EngineSpeedPresets, StepThroughPresetsAndStopAtTheEnds)
{
    PlaybackEngine engine;
    engine.set_speed(0.25);
    std::vector<double> seen{engine.speed()};
    // Six increases lead from 0.25 to 8. The remaining two must leave the speed at the top instead
    // of wrapping round.
    for (int i = 0; i < 8; ++i) {
        engine.increase_speed();
        seen.push_back(engine.speed());
    }
    EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5, 1.0, 1.5, 2.0, 4.0, 8.0, 8.0, 8.0}));
    // Six decreases are enough to get from 8 back to 0.25, so the seventh already tests the lower
    // end.
    for (int i = 0; i < 7; ++i)
        engine.decrease_speed();
    EXPECT_DOUBLE_EQ(engine.speed(), 0.25);
    engine.decrease_speed();
    EXPECT_DOUBLE_EQ(engine.speed(), 0.25);

    // A speed between two presets moves to the nearest one in the direction asked: from 1.2 up to
    // 1.5 and down to 1.0.
    engine.set_speed(1.2);
    engine.increase_speed();
    EXPECT_DOUBLE_EQ(engine.speed(), 1.5);
    engine.set_speed(1.2);
    engine.decrease_speed();
    EXPECT_DOUBLE_EQ(engine.speed(), 1.0);
    engine.set_speed(3.0);
    engine.increase_speed();
    EXPECT_DOUBLE_EQ(engine.speed(), 4.0);
    // Reaching 4 through a preset must update the skip as well, just as set_speed(4.0) does.
    EXPECT_EQ(engine.config().frame_skip, 3);
}

// --- Reverse prefetch window -----------------------------------------------------------------

struct WindowCase
{
    int width;
    int height;
    double fps;
    double speed;
    // Expected window in frames: four seconds of playback at the given speed, limited by the
    // budget. For 30 fps at speed 2 that is 240 frames, cut to 161; at 25 fps and speed 0.25 it is
    // 25, well within it.
    int window;
    // Number of whole frames that fit into the memory budget. A 1920 x 1080 BGR frame takes
    // 6,220,800 bytes, and 960 MB holds 161 of them; at 3840 x 2160 only 40 fit.
    int budget;
};

class ReverseWindow : public ::testing::TestWithParam<WindowCase>
{
};

TEST_P(ReverseWindow, FourSecondsWithinTheMemoryBudget)
{
    const auto c = GetParam();
    VideoMetadata md;
    md.width = c.width;
    md.height = c.height;
    md.fps = c.fps;
    // Starts at a value that no case expects, so a call that leaves the output untouched fails the
    // check.
    int budget = -1;
    EXPECT_EQ(reverse_prefetch_window(md, c.speed, &budget), c.window);
    EXPECT_EQ(budget, c.budget);
}

// The budget is 1024 MB of BGR frames less the 64 MB of pictures the reader keeps from its last
// reads (backward playback starts from those).
INSTANTIATE_TEST_SUITE_P(Table, ReverseWindow,
                         ::testing::Values(WindowCase{1920, 1080, 30.0, 1.0, 120, 161},
                                           WindowCase{1920, 1080, 30.0, 2.0, 161, 161},
                                           WindowCase{1920, 1080, 25.0, 0.25, 25, 161},
                                           WindowCase{3840, 2160, 30.0, 1.0, 40, 40},
                                           WindowCase{640, 480, 30.0, 8.0, 960, 1092},
                                           // No picture size known: a fixed 100 frames.
                                           WindowCase{0, 0, 30.0, 1.0, 100, 100}));

// --- Reader choice ---------------------------------------------------------------------------

enum class FileKind { SmallMp4, LargeMp4, ExactThresholdMp4, UpperCaseMkv };

struct ChoiceCase
{
    const char *name;
    FileKind file;
    bool prefer;
    // Empty leaves the choice to preference, size and container. A filled value wins over all
    // three: true takes FFmpeg for a small MP4 without preference, false takes OpenCV even for an
    // MKV or a large file.
    std::optional<bool> force;
    // States the choice for a build with FFmpeg; the test combines it with HAS_FFMPEG before
    // comparing.
    bool expect_ffmpeg;
};

class ReaderChoice : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(ReaderChoice, BySizeContainerAndForce)
{
    const auto c = GetParam();
    TempDir dir;
    std::string path;
    switch (c.file) {
    case FileKind::SmallMp4:
        path = make_clip_or_fail(fast_clip());
        break;
    case FileKind::UpperCaseMkv: {
        auto spec = fast_clip();
        spec.container = "mkv";
        // The clip is copied under a name in capitals, so the container is recognised only if the
        // extension is compared without regard to case.
        path = (dir / "CLIP.MKV").string();
        std::filesystem::copy_file(make_clip_or_fail(spec), path);
        break;
    }
    case FileKind::LargeMp4:
    case FileKind::ExactThresholdMp4: {
        // Sparse files: the size is what matters, and opening them fails.
        path = (dir / "large.mp4").string();
        // The temporary stream is closed at the end of this statement, so the byte is on file
        // before the next line changes the size.
        std::ofstream(path).put('x');
        // One byte decides: a file of exactly the threshold still goes to OpenCV, and only a
        // larger one counts as large.
        std::filesystem::resize_file(path, PlaybackEngine::LARGE_FILE_THRESHOLD +
                                               (c.file == FileKind::LargeMp4 ? 1 : 0));
        break;
    }
    }
    PlaybackEngine engine(c.prefer);
    EngineLog log;
    log.attach(engine);
    const bool opens = c.file == FileKind::SmallMp4 || c.file == FileKind::UpperCaseMkv;
    EXPECT_EQ(load_and_wait(engine, log, path, c.force), opens);
    if (!opens) {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].toStdString(), "Failed to open video: " + path);
    }
    const bool expect = c.expect_ffmpeg && HAS_FFMPEG;
    // Checked after failed opens too: the large files never open, yet the engine still tells which
    // reader it picked for them.
    EXPECT_EQ(engine.using_ffmpeg(), expect);
    EXPECT_EQ(dynamic_cast<AVVideoReader *>(engine.reader().get()) != nullptr, expect);
    if (opens) {
        ASSERT_EQ(log.loaded.size(), 1u);
        // The type of the metadata must agree with the reader, so that a listener can tell from
        // the announcement alone which one is in use.
        EXPECT_EQ(std::dynamic_pointer_cast<const AVVideoMetadata>(log.loaded[0]) != nullptr,
                  expect);
        ASSERT_TRUE(wait_until([&] { return log.last_frame() == 0; }));
        log.expect_pictures_match();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderChoice,
    ::testing::Values(
        ChoiceCase{"SmallMp4", FileKind::SmallMp4, true, std::nullopt, false},
        ChoiceCase{"AboveThreshold", FileKind::LargeMp4, true, std::nullopt, true},
        ChoiceCase{"ExactlyThreshold", FileKind::ExactThresholdMp4, true, std::nullopt, false},
        ChoiceCase{"UpperCaseMkv", FileKind::UpperCaseMkv, true, std::nullopt, true},
        ChoiceCase{"LargeWithoutPreference", FileKind::LargeMp4, false, std::nullopt, false},
        ChoiceCase{"MkvWithoutPreference", FileKind::UpperCaseMkv, false, std::nullopt, false},
        ChoiceCase{"ForcedFFmpeg", FileKind::SmallMp4, false, true, true},
        ChoiceCase{"ForcedOpenCVOnMkv", FileKind::UpperCaseMkv, true, false, false},
        ChoiceCase{"ForcedOpenCVOnLarge", FileKind::LargeMp4, true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Lifecycle -------------------------------------------------------------------------------

TEST_F(EngineTest, SettingsSurviveLoadingAnotherFile)
{
    // Set before any file is loaded, so the load has to hand the stored settings to the worker it
    // creates.
    engine_.set_speed(4.0);
    engine_.set_loop(true);
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    EXPECT_DOUBLE_EQ(engine_.speed(), 4.0);
    EXPECT_TRUE(engine_.is_loop());
    engine_.play();
    ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 3; }));
    engine_.pause();
    const auto n = log_.numbers();
    // Speed 4 skips three frames, so neighbouring frames shown are four apart. Three frames are
    // awaited above because two gaps are compared.
    EXPECT_EQ(n[1] - n[0], 4);
    EXPECT_EQ(n[2] - n[1], 4);
}

TEST_F(EngineTest, UnloadAndReloadWhilePlayingLeavesNoThreadBehind)
{
    // The second clip differs in length and size, so both its frame numbers and its metadata can
    // be told from those of the first.
    auto other_spec = fast_clip(90);
    other_spec.width = 176;
    other_spec.height = 144;
    const auto other = make_clip_or_fail(other_spec);

    // One full cycle first, so libraries that keep worker pools alive have started them.
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    engine_.unload_video();
    spin_for(100);
    const int baseline = process_thread_count();
    ASSERT_GT(baseline, 0);

    engine_.set_loop(true);
    for (int round = 0; round < 3; ++round) {
        // Play asked for while the file is still being opened starts it once it is.
        engine_.load_video(path_);
        engine_.play();
        ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 5; }));
        log_.clear();
        // Another file while the first one plays.
        engine_.load_video(other);
        engine_.play();
        ASSERT_TRUE(wait_until([&] { return log_.frames.size() >= 5; }));
        // The first clip has 120 frames and the second 90, so a number of 90 or more can only come
        // from the first.
        for (const auto &f : log_.frames)
            EXPECT_LT(f.frame_num, 90) << "a frame of the first file arrived after the second";
        EXPECT_EQ(engine_.metadata()->width, 176);
        engine_.unload_video();
        EXPECT_FALSE(engine_.metadata());
        EXPECT_EQ(engine_.state(), PlaybackState::STOPPED);
        log_.clear();
        spin_for(40);
        EXPECT_TRUE(log_.frames.empty()) << "frames arrived after unloading";
    }
    // One unload before the loop and one in each of three rounds. Loading the second file over the
    // first replaces it without announcing an unload.
    EXPECT_EQ(log_.unloaded, 4);
    // Threads may end a little after unload_video returns, so the count is polled instead of read
    // once.
    EXPECT_TRUE(wait_until([&] { return process_thread_count() <= baseline; }, 5000))
        << "threads: " << process_thread_count() << ", before: " << baseline;
}

TEST_F(EngineTest, StuckReadDoesNotBlockUnloadBeyondTheBound)
{
    std::shared_ptr<ProbeReader> probe;
    engine_.set_reader_factory([&](bool) {
        probe = std::make_shared<ProbeReader>(std::make_shared<VideoReader>(0));
        return probe;
    });
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    // Taken with a video loaded, so it includes the playback thread. That is why the final check
    // expects one thread fewer.
    const int baseline = process_thread_count();
    // A weak pointer observes when the reader is destroyed without keeping it alive itself.
    std::weak_ptr<ProbeReader> stuck = probe;

    LogCapture capture;
    probe->hold();
    engine_.seek_to_frame(40);
    // The worker is inside a read that does not return until the test lets it.
    ASSERT_TRUE(wait_until([&] { return probe->reads_held.load() > 0; }, 5000));
    QElapsedTimer clock;
    clock.start();
    engine_.unload_video();
    // The engine went on without the thread at once (the read is still held), and names it in
    // the log once it has outlived its bound.
    EXPECT_LT(clock.elapsed(), PlaybackEngine::THREAD_STOP_TIMEOUT_MS);
    EXPECT_FALSE(engine_.metadata());
    EXPECT_TRUE(
        wait_until([&] { return capture.contains("Playback thread did not stop gracefully"); },
                   3 * PlaybackEngine::THREAD_STOP_TIMEOUT_MS));
    // The clock has run since just before the unload, so the warning must not appear before the
    // full time limit has passed.
    EXPECT_GE(clock.elapsed(), PlaybackEngine::THREAD_STOP_TIMEOUT_MS);
    EXPECT_FALSE(stuck.expired());

    // Once the read returns, the retired thread drops its frame and goes with its worker and
    // reader.
    auto held = std::exchange(probe, nullptr);
    held->release();
    held.reset();
    EXPECT_TRUE(wait_until([&] { return stuck.expired(); }, 5000));
    EXPECT_TRUE(wait_until([&] { return process_thread_count() <= baseline - 1; }, 5000))
        << "threads: " << process_thread_count() << ", with the engine's: " << baseline;
    // The late result of the seek to frame 40 must not reach the owner, who has already unloaded
    // the video.
    EXPECT_TRUE(log_.frames.empty());

    // The engine carries on with the next file.
    engine_.set_reader_factory(nullptr);
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    ASSERT_TRUE(seek_and_settle(engine_, log_, 33));
    log_.expect_pictures_match();
}

// Switching reverse on returns without decoding on the calling thread: the window is fetched on
// the worker's side while the caller goes on.
TEST_F(EngineTest, ReverseWindowIsFetchedOffTheCallingThread)
{
    std::shared_ptr<ProbeReader> probe;
    engine_.set_reader_factory([&](bool) {
        probe = std::make_shared<ProbeReader>(std::make_shared<VideoReader>(0));
        return probe;
    });
    ASSERT_TRUE(load_and_settle(engine_, log_, path_));
    // Frame 60 leaves plenty of earlier frames, so going backward has something to fetch.
    ASSERT_TRUE(seek_and_settle(engine_, log_, 60));
    LogCapture capture;
    const int before = probe->prefetches.load();
    // The worker waits inside a read; a prefetch made by set_reverse itself would be counted
    // before the read is let go.
    probe->hold();
    engine_.seek_to_frame(61);
    // The worker must be known to be held before reverse is switched on. Otherwise it could
    // prefetch at once, and the count compared below would depend on timing.
    ASSERT_TRUE(wait_until([&] { return probe->reads_held.load() > 0; }, 5000));
    engine_.set_reverse(true);
    EXPECT_TRUE(engine_.is_reverse());
    EXPECT_EQ(probe->prefetches.load(), before);
    probe->release();
    EXPECT_TRUE(wait_until([&] { return probe->prefetches.load() > before; }));
    EXPECT_TRUE(wait_until([&] { return capture.contains("Reverse playback: prefetched"); }));
    // The factory refers to the local probe variable, so it is taken out before that variable goes
    // out of scope.
    engine_.set_reader_factory(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt needs the application object for delivering queued signals, so it is created before any
    // test and lives until all have run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The result becomes the exit code, which is non-zero if a test failed.
    return RUN_ALL_TESTS();
}
