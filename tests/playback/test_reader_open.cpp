// Opening, metadata, cached project values and background frame counting of both readers.

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/reader_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

// Checks how readers open files, describe them and count frames that the file does not declare.
// The parameterized tests run the same steps on both readers and branch where the expected values
// differ; the plain tests at the end cover behaviour of one reader. Callbacks are set before
// open(), because open() can start a count that runs beside the test. Tests then wait on a promise
// set by the completion callback, or poll a flag or the captured log. Where the state before the
// count matters, a progress callback blocks the count, or open() is told to do no background work.
class ReaderOpen : public ::testing::TestWithParam<ReaderKind>
{
protected:
    std::unique_ptr<FrameReader> make(int cache = 0) { return make_reader(GetParam(), cache); }
    // Selects the expected value where the readers differ, such as codec names, the rule for
    // cached durations, and progress every 100 or every 1000 frames.
    bool opencv() const { return GetParam() == ReaderKind::OpenCV; }
};

// Records what the counting callbacks report.
struct CountListener
{
    // Guards `progress`, which the counting side appends to while the test may be reading it.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> progress;
    // Gives the test the first reported total. Its future can be taken after open(), since a value
    // set earlier is kept, but it can be taken only once.
    std::promise<int> done;
    std::atomic<int> completions{0};

    // Both handlers capture this listener by pointer, so it has to outlive any call the reader can
    // still make. Attach before open(), or early reports may be missed.
    void attach(FrameReader &r)
    {
        r.on_frame_count_progress = [this](int n, const std::string &text) {
            std::lock_guard lock(mutex);
            progress.emplace_back(n, text);
        };
        r.on_frame_count_complete = [this](int total) {
            // Only the first call sees 0 and sets the promise. Setting it twice would throw inside
            // the callback, so further calls are just counted and show up in `completions`.
            if (completions++ == 0)
                done.set_value(total);
        };
    }
};

// True once `pred` holds, polling up to `timeout`.
template<typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it gets at least one try even with a timeout
    // of zero, and one more after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Switches the current directory for a scope. The setting belongs to the whole process, so
