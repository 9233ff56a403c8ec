// How the readers reach frames: no seek for sequential reads and short jumps, reverse-playback
// prefetching, range reading, refresh, use from two threads, and the real footage.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "playback/frame_index.h"
#include "support/reader_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

int seeks_in(const LogCapture &logs)
{
    int n = 0;
    for (const auto &line : logs.lines())
        if (line.find("DIAG seek: frame_num=") != std::string::npos)
            ++n;
    return n;
}

TEST(VideoReaderPaths, SequentialReadsAndShortJumpsDecodeOnWithoutSeeking)
{
    VideoReader r(0);
    ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::H264LongGop))));
    ASSERT_TRUE(wait_counting_done(r));
    ASSERT_TRUE(r.read_frame(40));
    {
        LogCapture logs;
        for (int n : {41, 42, 43, 59, 76}) { // three steps, a jump of 16, one of 17 in the group
            const auto image = r.read_frame(n);
            ASSERT_TRUE(image);
            EXPECT_EQ(burned_frame_number(*image), n);
        }
        EXPECT_EQ(seeks_in(logs), 0);
    }
    {
        LogCapture logs;
        const auto image = r.read_frame(125); // past the keyframe at 120
        ASSERT_TRUE(image);
        EXPECT_EQ(burned_frame_number(*image), 125);
        EXPECT_EQ(seeks_in(logs), 1);
        EXPECT_TRUE(logs.contains("DIAG seek: frame_num=125, fps=30.00, target_ms=4166.7, "
                                  "seek_ms=4166.7"));
        EXPECT_TRUE(logs.contains("DIAG seek landed:"));
    }
}

TEST(VideoReaderPaths, AnEffectiveRateFromTheProjectIsAnnounced)
{
    // Without an index (opened without background work), a cached duration that disagrees with
    // count / fps (a variable-rate file counted earlier) makes frame numbers map onto time through
    // count / duration: frame 30 is the picture at 2 s, give or take one (an estimate from rounded
    // times: 59 at 1.967 s rounds to 30 too).
    VideoReader r(0);
    ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::MjpegAvi)), false, 30.0, 90, 6.0));
    LogCapture logs;
    const auto image = r.read_frame(30);
    EXPECT_TRUE(logs.contains("DIAG seek: using effective_fps=15.00 instead of raw fps=30.00"));
    ASSERT_TRUE(image);
    EXPECT_NEAR(burned_frame_number(*image), 60, 1);
}

class ReaderBehaviour : public ::testing::TestWithParam<ReaderKind>
{
protected:
    std::unique_ptr<FrameReader> open(ClipForm form, int cache)
    {
        auto r = make_reader(GetParam(), cache);
        EXPECT_TRUE(r->open(clip_path(clip_spec(form))));
        EXPECT_TRUE(wait_counting_done(*r));
        return r;
    }
};

TEST_P(ReaderBehaviour, PrefetchFillsTheCacheWithTheRightFramesInEitherArgumentOrder)
{
    for (auto [a, b] : {std::pair{10, 50}, std::pair{50, 10}}) {
        // As the engine does for reverse playback: raise the capacity, then prefetch.
        auto r = open(ClipForm::H264LongGop, 0);
        r->set_cache_max_size(60);
        EXPECT_EQ(r->prefetch_frames(a, b), 41);
        EXPECT_EQ(r->cache_max_size(), 60);
        EXPECT_EQ(r->cache_size(), 41);
        // Reverse playback from the cache: every frame right, no decoding.
        LogCapture logs;
        for (int n = 50; n >= 10; --n) {
            const auto image = r->read_frame(n);
            ASSERT_TRUE(image) << n;
            ASSERT_EQ(burned_frame_number(*image), n);
        }
        EXPECT_EQ(seeks_in(logs), 0);
        // Forward again from where the prefetch left the decoder.
        for (int n = 51; n < 56; ++n) {
            const auto image = r->read_frame(n);
            ASSERT_TRUE(image) << n;
            EXPECT_EQ(burned_frame_number(*image), n);
        }
    }
}

