#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "disclosure/case_history.h"
#include "export/mosaic_exporter.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/sync_clips.h"
#include "support/test_support.h"

using namespace casemire;
using namespace casemire::test;
namespace fs = std::filesystem;

namespace {

class MosaicScene : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        timeline_ = sync_scene_timeline(&error);
        ASSERT_TRUE(timeline_) << error;
    }

    MosaicExportRequest request(const fs::path &out) const
    {
        MosaicExportRequest r;
        r.timeline = timeline_;
        // The car park first: tiles follow the order asked for.
        r.cameras = {2, 0, 1};
        r.start_instant = SYNC_ORIGIN_MS + 1000.0;
        r.end_instant = SYNC_ORIGIN_MS + 5400.0;
        r.fps = 10.0;
        r.tile_width = 160;
        r.tile_height = 120;
        r.output_path = out.string();
        r.zone = "Europe/Berlin";
        r.case_name = "Case 7";
        r.source_sha256 = {{"v0", "aa"}, {"v1", "bb"}, {"v2", "cc"}, {"v3", "dd"}};
        return r;
    }

    SyncTimelinePtr timeline_;
};

} // namespace

TEST_F(MosaicScene, EveryTileOfEveryPictureIsItsCamerasPictureAtThatInstant)
{
    TempDir dir;
    const MosaicExportRequest r = request(dir / "mosaic.mp4");
    const MosaicExportResult result = export_mosaic(r);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.columns, 2);
    EXPECT_EQ(result.rows, 2);
    EXPECT_EQ(result.frames_written, 45);

    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    options.index = frame_index_for(result.output_path).index;
    ASSERT_EQ(decoder.open(result.output_path, options), "");
    EXPECT_EQ(decoder.info().width, 320);
    EXPECT_EQ(decoder.info().height, 240);
    int k = 0;
    int empty_tiles = 0;
    while (auto picture = decoder.next()) {
        const double instant = mosaic_instant(r.start_instant, r.fps, k);
        EXPECT_NEAR(picture->seconds, k / r.fps, 1e-3);
        for (int t = 0; t < 3; ++t) {
            const cv::Mat cell = picture->image(cv::Rect((t % 2) * 160, (t / 2) * 120, 160, 120));
            const auto want =
                timeline_->picture_at(r.cameras[static_cast<std::size_t>(t)], instant);
            EXPECT_EQ(burned_frame_number(cell), want ? want->frame : -1)
                << "picture " << k << " tile " << t;
            empty_tiles += want ? 0 : 1;
        }
        // The fourth cell of the grid stays black.
        EXPECT_LT(cv::mean(picture->image(cv::Rect(160, 120, 160, 120)))[0], 1.0);
        ++k;
    }
    EXPECT_EQ(k, result.frames_written);
    // The range holds the gap in which no camera has footage.
    EXPECT_GT(empty_tiles, 30);

    // The sidecar and the case-log details name each source used, its digest, its pictures and
    // its clock.
    const Json sidecar = parse_json(read_text_file(result.sidecar_path));
    EXPECT_EQ(sidecar, result.details(r));
    {
        // The case report and the disclosure package read the record back as the mosaic it
        // names, with its sidecar and every tile's video.
        CustodyRecord record;
        record.seq = 1;
        record.action = custody_action::SYNC_CLIP_EXPORTED;
        record.details = result.details(r);
        const disclosure::CaseHistory history = disclosure::read_case_history({record});
        ASSERT_EQ(history.exports.size(), 1u);
        const disclosure::ExportEntry &x = history.exports.front();
        EXPECT_EQ(x.kind, disclosure::ExportEntry::Kind::Mosaic);
        EXPECT_EQ(x.path, result.output_path);
        EXPECT_EQ(x.sha256, result.output_sha256);
        EXPECT_EQ(x.sidecar, result.sidecar_path);
        ASSERT_EQ(x.tiles.size(), result.sources.size());
        for (std::size_t i = 0; i < x.tiles.size(); ++i) {
            EXPECT_EQ(x.tiles[i].path, result.sources[i].path);
            EXPECT_EQ(x.tiles[i].sha256, result.sources[i].sha256);
        }
    }
    EXPECT_EQ(sidecar["output_sha256"], fingerprint_file(result.output_path).fingerprint.sha256);
    ASSERT_EQ(sidecar["sources"].size(), 4u);
    for (const Json &s : sidecar["sources"]) {
        const int tile = s["tile"].get<int>();
        const int camera = r.cameras[static_cast<std::size_t>(tile)];
        int first = -1;
        int last = -1;
        for (int i = 0; i < result.frames_written; ++i) {
            const auto p = timeline_->picture_at(camera, mosaic_instant(r.start_instant, r.fps, i));
            if (!p ||
                timeline_->camera(camera).segments[static_cast<std::size_t>(p->segment)].video_id !=
                    s["video_id"])
                continue;
            if (first < 0)
                first = p->frame;
            last = p->frame;
        }
        EXPECT_EQ(s["first_frame"], first) << s.dump();
        EXPECT_EQ(s["last_frame"], last) << s.dump();
        EXPECT_EQ(s["sha256"], r.source_sha256.at(s["video_id"].get<std::string>()));
        EXPECT_EQ(s["clock"]["source"], "typed");
    }
    EXPECT_EQ(sidecar["range"]["start_utc"], "2025-03-01T14:05:01.000Z");
}

TEST_F(MosaicScene, ACancelledOrImpossibleExportLeavesNoFile)
{
    TempDir dir;
    std::atomic<bool> cancel{false};
    MosaicExportRequest r = request(dir / "cancelled.mp4");
    const MosaicExportResult cancelled = export_mosaic(
        r, [&](std::int64_t, std::int64_t) { cancel = true; }, &cancel);
    EXPECT_FALSE(cancelled.success);
    EXPECT_TRUE(cancelled.cancelled);

    r.output_path = (dir / "empty.mp4").string();
    r.end_instant = r.start_instant;
    EXPECT_FALSE(export_mosaic(r).success);
    r.end_instant = r.start_instant + 1000.0;
    r.cameras = {0, 7};
    EXPECT_FALSE(export_mosaic(r).success);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A folder or a FIFO at the name is never replaced.
    r.cameras = {0};
    fs::create_directories(dir / "taken.mp4");
    r.output_path = (dir / "taken.mp4").string();
    EXPECT_FALSE(export_mosaic(r).success);
    EXPECT_TRUE(fs::is_directory(dir / "taken.mp4"));
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    r.output_path = (dir / "fifo.mp4").string();
    const MosaicExportResult fifo = export_mosaic(r);
    EXPECT_FALSE(fifo.success);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.mp4"));
}

TEST(MosaicGrid, TwoToNineCameras)
{
    const std::pair<int, int> want[] = {{1, 1}, {1, 1}, {2, 1}, {2, 2}, {2, 2},
                                        {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}};
    for (int n = 0; n <= 9; ++n)
        EXPECT_EQ(mosaic_grid(n), want[n]) << n;
}
