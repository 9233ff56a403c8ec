// Frame accuracy of both readers on every form of footage: frame N must be the N-th picture in
// presentation order, whatever the container, the rate or the way it is reached.

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/reader_test_util.h"

using namespace casemire;
using namespace casemire::test;

namespace {

using Param = std::tuple<ReaderKind, ClipForm, int>;

class ReaderAccuracy : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override
    {
        kind_ = std::get<0>(GetParam());
        spec_ = clip_spec(std::get<1>(GetParam()));
        path_ = clip_path(spec_);
        ASSERT_FALSE(path_.empty());
        reader_ = make_reader(kind_, std::get<2>(GetParam()));
        ASSERT_TRUE(reader_->open(path_));
        ASSERT_TRUE(wait_counting_done(*reader_));
        md_ = reader_->metadata();
        ASSERT_TRUE(md_);
    }

    bool vfr() const { return spec_.variable_rate(); }

    // Frame `asked` is picture `asked`, upright, at the clip's size.
    void expect_frame(int asked, const std::optional<cv::Mat> &image)
    {
        ASSERT_TRUE(image.has_value()) << "frame " << asked << " not read";
        ASSERT_EQ(image->type(), CV_8UC3);
        ASSERT_EQ(image->cols, spec_.width);
        ASSERT_EQ(image->rows, spec_.height);
        const int got = burned_frame_number(*image);
        ASSERT_GE(got, 0) << "frame " << asked << " carries no readable number";
        EXPECT_EQ(got, asked);
    }

    // The first keyframe at or after picture `n`, if any.
    std::optional<int> keyframe_from(int n) const
    {
        if (!md_->frame_index)
            return std::nullopt;
        for (const auto &k : md_->frame_index->keyframes)
            if (k.picture >= n)
                return k.picture;
        return std::nullopt;
    }

    ReaderKind kind_{};
    ClipSpec spec_;
    std::string path_;
    std::unique_ptr<FrameReader> reader_;
    VideoMetadataPtr md_;
};

TEST_P(ReaderAccuracy, CountsEveryPicture)
{
    EXPECT_EQ(md_->total_frames, spec_.frame_count);
    EXPECT_EQ(md_->width, spec_.width);
    EXPECT_EQ(md_->height, spec_.height);
    ASSERT_TRUE(md_->frame_index) << "the clip was not indexed";
    EXPECT_EQ(md_->frame_index->count(), spec_.frame_count);
}

TEST_P(ReaderAccuracy, SequentialReadGivesEveryFrameInOrder)
{
    for (int n = 0; n < spec_.frame_count; ++n) {
        expect_frame(n, reader_->read_frame(n));
        if (HasFatalFailure())
            return;
    }
}

TEST_P(ReaderAccuracy, SteppingBackwardsGivesEveryFrameInOrder)
{
    for (int n = spec_.frame_count - 1; n >= 0; --n) {
        expect_frame(n, reader_->read_frame(n));
        if (HasFatalFailure())
            return;
    }
}

TEST_P(ReaderAccuracy, RandomJumpsForwardAndBackward)
{
    const int last = md_->total_frames - 1;
    std::mt19937 gen(1234);
    // Both ends, a jump of 17 (just past the decode-through range), and a seeded mix of jumps
    // anywhere, single steps, short forward jumps and backward jumps.
    std::vector<int> targets = {last, 0, last / 2, last / 2 + 1, last / 2 + 17, 3, last - 1};
    for (int i = 0; i < 40; ++i) {
        const int prev = targets.back();
        switch (gen() % 5) {
        case 0:
            targets.push_back(static_cast<int>(gen() % (last + 1)));
            break;
        case 1:
            targets.push_back(std::min(last, prev + 1));
            break;
        case 2:
            targets.push_back(std::min(last, prev + 2 + static_cast<int>(gen() % 15)));
            break;
        case 3:
            targets.push_back(std::max(0, prev - 1 - static_cast<int>(gen() % 40)));
            break;
        default:
            targets.push_back(std::min(last, prev + 17));
            break;
        }
    }
    for (int n : targets) {
        expect_frame(std::min(n, last), reader_->read_frame(std::min(n, last)));
        if (HasFatalFailure())
            return;
    }
}

