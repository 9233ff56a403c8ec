/*
 * Exports small test pictures through ImageExporter and reads the results back from disk or
 * memory. One export settles the file name, encodes, writes the image and then, when source
 * information is given, writes a JSON sidecar holding the image's SHA-256. Several tests guard
 * that pairing: a sidecar must describe the image it stands beside, even after an export that was
 * cut short. The outcome is read from the return value and from last_export(), which
 * still_export_record turns into an entry for the case log. The caption, watermark and
 * suggested-name helpers are checked on their own as well.
 */
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/wall_clock.h"
#include "enhancement/image_exporter.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

SourceInfo full_source()
{
    SourceInfo info;
    // The accented letter is there for the sidecar test, which wants plain ASCII on disk and the
    // same name after parsing.
    info.video_path = "/cases/caméra 1.mp4";
    info.frame_number = 1200;
    info.stacking_method = "Median (best for noise)";
    info.stacked_frames = 3;
    info.enhancement = "ESPCN (AI, fast) 2x";
    info.source_sha256 = std::string(64, 'a');
    // The last frame has no known time, so the sidecar's handling of that can be checked.
    info.frames = {{1199, 39.96}, {1200, 40.0}, {1201, std::nullopt}};
    Json step = Json::object();
    step["step"] = "upscale";
    step["model"] = "ESPCN";
    step["network"] = true;
    info.steps.push_back(step);
    return info;
}

// Returns the keys in stored order. The sidecar test compares them with a list that is not
// alphabetical, so Json has to keep keys as they were inserted.
std::vector<std::string> keys_of(const Json &doc)
{
    std::vector<std::string> keys;
    for (const auto &item : doc.items())
        keys.push_back(item.key());
    return keys;
}

} // namespace

TEST(Export, PngWithoutExtensionIsWrittenLosslesslyUnderPng)
{
    test::TempDir dir;
    const cv::Mat image = test::make_test_frame(120, 90, 4, 20);
    ImageExporter exporter;
    ASSERT_TRUE(exporter.export_image(image, (dir / "still").string()));
    const fs::path written = dir / "still.png";
    ASSERT_TRUE(fs::exists(written));
    // The caller typed no extension, so last_export() is where it learns the real path.
    EXPECT_EQ(exporter.last_export()->image_path, written.string());
    const cv::Mat back = cv::imread(written.string());
    // PNG is lossless, so the picture read back must match in every sample.
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    EXPECT_FALSE(fs::exists(dir / "still.png.json")); // no source information
}

struct PathCase
{
    ExportFormat format;
    const char *typed;
    const char *written;
};

class ExportPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(ExportPath, ExtensionFollowsTheFormat)
{
    const PathCase &c = GetParam();
    test::TempDir dir;
    ImageExporter exporter;
    ASSERT_TRUE(exporter.export_image(test::make_test_frame(32, 24, 0), (dir / c.typed).string(),
                                      ExportOptions{c.format}));
    EXPECT_TRUE(fs::exists(dir / c.written)) << c.written;
    EXPECT_EQ(fs::path(exporter.last_export()->image_path), dir / c.written);
    EXPECT_FALSE(cv::imread((dir / c.written).string()).empty());
}

// An extension that suits the format is kept as typed, capitals included. Others are replaced by
// the format's usual one, even close relatives such as .jpeg and .tif. In "a.b/shot" the dot
// belongs to the folder, so .bmp is added to the name and the folder is created on the way.
INSTANTIATE_TEST_SUITE_P(Export, ExportPath,
                         ::testing::Values(PathCase{ExportFormat::JPEG, "shot.JPG", "shot.JPG"},
                                           PathCase{ExportFormat::JPEG, "shot.jpeg", "shot.jpg"},
                                           PathCase{ExportFormat::TIFF, "shot.tif", "shot.tiff"},
                                           PathCase{ExportFormat::PNG, "shot.jpg", "shot.png"},
                                           PathCase{ExportFormat::BMP, "a.b/shot", "a.b/shot.bmp"},
                                           PathCase{ExportFormat::WEBP, "shot", "shot.webp"}));

