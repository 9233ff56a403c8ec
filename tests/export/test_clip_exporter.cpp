// The clip exporter against clips made at test time whose pictures carry their own frame number:
// every picture of an exported clip is read back and must be the source picture the range and
// the step say it is.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <opencv2/core.hpp>

#include "export/clip_exporter.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;

// ---- Clip bounds and names ------------------------------------------------------------------

struct BoundsCase
{
    std::int64_t event_frame;
    double fps;
    std::int64_t total_frames;
    double before;
    double after;
    std::int64_t start;
    std::int64_t end;
};

class ClipBoundsTest : public ::testing::TestWithParam<BoundsCase>
{
};

TEST_P(ClipBoundsTest, RangeAroundTheEvent)
{
    const BoundsCase &c = GetParam();
    const auto [start, end] =
        compute_clip_bounds(c.event_frame, c.fps, c.total_frames, c.before, c.after);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ClipBoundsTest,
                         ::testing::Values(
                             // 30 frames before frame 10 are cut at the first picture.
                             BoundsCase{10, 30.0, 900, 1.0, 4.0, 0, 130},
                             // Near the end the last picture limits the range.
                             BoundsCase{890, 30.0, 900, 1.0, 4.0, 860, 899},
                             // Without a frame count the end is not limited.
                             BoundsCase{890, 30.0, 0, 1.0, 4.0, 860, 1010},
                             // 7.5 frames round to the even neighbour 8; 2.5 to 2.
                             BoundsCase{100, 30.0, 0, 0.25, 0.0, 92, 100},
                             BoundsCase{100, 5.0, 0, 0.5, 0.5, 98, 102},
                             // 151 source frames around an event in the middle of a video.
                             BoundsCase{300, 30.0, 9000, 1.0, 4.0, 270, 420}));

TEST(ClipNames, DefaultNameCarriesTheEventFrame)
{
    EXPECT_EQ(default_clip_filename(1520), "frame_1520.mp4");
    EXPECT_EQ(default_clip_filename(7, "mkv"), "frame_7.mkv");
}

TEST(ClipNames, RepeatedFramesGetNumberedNamesPerFrame)
{
    ClipNameSequence names;
    EXPECT_EQ(names.next(5), "frame_5.mp4");
    EXPECT_EQ(names.next(5), "frame_5_1.mp4");
    EXPECT_EQ(names.next(9), "frame_9.mp4");
    EXPECT_EQ(names.next(5), "frame_5_2.mp4");
    EXPECT_EQ(names.next(9), "frame_9_1.mp4");
}

// ---- Writing clips --------------------------------------------------------------------------

struct ReadBack
{
    std::vector<int> numbers; // burned number of every picture
    std::vector<cv::Mat> pictures;
    double fps = 0.0;
    std::string codec;
    int width = 0;
    int height = 0;
};

ReadBack read_clip(const fs::path &path)
{
    ReadBack back;
    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    if (!decoder.open(path.string(), options).empty())
        return back;
    back.fps = decoder.info().average_fps;
    back.codec = decoder.info().codec_name;
    back.width = decoder.info().width;
    back.height = decoder.info().height;
    while (auto picture = decoder.next()) {
        back.numbers.push_back(test::burned_frame_number(picture->image));
        back.pictures.push_back(picture->image.clone());
    }
    return back;
}

std::vector<int> every(int first, int step, int count)
{
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers.push_back(first + i * step);
    return numbers;
}

std::vector<fs::path> files_in(const fs::path &dir)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir))
        files.push_back(entry.path());
    return files;
}

ClipExportRequest make_request(const fs::path &source, const fs::path &output, std::int64_t start,
                               std::int64_t end, double fps, double source_fps, int width = 0,
                               int height = 0)
{
    ClipExportRequest request;
    request.source_path = source.string();
    request.output_path = output.string();
    request.start_frame = start;
    request.end_frame = end;
    request.fps = fps;
    request.source_fps = source_fps;
    request.width = width;
    request.height = height;
    return request;
}