TEST_P(ReaderBehaviour, PrefetchNeverLeavesTheCacheAboveItsCapacity)
{
    auto r = open(ClipForm::Matroska, 0);
    EXPECT_EQ(r->prefetch_frames(119, 0), 120);
    EXPECT_EQ(r->cache_max_size(), 0);
    EXPECT_EQ(r->cache_size(), 0);
    // Clamped to the file, and nothing without a count.
    r->set_cache_max_size(10);
    EXPECT_EQ(r->prefetch_frames(500, 115), 5);
    EXPECT_EQ(r->prefetch_frames(-20, -5), 0);
    auto none = make_reader(GetParam(), 10);
    EXPECT_EQ(none->prefetch_frames(0, 5), 0);
}

TEST_P(ReaderBehaviour, RefreshKeepsMetadataAndCacheAndReadsOn)
{
    auto r = open(ClipForm::H265, 20);
    ASSERT_TRUE(r->read_frame(30));
    const auto md = r->metadata();
    const int cached = r->cache_size();
    ASSERT_TRUE(r->refresh());
    EXPECT_EQ(r->metadata(), md);
    EXPECT_EQ(r->cache_size(), cached);
    for (int n : {31, 5, 100}) {
        const auto image = r->read_frame(n);
        ASSERT_TRUE(image);
        EXPECT_EQ(burned_frame_number(*image), n);
    }
    auto closed = make_reader(GetParam(), 0);
    EXPECT_FALSE(closed->refresh());
}

TEST_P(ReaderBehaviour, RefreshOfAFileThatWentAwayFailsCleanly)
{
    TempDir dir;
    const auto copy = dir / "clip.avi";
    std::filesystem::copy_file(clip_path(clip_spec(ClipForm::MjpegAvi)), copy);
    auto r = make_reader(GetParam(), 0);
    ASSERT_TRUE(r->open(copy.string()));
    std::filesystem::remove(copy);
    EXPECT_FALSE(r->refresh());
    EXPECT_FALSE(r->read_frame(3));
    EXPECT_TRUE(r->metadata());
}

TEST_P(ReaderBehaviour, ReopeningSwitchesToTheNewFile)
{
    auto r = open(ClipForm::H264LongGop, 10);
    ASSERT_TRUE(r->read_frame(200));
    ASSERT_TRUE(r->open(clip_path(clip_spec(ClipForm::MjpegAvi))));
    EXPECT_EQ(r->cache_size(), 0);
    EXPECT_EQ(r->metadata()->total_frames, 90);
    const auto image = r->read_frame(45);
    ASSERT_TRUE(image);
    EXPECT_EQ(burned_frame_number(*image), 45);
    r->close();
    EXPECT_FALSE(r->is_open());
    EXPECT_FALSE(r->metadata());
    EXPECT_FALSE(r->read_frame(1));
}

TEST_P(ReaderBehaviour, PlaybackAndDirectReadsFromAnotherThreadBothGetTheirFrames)
{
    // The playback thread steps forwards while the interface thread reads frames directly (as the
    // enhancement dialog does); the reader's lock keeps both right.
    auto r = open(ClipForm::H264LongGop, 0);
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::thread playback([&] {
        for (int n = 0; n < 300; ++n) {
            const auto image = r->read_frame(n);
            if (!image || burned_frame_number(*image) != n)
                ++wrong;
        }
        done = true;
    });
    int direct = 0;
    for (int n = 290; !done || direct < 5; n = (n + 97) % 300, ++direct) {
        const auto image = r->read_frame(n);
        if (!image || burned_frame_number(*image) != n)
            ++wrong;
    }
    playback.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(direct, 5);
}

TEST_P(ReaderBehaviour, AFrameCachedWhileTheReadWaitedIsNotDecodedAgain)
{
    // The reverse feeder prefetches on its own thread while the playback thread reads. A read that
    // had to wait for the prefetch finds the frame the prefetch cached meanwhile, rather than
    // seeking back for it.
    auto r = open(ClipForm::H264LongGop, 300);
    std::atomic<bool> finished{false};
    int prefetched = 0;
    std::thread prefetch([&] {
        prefetched = r->prefetch_frames(299, 0);
        finished = true;
    });
    // Under way: the prefetch holds the reader and has cached its first frames, not yet 290.
    while (r->cache_size() == 0 && !finished)
        std::this_thread::yield();
    std::optional<cv::Mat> image;
    int seeks = 0;
    {
        SeekCounter counter;
        image = r->read_frame(290);
        seeks = counter.seeks();
    }
    prefetch.join();
    EXPECT_EQ(prefetched, 300);
    ASSERT_TRUE(image);
    EXPECT_EQ(burned_frame_number(*image), 290);
    EXPECT_EQ(seeks, 0);
}