TEST(Export, SidecarHoldsTheProvenance)
{
    test::TempDir dir;
    ExportOptions options;
    // "software" is also a built-in key: the custom value replaces it where it stands, while the
    // new key "case_ref" goes to the end.
    options.custom_metadata = {{"case_ref", "K-17"}, {"software", "overridden"}};
    options.embed_timestamp = true;
    ImageExporter exporter;
    // The folder "out" does not exist yet; the exporter has to create it.
    const std::string target = (dir / "out" / "still.png").string();
    ASSERT_TRUE(exporter.export_image(test::make_test_frame(64, 48, 1), target, options,
                                      std::nullopt, full_source()));
    // The sidecar's name is the full image name plus .json, so still.png and still.jpg in one
    // folder do not share a sidecar.
    const std::string text = test::read_file(target + ".json");
    // The bytes are read as unsigned because a signed char above 0x7F would be negative and slip
    // past the comparison.
    for (unsigned char c : text)
        ASSERT_LT(c, 0x80) << "the sidecar is plain ASCII";
    const Json doc = Json::parse(text);
    // Fields without a value are left out: full_source() sets no timestamp, so neither
    // video_timestamp nor video_time is listed.
    const std::vector<std::string> expected_keys = {
        "export_time",   "export_time_zone", "software",         "format",      "source_video",
        "frame_number",  "stacking_method",  "stacked_frames",   "enhancement", "source_path",
        "source_sha256", "frames_used",      "processing_steps", "notice",      "software_version",
        "image_sha256",  "case_ref"};
    EXPECT_EQ(keys_of(doc), expected_keys);
    // This computer's time, with its offset from UTC and the zone's name.
    EXPECT_TRUE(
        std::regex_match(doc["export_time"].get<std::string>(),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)")))
        << doc["export_time"];
    EXPECT_EQ(doc["export_time_zone"], local_zone_name());
    EXPECT_EQ(doc["software"], "overridden");
    EXPECT_EQ(doc["format"], "PNG");
    EXPECT_EQ(doc["source_video"], "caméra 1.mp4");
    EXPECT_EQ(doc["source_path"], "/cases/caméra 1.mp4");
    EXPECT_EQ(doc["source_sha256"], std::string(64, 'a'));
    ASSERT_EQ(doc["frames_used"].size(), 3u);
    EXPECT_EQ(doc["frames_used"][0]["frame_number"], 1199);
    EXPECT_DOUBLE_EQ(doc["frames_used"][1]["time_seconds"].get<double>(), 40.0);
    // A frame whose time is unknown keeps its entry with a null, so it cannot be mistaken for time
    // zero.
    EXPECT_TRUE(doc["frames_used"][2]["time_seconds"].is_null());
    const Json &steps = doc["processing_steps"];
    // One step came with the source information. The exporter adds the caption, because
    // embed_timestamp is set, and the encoding, in the order the work is done.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0]["step"], "upscale");
    EXPECT_EQ(steps[1]["step"], "caption");
    EXPECT_EQ(steps[2]["step"], "encode");
    EXPECT_EQ(steps[2]["compression"], 6);
    EXPECT_EQ(doc["software_version"], CustodyLog::app_version());
    // The hash is taken afresh from the file on disk, so the sidecar has to describe the finished
    // bytes with the caption burned in.
    const auto fp = fingerprint_file(target);
    ASSERT_TRUE(fp.ok());
    EXPECT_EQ(doc["image_sha256"], fp.fingerprint.sha256);
    EXPECT_EQ(exporter.last_export()->image_sha256, fp.fingerprint.sha256);
}

TEST(Export, RecordForTheCaseLogNamesOutputSourceAndFrames)
{
    test::TempDir dir;
    ImageExporter exporter;
    const SourceInfo info = full_source();
    ASSERT_TRUE(exporter.export_image(test::make_test_frame(64, 48, 1), (dir / "s.png").string(),
                                      {}, std::nullopt, info));
    const Json record = still_export_record(*exporter.last_export(), info);
    EXPECT_EQ(record["path"], (dir / "s.png").string());
    EXPECT_EQ(record["sha256"], exporter.last_export()->image_sha256);
    EXPECT_EQ(record["size"], fs::file_size(dir / "s.png"));
    EXPECT_EQ(record["sidecar"], (dir / "s.png.json").string());
    EXPECT_EQ(record["sidecar_sha256"], sha256_hex(test::read_file(dir / "s.png.json")));
    EXPECT_EQ(record["source_sha256"], std::string(64, 'a'));
    // The range holds the first and last frame used, both included, from the list 1199, 1200,
    // 1201.
    EXPECT_EQ(record["frame_range"], Json::array({1199, 1201}));
}

TEST(Export, FailedSidecarStillSucceedsAndKeepsTheImage)
{
    test::TempDir dir;
    fs::create_directories(dir / "still.png.json"); // a folder where the sidecar would go
    test::LogCapture log;
    ImageExporter exporter;
    // The image matters more than its sidecar: the export still counts as done, and the only signs
    // are the log line and the empty sidecar_path.
    EXPECT_TRUE(exporter.export_image(test::make_test_frame(32, 24, 0),
                                      (dir / "still.png").string(), {}, std::nullopt,
                                      full_source()));
    EXPECT_TRUE(fs::is_regular_file(dir / "still.png"));
    EXPECT_TRUE(log.contains("Failed to save metadata sidecar"));
    EXPECT_TRUE(exporter.last_export()->sidecar_path.empty());
}

TEST(Export, ASidecarNeverNamesAnotherImage)
{
    test::TempDir dir;
    const std::string path = (dir / "still.png").string();
    ImageExporter exporter;
    ASSERT_TRUE(exporter.export_image(test::make_test_frame(32, 24, 1), path, {}, std::nullopt,
                                      full_source()));
    const std::string first_sha = exporter.last_export()->image_sha256;
    ASSERT_TRUE(fs::is_regular_file(path + ".json"));

    // The next export to that name ends between its image and its sidecar, as a process killed
    // there does: the new image must not stand beside the old image's sidecar.
    ImageExporter cut_short;
    // The stage is announced before its work starts, so throwing here leaves the new image written
    // and its sidecar not. The exception must not leave export_image, which returns false instead.
    cut_short.on_stage = [](const std::string &stage) {
        if (stage == "Writing the provenance")
            throw std::runtime_error("killed");
    };
    EXPECT_FALSE(cut_short.export_image(test::make_test_frame(32, 24, 2), path, {}, std::nullopt,
                                        full_source()));
    const std::string now_sha = fingerprint_file(path).fingerprint.sha256;
    // Shows that the image really was replaced; otherwise the check below would pass on the old
    // pair.
    EXPECT_NE(now_sha, first_sha);
    // Either outcome will do: no sidecar at all, or one that carries the new image's hash.
    if (fs::exists(path + ".json"))
        EXPECT_EQ(Json::parse(test::read_file(path + ".json"))["image_sha256"], now_sha);

    // Done whole, the pair agrees again; the stages come in order.
    std::vector<std::string> stages;
    ImageExporter whole;
    whole.on_stage = [&](const std::string &stage) { stages.push_back(stage); };
    ASSERT_TRUE(whole.export_image(test::make_test_frame(32, 24, 3), path, {}, std::nullopt,
                                   full_source()));
    EXPECT_EQ(stages, (std::vector<std::string>{"Encoding", "Writing the image",
                                                "Writing the provenance"}));
    EXPECT_EQ(Json::parse(test::read_file(path + ".json"))["image_sha256"],
              fingerprint_file(path).fingerprint.sha256);

    // An image that cannot be replaced keeps its sidecar.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(whole.export_image(test::make_test_frame(32, 24, 4), path, {}, std::nullopt,
                                    full_source()));
    EXPECT_TRUE(fs::is_regular_file(path + ".json"));
}

