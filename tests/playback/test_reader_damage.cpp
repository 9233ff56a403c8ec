// Damaged files: random bytes fail to open; truncated and corrupted files read up to the damage
// and never answer with a wrong picture; nothing crashes or hangs.

#include <random>

#include <gtest/gtest.h>

#include "support/reader_test_util.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;

namespace {

class RandomBytes : public ::testing::TestWithParam<std::tuple<ReaderKind, const char *>>
{
};

TEST_P(RandomBytes, FailToOpenOrGiveNoPicture)
{
    TempDir dir;
    const auto kind = std::get<0>(GetParam());
    const std::string name = std::string("noise.") + std::get<1>(GetParam());
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const auto path = random_bytes_file(dir.path(), name, 300000, seed);
        auto r = make_reader(kind, 8);
        if (!r->open(path.string()))
            continue;
        // Some demuxers take noise for a raw stream; whatever decodes is not a picture of ours.
        for (int n : {0, 1, 5, 50, 3}) {
            if (const auto image = r->read_frame(n)) {
                EXPECT_EQ(burned_frame_number(*image), -1);
            }
        }
        r->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RandomBytes,
                         ::testing::Combine(::testing::Values(ReaderKind::OpenCV,
                                                              ReaderKind::FFmpeg),
                                            ::testing::Values("mp4", "mkv", "avi", "ts", "bin")),
                         [](const auto &info) {
                             return std::string(reader_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param);
                         });

TEST(TruncatedFiles, AnMp4WithoutItsIndexFailsToOpen)
{
    TempDir dir;
    const auto cut = truncated_copy(clip_path(clip_spec(ClipForm::H264LongGop)), dir.path(), 0.5);
    for (auto kind : {ReaderKind::OpenCV, ReaderKind::FFmpeg}) {
        LogCapture logs;
        auto r = make_reader(kind, 0);
        EXPECT_FALSE(r->open(cut.string())) << reader_name(kind);
        EXPECT_TRUE(logs.contains("Failed to open video: " + cut.string()));
    }
}

struct DamageCase
{
    const char *name;
    ClipSpec spec;
    // Truncation: keep this share of the file. Corruption: overwrite 4 KiB at this share.
    double at;
    bool corrupt;
    // Frames that must read exactly: [0, good_before) and, after a corruption, [good_from, end)
    // (0: none, see `shift`).
    int good_before;
    int good_from;
    // AVI numbers its frames by counting chunks, so a chunk lost to damage shifts every later
    // frame's number in the container itself: by at most this much.
    int shift = 0;
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

ClipSpec faststart_mp4()
{
    ClipSpec s = clip_spec(ClipForm::H264LongGop);
    s.frame_count = 150;
    s.gop = 30;
    s.extra_args = {"-movflags", "+faststart"};
    return s;
}

std::vector<DamageCase> damage_cases()
{
    return {
        {"TruncatedMp4", faststart_mp4(), 0.6, false, 60, 0},
        {"TruncatedMatroska", clip_spec(ClipForm::Matroska), 0.6, false, 40, 0},
        {"TruncatedMjpegAvi", clip_spec(ClipForm::MjpegAvi), 0.6, false, 45, 0},
        {"TruncatedMpegTs", clip_spec(ClipForm::MpegTs), 0.6, false, 40, 0},
        {"CorruptMp4", faststart_mp4(), 0.5, true, 55, 120},
        {"CorruptMatroska", clip_spec(ClipForm::Matroska), 0.5, true, 45, 90},
        {"CorruptMjpegAvi", clip_spec(ClipForm::MjpegAvi), 0.5, true, 35, 0, 2},
    };
}

class DamagedFile : public ::testing::TestWithParam<std::tuple<ReaderKind, DamageCase>>
{
protected:
    void SetUp() override
    {
        kind_ = std::get<0>(GetParam());
        case_ = std::get<1>(GetParam());
        const std::string clean = clip_path(case_.spec);
        ASSERT_FALSE(clean.empty());
        if (case_.corrupt) {
            std::string data = read_file(clean);
            std::mt19937 gen(11);
            const auto at = static_cast<std::size_t>(data.size() * case_.at);
            for (std::size_t i = at; i < std::min(data.size(), at + 4096); ++i)
                data[i] = static_cast<char>(gen() & 0xff);
            path_ = dir_ / "corrupt" / std::filesystem::path(clean).filename();
            write_file(path_, data);
        } else {
            path_ = truncated_copy(clean, dir_.path(), case_.at);
        }
    }

    // A picture the reader may give for frame n inside the damage: that frame; one damaged
    // beyond reading; an earlier one (the decoder conceals a damaged frame with the frame before,
    // and past the end of what decodes the container-aware reader answers with the last frame
    // reached); after a corruption, the first intact picture after the frames it destroyed.
    void expect_acceptable(int n, const std::optional<cv::Mat> &image)
    {
        if (!image)
            return;
        const int got = burned_frame_number(*image);
        if (got == -1 || got <= n || got <= n + case_.shift)
            return;
        EXPECT_TRUE(case_.corrupt && got <= case_.good_from)
            << "frame " << n << " answered with the later frame " << got;
    }

    ReaderKind kind_{};
    DamageCase case_;
    TempDir dir_;
    std::filesystem::path path_;
};

TEST_P(DamagedFile, ReadsUpToTheDamageAndNeverAnswersWithAWrongFrame)
{
    auto r = make_reader(kind_, 16);
    ASSERT_TRUE(r->open(path_.string()));
    ASSERT_TRUE(wait_counting_done(*r));
    const int total = std::max(r->metadata()->total_frames, case_.spec.frame_count);

    // In order from the start: the frames after a corruption must come out with their own
    // numbers again, whatever the damage did to the frames before them.
    for (int n = 0; n < total; ++n) {
        const auto image = r->read_frame(n);
        const bool must = n < case_.good_before || (case_.good_from > 0 && n >= case_.good_from &&
                                                    n < case_.spec.frame_count);
        if (must) {
            ASSERT_TRUE(image) << "frame " << n;
            ASSERT_EQ(burned_frame_number(*image), n);
        } else {
            expect_acceptable(n, image);
        }
    }
    // Jumping around, the damage included.
    std::mt19937 gen(5);
    for (int i = 0; i < 30; ++i) {
        const int n = static_cast<int>(gen() % total);
        const auto image = r->read_frame(n);
        const bool must = n < case_.good_before || (case_.good_from > 0 && n >= case_.good_from);
        if (must) {
            ASSERT_TRUE(image) << "frame " << n;
            EXPECT_EQ(burned_frame_number(*image), n);
        } else {
            expect_acceptable(n, image);
        }
    }
    // Frames after a corruption read right once decoding has passed the next keyframe.
    if (case_.good_from > 0) {
        for (int n = case_.good_from; n < case_.spec.frame_count; n += 3) {
            const auto image = r->read_frame(n);
            ASSERT_TRUE(image) << "frame " << n;
            EXPECT_EQ(burned_frame_number(*image), n);
        }
    }
    // And the start is still there.
    const auto first = r->read_frame(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(burned_frame_number(*first), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFile,
                         ::testing::Combine(::testing::Values(ReaderKind::OpenCV,
                                                              ReaderKind::FFmpeg),
                                            ::testing::ValuesIn(damage_cases())),
                         [](const auto &info) {
                             return std::string(reader_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
