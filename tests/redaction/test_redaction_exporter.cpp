#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "disclosure/case_history.h"
#include "export/clip_exporter.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "redaction/redaction_exporter.h"
#include "redaction/target_paths.h"
#include "support/media_fixtures.h"
#include "support/redaction_scene.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

// Every picture of a file in order, as the media layer decodes it.
std::vector<media::DecodedPicture> decode_all(const std::string &path)
{
    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    options.index = frame_index_for(path).index;
    EXPECT_EQ(decoder.open(path, options), "");
    std::vector<media::DecodedPicture> out;
    while (auto picture = decoder.next())
        out.push_back(std::move(*picture));
    return out;
}

// The regions the log says were hidden on each picture.
std::map<std::int64_t, std::vector<cv::Rect>> logged_regions(const Json &log)
{
    std::map<std::int64_t, std::vector<cv::Rect>> out;
    for (const Json &t : log["targets"])
        if (t["hidden"].get<bool>())
            for (const Json &r : t["regions"])
                out[r[0].get<std::int64_t>()].push_back(
                    cv::Rect(r[1].get<int>(), r[2].get<int>(), r[3].get<int>(), r[4].get<int>()));
    return out;
}

// Largest channel difference of each pixel.
cv::Mat largest_difference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    std::vector<cv::Mat> channels;
    cv::split(diff, channels);
    cv::Mat out = cv::max(channels[0], cv::max(channels[1], channels[2]));
    return out;
}

class RedactedCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Pictures last twice as long from picture 30 on: each must keep its own time.
        scene_.slow_from = 30;
        std::string error;
        clip_ = make_scene_clip(clip_cache_dir(), scene_, &error);
        ASSERT_FALSE(clip_.empty()) << error;
    }

    // Pictures 5 to 54: both shapes followed from a box drawn on one picture, a still box filled,
    // and a target the examiner left visible.
    RedactionPlan plan() const
    {
        RedactionPlan p;
        p.source_path = clip_.string();
        p.first_frame = 5;
        p.last_frame = 54;
        p.picture_size = scene_.size;
        const auto drawn = [&](const std::string &id, int shape, int frame, RedactionMethod m) {
            RedactionTarget t;
            t.id = id;
            t.label = "drawn " + id;
            t.method = m;
            t.first_frame = p.first_frame;
            t.last_frame = p.last_frame;
            t.set_anchor({frame, cv::Rect2d(scene_shape(scene_, shape, frame)), AnchorKind::Drawn});
            return t;
        };
        p.targets.push_back(drawn("T1", 0, 20, RedactionMethod::Blur));
        p.targets.push_back(drawn("T2", 1, 40, RedactionMethod::Pixelate));
        RedactionTarget screen;
        screen.id = "T3";
        screen.label = "screen";
        screen.follow = false;
        screen.method = RedactionMethod::Fill;
        screen.first_frame = 10;
        screen.last_frame = 30;
        screen.set_anchor({10, cv::Rect2d(250, 190, 50, 30), AnchorKind::Drawn});
        p.targets.push_back(screen);
        RedactionTarget shown = screen;
        shown.id = "T4";
        shown.label = "left visible";
        shown.enabled = false;
        shown.anchors.clear();
        shown.set_anchor({12, cv::Rect2d(10, 200, 30, 20), AnchorKind::Drawn});
        p.targets.push_back(shown);
        const PathBuild build = compute_target_paths(p, {});
        EXPECT_TRUE(build.success) << build.error;
        apply_target_paths(p, build);
        return p;
    }

    RedactionExportRequest request(const fs::path &out) const
    {
        RedactionExportRequest r;
        r.plan = plan();
        r.output_path = out.string();
        r.video_id = "video-1";
        r.case_name = "Case 39";
        r.examiner = "examiner";
        r.application = "vtcasemire test";
        return r;
    }

    RedactionScene scene_;
    fs::path clip_;
};

} // namespace