class ClipExportTest : public ::testing::Test
{
protected:
    static fs::path source(const ClipSpec &spec)
    {
        std::string error;
        const fs::path path = test::make_clip(test::clip_cache_dir(), spec, &error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }

    static ClipSpec thirty_fps()
    {
        ClipSpec spec;
        spec.frame_count = 300;
        spec.gop = 30;
        return spec;
    }

    test::TempDir dir;
};

TEST_F(ClipExportTest, ClipAtSixFramesPerSecondTakesEveryFifthPicture)
{
    const fs::path src = source(thirty_fps());
    const auto [start, end] = compute_clip_bounds(150, 30.0, 300);
    ClipExportRequest request;
    request.source_path = src.string();
    request.output_path = (dir / "frame_150.mp4").string();
    request.start_frame = start;
    request.end_frame = end;
    request.fps = 6.0;
    request.source_fps = 30.0;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const ClipExportResult result =
        export_clip(request, [&](std::int64_t written, std::int64_t total) {
            reports.emplace_back(written, total);
        });

    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.frames_written, 31);
    EXPECT_EQ(result.frame_step, 5);
    EXPECT_EQ(result.first_source_frame, 120);
    EXPECT_EQ(result.last_source_frame, 270);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{31}, std::int64_t{31}));

    const ReadBack back = read_clip(request.output_path);
    EXPECT_EQ(back.codec, "h264");
    EXPECT_NEAR(back.fps, 6.0, 1e-6);
    EXPECT_EQ(back.width, 160);
    EXPECT_EQ(back.height, 120);
    EXPECT_EQ(back.numbers, every(120, 5, 31));
    // Only the clip itself is left in the folder.
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{request.output_path});
}

TEST_F(ClipExportTest, RateZeroTakesTheContainerRateWithEveryPicture)
{
    ClipSpec spec = thirty_fps();
    spec.fps_num = 25;
    spec.frame_count = 100;
    const fs::path src = source(spec);
    ClipExportRequest request;
    request.source_path = src.string();
    request.output_path = (dir / "clip.mp4").string();
    request.start_frame = 40;
    request.end_frame = 59;
    const ClipExportResult result = export_clip(request);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.frame_step, 1);
    EXPECT_DOUBLE_EQ(result.clip_fps, 25.0);
    const ReadBack back = read_clip(request.output_path);
    EXPECT_NEAR(back.fps, 25.0, 1e-6);
    EXPECT_EQ(back.numbers, every(40, 1, 20));
}

TEST_F(ClipExportTest, RangePastTheEndStopsAtTheLastPicture)
{
    const fs::path src = source(thirty_fps());
    // A frame count of 0 leaves the end unlimited: reading stops at the end of the file.
    const auto [start, end] = compute_clip_bounds(290, 30.0, 0, 1.0, 4.0);
    const ClipExportRequest request =
        make_request(src, dir / "nested" / "deeper" / "end.mp4", start, end, 10.0, 30.0);
    const ClipExportResult result = export_clip(request);
    ASSERT_TRUE(result.success) << result.error;
    const ReadBack back = read_clip(request.output_path);
    EXPECT_EQ(back.numbers, every(260, 3, 14)); // 260, 263, ..., 299
    EXPECT_EQ(result.frames_written, 14);
}

TEST_F(ClipExportTest, LargerSizeIsScaledAndNumbersStayReadable)
{
    const fs::path src = source(thirty_fps());
    const ClipExportRequest request =
        make_request(src, dir / "big.mp4", 0, 29, 30.0, 30.0, 320, 240);
    const ClipExportResult result = export_clip(request);
    ASSERT_TRUE(result.success) << result.error;
    const ReadBack back = read_clip(request.output_path);
    EXPECT_EQ(back.width, 320);
    EXPECT_EQ(back.height, 240);
    EXPECT_EQ(back.numbers, every(0, 1, 30));
}

TEST_F(ClipExportTest, ExistingFileIsReplaced)
{
    const fs::path src = source(thirty_fps());
    const fs::path out = dir / "frame_10.mp4";
    test::write_file(out, "not a video");
    const ClipExportResult result = export_clip(make_request(src, out, 10, 19, 30.0, 30.0));
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(read_clip(out).numbers, every(10, 1, 10));
}