TEST(Export, NothingToExportOrUnwritablePlaceFails)
{
    test::LogCapture log;
    ImageExporter exporter;
    EXPECT_FALSE(exporter.export_image(cv::Mat(), "/tmp/never.png"));
    EXPECT_TRUE(log.contains("No image to export"));
    test::TempDir dir;
    // A regular file stands where a folder is needed, so the parent folder cannot be created.
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(exporter.export_image(test::make_test_frame(8, 8, 0),
                                       (dir / "file" / "inside.png").string()));
    // Neither attempt succeeded, so there is no export to report.
    EXPECT_FALSE(exporter.last_export());
}

TEST(Caption, StylesScaleWithTheImage)
{
    EXPECT_DOUBLE_EQ(ImageExporter::caption_style(400, 300).scale, 0.5);
    EXPECT_EQ(ImageExporter::caption_style(400, 300).thickness, 1);
    // The width grows 9.6 times from the small picture and the scale only four times, so the scale
    // is not in plain proportion to the size.
    EXPECT_DOUBLE_EQ(ImageExporter::caption_style(3840, 2160).scale, 2.0);
    EXPECT_EQ(ImageExporter::caption_style(3840, 2160).thickness, 4);
    EXPECT_DOUBLE_EQ(ImageExporter::watermark_style(1920, 1080).scale, 1.5);
    EXPECT_EQ(ImageExporter::watermark_style(1920, 1080).thickness, 2);
}

