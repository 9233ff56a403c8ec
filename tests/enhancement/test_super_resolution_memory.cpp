#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "enhancement/super_resolution.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace casemire;

namespace {

// The process's peak resident memory (VmHWM) in bytes; 0 when the system does not say.
std::int64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak over from the present resident size (Linux: "5" to clear_refs).
bool reset_peak()
{
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

} // namespace

// A whole 768 x 576 frame at x4 needs several times the budget in one pass; tiled, the peak
// stays near the budget.
TEST(TiledMemory, LargeInputStaysUnderTheBudget)
{
    const auto dir = test::superres_model_dir();
    if (dir.empty() ||
        !SuperResolution(dir.string()).is_model_available(SuperResolutionModel::ESPCN, 4))
        GTEST_SKIP() << "super-resolution test networks not available (shared models/superres)";
    if (peak_resident_bytes() == 0)
        GTEST_SKIP() << "this system does not report peak memory";

    const cv::Mat frame = test::make_test_frame(768, 576, 3, 10);
    const auto model = SuperResolutionModel::ESPCN;
    const std::int64_t budget = 64LL << 20;
    const std::int64_t whole_pass =
        SuperResolution::estimated_bytes_per_pixel(model, 4) * 768 * 576;
    const std::int64_t result_bytes = 768LL * 4 * 576 * 4 * 3;
    // What the pass may use: one tile's working memory, the result, and its tile being copied in,
    // plus a fixed allowance for the network and the thread pool.
    const std::int64_t allowed = budget + 2 * result_bytes + (48LL << 20);
    ASSERT_GT(whole_pass, 2 * allowed) << "the case would not show tiling at work";

    SuperResolution sr(dir.string());
    sr.set_memory_budget(budget);
    // Load the network first, so its own memory is part of the baseline.
    ASSERT_TRUE(sr.enhance(frame(cv::Rect(0, 0, 16, 16)), model, 4));
    const bool reset = reset_peak();
    const std::int64_t before = reset ? peak_resident_bytes() : peak_resident_bytes();
    const auto out = sr.enhance(frame, model, 4);
    const std::int64_t after = peak_resident_bytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cv::Size(3072, 2304));
    EXPECT_GT(sr.last_tile_count(), 4);
    EXPECT_LT(after - before, allowed)
        << "peak grew by " << ((after - before) >> 20) << " MiB (whole-frame pass: about "
        << (whole_pass >> 20) << " MiB)";
}
