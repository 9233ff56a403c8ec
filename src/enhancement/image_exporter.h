#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire {

// Values count from 1.
enum class ExportFormat : int { PNG = 1, JPEG, TIFF, BMP, WEBP };

// "PNG", "JPEG", ...
std::string export_format_name(ExportFormat format);
// ".png", ".jpg", ".tiff", ".bmp", ".webp"
std::string export_extension(ExportFormat format);
// "image/png", ...
std::string export_mime_type(ExportFormat format);

struct ExportOptions
{
    ExportFormat format = ExportFormat::PNG;
    int quality = 95;    // JPEG and WebP, 1..100
    int compression = 6; // PNG level
    bool include_metadata = true;
    bool embed_timestamp = false;
    bool add_watermark = false;
    std::string watermark_text; // empty: DEFAULT_WATERMARK
    // Extra sidecar entries, written last (they replace a key of the same name).
    std::map<std::string, std::string> custom_metadata;
};

// A frame that went into the still, with its own presentation time when known.
struct SourceFrame
{
    int frame_number = 0;
    std::optional<double> time_seconds;
};

// What the caller knows about where the still came from; every part is optional.
struct SourceInfo
{
    std::optional<std::string> video_path;
    std::optional<int> frame_number;
    // Seconds (shown as hh:mm:ss.mmm) or any text shown as it is.
    std::optional<std::variant<double, std::string>> timestamp;
    std::optional<std::string> stacking_method;
    std::optional<int> stacked_frames;
    std::optional<std::string> enhancement;

    // Provenance: the source file's SHA-256 as the case log recorded it, every frame used, and
    // every processing step in order with its parameters (see EnhancementRecipe).
    std::optional<std::string> source_sha256;
    std::vector<SourceFrame> frames;
    Json steps = Json::array();

    bool empty() const;
};

// What the last successful export wrote.
struct ExportedStill
{
    std::string image_path;
    std::string image_sha256;
    std::int64_t image_size = 0; // bytes written
    std::string sidecar_path;    // empty when no sidecar was written
    std::string sidecar_sha256;
};

// Text and size of a caption or watermark burned into an image.
struct TextStyle
{
    double scale = 1.0;
    int thickness = 1;
};

// Writes an enhanced still with OpenCV's encoders, optionally with a frame-and-time caption and
// a watermark burned in, and its provenance in a JSON sidecar beside it ("<image>.json"). Files
// are replaced atomically: a failed or interrupted export never leaves a half-written file.
class ImageExporter
{
public:
    static constexpr const char *DEFAULT_WATERMARK = "VELTRANE CASEMIRE";
    static constexpr const char *SOFTWARE = "Veltrane Casemire";

    // True when the image file was written. The image is written under the format's extension
    // (see export_path). A sidecar that cannot be written does not fail the export. The pair is
    // written so that a sidecar never names another image: the sidecar of an image being replaced
    // goes first (the export fails when it cannot), then the image, then its new sidecar; an
    // export cut short between the two leaves the new image without a sidecar, never beside the
    // old one. Slow on large images (seconds for an 8K PNG): callers run it off the interface
    // thread.
    bool export_image(const cv::Mat &image, const std::string &output_path,
                      const ExportOptions &options = {}, std::optional<cv::Rect> region = {},
                      const std::optional<SourceInfo> &source_info = {});

    std::optional<std::vector<uchar>> export_to_memory(const cv::Mat &image,
                                                       const ExportOptions &options = {},
                                                       std::optional<cv::Rect> region = {});

    // "{video name}_frame{n}_{suffix}_{YYYYmmdd_HHMMSS}" in local time, without extension.
    static std::string get_suggested_filename(const std::string &video_path, int frame_number,
                                              const std::string &suffix = "enhanced");

    // The path actually written for `output_path`: its extension replaced by the format's
    // unless it already ends with it (letter case ignored).
    static std::string export_path(const std::string &output_path, ExportFormat format);

    // The sidecar document of an export (without "image_sha256" when `image_sha256` is empty).
    static Json build_sidecar(const ExportOptions &options, const SourceInfo &source_info,
                              const std::string &image_sha256);

    // The caption's text for the source information: the picture's own time in the footage, or,
    // when it has none, "exported" and this computer's time now with its zone.
    static std::string caption_text(const std::optional<SourceInfo> &source_info);
    static TextStyle caption_style(int width, int height);
    static TextStyle watermark_style(int width, int height);
    static void draw_caption(cv::Mat &image, const std::string &text);
    static void draw_watermark(cv::Mat &image, const std::string &text);

    const std::optional<ExportedStill> &last_export() const { return last_export_; }

    // Told the stage an export has reached ("Encoding", "Writing the image", "Writing the
    // provenance"), on the exporting thread.
    std::function<void(const std::string &stage)> on_stage;

private:
    std::optional<ExportedStill> last_export_;
};

// The details of the case-log record of an exported still: output path and its SHA-256, the
// sidecar, the source path and its SHA-256, and the frames used.
Json still_export_record(const ExportedStill &still, const SourceInfo &source_info);

} // namespace casemire
