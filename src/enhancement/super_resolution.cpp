/*
 * Enlarges pictures by interpolation or with a neural network run through OpenCV's dnn_superres
 * module, and offers separate denoising and sharpening. The enhance method checks the input, crops
 * to the region and picks the method; for a network it reuses or loads the model, then upscales
 * the picture tile by tile within a memory budget. A network that cannot be loaded or fails while
 * running is replaced by bicubic interpolation, while a cancelled run gives no picture. The loaded
 * network, its model and its scale are kept between calls and change together. Each enhance call
 * resets the error text, the cancel flag, the tile count and the record of whether a network was
 * used.
 */
#include "enhancement/super_resolution.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/dnn_superres.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.super_resolution");
    return log;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

cv::Mat interpolate(const cv::Mat &image, int scale, int interpolation)
{
    cv::Mat out;
    cv::resize(image, out, cv::Size(image.cols * scale, image.rows * scale), 0, 0, interpolation);
    return out;
}

} // namespace

std::string super_resolution_model_name(SuperResolutionModel model)
{
    switch (model) {
    case SuperResolutionModel::NONE:
        return "NONE";
    case SuperResolutionModel::BICUBIC:
        return "BICUBIC";
    case SuperResolutionModel::LANCZOS:
        return "LANCZOS";
    case SuperResolutionModel::EDSR:
        return "EDSR";
    case SuperResolutionModel::ESPCN:
        return "ESPCN";
    case SuperResolutionModel::FSRCNN:
        return "FSRCNN";
    case SuperResolutionModel::LAPSRN:
        return "LAPSRN";
    case SuperResolutionModel::ESRGAN_SLIM:
        return "ESRGAN_SLIM";
    }
    return "UNKNOWN";
}

// Fills the scale into the file pattern of the model; models without an entry in MODEL_FILES, such
// as the interpolation ones, give no name.
std::optional<std::string> model_file_name(SuperResolutionModel model, int scale)
{
    for (const ModelFile &file : MODEL_FILES) {
        if (file.model != model)
            continue;
        std::string name = file.pattern;
        const auto at = name.find("{scale}");
        // The 7 is the length of "{scale}". Each pattern must contain that placeholder, since
        // replace throws when the position is npos.
        name.replace(at, 7, std::to_string(scale));
        return name;
    }
    return std::nullopt;
}

bool is_network_model(SuperResolutionModel model)
{
    return std::any_of(MODEL_FILES.begin(), MODEL_FILES.end(),
                       [model](const ModelFile &f) { return f.model == model; });
}

SuperResolution::SuperResolution(std::optional<std::string> models_dir)
    : models_dir_(models_dir ? *models_dir : resource_path("resources/models"))
{
}

SuperResolution::~SuperResolution() = default;

void SuperResolution::_report(int current, int total) const
{
    if (progress_)
        progress_(current, total);
}

bool SuperResolution::is_model_available(SuperResolutionModel model, int scale) const
{
    switch (model) {
    case SuperResolutionModel::NONE:
    case SuperResolutionModel::BICUBIC:
    case SuperResolutionModel::LANCZOS:
        return true;
    default:
        break;
    }
    const auto name = model_file_name(model, scale);
    if (!name)
        return false;
    // With the error code overload, an unreadable folder counts as an absent model instead of
    // throwing. Only the file's presence is tested, so loading can still fail later.
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(models_dir_) / *name, ec);
}

std::vector<SuperResolutionModel> SuperResolution::get_available_models(int scale) const
{
    // The interpolation methods need no file and come first; the networks follow in the order of
    // MODEL_FILES.
    std::vector<SuperResolutionModel> models = {
        SuperResolutionModel::NONE, SuperResolutionModel::BICUBIC, SuperResolutionModel::LANCZOS};
    for (const ModelFile &file : MODEL_FILES)
        if (is_model_available(file.model, scale))
            models.push_back(file.model);
    return models;
}

