// The clip exporter against clips made at test time whose pictures carry their own frame number:
// every picture of an exported clip is read back and must be the source picture the range and
// the step say it is.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(default_clip_filename("gate.avi", 1520), "gate_frame_1520.mp4");
    EXPECT_EQ(default_clip_filename("north gate.mkv", 7, "mkv"), "north gate_frame_7.mkv");
    // Two videos, one frame: two names.
    EXPECT_NE(default_clip_filename("cam1.mp4", 40), default_clip_filename("cam2.mp4", 40));
    EXPECT_EQ(default_clip_filename("", 7), "frame_7.mp4");
}

TEST(ClipNames, RepeatedFramesGetNumberedNamesPerFrame)
{
    ClipNameSequence names;
    EXPECT_EQ(names.next("yard.avi", 5), "yard_frame_5.mp4");
    EXPECT_EQ(names.next("yard.avi", 5), "yard_frame_5_1.mp4");
    EXPECT_EQ(names.next("yard.avi", 9), "yard_frame_9.mp4");
    EXPECT_EQ(names.next("lane.avi", 5), "lane_frame_5.mp4");
    EXPECT_EQ(names.next("yard.avi", 5), "yard_frame_5_2.mp4");
    EXPECT_EQ(names.next("yard.avi", 9), "yard_frame_9_1.mp4");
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
    // One box in analysis coordinates (160x120), drawn at twice the size in the 320x240 clip,
    // found on picture 70 (one the clip keeps) and on picture 72 (one it leaves out).
    const Json box = Json::parse(R"({"type": "detections", "scale": [160, 120],
        "items": [{"xyxy": [140, 60, 155, 90], "class_name": "person", "confidence": 0.9,
                   "class_id": 0}]})");
    overlay.detections =
        std::make_shared<const DetectionsByFrame>(DetectionsByFrame{{70, {box}}, {72, {box}}});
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
    EXPECT_EQ(result.detection_frames, std::vector<std::int64_t>{70});
    for (std::size_t i = 0; i < b.pictures.size(); ++i) {
        // The left edge of the box, (280, 120)-(280, 180) in the clip, in the box colour (clear of
        // the moving disc of the test pictures), on the picture it was found on and no other.
        const cv::Scalar edge = cv::mean(b.pictures[i](cv::Rect(279, 130, 2, 40)));
        const cv::Scalar edge_plain = cv::mean(a.pictures[i](cv::Rect(279, 130, 2, 40)));
        if (b.numbers[i] == 70) {
            EXPECT_GT(edge[2], 180.0) << i; // red
            EXPECT_LT(edge[0], 110.0) << i; // little blue
            EXPECT_GT(cv::norm(edge - edge_plain), 60.0) << i;
        } else {
            EXPECT_LT(cv::norm(edge - edge_plain), 12.0) << i;
        }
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

// A burned box keeps its colour and is set off by a dark edge on both sides, on a fill of its own
// colour (the green of an area's shading under a motion box) as on a light or a mid-grey one.
TEST(BurnedBox, ReadsOnAnyFillItsOwnColourIncluded)
{
    const cv::Vec3b green(0, 255, 0);
    for (const cv::Vec3b fill : {green, cv::Vec3b(255, 255, 255), cv::Vec3b(128, 128, 128)}) {
        cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(fill[0], fill[1], fill[2]));
        // The left side runs along x = 40.
        burn_box(picture, cv::Rect(40, 30, 60, 50), cv::Scalar(0, 255, 0), 3);
        const auto at = [&](int x) { return picture.at<cv::Vec3b>(55, x); };
        ASSERT_EQ(at(40), green);
        // Outwards and inwards from the line, the first two pixels that are not its colour are
        // dark; beyond the edges the picture is as it was.
        for (const int step : {-1, 1}) {
            int x = 40;
            while (at(x) == green && std::abs(x - 40) < 10)
                x += step;
            EXPECT_LT(cv::norm(at(x)), 40.0) << "x " << x << " on " << cv::Mat(fill);
            EXPECT_LT(cv::norm(at(x + step)), 40.0) << "x " << x + step;
            EXPECT_EQ(at(40 + 8 * step), fill);
        }
    }
}

