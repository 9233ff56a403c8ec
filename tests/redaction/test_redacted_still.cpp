#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/atomic_file.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "disclosure/case_history.h"
#include "redaction/plan_edits.h"
#include "redaction/redacted_still.h"
#include "redaction/target_paths.h"
#include "support/redaction_scene.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

class RedactedStill : public ::testing::Test
{
protected:
    // A picture of the scene with a drawn box filled, a person found by the detector (with its
    // head) and a box left visible; every target placed on the still, picture 0.
    StillRedactionRequest request(const fs::path &out) const
    {
        StillRedactionRequest r;
        r.picture = scene_picture(scene_, 10);
        r.plan.source_path = "/footage/yard.mp4";
        r.plan.picture_size = r.picture.size();
        add_drawn_target(r.plan, 0, {20, 110, 60, 40}, RedactionMethod::Fill);
        PictureDetection found;
        found.success = true;
        found.detector = "fake detector";
        found.objects = {{"person", 0.8, cv::Rect2d(scene_shape(scene_, 1, 10))}};
        add_detected_targets(r.plan, 0, found, RedactionMethod::Pixelate);
        const std::string shown = add_drawn_target(r.plan, 0, {10, 200, 30, 20});
        r.plan.find(shown)->enabled = false;
        for (RedactionTarget &t : r.plan.targets) {
            t.follow = false;
            ++t.revision;
            EXPECT_TRUE(compute_path_without_pictures(r.plan, t)) << t.id;
        }
        Json frames = Json::array();
        for (int n = 8; n <= 12; ++n)
            frames.push_back({{"frame_number", n}, {"time_seconds", n / 30.0}});
        r.source = {{"source_path", "/footage/yard.mp4"},
                    {"source_sha256", std::string(64, 'a')},
                    {"frames_used", frames}};
        r.source_video_path = "/footage/yard.mp4";
        r.output_path = out.string();
        r.case_name = "Case 39";
        r.examiner = "examiner";
        r.application = "vtcasemire test";
        return r;
    }

    RedactionScene scene_;
};

} // namespace