// relative paths used on other threads change meaning too.
struct WorkingDirectory
{
    // `old` is initialised before the body runs, so it holds the directory from before the switch.
    explicit WorkingDirectory(const std::filesystem::path &p)
        : old(std::filesystem::current_path())
    {
        std::filesystem::current_path(p);
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    ~WorkingDirectory() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

// Spec for a Matroska clip that opens with neither a frame count nor a duration, which is what
// makes a reader count. The picture is 4:3: 160 gives 160x120 and 32 gives 32x24. Tests that check
// burned numbers use the default size; those that use 32 check only counts and callbacks.
ClipSpec streamed(int frames, int size = 160)
{
    ClipSpec s = clip_spec(ClipForm::MatroskaStreamed);
    s.frame_count = frames;
    s.width = size;
    s.height = size * 3 / 4;
    return s;
}

TEST_P(ReaderOpen, MissingUnreadableAndNonVideoFilesFailToOpen)
{
    TempDir dir;
    const auto random_mp4 = random_bytes_file(dir.path(), "noise.mp4", 200000, 5);
    const auto text = dir / "notes.txt";
    write_file(text, "not a video\n");
    for (const std::string &path :
         {(dir / "missing.mp4").string(), dir.str(), random_mp4.string(), text.string()}) {
        // A new capture for each path, so a message logged for an earlier path cannot satisfy the
        // check.
        LogCapture logs;
        auto r = make();
        EXPECT_FALSE(r->open(path)) << path;
        // A failed open leaves the reader closed, and queries on it answer with nothing instead of
        // throwing.
        EXPECT_FALSE(r->is_open());
        EXPECT_FALSE(r->metadata());
        EXPECT_FALSE(r->read_frame(0));
        EXPECT_FALSE(r->read_frame_at_timestamp(0.0));
        EXPECT_TRUE(logs.contains("Failed to open video: " + path)) << path;
    }
}

TEST_P(ReaderOpen, ProtocolLikeNamesAreLocalFiles)
{
    // "concat:" would make FFmpeg read other files; a name is only ever a local path.
    TempDir dir;
    const auto clip = clip_path(clip_spec(ClipForm::MjpegAvi));
    // Lets the bare name "file:clip.avi" below resolve inside the temporary directory. Declared
    // after `dir`, so the old directory is restored before `dir` is destroyed.
    WorkingDirectory cwd(dir.path());
    auto r = make();
    EXPECT_FALSE(r->open("concat:" + clip + "|" + clip));
    // The copy's real name includes "file:". If the prefix were taken as a protocol, the reader
    // would look for "clip.avi", which does not exist here, and the open would fail.
    std::filesystem::copy_file(clip, dir / "file:clip.avi");
    ASSERT_TRUE(r->open("file:clip.avi"));
    EXPECT_EQ(r->metadata()->total_frames, 90);
}

TEST_P(ReaderOpen, DescribesTheFile)
{
    const ClipSpec spec = clip_spec(ClipForm::H264LongGop);
    auto r = make();
    ASSERT_TRUE(r->open(clip_path(spec)));
    const auto md = r->metadata();
    ASSERT_TRUE(md);
    EXPECT_EQ(md->path, clip_path(spec));
    EXPECT_EQ(md->width, 160);
    EXPECT_EQ(md->height, 120);
    EXPECT_DOUBLE_EQ(md->fps, 30.0);
    EXPECT_EQ(md->total_frames, 300);
    EXPECT_DOUBLE_EQ(md->duration, 10.0);
    EXPECT_FALSE(md->frame_count_estimated);
    EXPECT_FALSE(r->is_counting_frames());
    // The OpenCV reader gives the container's four-character code, the other reader FFmpeg's name
    // for the same codec.
    EXPECT_EQ(md->codec, opencv() ? "avc1" : "h264");
    if (!opencv()) {
        const auto av = std::dynamic_pointer_cast<const AVVideoMetadata>(md);
        ASSERT_TRUE(av);
        // At 15360 ticks a second one frame at 30 fps lasts 512 ticks, and the 300 frames last 10
        // * 15360 = 153600.
        EXPECT_EQ(av->time_base, (std::pair<int, int>{1, 15360}));
        EXPECT_EQ(av->duration_pts, 10 * 15360);
        EXPECT_FALSE(av->is_variable_fps);
        EXPECT_EQ(av->keyframe_interval, 30);
    }
}

TEST_P(ReaderOpen, ReadsOutsideTheFileAreRefusedWithAWarningForTheUpperEnd)
{
    const ClipSpec spec = clip_spec(ClipForm::MjpegAvi);
    auto r = make();
    ASSERT_TRUE(r->open(clip_path(spec)));
    LogCapture logs;
    // A negative number is refused silently, so the log must still be empty before the upper end
    // is tried.
    EXPECT_FALSE(r->read_frame(-1));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(r->read_frame(90));
    EXPECT_TRUE(logs.contains("read_frame(90) blocked: frame_num >= total_frames (90), path=" +
                              clip_path(spec)));
    // Frames are numbered from 0, so 89 is the last of 90 and must still be readable after the
    // refusals.
    EXPECT_TRUE(r->read_frame(89));
}

TEST_P(ReaderOpen, CachedProjectValuesReplaceTheFilesWhenGivenTogether)
{
    // What the file's header and the project's values give at open, before any index is known:
    // opened without background work, so no index can take their place meanwhile (see
    // TheIndexReplacesCachedValuesOnceKnown).
    const std::string path = clip_path(clip_spec(ClipForm::H264LongGop));
    auto r = make();
    ASSERT_TRUE(r->open(path, false, 12.5, 500, 99.0));
    auto md = r->metadata();
    EXPECT_DOUBLE_EQ(md->fps, 12.5);
    EXPECT_EQ(md->total_frames, 500);
    // The OpenCV reader takes a cached duration whenever the count is valid; the container-aware
    // reader only when the file declares none.
    EXPECT_DOUBLE_EQ(md->duration, opencv() ? 99.0 : 10.0);
    EXPECT_FALSE(r->is_counting_frames());

    // Either value alone is ignored.
    ASSERT_TRUE(r->open(path, false, 12.5, std::nullopt, std::nullopt));
    EXPECT_DOUBLE_EQ(r->metadata()->fps, 30.0);
    // A rate of 0 counts as not given, so the cached 500 stands alone and the file's own 300
    // stays.
    ASSERT_TRUE(r->open(path, false, 0.0, 500, std::nullopt));
    EXPECT_EQ(r->metadata()->total_frames, 300);
    ASSERT_TRUE(r->open(path, false, std::nullopt, std::nullopt, 42.0));
    // The file's own count of 300 is valid, which is enough for the OpenCV reader to take the 42 s
    // without a cached rate or count.
    EXPECT_DOUBLE_EQ(r->metadata()->duration, opencv() ? 42.0 : 10.0);

    // A file without a duration of its own takes the cached one, and is then not counted.
    const std::string no_duration = clip_path(streamed(120));
    // Background work is allowed here, so the absence of a count comes from the cached values: 120
    // frames at 30 fps are the 4 s given.
    ASSERT_TRUE(r->open(no_duration, true, 30.0, 120, 4.0));
    EXPECT_DOUBLE_EQ(r->metadata()->duration, 4.0);
    EXPECT_FALSE(r->is_counting_frames());
}

TEST_P(ReaderOpen, TheIndexReplacesCachedValuesOnceKnown)
{
    // A project may have stored a count made under another numbering (an older version numbered
    // variable-rate footage by time): once the file is indexed, its exact count and duration
    // replace the stored ones, and the change is reported like a finished count.
    const std::string path = clip_path(clip_spec(ClipForm::H264LongGop));
    auto r = make();
    CountListener listener;
    listener.attach(*r);
    // All three values differ from the file's 30 fps, 300 frames and 10 s, so the checks below can
    // tell which source each one came from.
    ASSERT_TRUE(r->open(path, true, 12.5, 500, 99.0));
    // Indexing in the background is not reported as counting, although it will end with a
    // completion call.
    EXPECT_FALSE(r->is_counting_frames());
    auto done = listener.done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), 300);
    // The promise is set from inside the callback, so the background run has not ended yet when
    // the future becomes ready.
    ASSERT_TRUE(wait_counting_done(*r));
    const auto md = r->metadata();
    EXPECT_EQ(md->total_frames, 300);
    EXPECT_NEAR(md->duration, 10.0, 1e-9);
    // The cached rate survives the index. The duration is not worked out from it: 300 / 12.5 would
    // be 24 s, not 10.
    EXPECT_DOUBLE_EQ(md->fps, 12.5);
    ASSERT_TRUE(md->frame_index);
    const auto last = r->read_frame(299);
    ASSERT_TRUE(last);
    EXPECT_EQ(burned_frame_number(*last), 299);
}