TEST_P(ReaderBehaviour, PicturesASeekPassedAreReadBackWithoutDecoding)
{
    // A seek decodes the keyframe group up to its target; stepping or playing back from there
    // takes those pictures as they are, pixel for pixel what a read of their own gives.
    auto r = open(ClipForm::H264LongGop, 0);
    auto reference = open(ClipForm::H264LongGop, 0);
    const auto md = r->metadata();
    ASSERT_TRUE(md && md->frame_index);
    const FrameIndex &index = *md->frame_index;
    const int group_start = index.keyframes[index.keyframe_at_or_before(200)].picture;
    ASSERT_EQ(group_start, 120);
    ASSERT_TRUE(r->read_frame(200));
    EXPECT_EQ(r->recent_run_start(200), group_start);
    EXPECT_EQ(r->recent_run_start(group_start - 1), group_start);
    EXPECT_FALSE(r->read_decoded_frame(group_start - 1));
    EXPECT_FALSE(r->read_decoded_frame(201));

    // The reverse feeder's prefetch elsewhere, under way or done, leaves them in place.
    r->set_cache_max_size(30);
    EXPECT_EQ(r->prefetch_frames(10, 39), 30);
    EXPECT_EQ(r->recent_run_start(200), group_start);
    for (int n : {199, 150, group_start}) {
        const auto own = reference->read_frame(n);
        ASSERT_TRUE(own) << n;
        SeekCounter counter;
        const auto kept = r->read_decoded_frame(n);
        ASSERT_TRUE(kept) << n;
        EXPECT_EQ(burned_frame_number(*kept), n);
        const auto again = r->read_frame(n);
        ASSERT_TRUE(again) << n;
        EXPECT_EQ(counter.seeks(), 0) << n;
        EXPECT_EQ(cv::norm(*kept, *own, cv::NORM_INF), 0.0) << n;
        EXPECT_EQ(cv::norm(*again, *own, cv::NORM_INF), 0.0) << n;
    }
    r->close();
    EXPECT_FALSE(r->read_decoded_frame(199));
    EXPECT_EQ(r->recent_run_start(199), 200);
}

TEST(AVVideoReaderPaths, ACutMp4IsReadUpToTheCutAndNoNumberPastItNamesAPicture)
{
    // A cut MP4 whose sample table comes first still declares all its frames. Its index holds the
    // pictures before the cut, each read as itself; past them, a number gives no picture, never
    // the last one reached.
    ClipSpec spec = clip_spec(ClipForm::H264LongGop);
    spec.frame_count = 150;
    spec.gop = 30;
    spec.extra_args = {"-movflags", "+faststart"};
    TempDir dir;
    const auto cut = truncated_copy(clip_path(spec), dir.path(), 0.6);
    AVVideoReader r(0);
    ASSERT_TRUE(r.open(cut.string()));
    ASSERT_TRUE(wait_counting_done(r));
    ASSERT_TRUE(r.metadata()->frame_index);
    const int total = r.metadata()->total_frames;
    ASSERT_GE(total, 40);
    ASSERT_LT(total, 150);
    for (int n = 0; n < total; ++n) {
        const auto image = r.read_frame(n);
        ASSERT_TRUE(image) << n;
        ASSERT_EQ(burned_frame_number(*image), n);
    }
    ASSERT_TRUE(r.read_frame(total - 3));
    EXPECT_FALSE(r.read_frame(total + 5));
}

TEST_P(ReaderBehaviour, ReturnedImagesAreTheCallersOwn)
{
    auto r = open(ClipForm::MjpegAvi, 10);
    auto first = r->read_frame(5);
    ASSERT_TRUE(first);
    first->setTo(cv::Scalar(0, 0, 0));
    const auto again = r->read_frame(5); // from the cache
    ASSERT_TRUE(again);
    EXPECT_EQ(burned_frame_number(*again), 5);
    const auto next = r->read_frame(6);
    ASSERT_TRUE(next);
    EXPECT_NE(next->data, again->data);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderBehaviour,
                         ::testing::Values(ReaderKind::OpenCV, ReaderKind::FFmpeg),
                         [](const auto &info) { return std::string(reader_name(info.param)); });