std::int64_t SuperResolution::estimated_bytes_per_pixel(SuperResolutionModel model, int scale)
{
    // Peak resident memory per input pixel measured with OpenCV 4.6 (ESPCN 670 at x2 and 1040 at
    // x4, FSRCNN 1190 and 1550, LapSRN 1075, 4580 and 18630 at x2, x4 and x8), plus about a
    // quarter for headroom. EDSR (256 features, 32 blocks) is an estimate from its layer sizes.
    const std::int64_t s2 = static_cast<std::int64_t>(scale) * scale;
    // For example ESPCN at x2 gives 650 + 40 * 4 = 810 bytes per input pixel, so a 1920 x 1080
    // picture is counted as about 1.68 GB. A higher figure here makes plan_tiles cut smaller
    // tiles.
    switch (model) {
    case SuperResolutionModel::ESPCN:
        return 650 + 40 * s2;
    case SuperResolutionModel::FSRCNN:
        return 1300 + 40 * s2;
    case SuperResolutionModel::LAPSRN:
        return 600 + 380 * s2;
    case SuperResolutionModel::EDSR:
        return 24000 + 3000 * s2;
    case SuperResolutionModel::ESRGAN_SLIM:
        // 64 features through about twenty layers kept at once, and the upsampled tail.
        return 8000 + 600 * s2;
    // A model without its own figure takes the EDSR one, the largest of these at any scale, so it
    // is tiled most finely.
    default:
        return 24000 + 3000 * s2;
    }
}

int SuperResolution::tile_margin(SuperResolutionModel model)
{
    // At least the radius of each network's field of view in input pixels (its 3x3 and 5x5
    // layers at input resolution, plus the upsampling layers), so that a pixel of a tile's core
    // sees the same neighbourhood it would see in a whole-image pass.
    switch (model) {
    case SuperResolutionModel::ESPCN:
        return 8;
    case SuperResolutionModel::FSRCNN:
        return 12;
    case SuperResolutionModel::LAPSRN:
        return 24;
    case SuperResolutionModel::EDSR:
        return 72;
    case SuperResolutionModel::ESRGAN_SLIM:
        // Eight 3x3 layers and one 5x5 at input resolution, one 3x3 after the upsampling.
        return 16;
    // Unlisted models get the widest margin of the list.
    default:
        return 72;
    }
}

// Splits the picture into cores that cover it once without overlap, each with a padded rectangle
// that the network actually sees. A picture that fits the budget gives one tile whose core and
// padding are both the whole picture; an empty picture gives no tiles.
std::vector<SuperResolutionTile> SuperResolution::plan_tiles(SuperResolutionModel model, int scale,
                                                             int width, int height,
                                                             std::int64_t budget_bytes)
{
    std::vector<SuperResolutionTile> tiles;
    if (width <= 0 || height <= 0)
        return tiles;
    const std::int64_t per_pixel = estimated_bytes_per_pixel(model, scale);
    if (static_cast<std::int64_t>(width) * height * per_pixel <= budget_bytes) {
        const cv::Rect whole(0, 0, width, height);
        tiles.push_back({whole, whole});
        return tiles;
    }
    const int margin = tile_margin(model);
    // The side of the largest square the budget allows, including the margin on both sides. With
    // 256 MiB and ESPCN at x2 (810 bytes per pixel) it is 575, so the core side is 575 - 16 = 559.
    const int padded_side =
        static_cast<int>(std::sqrt(static_cast<double>(std::max<std::int64_t>(budget_bytes, 0)) /
                                   static_cast<double>(per_pixel)));
    // A budget too small for any context still gets tiles that work (over budget, but bounded).
    const int core_side = std::max(padded_side - 2 * margin, 16);
    // Rounded up so that no core exceeds core_side: with a side of 559, a 1920 x 1080 picture gets
    // 4 columns and 2 rows, with cores of 480 x 540.
    const int columns = (width + core_side - 1) / core_side;
    const int rows = (height + core_side - 1) / core_side;
    for (int r = 0; r < rows; ++r) {
        // Edges are computed proportionally, so one row's end is the next row's start and the last
        // ends at the full height: 1000 rows in 3 parts break at 0, 333, 666 and 1000. The 64-bit
        // product avoids overflow before the division.
        const int y0 = static_cast<int>(static_cast<std::int64_t>(height) * r / rows);
        const int y1 = static_cast<int>(static_cast<std::int64_t>(height) * (r + 1) / rows);
        for (int c = 0; c < columns; ++c) {
            const int x0 = static_cast<int>(static_cast<std::int64_t>(width) * c / columns);
            const int x1 = static_cast<int>(static_cast<std::int64_t>(width) * (c + 1) / columns);
            const cv::Rect core(x0, y0, x1 - x0, y1 - y0);
            // The margin is cut off at the picture's edges, so a core may lie off centre in its
            // padded rectangle; _run_network works out the offset from both.
            const cv::Rect padded = cv::Rect(x0 - margin, y0 - margin, core.width + 2 * margin,
                                             core.height + 2 * margin) &
                                    cv::Rect(0, 0, width, height);
            tiles.push_back({core, padded});
        }
    }
    return tiles;
}

