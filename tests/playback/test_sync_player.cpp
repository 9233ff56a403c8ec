#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "playback/sync_player.h"
#include "support/media_fixtures.h"
#include "support/playback_engine_test_util.h"
#include "support/sync_clips.h"

using namespace casemire;
using namespace casemire::test;

namespace {

// What each tile shows, as the interface would keep it: the picture last reported and the image
// last delivered. Every delivered image is checked against the number burned into it.
struct Wall
{
    struct Tile
    {
        std::optional<TilePicture> picture;
        std::uint64_t request = 0;
        int burned = -1;
        // (segment, frame) of every image delivered, in order.
        std::vector<std::pair<int, int>> delivered;
    };
    std::map<int, Tile> tiles;
    std::vector<std::string> mismatches;

    explicit Wall(SyncPlayer &player)
    {
        QObject::connect(&player, &SyncPlayer::tile_frame, [this](const TileFrame &f) {
            Tile &t = tiles[f.tile];
            t.picture = f.picture;
            t.request = f.request;
            if (!f.image.empty() && f.picture) {
                t.burned = burned_frame_number(f.image);
                t.delivered.emplace_back(f.picture->segment, f.picture->frame);
                if (t.burned != f.picture->frame)
                    mismatches.push_back("tile " + std::to_string(f.tile) + " frame " +
                                         std::to_string(f.picture->frame) + " shows " +
                                         std::to_string(t.burned));
            }
        });
    }

    bool answered(std::uint64_t request, int count) const
    {
        if (static_cast<int>(tiles.size()) < count)
            return false;
        for (const auto &[i, t] : tiles)
            if (t.request < request)
                return false;
        return true;
    }
};

class SyncPlayerScene : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        timeline_ = sync_scene_timeline(&error);
        ASSERT_TRUE(timeline_) << error;
    }

    // Waits for every tile to answer the player's latest request, then checks each tile against
    // the timeline's rule at the player's instant.
    void expect_settled(SyncPlayer &player, Wall &wall, const std::string &what)
    {
        const std::uint64_t request = player.request();
        ASSERT_TRUE(wait_until([&] { return wall.answered(request, 3); }, 20000)) << what;
        const double instant = player.instant();
        for (int camera = 0; camera < 3; ++camera) {
            const auto want = timeline_->picture_at(camera, instant);
            const Wall::Tile &tile = wall.tiles[camera];
            ASSERT_EQ(want.has_value(), tile.picture.has_value()) << what << " camera " << camera;
            if (want) {
                EXPECT_EQ(*want, *tile.picture) << what << " camera " << camera;
                // The image on the tile is that picture's own, never a neighbour's.
                EXPECT_EQ(tile.burned, want->frame) << what << " camera " << camera;
            }
        }
        EXPECT_TRUE(wall.mismatches.empty()) << wall.mismatches.front();
    }

    SyncTimelinePtr timeline_;
};

} // namespace

TEST_F(SyncPlayerScene, SeeksAndStepsShowEachCamerasPictureAtTheInstant)
{
    SyncPlayer player;
    Wall wall(player);
    player.load(timeline_);
    expect_settled(player, wall, "load");
    EXPECT_DOUBLE_EQ(player.instant(), timeline_->first_instant());

    for (double t : {0.0, 205.0, 700.5, 1999.0, 2000.0, 3400.0, 4200.0, 5500.0})
        player.seek(SYNC_ORIGIN_MS + t), expect_settled(player, wall, "seek " + std::to_string(t));

    // Steps back straight after a seek into the middle of a keyframe group: the pictures come
    // from the seek's run-up, each its own.
    player.seek(SYNC_ORIGIN_MS + 2700.0);
    expect_settled(player, wall, "seek into a group");
    for (int i = 0; i < 3; ++i) {
        player.step_backward();
        expect_settled(player, wall, "back after the seek " + std::to_string(i));
    }

    // Forward one picture at a time from 3.4 s, into the gap where no camera has footage, and on
    // to the second recording of the car park.
    player.seek(SYNC_ORIGIN_MS + 3400.0);
    expect_settled(player, wall, "before the gap");
    for (int i = 0; i < 6; ++i) {
        player.step_forward();
        expect_settled(player, wall, "forward " + std::to_string(i));
    }
    // The last picture of the hall (3.44 s), the car park's second recording at 5 s, four more.
    EXPECT_NEAR(player.instant(), SYNC_ORIGIN_MS + 5000.0 + 4000.0 / 12.0, 0.01);
    ASSERT_TRUE(wall.tiles[2].picture);
    EXPECT_EQ(wall.tiles[2].picture->segment, 1);
    EXPECT_FALSE(wall.tiles[0].picture);
    EXPECT_FALSE(wall.tiles[1].picture);
    // And back again across it.
    for (int i = 0; i < 8; ++i) {
        player.step_backward();
        expect_settled(player, wall, "back " + std::to_string(i));
    }
    EXPECT_TRUE(wall.tiles[1].picture);
    EXPECT_LT(player.instant(), SYNC_ORIGIN_MS + 3510.0);

    // Steps at the start of the first picture go nowhere.
    player.seek(timeline_->first_instant());
    player.step_backward();
    expect_settled(player, wall, "before the first");
    EXPECT_DOUBLE_EQ(player.instant(), timeline_->first_instant());
}