// Times of every picture of a file from its frame index, from its first picture.
std::vector<double> picture_times(const fs::path &path)
{
    const FrameIndexBuild build = build_frame_index(path.string(), nullptr, {}, 0);
    std::vector<double> times;
    if (build.index)
        for (int n = 0; n < build.index->count(); ++n)
            times.push_back(build.index->seconds(n));
    return times;
}

struct TimingCase
{
    const char *name;
    ClipSpec spec;
    std::int64_t event_frame;
};

void PrintTo(const TimingCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClipTimingTest : public ::testing::TestWithParam<TimingCase>
{
protected:
    test::TempDir dir;
};

// With the defaults (1 s before, 4 s after, the source's own timing) a clip holds every source
// picture from the one on screen a second before the event to the last that starts four seconds
// after it, each at its own time: checked picture by picture against the frame indexes of the
// footage and of the clip.
TEST_P(ClipTimingTest, DefaultsKeepEverySourcePictureAtItsOwnTime)
{
    const TimingCase &c = GetParam();
    std::string error;
    const fs::path src = test::make_clip(test::clip_cache_dir(), c.spec, &error);
    ASSERT_FALSE(src.empty()) << error;
    const std::vector<double> source = picture_times(src);
    ASSERT_EQ(source.size(), static_cast<std::size_t>(c.spec.frame_count));
    ClipExportRequest request;
    request.source_path = src.string();
    request.output_path = (dir / "clip.mp4").string();
    request.around = ClipWindow{c.event_frame, 1.0, 4.0};
    const ClipExportResult result = export_clip(request);
    ASSERT_TRUE(result.success) << result.error;

    const double at = source[static_cast<std::size_t>(c.event_frame)];
    std::int64_t first = 0;
    while (first + 1 < c.event_frame &&
           source[static_cast<std::size_t>(first + 1)] <= at - 1.0 + 1e-4)
        ++first;
    std::int64_t last = c.event_frame;
    while (last + 1 < c.spec.frame_count &&
           source[static_cast<std::size_t>(last + 1)] <= at + 4.0 + 1e-4)
        ++last;
    EXPECT_EQ(result.first_source_frame, first);
    EXPECT_EQ(result.last_source_frame, last);
    EXPECT_TRUE(result.every_picture);
    EXPECT_NEAR(result.first_source_seconds, source[static_cast<std::size_t>(first)], 1e-9);
    EXPECT_NEAR(result.last_source_seconds, source[static_cast<std::size_t>(last)], 1e-9);

    const ReadBack back = read_clip(request.output_path);
    const std::vector<double> clip = picture_times(request.output_path);
    ASSERT_EQ(back.numbers.size(), static_cast<std::size_t>(last - first + 1));
    ASSERT_EQ(clip.size(), back.numbers.size());
    for (std::size_t i = 0; i < clip.size(); ++i) {
        EXPECT_EQ(back.numbers[i], first + static_cast<std::int64_t>(i)) << i;
        EXPECT_NEAR(clip[i], source[first + i] - source[static_cast<std::size_t>(first)], 1e-3)
            << "picture " << first + i;
    }
    EXPECT_EQ(result.frames_written, static_cast<std::int64_t>(clip.size()));
}

TimingCase ten_fps_avi()
{
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.fps_num = 10;
    spec.frame_count = 120;
    return {"ten_fps_avi", spec, 60};
}

TimingCase variable_rate_mkv()
{
    ClipSpec spec;
    spec.container = "mkv";
    spec.fps_num = 15;
    spec.frame_count = 150;
    spec.gop = 15;
    spec.frame_units = test::random_durations();
    return {"variable_rate_mkv", spec, 70};
}

TimingCase sparse_mp4()
{
    // Two pictures a second at most, one gap of three seconds: a second before reaches back to
    // the picture still on screen.
    ClipSpec spec;
    spec.fps_num = 2;
    spec.frame_count = 40;
    spec.gop = 4;
    spec.frame_units = {1, 1, 1, 6, 1, 1, 1, 1};
    return {"sparse_mp4", spec, 12};
}

INSTANTIATE_TEST_SUITE_P(Footage, ClipTimingTest,
                         ::testing::Values(ten_fps_avi(), variable_rate_mkv(), sparse_mp4()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClipExportTest, ALowerRateKeepsFewerPicturesEachAtItsOwnTime)
{
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.fps_num = 10;
    spec.frame_count = 120;
    const fs::path src = source(spec);
    ClipExportRequest request;
    request.source_path = src.string();
    request.output_path = (dir / "six.mp4").string();
    request.around = ClipWindow{60, 1.0, 4.0};
    request.fps = 6.0;
    const ClipExportResult result = export_clip(request);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_FALSE(result.every_picture);
    EXPECT_EQ(result.first_source_frame, 50);
    const ReadBack back = read_clip(request.output_path);
    const std::vector<double> clip = picture_times(request.output_path);
    ASSERT_EQ(clip.size(), back.numbers.size());
    // About six of the ten pictures of each second, none of them moved in time: the clip plays
    // at the footage's speed and lasts as long (5.1 s from picture 50 to the end of picture 100).
    EXPECT_GE(back.numbers.size(), 30u);
    EXPECT_LE(back.numbers.size(), 32u);
    for (std::size_t i = 0; i < clip.size(); ++i)
        EXPECT_NEAR(clip[i], (back.numbers[i] - 50) / 10.0, 1e-3) << i;
    EXPECT_NEAR(result.duration, 5.1, 0.1 + 1e-6);
}

// Everything written to standard error while `work` runs.
std::string standard_error_of(const std::function<void()> &work)
{
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    std::FILE *capture = std::tmpfile();
    ::dup2(::fileno(capture), STDERR_FILENO);
    work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::rewind(capture);
    std::string text;
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture))
        text.push_back(static_cast<char>(c));
    std::fclose(capture);
    return text;
}