TEST_P(ReaderOpen, AFileWithoutACountIsCountedInTheBackground)
{
    // Long enough for a progress report from either reader; the first report holds the count
    // until the state at open has been looked at, so the look cannot come too late.
    const ClipSpec spec = streamed(1200, 32);
    auto r = make();
    CountListener listener;
    listener.attach(*r);
    std::promise<void> looked;
    // A shared future can be copied into the handler and waited on at every report; once it is
    // set, later waits return at once.
    std::shared_future<void> looked_at = looked.get_future().share();
    // Keeps the handler the listener installed, so the one set next can wrap it instead of losing
    // the record.
    const auto record = r->on_frame_count_progress.current();
    r->on_frame_count_progress = [record, looked_at](int n, const std::string &text) {
        looked_at.wait();
        record(n, text);
    };
    ASSERT_TRUE(r->open(clip_path(spec)));
    // Held across the count, to show below that a caller's snapshot does not change under it.
    const auto at_open = r->metadata();
    EXPECT_EQ(at_open->total_frames, 0);
    EXPECT_DOUBLE_EQ(at_open->duration, 0.0);
    EXPECT_TRUE(at_open->frame_count_estimated);
    EXPECT_TRUE(r->is_counting_frames());
    looked.set_value();

    auto done = listener.done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), 1200);
    ASSERT_TRUE(wait_counting_done(*r));
    const auto counted = r->metadata();
    EXPECT_NE(counted, at_open); // replaced, not edited
    EXPECT_EQ(at_open->total_frames, 0);
    EXPECT_EQ(counted->total_frames, 1200);
    EXPECT_NEAR(counted->duration, 40.0, 1e-9);
    // The OpenCV reader keeps the count flagged as estimated; the container-aware reader has
    // now counted it.
    EXPECT_EQ(counted->frame_count_estimated, opencv());
    {
        std::lock_guard lock(listener.mutex);
        if (opencv()) {
            // 1200 frames at one report per 100 make 12, the one at 1200 included.
            ASSERT_EQ(listener.progress.size(), 12u);
            EXPECT_EQ(listener.progress[0],
                      (std::pair<int, std::string>{100, "Counting frames: 100..."}));
        } else {
            // 1200 frames pass the 1000 mark once; the remaining 200 bring no report of their own.
            ASSERT_EQ(listener.progress.size(), 1u);
            EXPECT_EQ(listener.progress[0],
                      (std::pair<int, std::string>{1000, "Counting frames: 1000..."}));
        }
    }
    EXPECT_EQ(listener.completions, 1);
}