// Returns false rather than throwing. A missing file leaves the network already held in place,
// whereas an error while reading or setting up a model drops it.
bool SuperResolution::_load_model(SuperResolutionModel model, int scale)
{
    const auto name = model_file_name(model, scale);
    if (!name)
        return false;
    const std::string model_path = (std::filesystem::path(models_dir_) / *name).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model_path, ec)) {
        logger()->error("Model file not found: {}", model_path);
        return false;
    }
    try {
        // The new network is built in a local pointer and stored only after both calls below
        // succeed, so network_ never holds a half-prepared one.
        auto network = std::make_unique<cv::dnn_superres::DnnSuperResImpl>();
        network->readModel(model_path);
        // The converted residual-dense network takes and gives three-channel pictures, as
        // EDSR does: the module runs it through that path.
        network->setModel(model == SuperResolutionModel::ESRGAN_SLIM
                              ? std::string("edsr")
                              : lower(super_resolution_model_name(model)),
                          scale);
        // These three must change together, because enhance compares the model and scale to decide
        // whether network_ can be reused.
        network_ = std::move(network);
        loaded_model_ = model;
        loaded_scale_ = scale;
        logger()->info("Loaded super-resolution model: {} x{}", super_resolution_model_name(model),
                       scale);
        return true;
    } catch (const std::exception &e) {
        // Clearing all three makes the next network request load its file again.
        network_.reset();
        loaded_model_ = SuperResolutionModel::NONE;
        loaded_scale_ = 0;
        logger()->error("Failed to load model: {}", e.what());
        return false;
    }
}

// Needs network_ loaded for this model and scale, and a three-channel image. No result means the
// run was cancelled; failures are thrown, and enhance answers them with bicubic.
std::optional<cv::Mat> SuperResolution::_run_network(const cv::Mat &image,
                                                     SuperResolutionModel model, int scale)
{
    const std::vector<SuperResolutionTile> tiles =
        plan_tiles(model, scale, image.cols, image.rows, memory_budget_);
    last_tile_count_ = static_cast<int>(tiles.size());
    if (tiles.size() > 1)
        logger()->info("Running {} x{} in {} tiles to stay within {} MiB",
                       super_resolution_model_name(model), scale, tiles.size(),
                       memory_budget_ >> 20);
    cv::Mat result(image.rows * scale, image.cols * scale, image.type());
    int done = 0;
    for (const SuperResolutionTile &tile : tiles) {
        // Cancelling takes effect between tiles only: an upsample call already running is finished
        // first, and the partly filled result is dropped.
        if (cancelled_)
            return std::nullopt;
        cv::Mat upscaled;
        // The network wants a continuous 3-channel picture of its own.
        network_->upsample(image(tile.padded).clone(), upscaled);
        // The copy below relies on exact sizes and the same pixel type, so a picture of another
        // shape is refused before it reaches the result.
        if (upscaled.cols != tile.padded.width * scale ||
            upscaled.rows != tile.padded.height * scale || upscaled.type() != image.type())
            throw std::runtime_error("the network returned a picture of an unexpected size");
        // Picks the core out of the upscaled tile and leaves the margin behind. With a core at x =
        // 480, a padded start at 472 and scale 2, the copy reads from x = 16 and writes to x =
        // 960.
        const cv::Rect from((tile.core.x - tile.padded.x) * scale,
                            (tile.core.y - tile.padded.y) * scale, tile.core.width * scale,
                            tile.core.height * scale);
        const cv::Rect to(tile.core.x * scale, tile.core.y * scale, tile.core.width * scale,
                          tile.core.height * scale);
        // Size and type match the target region, so copyTo writes straight into result instead of
        // allocating a new picture.
        upscaled(from).copyTo(result(to));
        ++done;
        if (tile_progress_)
            tile_progress_(done, static_cast<int>(tiles.size()));
    }
    return result;
}