TEST_P(ReaderAccuracy, SeeksThenStepsReachEveryPicture)
{
    // A seek (backwards, or more than 16 frames forwards) lands on the picture asked for, and
    // stepping on from there shows the next pictures one by one: on a variable-rate clip too, where
    // numbering by time would skip pictures in the fast stretches and repeat them in the slow.
    const int last = md_->total_frames - 1;
    std::mt19937 gen(4321);
    int prev = -100;
    for (int i = 0; i < 25; ++i) {
        int n;
        do {
            n = static_cast<int>(gen() % (last + 1));
        } while (std::abs(n - prev) <= 18);
        expect_frame(n, reader_->read_frame(n));
        if (HasFatalFailure())
            return;
        for (int k = 1; k <= 5 && n + k <= last; ++k) {
            expect_frame(n + k, reader_->read_frame(n + k));
            if (HasFatalFailure())
                return;
        }
        prev = n + 5;
    }
}

TEST_P(ReaderAccuracy, TimesArePresentationTimesAndRoundTrip)
{
    // Frame to time: the picture's own presentation time (from the first picture). Time to frame:
    // the picture shown at that time, which a read by timestamp returns.
    ASSERT_TRUE(md_->frame_index);
    // Matroska keeps times in whole milliseconds.
    const double tolerance = spec_.container == "mkv" ? 0.0011 : 1e-6;
    std::mt19937 gen(77);
    for (int n = 0; n < spec_.frame_count; ++n) {
        const double t = md_->frame_to_time(n);
        EXPECT_NEAR(t, clip_frame_time(spec_, n), tolerance) << "frame " << n;
        EXPECT_EQ(md_->time_to_frame(t), n) << "frame " << n;
        // Anywhere while the picture is shown.
        if (n + 1 < spec_.frame_count) {
            const double next = md_->frame_to_time(n + 1);
            const double inside = t + (next - t) * std::uniform_real_distribution<>(0.0, 0.99)(gen);
            EXPECT_EQ(md_->time_to_frame(inside), n) << "at " << inside << " s";
        }
    }
    for (int n : {0, spec_.frame_count / 3, spec_.frame_count - 1, 7, spec_.frame_count / 2}) {
        const double t = md_->frame_to_time(n);
        const auto stamped = reader_->read_frame_at_timestamp(t + 0.0001);
        ASSERT_TRUE(stamped) << "at " << t << " s";
        EXPECT_EQ(stamped->frame_num, n);
        expect_frame(n, stamped->image);
    }
    // To the end of the last picture.
    const auto &index = *md_->frame_index;
    EXPECT_NEAR(md_->duration,
                md_->frame_to_time(spec_.frame_count - 1) +
                    index.last_duration * index.time_base_seconds(),
                1e-9);
}

TEST_P(ReaderAccuracy, ShortForwardJumpsDecodeOnWithoutSeeking)
{
    // Fast playback jumps 4 or 8 frames per tick. Every forward jump of 2 to 16 frames decodes on
    // from the current frame instead of seeking, and answers with the picture asked for. (The
    // container-aware reader seeks on intra-only streams, where a seek lands on the target itself.)
    const bool seeks_each_jump =
        kind_ == ReaderKind::FFmpeg && std::get<1>(GetParam()) == ClipForm::MjpegAvi;
    const int last = md_->total_frames - 1;
    const int start = 5;
    const std::vector<int> gaps = {2, 4, 8, 16, 3, 7, 4, 4, 8, 8, 5, 15, 2, 16, 6, 9, 4};
    std::vector<int> targets;
    for (int n = start + gaps[0], i = 1; n <= last; n += gaps[i++ % gaps.size()])
        targets.push_back(n);
    ASSERT_GE(targets.size(), 10u);

    ASSERT_TRUE(reader_->read_frame(start));
    {
        SeekCounter counter;
        for (int n : targets) {
            expect_frame(n, reader_->read_frame(n));
            if (HasFatalFailure())
                return;
        }
        EXPECT_EQ(counter.seeks(), seeks_each_jump ? static_cast<int>(targets.size()) : 0);
    }

    // Further ahead inside the same keyframe group: decoding on costs less than a seek, which
    // would restart at the same keyframe or an earlier one. (Nothing from the cache here.)
    reader_->clear_cache();
    const auto next_key = keyframe_from(21);
    if (next_key && *next_key > 37) {
        ASSERT_TRUE(reader_->read_frame(20));
        SeekCounter counter;
        expect_frame(37, reader_->read_frame(37));
        EXPECT_EQ(counter.seeks(), 0);
    }
    // Past the decode-through range into a later keyframe group: one seek, exact as ever.
    if (const auto far = keyframe_from(37); far && *far + 2 <= last) {
        reader_->clear_cache();
        ASSERT_TRUE(reader_->read_frame(20));
        SeekCounter counter;
        expect_frame(*far + 2, reader_->read_frame(*far + 2));
        EXPECT_EQ(counter.seeks(), 1);
    }
}