TEST_F(SyncPlayerScene, PlayingRunsEveryCameraInOrderInBothDirections)
{
    SyncPlayer player;
    Wall wall(player);
    player.load(timeline_, SYNC_ORIGIN_MS + 1000.0);
    expect_settled(player, wall, "load");
    int finished = 0;
    QObject::connect(&player, &SyncPlayer::finished, [&] { ++finished; });

    for (auto &[i, tile] : wall.tiles)
        tile.delivered.clear();
    player.set_speed(4.0);
    player.play();
    EXPECT_TRUE(player.is_playing());
    ASSERT_TRUE(wait_until([&] { return finished == 1; }, 30000));
    EXPECT_FALSE(player.is_playing());
    EXPECT_DOUBLE_EQ(player.instant(), timeline_->last_instant());
    expect_settled(player, wall, "end");
    // Each camera's pictures came in presentation order (segment by segment).
    for (auto &[i, tile] : wall.tiles) {
        EXPECT_FALSE(tile.delivered.empty()) << i;
        EXPECT_TRUE(std::is_sorted(tile.delivered.begin(), tile.delivered.end())) << i;
    }

    // Backwards from inside the variable-rate stretch to the start.
    player.seek(SYNC_ORIGIN_MS + 3300.0);
    expect_settled(player, wall, "reverse start");
    for (auto &[i, tile] : wall.tiles)
        tile.delivered.clear();
    player.set_reverse(true);
    player.set_speed(2.0);
    player.play();
    ASSERT_TRUE(wait_until([&] { return finished == 2; }, 30000));
    EXPECT_DOUBLE_EQ(player.instant(), timeline_->first_instant());
    expect_settled(player, wall, "start");
    for (auto &[i, tile] : wall.tiles) {
        EXPECT_FALSE(tile.delivered.empty()) << i;
        EXPECT_TRUE(std::is_sorted(tile.delivered.rbegin(), tile.delivered.rend())) << i;
    }
    EXPECT_TRUE(wall.mismatches.empty());
}

TEST_F(SyncPlayerScene, PicturesOfTheCamerasLoadedBeforeNeverReachTheNewOnes)
{
    SyncPlayer player;
    std::vector<TileFrame> frames;
    QObject::connect(&player, &SyncPlayer::tile_frame,
                     [&](const TileFrame &f) { frames.push_back(f); });
    player.load(timeline_, SYNC_ORIGIN_MS + 1000.0);
    // The three cameras have answered, and their pictures wait in this thread's queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (player.frames_in_flight() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(player.frames_in_flight(), 3);

    // The car park alone, in its second recording.
    std::string error;
    auto sources = sync_scene_sources(&error);
    ASSERT_FALSE(sources.empty()) << error;
    const SyncTimelinePtr car_park = build_sync_timeline({sources[2]}).timeline;
    player.load(car_park, SYNC_ORIGIN_MS + 5500.0);
    ASSERT_TRUE(wait_until([&] { return !frames.empty(); }, 20000));
    spin_for(100);
    for (const TileFrame &f : frames) {
        EXPECT_EQ(f.tile, 0);
        ASSERT_TRUE(f.picture);
        EXPECT_EQ(f.picture->segment, 1) << "a picture of the door reached the car park's tile";
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
