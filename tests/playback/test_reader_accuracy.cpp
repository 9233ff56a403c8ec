// Frame accuracy of both readers on every form of footage: what frame N shows must be frame N.

#include <cmath>
#include <random>
#include <tuple>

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
        rate_ = md_->duration > 0 && md_->total_frames > 0 ? md_->total_frames / md_->duration
                                                           : md_->fps;
        // Variable-rate clips: in every 20 frames, 10 come at twice the spacing of the others.
        max_interval_ = (spec_.variable_frame_rate ? 2.0 : 1.0) / spec_.fps();
    }

    bool vfr() const { return spec_.variable_frame_rate; }

    // Frame `asked` as the reader numbers it. Constant-rate clips: exactly that frame.
    // Variable-rate clips, whose numbers are estimates from the presentation time: a picture
    // presented within one frame interval of asked / (frames / duration).
    void expect_frame(int asked, const std::optional<cv::Mat> &image)
    {
        ASSERT_TRUE(image.has_value()) << "frame " << asked << " not read";
        ASSERT_EQ(image->type(), CV_8UC3);
        ASSERT_EQ(image->cols, spec_.width);
        ASSERT_EQ(image->rows, spec_.height);
        const int got = burned_frame_number(*image);
        ASSERT_GE(got, 0) << "frame " << asked << " carries no readable number";
        if (!vfr()) {
            EXPECT_EQ(got, asked);
            return;
        }
        const double shown = clip_frame_time(spec_, got);
        EXPECT_NEAR(shown, asked / rate_, max_interval_ + 1e-3)
            << "asked " << asked << ", got frame " << got;
    }

    ReaderKind kind_{};
    ClipSpec spec_;
    std::string path_;
    std::unique_ptr<FrameReader> reader_;
    VideoMetadataPtr md_;
    double rate_ = 0.0;
    double max_interval_ = 0.0;
};

TEST_P(ReaderAccuracy, CountsEveryFrame)
{
    // The OpenCV reader maps a variable-rate Matroska file onto time slots of its nominal rate
    // (duration x fps), so its count is the number of slots, not of pictures.
    if (kind_ == ReaderKind::OpenCV && vfr())
        EXPECT_EQ(md_->total_frames,
                  static_cast<int>(clip_frame_time(spec_, spec_.frame_count) * spec_.fps()) - 1);
    else
        EXPECT_EQ(md_->total_frames, spec_.frame_count);
    EXPECT_EQ(md_->width, spec_.width);
    EXPECT_EQ(md_->height, spec_.height);
}

TEST_P(ReaderAccuracy, SequentialReadGivesEveryFrameInOrder)
{
    if (!vfr()) {
        for (int n = 0; n < spec_.frame_count; ++n) {
            const auto image = reader_->read_frame(n);
            ASSERT_TRUE(image) << "frame " << n;
            ASSERT_EQ(burned_frame_number(*image), n);
        }
        return;
    }
    // Variable rate: stepping through every number shows every picture, in order; a number
    // without a picture of its own repeats the picture before the next.
    int shown = -1;
    for (int n = 0; n < md_->total_frames; ++n) {
        const auto image = reader_->read_frame(n);
        // OpenCV reports no time for the last frames a decoder gives up at the end of the
        // stream; counted on from the frame before, they take the last numbers a few early.
        if (!image && kind_ == ReaderKind::OpenCV && n >= md_->total_frames - 3 &&
            shown == spec_.frame_count - 1)
            break;
        ASSERT_TRUE(image) << "frame " << n;
        const int now = burned_frame_number(*image);
        ASSERT_TRUE(now == shown || now == shown + 1)
            << "frame " << n << " showed " << now << " after " << shown;
        shown = now;
    }
    EXPECT_EQ(shown, spec_.frame_count - 1);
}

TEST_P(ReaderAccuracy, RandomJumpsForwardAndBackward)
{
    if (vfr())
        GTEST_SKIP() << "variable-rate clips: see SeeksThenStepsOnVariableRate";
    const int last = md_->total_frames - 1;
    std::mt19937 gen(1234);
    // Both ends, a jump of 17 (just past the decode-through range), and a seeded mix of jumps
    // anywhere, single steps, short forward jumps and backward jumps.
    std::vector<int> targets = {last, 0, last / 2, last / 2 + 1, last / 2 + 17, 3, last - 1};
    for (int i = 0; i < 40; ++i) {
        const int prev = targets.back();
        switch (gen() % 5) {
        case 0: targets.push_back(static_cast<int>(gen() % (last + 1))); break;
        case 1: targets.push_back(std::min(last, prev + 1)); break;
        case 2: targets.push_back(std::min(last, prev + 2 + static_cast<int>(gen() % 15))); break;
        case 3: targets.push_back(std::max(0, prev - 1 - static_cast<int>(gen() % 40))); break;
        default: targets.push_back(std::min(last, prev + 17)); break;
        }
    }
    for (int n : targets) {
        expect_frame(n, reader_->read_frame(n));
        if (HasFatalFailure())
            return;
    }
}