TEST_F(ClipExportTest, TheEncodersInformationStaysOffStandardError)
{
    const fs::path src = source(thirty_fps());
    const std::string err = standard_error_of([&] {
        EXPECT_TRUE(export_clip(make_request(src, dir / "quiet.mp4", 0, 29, 0.0, 0.0)).success);
    });
    EXPECT_EQ(err.find("libx264"), std::string::npos) << err;
    EXPECT_EQ(err.find("kb/s"), std::string::npos) << err;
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
    const ClipExportResult result = export_clip(make_request(src, late, 0, 59, 30.0, 30.0),
                                                [&](std::int64_t written, std::int64_t) {
                                                    if (written == 30)
                                                        ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
                                                });
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find("not a regular file"), std::string::npos) << result.error;

    struct stat st
    {
    };
    for (const fs::path &path : {fifo, late}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(files_in(dir.path()).size(), 4u); // no temporary file left
}

// An export killed mid-way leaves its hidden ".<name>.part-<hex>" file; the next export to
// that folder clears it (a young one may be another export under way and stays).
TEST_F(ClipExportTest, UnfinishedFilesOfEarlierExportsAreCleared)
{
    const fs::path src = source(thirty_fps());
    const fs::path stale = dir / ".frame_12.mp4.part-0a1b2c3d";
    test::write_file(stale, "cut short");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path young = dir / ".frame_13.mp4.part-12345678";
    test::write_file(young, "under way");

    const ClipExportResult result =
        export_clip(make_request(src, dir / "clip.mp4", 0, 10, 6.0, 30.0));
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(young));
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
