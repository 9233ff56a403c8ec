#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cv::dnn_superres {
class DnnSuperResImpl;
}

namespace casemire {

// Values count from 1 in declaration order.
enum class SuperResolutionModel : int {
    NONE = 1, // no upscaling
    BICUBIC = 2,
    LANCZOS = 3,
    EDSR = 4,
    ESPCN = 5,
    FSRCNN = 6,
    LAPSRN = 7,
    // The slim residual-dense network the set-up converts from the npm registry (x2, x3, x4).
    ESRGAN_SLIM = 8,
};

// "NONE", "BICUBIC", ..., "LAPSRN"; "UNKNOWN" outside the enumeration.
std::string super_resolution_model_name(SuperResolutionModel model);

// A network's model file name pattern ("{scale}" stands for the factor).
struct ModelFile
{
    SuperResolutionModel model;
    const char *pattern;
};
inline constexpr std::array<ModelFile, 5> MODEL_FILES = {{
    {SuperResolutionModel::EDSR, "EDSR_x{scale}.pb"},
    {SuperResolutionModel::ESPCN, "ESPCN_x{scale}.pb"},
    {SuperResolutionModel::FSRCNN, "FSRCNN_x{scale}.pb"},
    {SuperResolutionModel::LAPSRN, "LapSRN_x{scale}.pb"},
    {SuperResolutionModel::ESRGAN_SLIM, "ESRGAN-slim_x{scale}.pb"},
}};
inline constexpr std::array<int, 4> SUPPORTED_SCALES = {2, 3, 4, 8};

// The file name of `model` at `scale`; absent for models that are not networks.
std::optional<std::string> model_file_name(SuperResolutionModel model, int scale);
// Whether `model` is a neural network (its output is a rendering, not recovered detail).
bool is_network_model(SuperResolutionModel model);

// One piece of a tiled network pass, in input pixels: `core` is the part of the output this tile
// supplies, `padded` the core with its context margin (cut at the image's edges).
struct SuperResolutionTile
{
    cv::Rect core;
    cv::Rect padded;
};

// Enlarges a still by an integer factor, by interpolation or with a super-resolution network run
// through OpenCV's dnn_superres module, and offers the finishing filters (non-local-means
// denoising, unsharp-mask sharpening). An upscale never fails for want of a network: a missing
// or failing one falls back to bicubic interpolation.
//
// Networks run in overlapping tiles sized so that one tile's working memory stays within the
// memory budget (a deep network on a whole frame can need gigabytes); each tile's margin covers
// the network's field of view, so tiles join without seams. cancel() is checked between tiles.
// One object per thread.
class SuperResolution
{
public:
    using ProgressCallback = std::function<void(int current, int total)>;

    // Working memory one network tile may use.
    static constexpr std::int64_t DEFAULT_MEMORY_BUDGET_BYTES = 1024LL << 20;
    // The largest result produced, in pixels (a 4K frame at x8 would otherwise need several
    // gigabytes just to hold the result and its copies).
    static constexpr std::int64_t MAX_OUTPUT_PIXELS = 64LL * 1000 * 1000;

    // `models_dir` replaces the application's models directory (resources/models).
    explicit SuperResolution(std::optional<std::string> models_dir = std::nullopt);
    ~SuperResolution();
    SuperResolution(const SuperResolution &) = delete;
    SuperResolution &operator=(const SuperResolution &) = delete;

    // The upscaled image, or absent on failure or cancellation (last_error() says why).
    std::optional<cv::Mat> enhance(const cv::Mat &image,
                                   SuperResolutionModel model = SuperResolutionModel::BICUBIC,
                                   int scale = 2, std::optional<cv::Rect> roi = std::nullopt);

    bool is_model_available(SuperResolutionModel model, int scale = 2) const;
    std::vector<SuperResolutionModel> get_available_models(int scale = 2) const;

    static cv::Mat sharpen(const cv::Mat &image, double strength = 1.0);
    static cv::Mat denoise(const cv::Mat &image, int strength = 10);
    // denoise() in bands of rows, asking `cancelled` between bands: the same picture (each band
    // carries the filter's reach in rows above and below), but a large image can be abandoned
    // within one band's time. Absent when cancelled.
    static std::optional<cv::Mat> denoise_in_bands(const cv::Mat &image, int strength,
                                                   const std::function<bool()> &cancelled,
                                                   int band_rows = 128);
    static cv::Mat auto_enhance(const cv::Mat &image, int denoise_strength = 5,
                                double sharpen_strength = 0.5);

    void set_progress_callback(ProgressCallback callback) { progress_ = std::move(callback); }
    // Called after each network tile with (tiles done, tiles in all).
    void set_tile_callback(ProgressCallback callback) { tile_progress_ = std::move(callback); }
    void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }

    const std::string &models_dir() const { return models_dir_; }
    // Why the last enhance gave no result; empty after a success.
    const std::string &last_error() const { return last_error_; }
    // Whether the last enhance's result came from the network it was asked for (false after a
    // bicubic fallback or for interpolation).
    bool last_used_network() const { return last_used_network_; }
    // How many tiles the last network pass ran in (0 without one).
    int last_tile_count() const { return last_tile_count_; }

    void set_memory_budget(std::int64_t bytes) { memory_budget_ = bytes; }
    std::int64_t memory_budget() const { return memory_budget_; }

    // Working memory a network needs per input pixel at `scale`, measured on this module's
    // networks with some headroom.
    static std::int64_t estimated_bytes_per_pixel(SuperResolutionModel model, int scale);
    // Input pixels of context each tile needs on every side for tiles to join exactly.
    static int tile_margin(SuperResolutionModel model);
    // The tiles of a network pass over a width x height input within `budget_bytes`.
    static std::vector<SuperResolutionTile> plan_tiles(SuperResolutionModel model, int scale,
                                                       int width, int height,
                                                       std::int64_t budget_bytes);

private:
    bool _load_model(SuperResolutionModel model, int scale);
    std::optional<cv::Mat> _run_network(const cv::Mat &image, SuperResolutionModel model,
                                        int scale);
    void _report(int current, int total) const;

    std::string models_dir_;
    std::unique_ptr<cv::dnn_superres::DnnSuperResImpl> network_;
    SuperResolutionModel loaded_model_ = SuperResolutionModel::NONE;
    int loaded_scale_ = 0;
    ProgressCallback progress_;
    ProgressCallback tile_progress_;
    std::atomic<bool> cancelled_{false};
    std::int64_t memory_budget_ = DEFAULT_MEMORY_BUDGET_BYTES;
    std::string last_error_;
    bool last_used_network_ = false;
    int last_tile_count_ = 0;
};

} // namespace casemire