// Returns the enlarged picture, or nothing with last_error_ set. The result covers only the region
// when one is given.
std::optional<cv::Mat> SuperResolution::enhance(const cv::Mat &image, SuperResolutionModel model,
                                                int scale, std::optional<cv::Rect> roi)
{
    // Clearing the flag here means that a cancel request made before this call has no effect on
    // it.
    cancelled_ = false;
    last_error_.clear();
    last_used_network_ = false;
    last_tile_count_ = 0;
    if (image.empty()) {
        logger()->error("No image provided");
        last_error_ = "No image provided";
        return std::nullopt;
    }
    try {
        cv::Mat source = image;
        if (roi) {
            // A region partly outside is cut to the image; only one with no overlap is an error.
            // The cropped source is a view on the caller's pixels, not a copy.
            const cv::Rect inside = *roi & cv::Rect(0, 0, image.cols, image.rows);
            if (inside.empty()) {
                last_error_ = "The region lies outside the image";
                logger()->error("Super-resolution failed: {}", last_error_);
                return std::nullopt;
            }
            source = image(inside);
        }
        _report(0, 2);
        // Handled before the scale test, so the scale is ignored; the clone keeps the result apart
        // from the caller's image.
        if (model == SuperResolutionModel::NONE)
            return source.clone();

        if (scale < 1) {
            last_error_ = "The scale must be a positive whole number";
            logger()->error("Super-resolution failed: {}", last_error_);
            return std::nullopt;
        }
        // Computed in 64 bits and tested before any output is allocated: a 4000 x 3000 source at
        // x4 would be 16000 x 12000, or 192 million pixels.
        const std::int64_t out_pixels = static_cast<std::int64_t>(source.cols) * scale *
                                        static_cast<std::int64_t>(source.rows) * scale;
        if (out_pixels > MAX_OUTPUT_PIXELS) {
            last_error_ = "The result would be " + std::to_string(source.cols * scale) + " x " +
                          std::to_string(source.rows * scale) + " pixels, more than " +
                          std::to_string(MAX_OUTPUT_PIXELS / 1000000) +
                          " megapixels: select a smaller region or a lower scale";
            logger()->error("Super-resolution failed: {}", last_error_);
            return std::nullopt;
        }

        // Shared by the bicubic choice and both fallbacks, so that each reports the same steps and
        // returns a picture at the requested scale.
        auto bicubic = [&]() {
            _report(1, 2);
            cv::Mat out = interpolate(source, scale, cv::INTER_CUBIC);
            _report(2, 2);
            return out;
        };

        switch (model) {
        case SuperResolutionModel::BICUBIC:
            return bicubic();
        case SuperResolutionModel::LANCZOS: {
            _report(1, 2);
            cv::Mat out = interpolate(source, scale, cv::INTER_LANCZOS4);
            _report(2, 2);
            return out;
        }
        default:
            break;
        }

        // A change of model or scale forces a load, because a network is set up for one scale.
        const bool loaded = (network_ && loaded_model_ == model && loaded_scale_ == scale) ||
                            _load_model(model, scale);
        if (!loaded) {
            // The fallback counts as success: last_error_ stays empty, and last_used_network_
            // staying false tells the caller that no network made the picture.
            logger()->warn("DNN model unavailable, falling back to bicubic");
            return bicubic();
        }
        _report(1, 2);
        std::optional<cv::Mat> out;
        // This inner try turns a network failure into a bicubic result; without it the outer
        // handler would return nothing.
        try {
            // Grey pictures are expanded to three channels and an alpha channel is dropped, so a
            // network result is BGR for these inputs, while interpolation keeps the source's
            // channels.
            cv::Mat colour = source;
            if (source.type() == CV_8UC1)
                cv::cvtColor(source, colour, cv::COLOR_GRAY2BGR);
            else if (source.type() == CV_8UC4)
                cv::cvtColor(source, colour, cv::COLOR_BGRA2BGR);
            out = _run_network(colour, model, scale);
        } catch (const std::exception &e) {
            logger()->error("DNN upscaling failed: {}, falling back to bicubic", e.what());
            return bicubic();
        }
        if (!out) {
            last_error_ = "Cancelled";
            return std::nullopt;
        }
        last_used_network_ = true;
        _report(2, 2);
        return out;
    } catch (const std::exception &e) {
        // Catches what the fallbacks do not, such as a failed allocation or an OpenCV error during
        // interpolation.
        last_error_ = e.what();
        logger()->error("Super-resolution failed: {}", e.what());
        return std::nullopt;
    }
}