TEST(VideoReaderRange, ReadsTheMissingFramesAndReturnsAllInOrder)
{
    VideoReader r(30);
    ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::H264LongGop))));
    ASSERT_TRUE(r.read_frame(14));
    ASSERT_TRUE(r.read_frame(17));
    const auto frames = r.read_frame_range(10, 20);
    ASSERT_EQ(frames.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(frames[i].frame_num, 10 + i);
        EXPECT_EQ(burned_frame_number(frames[i].image), 10 + i);
    }
    // Clamped to the file.
    EXPECT_EQ(r.read_frame_range(295, 400).size(), 5u);
    EXPECT_TRUE(r.read_frame_range(-10, 0).empty());
}

// Holds the background index of a reader back until the test lets it go, then tells whether it
// was published or held back by a read that has the reader's lock.
class IndexArrival
{
public:
    using Publication = detail::ReaderTestSeams::Publication;

    void on_publication(Publication stage)
    {
        std::unique_lock lock(mutex_);
        if (stage == Publication::Built) {
            changed_.wait(lock, [&] { return released_; });
            return;
        }
        (stage == Publication::WaitingForReader ? held_by_read_ : published_) = true;
        changed_.notify_all();
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Lets the index go and waits until it has landed or waits for the reader.
    bool release_and_wait_for_outcome()
    {
        release();
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return held_by_read_ || published_; });
    }
    bool wait_published()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return published_; });
    }
    bool held_by_read() const
    {
        std::lock_guard lock(mutex_);
        return held_by_read_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool held_by_read_ = false;
    bool published_ = false;
};

TEST(VideoReaderRange, TheIndexArrivingDuringARangeLosesNoFrame)
{
    // The index is let go while a range is being assembled, right after the frame named has been
    // taken: 14 and 17 are cached by the reads before the range, the others are decoded. Landing
    // then would empty the cache between taking 14 and taking 17, and switch the numbering
    // between frames of one range.
    for (const int released_after : {10, 14, 15, 19}) {
        SCOPED_TRACE("index released after frame " + std::to_string(released_after));
        // Built afresh in the background, not taken from memory at open.
        FrameIndexCache::shared().clear();
        auto arrival = std::make_shared<IndexArrival>();
        VideoReader r(30);
        // Whatever happens below, the background thread is never left at the gate.
        struct ReleaseOnExit
        {
            std::shared_ptr<IndexArrival> arrival;
            ~ReleaseOnExit() { arrival->release(); }
        } release_on_exit{arrival};
        bool outcome_seen = false;
        detail::ReaderTestSeams seams;
        seams.index_publication = [arrival](IndexArrival::Publication stage) {
            arrival->on_publication(stage);
        };
        seams.range_frame_taken = [&, arrival](int frame_num) {
            if (frame_num == released_after)
                outcome_seen = arrival->release_and_wait_for_outcome();
        };
        r.set_test_seams(std::move(seams));
        ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::H264LongGop))));
        ASSERT_TRUE(r.read_frame(14));
        ASSERT_TRUE(r.read_frame(17));
        ASSERT_FALSE(r.metadata()->frame_index); // still numbered by time

        const auto frames = r.read_frame_range(10, 20);
        ASSERT_TRUE(outcome_seen);
        // The index waited for the range rather than landing inside it.
        EXPECT_TRUE(arrival->held_by_read());
        ASSERT_EQ(frames.size(), 10u);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(frames[i].frame_num, 10 + i);
            EXPECT_EQ(burned_frame_number(frames[i].image), 10 + i);
        }

        // Once it has landed, the same range numbered by the index.
        ASSERT_TRUE(arrival->wait_published());
        ASSERT_TRUE(r.metadata()->frame_index);
        const auto indexed = r.read_frame_range(10, 20);
        ASSERT_EQ(indexed.size(), 10u);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(indexed[i].frame_num, 10 + i);
            EXPECT_EQ(burned_frame_number(indexed[i].image), 10 + i);
        }
    }
}

TEST(VideoReaderRange, NothingIsReadWhileTheCountIsUnknown)
{
    ClipSpec s = clip_spec(ClipForm::MatroskaStreamed);
    VideoReader r;
    ASSERT_TRUE(r.open(clip_path(s), false));
    EXPECT_TRUE(r.read_frame_range(0, 10).empty());
}

