// The media layer: the frame index (one pass over the packets), its memory cache, and the
// sequential decoder the analysis and export tools use, on every clip form and on real footage.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "playback/media_decoder.h"
#include "support/reader_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

// Every reader test builds the index of its file itself: the memory cache would otherwise hand a
// reader the index an earlier test built, and tests of counting would find nothing to count. The
// tests of the cache turn it on while they run.
class NoSharedIndexes : public ::testing::Environment
{
public:
    void SetUp() override
    {
        FrameIndexCache::shared().clear();
        FrameIndexCache::shared().set_capacity(0);
    }
};
[[maybe_unused]] ::testing::Environment *const no_shared_indexes =
    ::testing::AddGlobalTestEnvironment(new NoSharedIndexes);

struct SharedIndexes
{
    SharedIndexes()
    {
        FrameIndexCache::shared().clear();
        FrameIndexCache::shared().set_capacity(8);
    }
    ~SharedIndexes()
    {
        FrameIndexCache::shared().clear();
        FrameIndexCache::shared().set_capacity(0);
    }
};

FrameIndexBuild index_of(const std::string &path)
{
    return build_frame_index(path, nullptr, {}, 0);
}

// Matroska keeps times in whole milliseconds.
double time_tolerance(const ClipSpec &spec)
{
    return spec.container == "mkv" ? 0.0011 : 1e-6;
}

class IndexForms : public ::testing::TestWithParam<ClipForm>
{
protected:
    void SetUp() override
    {
        spec_ = clip_spec(GetParam());
        path_ = clip_path(spec_);
        ASSERT_FALSE(path_.empty());
    }
    ClipSpec spec_;
    std::string path_;
};

TEST_P(IndexForms, ListsEveryPictureInPresentationOrder)
{
    const auto build = index_of(path_);
    ASSERT_TRUE(build.index) << build.problem;
    const FrameIndex &index = *build.index;
    EXPECT_EQ(index.count(), spec_.frame_count);
    EXPECT_EQ(build.pictures, spec_.frame_count);
    for (int n = 0; n < index.count(); ++n)
        ASSERT_NEAR(index.seconds(n), clip_frame_time(spec_, n), time_tolerance(spec_)) << n;
    // The keyframes are the pictures a plain decode from the start marks as keyframes (numbered
    // by the order they come out in).
    ASSERT_FALSE(index.keyframes.empty());
    EXPECT_EQ(index.keyframes.front().picture, 0);
    std::vector<int> decoded_keys;
    {
        media::SequentialDecoder plain;
        ASSERT_EQ(plain.open(path_, {}), "");
        for (int n = 0; auto picture = plain.next(); ++n)
            if (picture->keyframe)
                decoded_keys.push_back(n);
    }
    std::vector<int> found;
    for (const auto &k : index.keyframes)
        found.push_back(k.picture);
    EXPECT_EQ(found, decoded_keys);
    // Presentation times where the packets carry them; decoding order for AVI with B-frames.
    const bool decode_order =
        spec_.container == "avi" && spec_.b_frames > 0 && spec_.codec != "mjpeg";
    EXPECT_EQ(index.identity, decode_order ? FrameIndex::Identity::DecodeOrder
                                           : FrameIndex::Identity::PresentationTime);
    EXPECT_EQ(index.seek_method, spec_.container == "ts" ? FrameIndex::SeekMethod::Byte
                                                         : FrameIndex::SeekMethod::Timestamp);
}

TEST_P(IndexForms, TimeToPictureIsThePictureShownThen)
{
    const auto build = index_of(path_);
    ASSERT_TRUE(build.index) << build.problem;
    const FrameIndex &index = *build.index;
    EXPECT_EQ(index.picture_at(-1.0), 0);
    EXPECT_EQ(index.picture_at(0.0), 0);
    for (int n = 0; n + 1 < index.count(); ++n) {
        const double start = index.seconds(n);
        const double next = index.seconds(n + 1);
        EXPECT_EQ(index.picture_at(start), n);
        EXPECT_EQ(index.picture_at((start + next) / 2), n);
        EXPECT_EQ(index.picture_at(next - 1e-4), n);
    }
    EXPECT_EQ(index.picture_at(index.duration() + 10.0), index.count() - 1);
}