std::string param_name(const ::testing::TestParamInfo<Param> &info)
{
    return std::string(reader_name(std::get<0>(info.param))) + "_" +
           clip_form_name(std::get<1>(info.param)) + "_cache" +
           std::to_string(std::get<2>(info.param));
}

const auto ALL_FORMS =
    ::testing::Values(ClipForm::H264LongGop, ClipForm::H265, ClipForm::MjpegAvi, ClipForm::Matroska,
                      ClipForm::MatroskaVfr, ClipForm::MatroskaStreamed, ClipForm::MpegTs,
                      ClipForm::Mp4TwoRates, ClipForm::Mp4RandomDurations, ClipForm::MpegTsVfr,
                      ClipForm::AviMpeg4BFrames, ClipForm::AviH264BFrames, ClipForm::RotatedMp4);

INSTANTIATE_TEST_SUITE_P(AllForms, ReaderAccuracy,
                         ::testing::Combine(::testing::Values(ReaderKind::OpenCV,
                                                              ReaderKind::FFmpeg),
                                            ALL_FORMS, ::testing::Values(0, 24)),
                         param_name);

// Both readers give the same picture for every number, and the same metadata.
class ReaderAgreement : public ::testing::TestWithParam<ClipForm>
{
};

TEST_P(ReaderAgreement, BothReadersGiveTheSamePictureForEveryNumber)
{
    const ClipSpec spec = clip_spec(GetParam());
    const std::string path = clip_path(spec);
    VideoReader cv_reader(0);
    AVVideoReader av_reader(0);
    ASSERT_TRUE(cv_reader.open(path));
    ASSERT_TRUE(av_reader.open(path));
    ASSERT_TRUE(wait_counting_done(cv_reader));
    ASSERT_TRUE(wait_counting_done(av_reader));
    const auto cv_md = cv_reader.metadata();
    const auto av_md = av_reader.metadata();
    EXPECT_EQ(cv_md->total_frames, av_md->total_frames);
    EXPECT_EQ(cv_md->width, av_md->width);
    EXPECT_EQ(cv_md->height, av_md->height);
    EXPECT_NEAR(cv_md->duration, av_md->duration, 1e-9);
    // In an order that mixes steps, jumps and seeks in both directions.
    std::vector<int> order;
    for (int n = 0; n < spec.frame_count; n += 3)
        order.push_back(n);
    for (int n = spec.frame_count - 1; n >= 0; n -= 5)
        order.push_back(n);
    for (int n = 1; n < spec.frame_count; n += 7)
        order.push_back(n);
    for (int n : order) {
        const auto a = cv_reader.read_frame(n);
        const auto b = av_reader.read_frame(n);
        ASSERT_TRUE(a && b) << "frame " << n;
        EXPECT_EQ(burned_frame_number(*a), n);
        EXPECT_EQ(burned_frame_number(*b), n);
        EXPECT_EQ(cv_md->frame_to_time(n), av_md->frame_to_time(n));
    }
}

INSTANTIATE_TEST_SUITE_P(AllForms, ReaderAgreement, ALL_FORMS,
                         [](const auto &info) { return std::string(clip_form_name(info.param)); });