TEST(Caption, TextShowsFrameAndTime)
{
    SourceInfo info;
    info.frame_number = 12;
    // 3725.5 seconds is 3600 + 2 x 60 + 5.5. The hour is not padded; minutes and seconds are.
    info.timestamp = 3725.5;
    EXPECT_EQ(ImageExporter::caption_text(info), "Frame 12 | 1:02:05.500");
    // The sidecar gives the same text beside the number.
    const Json sidecar = ImageExporter::build_sidecar({}, info, "");
    EXPECT_EQ(sidecar["video_timestamp"], 3725.5);
    EXPECT_EQ(sidecar["video_time"], "1:02:05.500");
    // Rounded to the millisecond before the minutes and hours are taken.
    info.timestamp = 3599.9996;
    EXPECT_EQ(ImageExporter::caption_text(info), "Frame 12 | 1:00:00.000");
    // The timestamp can also be text, which is shown as it was given.
    info.timestamp = std::string("dusk");
    EXPECT_EQ(ImageExporter::caption_text(info), "Frame 12 | dusk");
    // Without the picture's time, the time of export, said to be that, with its zone.
    info.timestamp.reset();
    // Only the shape is checked, as the clock moves on between calls. The word "exported" keeps
    // this time from being read as the picture's own.
    EXPECT_TRUE(std::regex_match(
        ImageExporter::caption_text(info),
        std::regex(R"(Frame 12 \| exported \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+)")))
        << ImageExporter::caption_text(info);
}

TEST(Caption, CaptionAndWatermarkAreBurnedIntoTheirCorners)
{
    test::TempDir dir;
    const cv::Mat image(300, 400, CV_8UC3, cv::Scalar(90, 90, 90));
    ExportOptions options;
    options.embed_timestamp = true;
    options.add_watermark = true;
    SourceInfo info;
    info.frame_number = 5;
    info.timestamp = 1.0;
    ImageExporter exporter;
    ASSERT_TRUE(
        exporter.export_image(image, (dir / "c.png").string(), options, std::nullopt, info));
    const cv::Mat out = cv::imread((dir / "c.png").string());
    // Row 292 and column 7 lie at the bottom left of the 400x300 picture.
    EXPECT_EQ(out.at<cv::Vec3b>(292, 7), cv::Vec3b(0, 0, 0)); // the caption's black box
    const cv::Rect bottom_right(250, 270, 150, 30);
    // One sample more than 50 levels from the grey is enough to show that the watermark was drawn.
    // The comparison also relies on the exporter drawing on a copy, since a changed input would
    // show no difference.
    EXPECT_GT(cv::norm(out(bottom_right), image(bottom_right), cv::NORM_INF), 50.0);
    EXPECT_EQ(out.at<cv::Vec3b>(20, 20), cv::Vec3b(90, 90, 90)); // elsewhere untouched
}

TEST(Export, MemoryEncodingDecodesBackToTheRegion)
{
    const cv::Mat image = test::make_test_frame(64, 48, 3);
    ImageExporter exporter;
    // Default options encode without loss, so the decoded region can be compared exactly.
    const auto bytes = exporter.export_to_memory(image, {}, cv::Rect(8, 8, 20, 10));
    ASSERT_TRUE(bytes);
    const cv::Mat back = cv::imdecode(*bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(back, image(cv::Rect(8, 8, 20, 10)), cv::NORM_INF), 0.0);
    EXPECT_FALSE(exporter.export_to_memory(cv::Mat()));
}

TEST(Export, SuggestedNameCarriesVideoFrameSuffixAndTime)
{
    // The folder and the .mp4 are dropped and no image extension is added; export_image supplies
    // that from the format. The date and time are matched by digit count only, because they come
    // from the clock.
    EXPECT_TRUE(std::regex_match(ImageExporter::get_suggested_filename("/cases/cam1.mp4", 1200),
                                 std::regex(R"(cam1_frame1200_enhanced_\d{8}_\d{6})")));
}