// The copy holds every picture of the range at its own time; on each of them, the first and the
// last included, every pixel of every region the log names changed, and pixels away from the
// regions are as close to the source as a plain export of the same range is. The source is left
// as it was.
TEST_F(RedactedCopy, EveryPictureHidesEveryLoggedRegionAndLeavesTheRestAlone)
{
    TempDir dir;
    const std::string before = fingerprint_file(clip_.string()).fingerprint.sha256;
    const RedactionExportRequest r = request(dir / "redacted.mp4");
    const RedactionExportResult result = export_redacted_clip(r);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(fingerprint_file(clip_.string()).fingerprint.sha256, before);
    EXPECT_EQ(result.pictures, 50);

    ClipExportRequest plain_request;
    plain_request.source_path = clip_.string();
    plain_request.output_path = (dir / "plain.mp4").string();
    plain_request.start_frame = 5;
    plain_request.end_frame = 54;
    ASSERT_TRUE(export_clip(plain_request).success);

    const auto source = decode_all(clip_.string());
    const auto copy = decode_all(result.output_path);
    const auto plain = decode_all(plain_request.output_path);
    ASSERT_EQ(copy.size(), 50u);
    ASSERT_EQ(plain.size(), 50u);
    const Json log = parse_json(read_text_file(result.log_path));
    const auto regions = logged_regions(log);

    double copy_error = 0.0;
    double plain_error = 0.0;
    for (std::size_t k = 0; k < copy.size(); ++k) {
        const int frame = 5 + static_cast<int>(k);
        const cv::Mat &src = source[static_cast<std::size_t>(frame)].image;
        EXPECT_EQ(burned_frame_number(copy[k].image), frame);
        EXPECT_NEAR(copy[k].seconds, scene_time(scene_, frame) - scene_time(scene_, 5), 1e-3)
            << "picture " << frame;
        // Both shapes are hidden on every picture; the still box on its own pictures.
        const auto found = regions.find(frame);
        ASSERT_NE(found, regions.end()) << "picture " << frame;
        EXPECT_EQ(found->second.size(), frame >= 10 && frame <= 30 ? 3u : 2u) << frame;

        const cv::Mat changed = largest_difference(copy[k].image, src);
        cv::Mat near(src.size(), CV_8U, cv::Scalar(0));
        for (const cv::Rect &region : found->second) {
            cv::Mat inside = changed(region);
            double least = 0.0;
            cv::minMaxLoc(inside, &least);
            EXPECT_GE(least, 25.0) << "picture " << frame << " region " << region;
            const cv::Rect margin(region.x - 8, region.y - 8, region.width + 16,
                                  region.height + 16);
            near(margin & cv::Rect(0, 0, src.cols, src.rows)).setTo(255);
        }
        cv::Mat far;
        cv::bitwise_not(near, far);
        copy_error += cv::mean(changed, far)[0];
        plain_error += cv::mean(largest_difference(plain[k].image, src), far)[0];
        double worst = 0.0;
        cv::minMaxLoc(changed, nullptr, &worst, nullptr, nullptr, far);
        EXPECT_LT(worst, 40.0) << "picture " << frame;
    }
    copy_error /= static_cast<double>(copy.size());
    plain_error /= static_cast<double>(copy.size());
    EXPECT_LT(copy_error, plain_error * 1.1 + 0.2);
}