// The OpenCV reader reaches some pictures through the capture and others through the media
// layer's decoder (seeks the capture would start a keyframe group early, range reads, reverse
// prefetches): a picture must come out with the same pixels whichever way it was reached.
// Sequential reading from the start, through the capture, is the reference.
void expect_seeks_give_the_sequential_pixels(const ClipSpec &spec)
{
    const std::string path = clip_path(spec);
    ASSERT_FALSE(path.empty());
    std::vector<cv::Mat> sequential;
    {
        VideoReader r(0);
        ASSERT_TRUE(r.open(path));
        ASSERT_TRUE(wait_counting_done(r));
        ASSERT_TRUE(r.metadata()->frame_index) << "the clip was not indexed";
        ASSERT_EQ(r.metadata()->total_frames, spec.frame_count);
        for (int n = 0; n < spec.frame_count; ++n) {
            auto image = r.read_frame(n);
            ASSERT_TRUE(image) << "frame " << n;
            ASSERT_EQ(burned_frame_number(*image), n);
            sequential.push_back(std::move(*image));
        }
    }
    auto expect_same = [&](int n, const std::optional<cv::Mat> &image, const char *how) {
        ASSERT_TRUE(image) << how << ": frame " << n << " not read";
        ASSERT_EQ(image->size(), sequential[n].size()) << how << ": frame " << n;
        ASSERT_EQ(image->type(), sequential[n].type()) << how << ": frame " << n;
        EXPECT_EQ(cv::norm(*image, sequential[n], cv::NORM_INF), 0.0)
            << how << ": frame " << n << " differs from the sequential read";
    };

    const int last = spec.frame_count - 1;
    VideoReader r(0);
    ASSERT_TRUE(r.open(path));
    ASSERT_TRUE(wait_counting_done(r));
    const FrameIndexPtr index = r.metadata()->frame_index;
    ASSERT_TRUE(index);
    // Stepping backwards: every read a seek, landing on keyframes and on the pictures just after
    // them (where OpenCV's own seek starts a group early) alike.
    for (int n = last; n >= 0; --n) {
        expect_same(n, r.read_frame(n), "stepping back");
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // Jumps onto each keyframe, the pictures just after it and the middle of its group, each
    // followed by a few steps forwards.
    std::vector<int> jumps;
    for (const auto &k : index->keyframes)
        for (int offset : {0, 1, 3, 9, 17})
            jumps.push_back(std::min(last, k.picture + offset));
    std::shuffle(jumps.begin(), jumps.end(), std::mt19937(99));
    for (int n : jumps) {
        for (int k = n; k <= std::min(last, n + 3); ++k) {
            expect_same(k, r.read_frame(k), "jump, then steps");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    // Reverse playback's chunks, prefetched going down and then taken from the cache, and ranges.
    VideoReader chunks(30);
    ASSERT_TRUE(chunks.open(path));
    ASSERT_TRUE(wait_counting_done(chunks));
    for (int top = last; top >= 0; top -= 20) {
        const int bottom = std::max(0, top - 19);
        ASSERT_EQ(chunks.prefetch_frames(top, bottom), top - bottom + 1);
        for (int n = top; n >= bottom; --n) {
            expect_same(n, chunks.read_frame(n), "prefetched");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    chunks.clear_cache();
    for (int start = last - 10; start >= 0; start -= 37) {
        const auto range = chunks.read_frame_range(start, start + 12);
        ASSERT_EQ(range.size(), static_cast<std::size_t>(std::min(12, last + 1 - start)));
        for (const auto &f : range) {
            expect_same(f.frame_num, f.image, "range");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

class ReaderPixels : public ::testing::TestWithParam<ClipForm>
{
};

TEST_P(ReaderPixels, SeeksRangesAndPrefetchesGiveTheSequentialPixels)
{
    expect_seeks_give_the_sequential_pixels(clip_spec(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(AllForms, ReaderPixels, ALL_FORMS,
                         [](const auto &info) { return std::string(clip_form_name(info.param)); });

// Pictures whose colours a conversion by their own tags would read differently from the capture:
// a BT.709 matrix (the capture takes the default one), 10-bit 4:2:0 (the capture filters the
// chroma over the coded picture, rows below the shown ones included), full-range values.
struct ColourCase
{
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const ColourCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReaderColourPixels : public ::testing::TestWithParam<ColourCase>
{
};

TEST_P(ReaderColourPixels, SeeksRangesAndPrefetchesGiveTheSequentialPixels)
{
    ClipSpec spec = clip_spec(ClipForm::Matroska);
    spec.extra_args = GetParam().args;
    expect_seeks_give_the_sequential_pixels(spec);
}

INSTANTIATE_TEST_SUITE_P(Tagged, ReaderColourPixels,
                         ::testing::Values(ColourCase{"Bt709",
                                                      {"-colorspace", "bt709", "-color_primaries",
                                                       "bt709", "-color_trc", "bt709"}},
                                           ColourCase{"TenBit420", {"-pix_fmt", "yuv420p10le"}},
                                           ColourCase{"FullRange", {"-color_range", "pc"}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