TEST_P(IndexForms, SequentialDecoderNumbersTimesAndScalesEveryPicture)
{
    const auto build = index_of(path_);
    ASSERT_TRUE(build.index) << build.problem;
    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    options.index = build.index;
    // Straight to a smaller size, upright.
    options.size = cv::Size(spec_.width / 2, spec_.height / 2);
    ASSERT_EQ(decoder.open(path_, options), "");
    EXPECT_EQ(decoder.info().width, spec_.width);
    EXPECT_EQ(decoder.info().height, spec_.height);
    int expected = 0;
    while (auto picture = decoder.next()) {
        ASSERT_EQ(picture->number, expected);
        ASSERT_EQ(picture->image.size(), options.size);
        ASSERT_EQ(burned_frame_number(picture->image), expected);
        ASSERT_DOUBLE_EQ(picture->seconds, build.index->seconds(expected));
        ++expected;
    }
    EXPECT_EQ(expected, spec_.frame_count);
    // And from any picture on.
    for (int n : {spec_.frame_count - 1, spec_.frame_count / 2, 1, spec_.frame_count / 3 + 1}) {
        ASSERT_TRUE(decoder.seek(n)) << n;
        const auto picture = decoder.next();
        ASSERT_TRUE(picture) << n;
        EXPECT_EQ(picture->number, n);
        EXPECT_EQ(burned_frame_number(picture->image), n);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, IndexForms,
    ::testing::Values(ClipForm::H264LongGop, ClipForm::H265, ClipForm::MjpegAvi, ClipForm::Matroska,
                      ClipForm::MatroskaVfr, ClipForm::MatroskaStreamed, ClipForm::MpegTs,
                      ClipForm::Mp4TwoRates, ClipForm::Mp4RandomDurations, ClipForm::MpegTsVfr,
                      ClipForm::AviMpeg4BFrames, ClipForm::AviH264BFrames, ClipForm::RotatedMp4),
    [](const auto &info) { return std::string(clip_form_name(info.param)); });

TEST(FrameIndexBuild, ReportsProgressAndStopsWhenCancelled)
{
    const std::string path = clip_path(clip_spec(ClipForm::H264LongGop));
    std::vector<int> reports;
    std::atomic<bool> cancel{false};
    const auto build = build_frame_index(
        path, &cancel,
        [&](int n) {
            reports.push_back(n);
            if (n == 30)
                cancel = true;
        },
        10);
    EXPECT_TRUE(build.cancelled);
    EXPECT_FALSE(build.index);
    EXPECT_EQ(build.pictures, 30);
    EXPECT_EQ(reports, (std::vector<int>{10, 20, 30}));
}

TEST(FrameIndexBuild, FilesThatCannotBeIndexedSayWhy)
{
    TempDir dir;
    // No file, not a video.
    EXPECT_FALSE(index_of((dir / "missing.mp4").string()).index);
    const auto noise = random_bytes_file(dir.path(), "noise.mp4", 100000, 3);
    const auto build = index_of(noise.string());
    EXPECT_FALSE(build.index);
    EXPECT_FALSE(build.problem.empty());
}

TEST(FrameIndexBuild, AConstantRateStreamWithPicturesMissingKeepsNumberingByTime)
{
    // 29 pictures at the nominal rate, then one shown for three: a steady stream that lost two
    // pictures a second, not a variable-rate one. Numbering its pictures would move every picture
    // after a gap away from the number its time gives; the readers number it by time.
    ClipSpec spec = clip_spec(ClipForm::Matroska);
    spec.frame_units = std::vector<int>(29, 1);
    spec.frame_units.push_back(3);
    const auto build = index_of(clip_path(spec));
    EXPECT_FALSE(build.index);
    EXPECT_NE(build.problem.find("missing"), std::string::npos) << build.problem;

    AVVideoReader r(0);
    LogCapture logs;
    ASSERT_TRUE(r.open(clip_path(spec)));
    ASSERT_TRUE(wait_counting_done(r));
    EXPECT_FALSE(r.metadata()->frame_index);
    EXPECT_TRUE(logs.contains("frames are numbered by time"));
    // Picture 30 is shown from slot 32 on: numbered by time, it is frame 32.
    const auto image = r.read_frame(32);
    ASSERT_TRUE(image);
    EXPECT_EQ(burned_frame_number(*image), 30);
}

// A file cut short in a stream with B-frames: the cut in decoding order loses pictures shown before
// some that were decoded ahead of them and survive. The index holds exactly the pictures before the
// first one lost, at their own times, and leaves out those shown after it, so no number names a
// later picture; the sequential decoder ends with the last indexed picture.
// An MP4 cut short ends inside a packet, which the demuxer hands over short and marks damaged
// (the sample table, written first, still lists every packet); its file index must be written
// before the pictures for the cut file to open at all.
struct TruncatedForm
{
    const char *name;
    ClipSpec (*spec)();
};

class TruncatedIndex : public ::testing::TestWithParam<TruncatedForm>
{
};

TEST_P(TruncatedIndex, HoldsThePicturesBeforeTheFirstLostOne)
{
    const ClipSpec spec = GetParam().spec();
    ASSERT_TRUE(spec.frame_units.empty());
    const double fps = static_cast<double>(spec.fps_num) / spec.fps_den;
    const std::string clean = clip_path(spec);
    ASSERT_FALSE(clean.empty());
    TempDir dir;
    int cuts_with_pictures_left_out = 0;
    for (double at : {0.5, 0.55, 0.6, 0.65, 0.7}) {
        SCOPED_TRACE(at);
        const auto cut = truncated_copy(clean, dir.path(), at).string();
        // The pictures the cut file still holds, told by their times (a picture broken off by the
        // cut may come out concealed, its burned number unreadable, but still at its own time).
        std::vector<int> held;
        {
            media::SequentialDecoder plain;
            ASSERT_EQ(plain.open(cut, {}), "");
            while (auto picture = plain.next())
                held.push_back(static_cast<int>(std::lround(picture->seconds * fps)));
        }
        std::sort(held.begin(), held.end());
        int first_lost = 0;
        while (std::binary_search(held.begin(), held.end(), first_lost))
            ++first_lost;
        const auto after =
            static_cast<int>(held.end() - std::upper_bound(held.begin(), held.end(), first_lost));
        ASSERT_GT(first_lost, spec.frame_count / 3);
        ASSERT_LT(first_lost, spec.frame_count);

        const auto build = index_of(cut);
        ASSERT_TRUE(build.index) << build.problem;
        const FrameIndex &index = *build.index;
        ASSERT_EQ(index.count(), first_lost);
        EXPECT_EQ(build.left_out, after);
        if (after > 0)
            ++cuts_with_pictures_left_out;
        for (int n = 0; n < index.count(); ++n)
            ASSERT_NEAR(index.seconds(n), clip_frame_time(spec, n), time_tolerance(spec)) << n;
        ASSERT_FALSE(index.keyframes.empty());
        EXPECT_LT(index.keyframes.back().picture, index.count());

        media::SequentialDecoder numbered;
        media::SequentialDecoder::Options options;
        options.index = build.index;
        ASSERT_EQ(numbered.open(cut, options), "");
        int expected = 0;
        while (auto picture = numbered.next()) {
            ASSERT_EQ(picture->number, expected);
            const int burned = burned_frame_number(picture->image);
            // Only the pictures the cut broke off may be unreadable, or concealed with what the
            // picture before showed (how much of a broken picture decodes depends on the
            // decoder's threads); none is a later picture.
            if (expected < spec.frame_count / 3)
                ASSERT_EQ(burned, expected);
            else
                ASSERT_TRUE(burned <= expected) << expected << ": " << burned;
            ++expected;
        }
        EXPECT_EQ(expected, first_lost);
    }
    // B-pictures make up most of the stream: most cuts lose one with a later picture surviving.
    EXPECT_GT(cuts_with_pictures_left_out, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, TruncatedIndex,
    ::testing::Values(TruncatedForm{"Matroska", [] { return clip_spec(ClipForm::Matroska); }},
                      TruncatedForm{"MpegTs", [] { return clip_spec(ClipForm::MpegTs); }},
                      TruncatedForm{"Mp4",
                                    [] {
                                        ClipSpec s = clip_spec(ClipForm::H264LongGop);
                                        s.extra_args = {"-movflags", "+faststart"};
                                        return s;
                                    }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameIndexRealFootage, KnowsEveryPictureOfTheOpenCVSamples)
{
    const auto dir = media_dir();
    if (dir.empty())
        GTEST_SKIP() << "real footage not available";
    struct Expected
    {
        const char *file;
        int pictures;
        FrameIndex::Identity identity;
    };
    // tree.avi declares 444 frames at 15 fps but holds 68 pictures: the others are empty chunks
    // that keep the picture before on screen (a variable-rate AVI). Megamind_bugy.avi has B-frames
    // and no presentation times.
    for (const Expected e :
         {Expected{"vtest.avi", 795, FrameIndex::Identity::PresentationTime},
          Expected{"tree.avi", 68, FrameIndex::Identity::PresentationTime},
          Expected{"Megamind_bugy.avi", 270, FrameIndex::Identity::DecodeOrder}}) {
        const auto path = dir / e.file;
        if (!std::filesystem::exists(path))
            continue;
        const auto build = index_of(path.string());
        ASSERT_TRUE(build.index) << e.file << ": " << build.problem;
        EXPECT_EQ(build.index->count(), e.pictures) << e.file;
        EXPECT_EQ(build.index->identity, e.identity) << e.file;
    }
}

TEST(FrameIndexCacheTest, KeepsIndexesWhileTheFileIsUnchanged)
{
    SharedIndexes shared;
    TempDir dir;
    const auto copy = dir / "clip.mkv";
    std::filesystem::copy_file(clip_path(clip_spec(ClipForm::Matroska)), copy);
    auto &cache = FrameIndexCache::shared();
    EXPECT_FALSE(cache.find(copy.string()));
    const auto build = index_of(copy.string());
    ASSERT_TRUE(build.index);
    cache.store(build.index);
    EXPECT_EQ(cache.find(copy.string()), build.index);
    // A changed file (another modification time) is another file.
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(copy) +
                                               std::chrono::seconds(5));
    EXPECT_FALSE(cache.find(copy.string()));
    // Least recently used indexes go first.
    cache.set_capacity(1);
    const auto other = index_of(clip_path(clip_spec(ClipForm::MjpegAvi)));
    const auto third = index_of(clip_path(clip_spec(ClipForm::H265)));
    cache.store(other.index);
    cache.store(third.index);
    EXPECT_FALSE(cache.find(other.index->path));
    EXPECT_EQ(cache.find(third.index->path), third.index);
    // A tool that needs the index builds it once; the next one takes it from memory.
    cache.set_capacity(4);
    const auto built = frame_index_for(copy.string());
    ASSERT_TRUE(built.index) << built.problem;
    EXPECT_EQ(frame_index_for(copy.string()).index, built.index);
}

class SharedIndexReaders : public ::testing::TestWithParam<ReaderKind>
{
};

TEST_P(SharedIndexReaders, ASecondReaderOfTheFileTakesTheIndexAtOnce)
{
    // The player's reader indexed the file; the analyzer's or the exporter's reader opening it next
    // has the exact count at once, with nothing to count and nothing running in the background.
    SharedIndexes shared;
    const ClipSpec spec = clip_spec(ClipForm::MatroskaVfr);
    const std::string path = clip_path(spec);
    auto first = make_reader(GetParam(), 0);
    ASSERT_TRUE(first->open(path));
    ASSERT_TRUE(wait_counting_done(*first));
    ASSERT_EQ(first->metadata()->total_frames, spec.frame_count);

    auto second = make_reader(GetParam(), 0);
    std::atomic<int> completions{0};
    second->on_frame_count_complete = [&](int) { ++completions; };
    ASSERT_TRUE(second->open(path));
    EXPECT_FALSE(second->is_counting_frames());
    EXPECT_FALSE(second->is_indexing());
    const auto md = second->metadata();
    EXPECT_EQ(md->total_frames, spec.frame_count);
    EXPECT_EQ(md->frame_index, first->metadata()->frame_index);
    for (int n : {0, 61, spec.frame_count - 1}) {
        const auto image = second->read_frame(n);
        ASSERT_TRUE(image);
        EXPECT_EQ(burned_frame_number(*image), n);
    }
    EXPECT_EQ(completions, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, SharedIndexReaders,
                         ::testing::Values(ReaderKind::OpenCV, ReaderKind::FFmpeg),
                         [](const auto &info) { return std::string(reader_name(info.param)); });

// AVI with B-frames numbered from its decoding times was shifted by the decoder's delay: frames 0
// and 1 both showed the first picture and the last picture could not be reached. Every picture of
// Megamind_bugy.avi, read forwards, backwards and at random by either reader, is the picture a
// plain decode from the start gives at that place.
TEST(RealFootage, EveryPictureOfAnAviWithBFramesIsItself)
{
    const auto dir = media_dir();
    if (dir.empty() || !std::filesystem::exists(dir / "Megamind_bugy.avi"))
        GTEST_SKIP() << "Megamind_bugy.avi not available";
    const std::string path = (dir / "Megamind_bugy.avi").string();
    std::vector<cv::Mat> reference;
    {
        cv::VideoCapture plain(path, cv::CAP_FFMPEG);
        ASSERT_TRUE(plain.isOpened());
        cv::Mat f;
        while (plain.read(f))
            reference.push_back(f.clone());
    }
    ASSERT_EQ(reference.size(), 270u);
    auto difference = [](const cv::Mat &a, const cv::Mat &b) {
        return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total());
    };
    // The picture a reader gives for n must match picture n, and be told apart from its
    // neighbours wherever they differ.
    auto check = [&](const char *reader, int n, const std::optional<cv::Mat> &image) {
        ASSERT_TRUE(image) << reader << " frame " << n;
        ASSERT_EQ(image->size(), reference[n].size());
        const double own = difference(*image, reference[n]);
        EXPECT_LT(own, 3.0) << reader << " frame " << n;
        for (int m : {n - 1, n + 1}) {
            if (m < 0 || m >= static_cast<int>(reference.size()))
                continue;
            if (difference(reference[m], reference[n]) > 2 * own + 1.0)
                EXPECT_GT(difference(*image, reference[m]), own) << reader << " frame " << n;
        }
    };
    std::vector<int> order;
    for (int n = 0; n < 270; ++n)
        order.push_back(n);
    for (int n = 269; n >= 0; n -= 3)
        order.push_back(n);
    std::mt19937 gen(8);
    for (int i = 0; i < 40; ++i)
        order.push_back(static_cast<int>(gen() % 270));
    for (auto kind : {ReaderKind::OpenCV, ReaderKind::FFmpeg}) {
        auto r = make_reader(kind, 0);
        ASSERT_TRUE(r->open(path));
        ASSERT_TRUE(wait_counting_done(*r));
        ASSERT_EQ(r->metadata()->total_frames, 270);
        for (int n : order) {
            check(reader_name(kind), n, r->read_frame(n));
            if (HasFatalFailure())
                return;
        }
    }
}

} // namespace