TEST_F(ClipExportTest, OverlayBurnsBoxesAndCaptionsAndKeepsThePicture)
{
    ClipSpec spec = thirty_fps();
    spec.width = 320;
    spec.height = 240;
    const fs::path src = source(spec);
    const ClipExportRequest plain = make_request(src, dir / "plain.mp4", 60, 89, 6.0, 30.0);
    ClipExportRequest burned = plain;
    burned.output_path = (dir / "burned.mp4").string();
    ClipOverlay overlay;
    overlay.source_name = "lobby.mp4";
    overlay.case_name = "Case 7";
    // One box in analysis coordinates (160x120), drawn at twice the size in the 320x240 clip.
    overlay.detections = Json::parse(R"({"type": "detections", "scale": [160, 120],
        "items": [{"xyxy": [140, 60, 155, 90], "class_name": "person", "confidence": 0.9,
                   "class_id": 0}]})");
    burned.overlay = overlay;

    ASSERT_TRUE(export_clip(plain).success);
    const ClipExportResult result = export_clip(burned);
    ASSERT_TRUE(result.success) << result.error;
    const ReadBack a = read_clip(plain.output_path);
    const ReadBack b = read_clip(burned.output_path);
    ASSERT_EQ(a.pictures.size(), 6u);
    ASSERT_EQ(b.pictures.size(), 6u);
    // The pictures are still the same source pictures.
    EXPECT_EQ(b.numbers, every(60, 5, 6));
    EXPECT_EQ(a.numbers, b.numbers);
    for (std::size_t i = 0; i < b.pictures.size(); ++i) {
        // The left edge of the box, (280, 120)-(280, 180) in the clip, in the box colour (clear of
        // the moving disc of the test pictures).
        const cv::Scalar edge = cv::mean(b.pictures[i](cv::Rect(279, 130, 2, 40)));
        const cv::Scalar edge_plain = cv::mean(a.pictures[i](cv::Rect(279, 130, 2, 40)));
        EXPECT_GT(edge[2], 180.0) << i; // red
        EXPECT_LT(edge[0], 110.0) << i; // little blue
        EXPECT_GT(cv::norm(edge - edge_plain), 60.0) << i;
        // The captions darken and letter the bottom band.
        const cv::Rect band(0, 200, 200, 40);
        cv::Mat diff;
        cv::absdiff(a.pictures[i](band), b.pictures[i](band), diff);
        EXPECT_GT(cv::mean(diff)[0] + cv::mean(diff)[1] + cv::mean(diff)[2], 30.0) << i;
        // Away from box and captions the picture is untouched.
        cv::absdiff(a.pictures[i](cv::Rect(200, 0, 120, 50)),
                    b.pictures[i](cv::Rect(200, 0, 120, 50)), diff);
        EXPECT_LT(cv::mean(diff)[1], 6.0) << i;
    }
}

TEST_F(ClipExportTest, StartBeyondTheEndFailsAndLeavesNoFile)
{
    const fs::path src = source(thirty_fps());
    const ClipExportRequest request = make_request(src, dir / "none.mp4", 5000, 5100, 6.0, 30.0);
    const ClipExportResult result = export_clip(request);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "No frames could be read from the source video.");
    EXPECT_EQ(result.frames_written, 0);
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(ClipExportTest, UnreadableSourceFails)
{
    const fs::path junk = test::random_bytes_file(dir.path(), "junk.mp4", 4096);
    for (const std::string &path : {junk.string(), (dir / "missing.mp4").string()}) {
        const ClipExportResult result =
            export_clip(make_request(path, dir / "out.mp4", 0, 10, 6.0, 30.0));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, "Cannot open source video: " + path);
        EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    }
}

TEST_F(ClipExportTest, UnwritableOutputFails)
{
    const fs::path src = source(thirty_fps());
    // A file where the output's folder should be.
    test::write_file(dir / "blocker", "x");
    const std::string out = (dir / "blocker" / "clip.mp4").string();
    const ClipExportResult result = export_clip(make_request(src, out, 0, 10, 6.0, 30.0));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Cannot create output file: " + out);
}

// The clip is renamed into place: over a FIFO, a device or a folder that would replace it.
TEST_F(ClipExportTest, OutputThatIsNotARegularFileIsRefused)
{
    const fs::path src = source(thirty_fps());
    const fs::path fifo = dir / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir / "link.mp4";
    fs::create_symlink(fifo, link);
    const fs::path folder = dir / "folder.mp4";
    fs::create_directory(folder);
    for (const fs::path &out : {fifo, link, folder}) {
        const ClipExportResult result = export_clip(make_request(src, out, 0, 10, 6.0, 30.0));
        EXPECT_FALSE(result.success);
        EXPECT_NE(result.error.find("not a regular file"), std::string::npos) << result.error;
    }

    // Put there while the clip is being written: found before the rename.
    const fs::path late = dir / "late.mp4";
    const ClipExportResult result = export_clip(
        make_request(src, late, 0, 59, 30.0, 30.0), [&](std::int64_t written, std::int64_t) {
            if (written == 30)
                ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
        });
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find("not a regular file"), std::string::npos) << result.error;

    struct stat st{};
    for (const fs::path &path : {fifo, late}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(files_in(dir.path()).size(), 4u); // no temporary file left
}

TEST_F(ClipExportTest, CancelledExportLeavesNoFile)
{
    const fs::path src = source(thirty_fps());
    const fs::path out = dir / "cancelled.mp4";
    std::stop_source stop;
    std::int64_t seen = 0;
    const ClipExportResult result = export_clip(
        make_request(src, out, 0, 299, 30.0, 30.0),
        [&](std::int64_t written, std::int64_t) {
            seen = written;
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(seen, 30);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(files_in(dir.path()).empty());
}

} // namespace
} // namespace casemire
