// The two frame caches: least-recently-used eviction, copy-in/copy-out, capacity 0, capacity
// changes at run time, and use from several threads.

#include <atomic>
#include <list>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "playback/playback.h"

using namespace casemire;

namespace {

// A picture whose every pixel carries `n`, so a test can tell which frame came back.
cv::Mat picture(int n)
{
    // The low byte of `n` goes in the first channel and the next byte in the second, so numbers up
    // to 65535 survive the round trip: 300 is stored as (44, 1, 7) and read back as 44 + 256.
    return cv::Mat(4, 6, CV_8UC3, cv::Scalar(n & 0xff, (n >> 8) & 0xff, 7));
}

// Reads the top-left pixel only, which is enough because picture() and setTo() fill the whole
// image with one value.
int number_in(const cv::Mat &m)
{
    const auto px = m.at<cv::Vec3b>(0, 0);
    return px[0] | (px[1] << 8);
}

// One interface over both caches, so each behaviour is tested on both.
struct PlainCache
{
    explicit PlainCache(int capacity)
        : cache(capacity)
    {
    }
    void put(int n, const cv::Mat &m) { cache.put(n, m); }
    std::optional<cv::Mat> get(int n) { return cache.get(n); }
    int size() const { return cache.size(); }
    int max_size() const { return cache.max_size(); }
    void set_max_size(int m) { cache.set_max_size(m); }
    void clear() { cache.clear(); }
    FrameCache cache;
};

// Derives each time from the frame number, so get() can check that an image comes back with its
// own time while the shared tests handle images only.
struct TimedCache
{
    explicit TimedCache(int capacity)
        : cache(capacity)
    {
    }
    void put(int n, const cv::Mat &m) { cache.put(n, m, n * 0.04); }
    std::optional<cv::Mat> get(int n)
    {
        auto e = cache.get(n);
        if (!e)
            return std::nullopt;
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns one.
        EXPECT_DOUBLE_EQ(e->second, n * 0.04);
        return e->first;
    }
    int size() const { return cache.size(); }
    int max_size() const { return cache.max_size(); }
    void set_max_size(int m) { cache.set_max_size(m); }
    void clear() { cache.clear(); }
    AVFrameCache cache;
};

template<typename C>
class FrameCacheTest : public ::testing::Test
{
};
using CacheTypes = ::testing::Types<PlainCache, TimedCache>;
// Each TYPED_TEST below runs once per type in the list, with TypeParam as the wrapper.
TYPED_TEST_SUITE(FrameCacheTest, CacheTypes);

TYPED_TEST(FrameCacheTest, EvictsTheLeastRecentlyUsed)
{
    TypeParam c(3);
    c.put(1, picture(1));
    c.put(2, picture(2));
    c.put(3, picture(3));
    ASSERT_TRUE(c.get(1)); // 1 becomes the most recent, 2 the oldest
    c.put(4, picture(4));
    EXPECT_EQ(c.size(), 3);
    EXPECT_FALSE(c.get(2));
    for (int n : {1, 3, 4}) {
        const auto m = c.get(n);
        ASSERT_TRUE(m) << n;
        EXPECT_EQ(number_in(*m), n);
    }
}

TYPED_TEST(FrameCacheTest, RepeatedPutKeepsTheFirstImageButRefreshesRecency)
{
    TypeParam c(2);
    c.put(1, picture(1));
    c.put(2, picture(2));
    // Same number, different image: if the second put replaced the first, the number read back
    // below would be 99.
    c.put(1, picture(99));
    c.put(3, picture(3)); // evicts 2, not the refreshed 1
    ASSERT_TRUE(c.get(1));
    EXPECT_EQ(number_in(*c.get(1)), 1);
    EXPECT_FALSE(c.get(2));
}

TYPED_TEST(FrameCacheTest, CapacityZeroKeepsNothing)
{
    TypeParam c(0);
    c.put(5, picture(5));
    EXPECT_FALSE(c.get(5));
    EXPECT_EQ(c.size(), 0);
}

TYPED_TEST(FrameCacheTest, NoCallerSharesPixelsWithTheCache)
{
    TypeParam c(4);
    cv::Mat original = picture(1);
    c.put(1, original);
    // Had the cache kept a reference to the caller's pixels, the next get would read 200.
    original.setTo(cv::Scalar(200, 0, 0));
    auto first = c.get(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(number_in(*first), 1);
    first->setTo(cv::Scalar(201, 0, 0));
    const auto second = c.get(1);
    EXPECT_EQ(number_in(*second), 1);
    EXPECT_NE(first->data, second->data);
}

TYPED_TEST(FrameCacheTest, ShrinkingTheCapacityEvictsTheOldestAtOnce)
{
    TypeParam c(5);
    for (int n = 0; n < 5; ++n)
        c.put(n, picture(n));
    // The order from oldest is now 1, 2, 3, 4, 0, so shrinking to two leaves 4 and 0.
    ASSERT_TRUE(c.get(0));
    c.set_max_size(2);
    EXPECT_EQ(c.size(), 2);
    EXPECT_TRUE(c.get(0));
    EXPECT_TRUE(c.get(4));
    EXPECT_FALSE(c.get(1));
}

// Random puts, gets and capacity changes against a plain model of the policy.
TYPED_TEST(FrameCacheTest, FollowsTheLruModelAndNeverExceedsCapacity)
{
    TypeParam c(8);
    // A list lets splice move an entry to the recent end without copying.
    std::list<int> model; // oldest first
    int capacity = 8;
    // The fixed seed repeats the same steps on every run, so a reported step number can be
    // reproduced.
    std::mt19937 gen(7);
    for (int step = 0; step < 3000; ++step) {
        // Twenty numbers against a capacity of at most 9 give both hits and misses.
        const int n = static_cast<int>(gen() % 20);
        const int op = static_cast<int>(gen() % 10);
        auto it = std::find(model.begin(), model.end(), n);
        if (op < 5) {
            c.put(n, picture(n));
            if (it != model.end())
                model.splice(model.end(), model, it);
            else if (capacity > 0)
                model.push_back(n);
        } else if (op < 9) {
            const auto got = c.get(n);
            ASSERT_EQ(got.has_value(), it != model.end()) << "step " << step;
            if (got) {
                EXPECT_EQ(number_in(*got), n);
                model.splice(model.end(), model, it);
            }
        } else {
            capacity = static_cast<int>(gen() % 10);
            c.set_max_size(capacity);
        }
        // One trim serves both cases: a put that went over capacity and a capacity just lowered,
        // possibly to 0.
        while (static_cast<int>(model.size()) > capacity)
            model.pop_front();
        ASSERT_EQ(c.size(), static_cast<int>(model.size())) << "step " << step;
        ASSERT_LE(c.size(), capacity);
    }
}

TYPED_TEST(FrameCacheTest, StaysWithinCapacityUnderConcurrentUse)
{
    TypeParam c(16);
    std::atomic<bool> wrong{false};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 gen(t);
            for (int i = 0; i < 4000; ++i) {
                const int n = static_cast<int>(gen() % 64);
                // A miss is no error here, since another thread may have evicted the number; only
                // a wrong image counts.
                if (gen() % 2)
                    c.put(n, picture(n));
                else if (auto m = c.get(n); m && number_in(*m) != n)
                    wrong = true;
                // Only thread 0 changes the capacity, always to a value from 8 to 23.
                if (t == 0 && i % 500 == 0)
                    c.set_max_size(8 + static_cast<int>(gen() % 16));
                // Compared with a fixed bound above every capacity used, because max_size() could
                // change between two calls. The exact comparison waits until the threads have
                // joined.
                if (c.size() > 24)
                    over = true;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(over);
    EXPECT_LE(c.size(), c.max_size());
}

TEST(FrameCache, PrefetchRangeListsTheMissingNumbersOfAHalfOpenRange)
{
    FrameCache c(10);
    for (int n : {3, 5, 6})
        c.put(n, picture(n));
    EXPECT_EQ(c.prefetch_range(2, 8), (std::set<int>{2, 4, 7}));
    EXPECT_TRUE(c.prefetch_range(5, 5).empty());
}

TEST(AVFrameCache, GetNearbyReturnsCachedNeighboursInOrderWithoutTouchingRecency)
{
    AVFrameCache c(20);
    // Put in mixed order to show that the result is sorted by number. 95 and 105 lie exactly 5
    // away and are included; 90 and 106 are outside.
    for (int n : {104, 90, 95, 100, 106, 105, 96})
        c.put(n, picture(n), n / 25.0);
    const auto near = c.get_nearby(100, 5);
    std::vector<int> numbers;
    for (const auto &f : near) {
        numbers.push_back(f.frame_num);
        EXPECT_EQ(number_in(f.image), f.frame_num);
        EXPECT_DOUBLE_EQ(f.pts, f.frame_num / 25.0);
    }
    EXPECT_EQ(numbers, (std::vector<int>{95, 96, 100, 104, 105}));

    // 1 is the oldest entry before get_nearby looks at it, and still is afterwards.
    AVFrameCache d(3);
    d.put(1, picture(1), 0.0);
    d.put(2, picture(2), 0.0);
    d.put(3, picture(3), 0.0);
    // All three entries share the time 0.0, so a single result shows that neighbours are chosen by
    // number.
    EXPECT_EQ(d.get_nearby(1, 0).size(), 1u);
    // Evicts 1; had get_nearby counted as a use, 2 would have gone instead.
    d.put(4, picture(4), 0.0);
    EXPECT_FALSE(d.get(1));
    EXPECT_TRUE(d.get(2));
}

TEST(VideoMetadata, AspectRatioFallsBackToSixteenByNine)
{
    VideoMetadata md;
    md.width = 640;
    md.height = 0;
    EXPECT_DOUBLE_EQ(md.aspect_ratio(), 1.7777777777777777);
    md.height = 480;
    EXPECT_DOUBLE_EQ(md.aspect_ratio(), 640.0 / 480.0);
    AVVideoMetadata av;
    // With no rate set, the duration falls back to 33.33 ms and every time maps to frame 0.
    EXPECT_DOUBLE_EQ(av.frame_duration_ms(), 33.33);
    EXPECT_EQ(av.time_to_frame(2.0), 0);
    av.fps = 25.0;
    EXPECT_DOUBLE_EQ(av.frame_duration_ms(), 40.0);
    EXPECT_DOUBLE_EQ(av.frame_to_time(50), 2.0);
    // 0.079 * 25 is 1.975: the frame on screen is still 1, so the result is rounded down, not to
    // the nearest.
    EXPECT_EQ(av.time_to_frame(0.079), 1);
    av.fps = 100.0;
    EXPECT_EQ(av.time_to_frame(0.57), 57); // 0.57 * 100 is 56.99999999999999 in floating point
}

} // namespace