// The log names the source by its SHA-256 and range, the copy by its SHA-256, every target with
// its anchors, method and the region of each picture (the target left visible marked so), who
// and when; the case-log details name both files and their digests.
TEST_F(RedactedCopy, TheLogAccountsForEveryTargetAndBox)
{
    TempDir dir;
    const RedactionExportRequest r = request(dir / "redacted.mp4");
    const RedactionExportResult result = export_redacted_clip(r);
    ASSERT_TRUE(result.success) << result.error;
    const std::string text = read_text_file(result.log_path);
    const Json log = parse_json(text);
    EXPECT_EQ(result.log_path, (dir / "redacted.mp4.redaction.json").string());
    EXPECT_EQ(log["source"]["sha256"], fingerprint_file(clip_.string()).fingerprint.sha256);
    EXPECT_EQ(log["source"]["first_frame"], 5);
    EXPECT_EQ(log["source"]["last_frame"], 54);
    EXPECT_NEAR(log["source"]["last_seconds"].get<double>(), scene_time(scene_, 54), 1e-3);
    EXPECT_EQ(log["output"]["sha256"], fingerprint_file(result.output_path).fingerprint.sha256);
    EXPECT_EQ(log["output"]["pictures"], 50);
    EXPECT_EQ(log["examiner"], "examiner");
    EXPECT_EQ(log["created_utc"], result.created_utc);
    EXPECT_EQ(log["case"], "Case 39");

    ASSERT_EQ(log["targets"].size(), 4u);
    const std::map<std::string, std::pair<std::string, std::size_t>> expected = {
        {"T1", {"blur", 50}}, {"T2", {"pixelate", 50}}, {"T3", {"fill", 21}}, {"T4", {"fill", 21}}};
    for (const Json &t : log["targets"]) {
        const auto &[method, pictures] = expected.at(t["id"].get<std::string>());
        EXPECT_EQ(t["method"], method) << t["id"];
        EXPECT_EQ(t["regions"].size(), pictures) << t["id"];
        EXPECT_EQ(t["hidden"], t["id"] != "T4");
        ASSERT_EQ(t["anchors"].size(), 1u);
        EXPECT_EQ(t["anchors"][0]["kind"], "drawn");
        // Each region is the target's box on that picture grown by the margin.
        const RedactionTarget *target = r.plan.find(t["id"].get<std::string>());
        for (const Json &row : t["regions"]) {
            const cv::Rect want = r.plan.region_of(target->box_at(row[0].get<int>())->box);
            EXPECT_EQ(cv::Rect(row[1], row[2], row[3], row[4]), want) << t["id"] << " " << row;
        }
    }

    const Json details = result.custody_details(r);
    EXPECT_EQ(details["log_sha256"], sha256_hex(text));
    EXPECT_EQ(details["sha256"], log["output"]["sha256"]);
    EXPECT_EQ(details["source_sha256"], log["source"]["sha256"]);
    EXPECT_EQ(details["targets_hidden"], 3);
    EXPECT_EQ(details["targets_shown"], 1);
    EXPECT_EQ(details["regions"], 50 + 50 + 21);

    // The case report and the disclosure package read the record back as the copy it names,
    // with its log beside it and its range.
    CustodyRecord record;
    record.seq = 1;
    record.action = custody_action::REDACTION_EXPORTED;
    record.details = details;
    const disclosure::CaseHistory history = disclosure::read_case_history({record});
    ASSERT_EQ(history.exports.size(), 1u);
    const disclosure::ExportEntry &x = history.exports.front();
    EXPECT_EQ(x.kind, disclosure::ExportEntry::Kind::Redacted);
    EXPECT_EQ(x.path, result.output_path);
    EXPECT_EQ(x.sha256, result.output_sha256);
    EXPECT_EQ(x.size, result.output_size);
    EXPECT_EQ(x.sidecar, result.log_path);
    EXPECT_EQ(x.sidecar_sha256, result.log_sha256);
    EXPECT_EQ(x.source_sha256, result.source_sha256);
    EXPECT_EQ(x.first_frame, result.first_frame);
    EXPECT_EQ(x.last_frame, result.last_frame);
    EXPECT_EQ(x.end_seconds, result.last_seconds);
    ASSERT_EQ(x.steps.size(), 1u);
    EXPECT_NE(x.steps.front().find("3 targets hidden"), std::string::npos) << x.steps.front();
}

// A cancelled export, one whose source is not the file that entered the case, and one asked to
// write over its source leave no file behind and the source as it was.
TEST_F(RedactedCopy, RefusedOrCancelledExportsLeaveNothing)
{
    TempDir dir;
    const std::string before = fingerprint_file(clip_.string()).fingerprint.sha256;
    const auto folder_entries = [&] {
        return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    };

    std::stop_source stop;
    RedactionExportRequest r = request(dir / "cancelled.mp4");
    const RedactionExportResult cancelled = export_redacted_clip(
        r,
        [&](std::int64_t done, std::int64_t total) {
            if (done > total / 2)
                stop.request_stop();
        },
        stop.get_token());
    EXPECT_FALSE(cancelled.success);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(folder_entries(), 0);

    r = request(dir / "changed.mp4");
    r.recorded_source_sha256 = std::string(64, 'a');
    const RedactionExportResult changed = export_redacted_clip(r);
    EXPECT_FALSE(changed.success);
    EXPECT_NE(changed.error.find("SHA-256"), std::string::npos) << changed.error;
    EXPECT_EQ(folder_entries(), 0);

    r = request(clip_);
    const RedactionExportResult over = export_redacted_clip(r);
    EXPECT_FALSE(over.success);
    EXPECT_EQ(over.error, "The redacted copy cannot replace the original video.");
    EXPECT_EQ(fingerprint_file(clip_.string()).fingerprint.sha256, before);
}