TEST_P(ReaderAccuracy, SeeksThenStepsOnVariableRate)
{
    if (!vfr())
        GTEST_SKIP() << "constant-rate clips: see RandomJumpsForwardAndBackward";
    // A seek (backwards, or more than 16 frames forwards) lands within one frame interval of the
    // reader's time for the number. Stepping forwards from there never skips a picture and never
    // goes back: each step shows the next picture, or the same one again when the seek answered
    // with the first picture after an empty stretch of numbers.
    const int last = md_->total_frames - 1;
    std::mt19937 gen(4321);
    int prev = -100;
    for (int i = 0; i < 25; ++i) {
        int n;
        do {
            n = static_cast<int>(gen() % (last + 1));
        } while (std::abs(n - prev) <= 18);
        const auto image = reader_->read_frame(n);
        expect_frame(n, image);
        if (HasFatalFailure())
            return;
        int shown = burned_frame_number(*image);
        int advanced = 0;
        int steps = 0;
        for (int k = 1; k <= 5 && shown + 1 < spec_.frame_count && n + k <= last; ++k) {
            const auto next = reader_->read_frame(n + k);
            ASSERT_TRUE(next) << "step to " << n + k;
            const int now = burned_frame_number(*next);
            ASSERT_TRUE(now == shown || now == shown + 1)
                << "step to " << n + k << " showed " << now << " after " << shown;
            advanced += now - shown;
            shown = now;
            ++steps;
        }
        // Between two pictures lie at most `empty` numbers without a picture of their own (the
        // longest interval in frames at the reader's rate, less one); a step onto such a number
        // repeats a picture, so at least one step in empty + 1 advances.
        const int empty = static_cast<int>(std::ceil(max_interval_ * rate_ - 1e-9)) - 1;
        EXPECT_GE(advanced, steps / (empty + 1)) << "stepping from " << n << " stalled";
        prev = n + 5;
    }
}

TEST_P(ReaderAccuracy, ShortForwardJumpsDecodeOnWithoutSeeking)
{
    // Fast playback jumps 4 or 8 frames per tick. Every forward jump of 2 to 16 frames decodes on
    // from the current frame instead of seeking, and answers exactly as stepping through every
    // frame would: with the frame itself on constant-rate clips. (The container-aware reader
    // seeks on intra-only streams, where a seek lands on the target itself.)
    const bool seeks_each_jump =
        kind_ == ReaderKind::FFmpeg && std::get<1>(GetParam()) == ClipForm::MjpegAvi;
    const int last = md_->total_frames - 1;
    const int start = 5;
    const std::vector<int> gaps = {2, 4, 8, 16, 3, 7, 4, 4, 8, 8, 5, 15, 2, 16, 6, 9, 4};
    std::vector<int> targets;
    for (int n = start + gaps[0], i = 1; n <= last; n += gaps[i++ % gaps.size()])
        targets.push_back(n);
    ASSERT_GE(targets.size(), 10u);

    // What each target shows (-1: no picture).
    auto shown_by = [](const std::optional<cv::Mat> &image) {
        return image ? burned_frame_number(*image) : -1;
    };
    ASSERT_TRUE(reader_->read_frame(start));
    std::vector<int> jumped;
    {
        SeekCounter counter;
        for (int n : targets) {
            const auto image = reader_->read_frame(n);
            if (!vfr()) {
                expect_frame(n, image);
                if (HasFatalFailure())
                    return;
            }
            jumped.push_back(shown_by(image));
        }
        EXPECT_EQ(counter.seeks(), seeks_each_jump ? static_cast<int>(targets.size()) : 0);
    }
    if (vfr()) {
        // The same reader kind, from the same seek, stepping through every number.
        auto stepping = make_reader(kind_, std::get<2>(GetParam()));
        ASSERT_TRUE(stepping->open(path_));
        ASSERT_TRUE(wait_counting_done(*stepping));
        ASSERT_TRUE(stepping->read_frame(start));
        std::vector<int> stepped;
        for (int n = start + 1, i = 0; n <= targets.back(); ++n) {
            const int got = shown_by(stepping->read_frame(n));
            if (n == targets[i]) {
                stepped.push_back(got);
                ++i;
            }
        }
        EXPECT_EQ(jumped, stepped);
    }

    // One frame further than the decode-through range: a seek, exact as ever.
    ASSERT_TRUE(reader_->read_frame(20));
    SeekCounter counter;
    const auto far = reader_->read_frame(37);
    EXPECT_EQ(counter.seeks(), 1);
    if (!vfr())
        expect_frame(37, far);
}

std::string param_name(const ::testing::TestParamInfo<Param> &info)
{
    return std::string(reader_name(std::get<0>(info.param))) + "_" +
           clip_form_name(std::get<1>(info.param)) + "_cache" +
           std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, ReaderAccuracy,
    ::testing::Combine(::testing::Values(ReaderKind::OpenCV, ReaderKind::FFmpeg),
                       ::testing::Values(ClipForm::H264LongGop, ClipForm::H265, ClipForm::MjpegAvi,
                                         ClipForm::Matroska, ClipForm::MatroskaVfr,
                                         ClipForm::MatroskaStreamed, ClipForm::MpegTs),
                       ::testing::Values(0, 24)),
    param_name);

} // namespace