TEST(AVVideoReaderTime, SeekToTimeAndReadingAtATime)
{
    AVVideoReader r(0);
    ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::Matroska))));
    ASSERT_TRUE(wait_counting_done(r));
    // The keyframe at or before 2.1 s is frame 60 (keyframes every 30 frames).
    const auto landed = r.seek_to_time(2.1);
    ASSERT_TRUE(landed);
    EXPECT_EQ(*landed, 60);
    // Reading on continues after it.
    const auto next = r.read_frame(61);
    ASSERT_TRUE(next);
    EXPECT_EQ(burned_frame_number(*next), 61);
    const auto at = r.read_frame_at_time(2.1);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->frame_num, 63);
    EXPECT_EQ(burned_frame_number(at->image), 63);
    // A time between keyframes gives the picture shown at that time, not the keyframe before it.
    const auto stamped = r.read_frame_at_timestamp(1.5);
    ASSERT_TRUE(stamped);
    EXPECT_EQ(stamped->frame_num, 45);
    EXPECT_EQ(burned_frame_number(stamped->image), 45);
}

TEST(AVVideoReaderCache, FramesPassedOnTheWayAreCachedWithTheirTimes)
{
    AVVideoReader r(100);
    ASSERT_TRUE(r.open(clip_path(clip_spec(ClipForm::Matroska))));
    ASSERT_TRUE(wait_counting_done(r));
    ASSERT_TRUE(r.read_frame(100)); // decodes 90..100 after the keyframe at 90
    const auto near = r.cache().get_nearby(100, 5);
    ASSERT_EQ(near.size(), 6u);
    for (const auto &f : near) {
        EXPECT_EQ(burned_frame_number(f.image), f.frame_num);
        EXPECT_NEAR(f.pts, f.frame_num / 30.0, 0.001);
    }
    EXPECT_EQ(near.front().frame_num, 95);
}

// The real footage: both readers give what a plain decode from the start gives.
TEST(RealFootage, BothReadersMatchAPlainDecodeOfVtest)
{
    const auto dir = media_dir();
    if (dir.empty())
        GTEST_SKIP() << "vtest.avi not available";
    const std::string path = (dir / "vtest.avi").string();
    const std::vector<int> wanted = {0, 1, 100, 350, 351, 794, 200, 5};
    std::map<int, cv::Mat> reference;
    cv::VideoCapture plain(path);
    ASSERT_TRUE(plain.isOpened());
    cv::Mat f;
    for (int n = 0; plain.read(f) && n < 795; ++n)
        if (std::find(wanted.begin(), wanted.end(), n) != wanted.end())
            reference[n] = f.clone();
    ASSERT_EQ(reference.size(), wanted.size());
    for (auto kind : {ReaderKind::OpenCV, ReaderKind::FFmpeg}) {
        auto r = make_reader(kind, 0);
        ASSERT_TRUE(r->open(path));
        EXPECT_EQ(r->metadata()->total_frames, 795);
        EXPECT_EQ(r->metadata()->width, 768);
        for (int n : wanted) {
            const auto image = r->read_frame(n);
            ASSERT_TRUE(image) << reader_name(kind) << " frame " << n;
            ASSERT_EQ(image->size(), reference[n].size());
            EXPECT_LT(cv::norm(*image, reference[n], cv::NORM_L1) / image->total(), 3.0)
                << reader_name(kind) << " frame " << n;
        }
    }
}

} // namespace

namespace {

// Footage with broken timing (declared 30 fps, timestamps that disagree): both readers open it,
// step through it and jump around in it without failing or hanging, each reaching the frames a
// plain decode reaches.
TEST(RealFootage, BrokenTimingIsReadThrough)
{
    const auto dir = media_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "Megamind_bugy.avi"))
        GTEST_SKIP() << "Megamind_bugy.avi not available";
    const std::string path = (dir / "Megamind_bugy.avi").string();
    for (auto kind : {ReaderKind::OpenCV, ReaderKind::FFmpeg}) {
        auto r = make_reader(kind, 0);
        ASSERT_TRUE(r->open(path)) << reader_name(kind);
        ASSERT_TRUE(wait_counting_done(*r));
        const int total = r->metadata()->total_frames;
        EXPECT_GT(total, 0);
        int read = 0;
        for (int n = 0; n < std::min(total, 60); ++n)
            if (const auto image = r->read_frame(n)) {
                EXPECT_EQ(image->type(), CV_8UC3);
                ++read;
            }
        EXPECT_GE(read, 50) << reader_name(kind);
        for (int n : {total - 1, total / 2, 3, total / 3})
            EXPECT_TRUE(r->read_frame(n)) << reader_name(kind) << " frame " << n;
    }
}

} // namespace