TEST_P(ReaderOpen, CountingReportsProgressEveryThousandFramesOnTheContainerAwareReader)
{
    if (opencv())
        GTEST_SKIP() << "the OpenCV reader reports every 100 frames (see above)";
    auto r = make();
    CountListener listener;
    listener.attach(*r);
    ASSERT_TRUE(r->open(clip_path(streamed(2100, 32))));
    auto done = listener.done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), 2100);
    std::lock_guard lock(listener.mutex);
    // 2100 frames pass 1000 and 2000. The final total goes to the completion callback only, not
    // into the progress list.
    EXPECT_EQ(listener.progress,
              (std::vector<std::pair<int, std::string>>{{1000, "Counting frames: 1000..."},
                                                        {2000, "Counting frames: 2000..."}}));
}

TEST_P(ReaderOpen, ReadsWhileCountingTryAnyFrame)
{
    auto r = make();
    // With background work off the total stays 0, which means unknown rather than empty, so
    // read_frame() has no upper bound to refuse by.
    ASSERT_TRUE(r->open(clip_path(streamed(120)), false));
    EXPECT_FALSE(r->is_counting_frames());
    EXPECT_EQ(r->metadata()->total_frames, 0);
    // Forward jumps, the last frame, then a step back, so the answers cannot depend on reading in
    // order.
    for (int n : {5, 60, 119, 7}) {
        const auto image = r->read_frame(n);
        ASSERT_TRUE(image) << n;
        EXPECT_EQ(burned_frame_number(*image), n);
    }
}

TEST_P(ReaderOpen, CancellingACountLeavesTheMetadataAndMakesNoCompletionCall)
{
    auto r = make();
    FrameReader *reader = r.get();
    std::atomic<int> completions{0};
    std::atomic<int> progress_calls{0};
    // Cancel from the first progress report: deterministic, whatever the machine's speed.
    r->on_frame_count_progress = [&](int, const std::string &) {
        ++progress_calls;
        // This runs inside the count's own callback, so cancelling may only request a stop:
        // waiting here for the count to end would never return.
        reader->cancel_frame_counting();
    };
    r->on_frame_count_complete = [&](int) { ++completions; };
    LogCapture logs;
    // Each clip is longer than one report interval (400 against 100, 2100 against 1000), so frames
    // remain to be counted when the first report cancels.
    ASSERT_TRUE(r->open(clip_path(streamed(opencv() ? 400 : 2100, 32))));
    const std::string cancelled = opencv() ? "Frame counting cancelled at 100 frames"
                                           : "Frame counting cancelled at 1000 frames";
    // A cancelled count makes no completion call, so the log line is the only signal to wait for.
    ASSERT_TRUE(eventually([&] { return logs.contains(cancelled); }));
    EXPECT_FALSE(r->is_counting_frames());
    EXPECT_EQ(progress_calls, 1);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(r->metadata()->total_frames, 0);
}