// Every pixel of every hidden region changed and every other pixel exactly as it was (the still
// is lossless); the log names what the still was made from, the image by its SHA-256, and every
// target with its box and region, the one left visible marked so; the case-log details name both
// files by their digests.
TEST_F(RedactedStill, HidesEveryRegionOnlyAndAccountsForEveryTarget)
{
    TempDir dir;
    const StillRedactionRequest r = request(dir / "still.png");
    const RedactionExportResult result = export_redacted_still(r);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.targets_hidden, 3);
    EXPECT_EQ(result.targets_shown, 1);

    const cv::Mat written = cv::imread(result.output_path, cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), r.picture.size());
    const std::vector<HiddenRegion> regions = r.plan.hidden_regions(0);
    ASSERT_EQ(regions.size(), 3u);
    cv::Mat inside(written.size(), CV_8U, cv::Scalar(0));
    for (const HiddenRegion &region : regions) {
        cv::Mat diff;
        cv::absdiff(written(region.rect), r.picture(region.rect), diff);
        std::vector<cv::Mat> channels;
        cv::split(diff, channels);
        const cv::Mat largest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
        double least = 0.0;
        cv::minMaxLoc(largest, &least);
        EXPECT_GE(least, 25.0) << region.rect;
        inside(region.rect).setTo(255);
    }
    cv::Mat diff;
    cv::absdiff(written, r.picture, diff);
    cv::Mat outside;
    cv::bitwise_not(inside, outside);
    EXPECT_EQ(cv::norm(diff, cv::NORM_INF, outside), 0.0);

    const std::string text = read_text_file(result.log_path);
    const Json log = parse_json(text);
    EXPECT_EQ(result.log_path, (dir / "still.png.redaction.json").string());
    EXPECT_EQ(log["kind"], "redacted_still");
    EXPECT_EQ(log["source"], r.source);
    EXPECT_EQ(log["output"]["sha256"], fingerprint_file(result.output_path).fingerprint.sha256);
    EXPECT_EQ(log["examiner"], "examiner");
    ASSERT_EQ(log["targets"].size(), 4u);
    for (const Json &t : log["targets"]) {
        const RedactionTarget *target = r.plan.find(t["id"].get<std::string>());
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(t["hidden"], target->enabled);
        EXPECT_EQ(t["method"], redaction_method_key(target->method));
        ASSERT_EQ(t["regions"].size(), 1u);
        EXPECT_EQ(cv::Rect(t["regions"][0][0], t["regions"][0][1], t["regions"][0][2],
                           t["regions"][0][3]),
                  r.plan.region_of(target->box_at(0)->box));
    }
    EXPECT_EQ(log["targets"][1]["origin"], "detector");
    EXPECT_EQ(log["targets"][1]["found_by"]["detector"], "fake detector");
    EXPECT_EQ(log["targets"][2]["origin"], "head");

    const Json details = still_redaction_details(r, result);
    EXPECT_EQ(details["sha256"], log["output"]["sha256"]);
    EXPECT_EQ(details["log_sha256"], sha256_hex(text));
    EXPECT_EQ(details["source_sha256"], std::string(64, 'a'));

    // The case's history (its report, its disclosure package) has it as a redacted output with
    // its log and the source pictures the still was made from.
    CustodyRecord record;
    record.seq = 1;
    record.action = custody_action::STILL_REDACTED;
    record.details = details;
    const disclosure::CaseHistory history = disclosure::read_case_history({record});
    ASSERT_EQ(history.exports.size(), 1u);
    const disclosure::ExportEntry &x = history.exports.front();
    EXPECT_EQ(x.kind, disclosure::ExportEntry::Kind::Redacted);
    EXPECT_EQ(x.path, result.output_path);
    EXPECT_EQ(x.sha256, result.output_sha256);
    EXPECT_EQ(x.sidecar, result.log_path);
    EXPECT_EQ(x.sidecar_sha256, result.log_sha256);
    EXPECT_EQ(x.first_frame, 8);
    EXPECT_EQ(x.last_frame, 12);
    ASSERT_EQ(x.steps.size(), 1u);
    EXPECT_NE(x.steps.front().find("3 targets hidden"), std::string::npos) << x.steps.front();
}

// A still that would replace its video, one asked to write into a folder, and one whose targets
// are not placed leave nothing behind; the log of an image it replaces goes with that image.
TEST_F(RedactedStill, RefusedStillsLeaveNothing)
{
    TempDir dir;
    StillRedactionRequest over_video = request(dir / "yard.mp4");
    over_video.source_video_path = (dir / "yard.mp4").string();
    ASSERT_TRUE(write_file_atomically(over_video.source_video_path, "video").empty());
    const RedactionExportResult refused = export_redacted_still(over_video);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(read_text_file(over_video.source_video_path), "video");
    EXPECT_FALSE(fs::exists(over_video.output_path + REDACTION_LOG_SUFFIX));

    fs::create_directories(dir / "folder.png");
    EXPECT_FALSE(export_redacted_still(request(dir / "folder.png")).success);
    EXPECT_FALSE(fs::exists(dir / "folder.png.redaction.json"));

    StillRedactionRequest stale = request(dir / "stale.png");
    ++stale.plan.targets[0].revision;
    EXPECT_FALSE(export_redacted_still(stale).success);
    EXPECT_FALSE(fs::exists(dir / "stale.png"));

    // Written twice: the second log is the one beside the image.
    StillRedactionRequest again = request(dir / "again.png");
    ASSERT_TRUE(export_redacted_still(again).success);
    again.plan.targets.resize(1);
    const RedactionExportResult second = export_redacted_still(again);
    ASSERT_TRUE(second.success) << second.error;
    EXPECT_EQ(parse_json(read_text_file(second.log_path))["targets"].size(), 1u);
    EXPECT_EQ(parse_json(read_text_file(second.log_path))["output"]["sha256"],
              second.output_sha256);
}