// Unsharp masking: the difference from a blurred copy is added back. At strength 0.5, a pixel of
// 120 whose blurred value is 100 becomes 1.5 * 120 - 0.5 * 100 = 130. The weights add up to 1, so
// flat areas keep their brightness. With no strength the input is returned, sharing its pixels.
cv::Mat SuperResolution::sharpen(const cv::Mat &image, double strength)
{
    if (strength <= 0.0 || image.empty())
        return image;
    cv::Mat blurred;
    // With a zero size OpenCV derives the kernel from the sigma of 3.
    cv::GaussianBlur(image, blurred, cv::Size(0, 0), 3.0);
    cv::Mat out;
    cv::addWeighted(image, 1.0 + strength, blurred, -strength, 0.0, out);
    return out;
}

cv::Mat SuperResolution::denoise(const cv::Mat &image, int strength)
{
    if (strength <= 0 || image.empty())
        return image;
    cv::Mat out;
    const auto h = static_cast<float>(strength);
    // The coloured variant filters lightness and colour separately, here with the same strength;
    // other types go through the plain one.
    if (image.type() == CV_8UC3)
        cv::fastNlMeansDenoisingColored(image, out, h, h, 7, 21);
    else
        cv::fastNlMeansDenoising(image, out, h, 7, 21);
    return out;
}

// Gives the work of denoise in strips, so that a long run can be cancelled between them. With no
// strength the input itself is returned, sharing its pixels.
std::optional<cv::Mat> SuperResolution::denoise_in_bands(const cv::Mat &image, int strength,
                                                         const std::function<bool()> &cancelled,
                                                         int band_rows)
{
    if (strength <= 0 || image.empty())
        return image;
    // Search window 21 and template 7: a pixel's result depends on rows up to 10 + 3 away.
    constexpr int REACH = 16;
    // A band of zero or fewer rows would keep the loop from advancing.
    band_rows = std::max(band_rows, 1);
    cv::Mat out(image.size(), image.type());
    for (int y0 = 0; y0 < image.rows; y0 += band_rows) {
        if (cancelled && cancelled())
            return std::nullopt;
        const int y1 = std::min(y0 + band_rows, image.rows);
        // Each strip is denoised with up to 16 extra rows above and below, fewer at the picture's
        // edges, more than the 13 that a pixel depends on; this avoids seams between strips.
        const int top = std::max(y0 - REACH, 0);
        const int bottom = std::min(y1 + REACH, image.rows);
        const cv::Mat band = denoise(image.rowRange(top, bottom).clone(), strength);
        // Only the strip's own rows are kept. With 64-row bands, the second covers rows 64 to 127
        // and is cut from rows 48 to 143, so its local rows 16 to 79 are copied.
        band.rowRange(y0 - top, y1 - top).copyTo(out.rowRange(y0, y1));
    }
    return out;
}

cv::Mat SuperResolution::auto_enhance(const cv::Mat &image, int denoise_strength,
                                      double sharpen_strength)
{
    // Denoising goes first, since sharpening would otherwise amplify the noise. With both
    // strengths at zero the result shares the input's pixels.
    cv::Mat out = image;
    if (denoise_strength > 0)
        out = denoise(out, denoise_strength);
    if (sharpen_strength > 0.0)
        out = sharpen(out, sharpen_strength);
    return out;
}

} // namespace casemire