TEST_P(ReaderOpen, CloseAndReopenCancelACountInProgress)
{
    for (bool by_close : {true, false}) {
        auto r = make();
        std::atomic<int> completions{0};
        std::atomic<bool> in_callback{false};
        r->on_frame_count_progress = [&](int, const std::string &) {
            in_callback = true;
            // Keeps the count inside its callback, so that close() or the second open() arrives
            // while it is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        r->on_frame_count_complete = [&](int) { ++completions; };
        ASSERT_TRUE(r->open(clip_path(streamed(opencv() ? 400 : 2100, 32))));
        ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
        const auto start = std::chrono::steady_clock::now();
        const std::string other = clip_path(clip_spec(ClipForm::MjpegAvi));
        if (by_close) {
            r->close();
            EXPECT_FALSE(r->metadata());
        } else {
            ASSERT_TRUE(r->open(other));
            EXPECT_EQ(r->metadata()->path, other);
            EXPECT_EQ(r->metadata()->total_frames, 90);
        }
        // The call may have to wait out the callback's 300 ms; the limit leaves room for that but
        // catches a reader that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_FALSE(r->is_counting_frames());
        // Longer than the callback's sleep, so a completion call that slipped past the
        // cancellation would have time to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(completions, 0) << (by_close ? "close" : "open");
        if (!by_close) {
            // Checked again after the pause: a late result of the first count would have replaced
            // 90 with 400 or 2100.
            EXPECT_EQ(r->metadata()->total_frames, 90);
        }
    }
}

TEST_P(ReaderOpen, AFailingCallbackDoesNotStopTheCount)
{
    auto r = make();
    std::promise<int> done;
    r->on_frame_count_progress = [](int, const std::string &) {
        throw std::runtime_error("listener broke");
    };
    r->on_frame_count_complete = [&](int total) {
        // The value is set before the throw; the other way round the test would wait for its full
        // timeout.
        done.set_value(total);
        throw std::runtime_error("listener broke again");
    };
    LogCapture logs;
    ASSERT_TRUE(r->open(clip_path(streamed(opencv() ? 400 : 2100, 32))));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), opencv() ? 400 : 2100);
    ASSERT_TRUE(wait_counting_done(*r));
    // The message can only be logged after the throw, which comes later than the value the test
    // waited for, so it is polled for.
    EXPECT_TRUE(eventually(
        [&] { return logs.contains("Error in frame count callback: listener broke again"); }));
    EXPECT_EQ(r->metadata()->total_frames, opencv() ? 400 : 2100);
}

TEST_P(ReaderOpen, DestroyingTheReaderWhileCountingIsSafe)
{
    // Declared outside the inner scope because the handlers refer to them until the reader is
    // gone.
    std::atomic<int> completions{0};
    std::atomic<bool> in_callback{false};
    {
        auto r = make();
        r->on_frame_count_progress = [&](int, const std::string &) {
            in_callback = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        r->on_frame_count_complete = [&](int) { ++completions; };
        ASSERT_TRUE(r->open(clip_path(streamed(opencv() ? 400 : 2100, 32))));
        // The scope must not end before the count is inside its callback, or the destructor would
        // not meet a running count.
        ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
    }
    // Three times the callback's sleep, enough for a stray completion call to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(completions, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderOpen,
                         ::testing::Values(ReaderKind::OpenCV, ReaderKind::FFmpeg),
                         [](const auto &info) { return std::string(reader_name(info.param)); });

// What each reader does with a rate it cannot trust.
TEST(VideoReaderOpen, ARateOfAThousandIsRejectedAndForcesACount)
{
    ClipSpec s = clip_spec(ClipForm::MjpegAvi);
    s.fps_num = 1000;
    s.frame_count = 150;
    VideoReader r;
    std::promise<int> done;
    r.on_frame_count_complete = [&](int total) { done.set_value(total); };
    // The count waits at its first report until the state at open has been looked at.
    std::promise<void> looked;
    std::shared_future<void> looked_at = looked.get_future().share();
    r.on_frame_count_progress = [looked_at](int, const std::string &) { looked_at.wait(); };
    LogCapture logs;
    ASSERT_TRUE(r.open(clip_path(s)));
    // Rejecting the rate also drops the count the file declares, so the total is 0 until the
    // pictures have been counted.
    EXPECT_DOUBLE_EQ(r.metadata()->fps, 30.0);
    EXPECT_EQ(r.metadata()->total_frames, 0);
    EXPECT_TRUE(logs.contains("Invalid FPS 1000, defaulting to 30"));
    looked.set_value();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 150);
    ASSERT_TRUE(wait_counting_done(r));
    EXPECT_EQ(r.metadata()->total_frames, 150);
    // Timestamps made from a rate that is not believed are no presentation times either: the
    // working rate times the frames.
    EXPECT_DOUBLE_EQ(r.metadata()->duration, 150 / 30.0);
    // Frame 30 falls at 1 s under the working rate of 30; under the file's rate of 1000 it would
    // fall at 0.03 s.
    EXPECT_DOUBLE_EQ(r.metadata()->frame_to_time(30), 1.0);
    EXPECT_TRUE(r.metadata()->frame_count_estimated);
}

TEST(AVVideoReaderOpen, ARateOfExactlyAThousandIsAccepted)
{
    ClipSpec s = clip_spec(ClipForm::MjpegAvi);
    s.fps_num = 1000;
    s.frame_count = 40;
    AVVideoReader r;
    ASSERT_TRUE(r.open(clip_path(s)));
    EXPECT_DOUBLE_EQ(r.metadata()->fps, 1000.0);
    EXPECT_EQ(r.metadata()->total_frames, 40);
    // Unlike in the previous test the rate is accepted, so the declared count of 40 stands and
    // nothing is left to count.
    EXPECT_FALSE(r.is_counting_frames());
    EXPECT_EQ(r.metadata()->codec, "mjpeg");
}

TEST(AVVideoReaderOpen, ACountEstimatedFromTheDurationBoundsReadsUntilCounted)
{
    // Matroska declares a duration but no frame count.
    const ClipSpec spec = clip_spec(ClipForm::MatroskaVfr);
    AVVideoReader r(0);
    LogCapture logs;
    // Without background work the estimate stays in force, so its effect on reads can be checked.
    ASSERT_TRUE(r.open(clip_path(spec), false));
    auto md = r.av_metadata();
    // 5.967 s at the nominal 30 fps, though the file holds 120 pictures.
    EXPECT_EQ(md->total_frames, 178);
    EXPECT_TRUE(md->frame_count_estimated);
    EXPECT_TRUE(logs.contains("Estimated frame count from duration: 178"));
    EXPECT_FALSE(r.read_frame(178));
    // 177 is within the estimate but past the 120 real pictures, so the last one, 119, answers.
    const auto last = r.read_frame(177);
    ASSERT_TRUE(last);
    EXPECT_EQ(burned_frame_number(*last), 119);

    std::promise<int> done;
    r.on_frame_count_complete = [&](int total) { done.set_value(total); };
    ASSERT_TRUE(r.open(clip_path(spec)));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(wait_counting_done(r));
    // Fetched again, as the pointer from before still describes the first open.
    md = r.av_metadata();
    EXPECT_EQ(md->total_frames, 120);
    EXPECT_FALSE(md->frame_count_estimated);
    // 120 frames at 30 fps would last 4 s; the timestamps span 5.967 s, which wins.
    EXPECT_NEAR(md->duration, clip_frame_time(spec, 119) + 1 / 30.0, 0.002);
    EXPECT_EQ(md->keyframe_interval, 30);
    EXPECT_TRUE(logs.contains("Using PTS-based duration"));
    // The estimate of 178 would have let this number through; the exact count refuses it.
    EXPECT_FALSE(r.read_frame(120));
}

TEST(AVVideoReaderOpen, VariableRateMp4IsFlagged)
{
    ClipSpec s = clip_spec(ClipForm::MatroskaVfr);
    // Same uneven timing as the Matroska clip, only in another container.
    s.container = "mp4";
    AVVideoReader r;
    ASSERT_TRUE(r.open(clip_path(s)));
    EXPECT_TRUE(r.av_metadata()->is_variable_fps);
}

TEST(AVVideoReaderOpen, FileWithoutCountOrDurationReadsAnyFrameUntilCounted)
{
    AVVideoReader r(0);
    ASSERT_TRUE(r.open(clip_path(streamed(120)), false));
    EXPECT_EQ(r.metadata()->total_frames, 0);
    EXPECT_TRUE(r.metadata()->frame_count_estimated);
    const auto last = r.read_frame(119);
    ASSERT_TRUE(last);
    EXPECT_EQ(burned_frame_number(*last), 119);
    // Beyond the end the last frame reached answers.
    const auto beyond = r.read_frame(500);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(burned_frame_number(*beyond), 119);
}

TEST(AVVideoReaderOpen, ConstructionNeedsTheLibraries)
{
    EXPECT_TRUE(is_ffmpeg_available());
    // The constant and the function have to agree, and with the check above both must be true.
    EXPECT_EQ(HAS_FFMPEG, is_ffmpeg_available());
    EXPECT_NO_THROW(AVVideoReader{});
}

} // namespace
