/*
 * Turns a picture into an encoded image file and, when asked, a JSON sidecar beside it that
 * records the source, the processing steps and the SHA-256 of the image. export_image does
 * everything that can be done in memory first: crop a private copy, draw the caption and
 * watermark, encode, hash, build the sidecar text. It then removes an old sidecar, writes the
 * image and finally writes the new sidecar. The outcome is kept in last_export_, and
 * still_export_record turns such an outcome into a JSON record. export_to_memory shares the crop
 * and encoder settings but draws nothing and writes no file.
 */
#include "enhancement/image_exporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/time_text.h"
#include "core/wall_clock.h"
#include "utils/logging.h"

namespace fs = std::filesystem;

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.image_exporter");
    return log;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The seconds and the optional microseconds come from one clock reading; two readings could
// straddle a second and pair a fraction with the wrong one.
std::tm local_now(long *microseconds = nullptr)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (microseconds)
        *microseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000);
    std::tm tm{};
    // localtime_r fills the caller's struct, whereas localtime would use a buffer shared between
    // threads.
    localtime_r(&t, &tm);
    return tm;
}

std::string format_tm(const std::tm &tm, const char *format)
{
    char buffer[64];
    // strftime returns 0 when the result does not fit in the 64 bytes, so the string is then empty
    // rather than cut short.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Key and value pairs as cv::imencode expects them. Out-of-range options are pulled to the nearest
// limit, so a quality of 150 encodes as 100. The sidecar repeats the same clamps, and the two must
// change together.
std::vector<int> encoder_params(const ExportOptions &options)
{
    switch (options.format) {
    case ExportFormat::PNG:
        return {cv::IMWRITE_PNG_COMPRESSION, std::clamp(options.compression, 0, 9)};
    case ExportFormat::JPEG:
        return {cv::IMWRITE_JPEG_QUALITY, std::clamp(options.quality, 1, 100)};
    case ExportFormat::TIFF:
        // 5 is the TIFF tag value for LZW, the name build_sidecar writes for this format.
        return {cv::IMWRITE_TIFF_COMPRESSION, 5};
    case ExportFormat::WEBP:
        return {cv::IMWRITE_WEBP_QUALITY, std::clamp(options.quality, 1, 100)};
    case ExportFormat::BMP:
        break;
    }
    return {};
}

// The result shares its pixels with the input, so a caller that draws on it must clone it first. A
// region is cut to the image: x 90 with width 20 on an image 100 wide leaves width 10. A region
// wholly outside gives an empty Mat, which callers have to test for.
cv::Mat crop(const cv::Mat &image, std::optional<cv::Rect> region)
{
    if (!region)
        return image;
    const cv::Rect inside = *region & cv::Rect(0, 0, image.cols, image.rows);
    return inside.empty() ? cv::Mat() : image(inside);
}

} // namespace

std::string export_format_name(ExportFormat format)
{
    switch (format) {
    case ExportFormat::PNG:
        return "PNG";
    case ExportFormat::JPEG:
        return "JPEG";
    case ExportFormat::TIFF:
        return "TIFF";
    case ExportFormat::BMP:
        return "BMP";
    case ExportFormat::WEBP:
        return "WEBP";
    }
    // Reached only for a value outside the enumeration; the extension and MIME type fall back to
    // PNG as well, so the three agree.
    return "PNG";
}

// The leading dot is needed: cv::imencode picks its encoder by this string, and export_path
// compares it with the end of the file name.
std::string export_extension(ExportFormat format)
{
    switch (format) {
    case ExportFormat::PNG:
        return ".png";
    case ExportFormat::JPEG:
        return ".jpg";
    case ExportFormat::TIFF:
        return ".tiff";
    case ExportFormat::BMP:
        return ".bmp";
    case ExportFormat::WEBP:
        return ".webp";
    }
    return ".png";
}

std::string export_mime_type(ExportFormat format)
{
    switch (format) {
    case ExportFormat::PNG:
        return "image/png";
    case ExportFormat::JPEG:
        return "image/jpeg";
    case ExportFormat::TIFF:
        return "image/tiff";
    case ExportFormat::BMP:
        return "image/bmp";
    case ExportFormat::WEBP:
        return "image/webp";
    }
    return "image/png";
}

bool SourceInfo::empty() const
{
    // The optionals are tested for presence, not value, so frame number 0 counts as information.
    // Steps may be null or an empty container. export_image writes no sidecar when this returns
    // true.
    return !video_path && !frame_number && !timestamp && !stacking_method && !stacked_frames &&
           !enhancement && !source_sha256 && frames.empty() && (steps.is_null() || steps.empty());
}

// A numeric timestamp is formatted as media time, while a string is used as it stands. Frame 120
// with the string "12:00:05" gives "Frame 120 | 12:00:05".
std::string ImageExporter::caption_text(const std::optional<SourceInfo> &source_info)
{
    std::string text;
    if (source_info && source_info->timestamp) {
        if (const double *seconds = std::get_if<double>(&*source_info->timestamp))
            text = media_time_text(*seconds);
        else
            text = std::get<std::string>(*source_info->timestamp);
    } else {
        // Not the picture's time: said so, and with the zone of the clock it was read from.
        const auto now = std::chrono::duration<double, std::milli>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        text = "exported " + format_wall_ms(now, local_zone_name());
    }
    if (source_info && source_info->frame_number)
        text = "Frame " + std::to_string(*source_info->frame_number) + " | " + text;
    return text;
}

TextStyle ImageExporter::caption_style(int width, int height)
{
    // The shorter side sets the size, so portrait and landscape pictures get the same text. 1920 x
    // 1080 gives 1080 / 800 = 1.35 and thickness 2; 320 x 240 gives 0.3, raised to 0.5, and
    // thickness 1.
    const double scale = std::clamp(std::min(width, height) / 800.0, 0.5, 2.0);
    return {scale, std::max(1, static_cast<int>(scale * 2))};
}

TextStyle ImageExporter::watermark_style(int width, int height)
{
    const double scale = std::clamp(std::min(width, height) / 600.0, 0.3, 1.5);
    // The floor of 1 matters here: at scale 0.3 the product is 0.45, which truncates to 0. At 1920
    // x 1080 the scale is 1.8, capped to 1.5, with thickness 2.
    return {scale, std::max(1, static_cast<int>(scale * 1.5))};
}

void ImageExporter::draw_caption(cv::Mat &image, const std::string &text)
{
    const TextStyle style = caption_style(image.cols, image.rows);
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, style.scale, style.thickness, &baseline);
    // putText takes the left end of the baseline, not a corner. The box therefore reaches up by
    // the text height and down by the baseline depth, where letters such as g and p hang, with 5
    // pixels of margin.
    const cv::Point origin(10, image.rows - 10);
    // The filled box has to be drawn before the text, or it would cover it.
    cv::rectangle(image, cv::Point(5, origin.y - size.height - 5),
                  cv::Point(10 + size.width + 5, origin.y + baseline + 5), cv::Scalar(0, 0, 0),
                  cv::FILLED);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.scale,
                cv::Scalar(255, 255, 255), style.thickness, cv::LINE_AA);
}

void ImageExporter::draw_watermark(cv::Mat &image, const std::string &text)
{
    const TextStyle style = watermark_style(image.cols, image.rows);
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, style.scale, style.thickness, &baseline);
    // Right-aligned by the measured width: a text 200 pixels wide on an image 1000 wide starts at
    // x 790.
    const cv::Point origin(image.cols - size.width - 10, image.rows - 10);
    // The black pass is two pixels thicker and goes first, so it remains as an outline that keeps
    // the grey text readable on bright pictures.
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.scale, cv::Scalar(0, 0, 0),
                style.thickness + 2, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.scale,
                cv::Scalar(200, 200, 200), style.thickness, cv::LINE_AA);
}

// A path that already ends in the format's extension, in any letter case, is kept as typed:
// "shot.PNG" stays for PNG. Otherwise the last extension is replaced or one is added, so for JPEG
// both "shot.png" and "shot.jpeg" become "shot.jpg".
std::string ImageExporter::export_path(const std::string &output_path, ExportFormat format)
{
    const std::string extension = export_extension(format);
    const std::string low = lower(output_path);
    // The length is checked first because the subtraction is unsigned and would wrap for a path
    // shorter than the extension.
    if (low.size() >= extension.size() &&
        low.compare(low.size() - extension.size(), extension.size(), extension) == 0)
        return output_path;
    fs::path path(output_path);
    path.replace_extension(extension);
    return path.string();
}

Json ImageExporter::build_sidecar(const ExportOptions &options, const SourceInfo &info,
                                  const std::string &image_sha256)
{
    long micros = 0;
    const std::tm now = local_now(&micros);
    Json doc = Json::object();
    // This computer's clock, with its offset from UTC and its zone: a time without them cannot
    // be placed.
    std::string offset = format_tm(now, "%z");
    // strftime writes the offset as "+0200"; inserting at index 3 makes it "+02:00", the form that
    // matches the extended date and time before it. Any other length is left alone.
    if (offset.size() == 5)
        offset.insert(3, ":");
    doc["export_time"] =
        format_tm(now, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:06d}", micros) + offset;
    doc["export_time_zone"] = local_zone_name();
    doc["software"] = SOFTWARE;
    doc["format"] = export_format_name(options.format);
    if (info.video_path)
        doc["source_video"] = fs::path(*info.video_path).filename().string();
    if (info.frame_number)
        doc["frame_number"] = *info.frame_number;
    if (info.timestamp) {
        // A numeric timestamp is stored both as a number and as readable text. A string goes into
        // video_timestamp alone, so readers must accept either type under that key.
        if (const double *seconds = std::get_if<double>(&*info.timestamp)) {
            doc["video_timestamp"] = *seconds;
            doc["video_time"] = media_time_text(*seconds);
        } else
            doc["video_timestamp"] = std::get<std::string>(*info.timestamp);
    }
    if (info.stacking_method)
        doc["stacking_method"] = *info.stacking_method;
    if (info.stacked_frames)
        doc["stacked_frames"] = *info.stacked_frames;
    if (info.enhancement)
        doc["enhancement"] = *info.enhancement;

    // Provenance: where the pixels came from and everything done to them, in order.
    if (info.video_path)
        doc["source_path"] = *info.video_path;
    if (info.source_sha256)
        doc["source_sha256"] = *info.source_sha256;
    if (!info.frames.empty()) {
        Json frames = Json::array();
        for (const SourceFrame &f : info.frames) {
            Json entry = Json::object();
            entry["frame_number"] = f.frame_number;
            // An unknown time is written as null, so each entry has both keys.
            entry["time_seconds"] = f.time_seconds ? Json(*f.time_seconds) : Json(nullptr);
            frames.push_back(entry);
        }
        doc["frames_used"] = frames;
    }
    // Works on a copy of the caller's steps, and anything but an array counts as no steps. The
    // caption, watermark and encode steps are appended in the order export_image carries them out;
    // a new drawing step there needs its entry here at the same place.
    Json steps = info.steps.is_array() ? info.steps : Json::array();
    if (options.embed_timestamp) {
        Json step = Json::object();
        step["step"] = "caption";
        step["text"] = "frame number and time, burned into the pixels";
        steps.push_back(step);
    }
    if (options.add_watermark) {
        Json step = Json::object();
        step["step"] = "watermark";
        step["text"] = options.watermark_text.empty() ? DEFAULT_WATERMARK : options.watermark_text;
        steps.push_back(step);
    }
    Json encode = Json::object();
    encode["step"] = "encode";
    encode["format"] = export_format_name(options.format);
    if (options.format == ExportFormat::PNG)
        encode["compression"] = std::clamp(options.compression, 0, 9);
    if (options.format == ExportFormat::JPEG || options.format == ExportFormat::WEBP)
        encode["quality"] = std::clamp(options.quality, 1, 100);
    if (options.format == ExportFormat::TIFF)
        encode["compression"] = "LZW";
    steps.push_back(encode);
    doc["processing_steps"] = steps;
    // One step with "network" set to true is enough for the notice. The is_object test comes first
    // because value() throws on other JSON types.
    const bool rendered = std::any_of(steps.begin(), steps.end(), [](const Json &s) {
        return s.is_object() && s.value("network", false);
    });
    if (rendered)
        doc["notice"] = "Enhanced rendering: a neural network drew this picture's fine detail; "
                        "it is not detail recovered from the footage.";
    doc["software_version"] = CustodyLog::app_version();
    if (!image_sha256.empty())
        doc["image_sha256"] = image_sha256;

    // Runs last, so an entry whose key is already set above replaces that value.
    for (const auto &[key, value] : options.custom_metadata)
        doc[key] = value;
    return doc;
}

// Returns true once the image is written, even if the sidecar then fails; callers learn of that
// from an empty sidecar_path in last_export_. Exceptions derived from std::exception are logged
// and become false.
bool ImageExporter::export_image(const cv::Mat &image, const std::string &output_path,
                                 const ExportOptions &options, std::optional<cv::Rect> region,
                                 const std::optional<SourceInfo> &source_info)
{
    // Cleared before the first check, so a failed call cannot leave the result of an earlier
    // export in place.
    last_export_.reset();
    if (image.empty()) {
        logger()->error("No image to export");
        return false;
    }
    std::string path = output_path;
    try {
        // crop shares pixels with the caller's image; without the clone, the caption and watermark
        // would be drawn into that picture.
        cv::Mat work = crop(image, region).clone();
        if (work.empty()) {
            logger()->error("Export failed: the region lies outside the image");
            return false;
        }
        // Drawing after the crop makes the text scale and position follow the exported size and
        // keeps the anchors inside the chosen region.
        if (options.embed_timestamp)
            draw_caption(work, caption_text(source_info));
        if (options.add_watermark)
            draw_watermark(work, options.watermark_text.empty() ? DEFAULT_WATERMARK
                                                                : options.watermark_text);

        const fs::path parent = fs::path(output_path).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
        }
        path = export_path(output_path, options.format);
        const auto stage = [this](const char *name) {
            // Calling an empty std::function throws, so the callback is optional only because of
            // this test.
            if (on_stage)
                on_stage(name);
        };

        stage("Encoding");
        std::vector<uchar> bytes;
        // Encoding to memory means the hash and the file come from the very same bytes, and a
        // failure here leaves the disk files as they were.
        if (!cv::imencode(export_extension(options.format), work, bytes, encoder_params(options))) {
            logger()->error("Failed to write image: {}", path);
            return false;
        }
        // A view, not a copy: bytes must stay alive and unchanged until the image has been
        // written.
        const std::string_view data(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        ExportedStill still;
        still.image_path = path;
        still.image_sha256 = sha256_hex(data);
        still.image_size = static_cast<std::int64_t>(data.size());
        const bool with_sidecar = options.include_metadata && source_info && !source_info->empty();
        const std::string sidecar = path + ".json";
        // Built before anything on disk is removed, so an exception while building it leaves the
        // previous image and sidecar in place.
        const std::string text =
            with_sidecar ? dump_json(build_sidecar(options, *source_info, still.image_sha256), 2)
                         : std::string();

        // The sidecar of the image about to be replaced names that image: it goes before the
        // image does, so that no moment leaves it beside the new one. An image that will not be
        // replaced (read-only) keeps its sidecar.
        std::error_code ec;
        if (const std::string refused = refuse_non_regular_target(path); !refused.empty()) {
            logger()->error("Failed to write image: {} ({})", path, refused);
            return false;
        }
        if (fs::exists(path, ec)) {
            const std::string target = resolve_save_target(path);
            const fs::perms mode = fs::status(target, ec).permissions();
            const fs::perms write =
                fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
            // Both tests are needed. access() asks whether this process may write, and it says yes
            // to root even for a file with mode 0444; the mode test still refuses that file
            // because no write bit is set.
            if (::access(target.c_str(), W_OK) != 0 || (mode & write) == fs::perms::none) {
                logger()->error("Failed to write image: {} (not writable)", path);
                return false;
            }
        }
        // symlink_status does not follow links, so a link whose target is gone is found too, and
        // remove then deletes the link rather than what it points to.
        const fs::file_type there = fs::symlink_status(sidecar, ec).type();
        if (there == fs::file_type::regular || there == fs::file_type::symlink) {
            // remove returns false without an error when there was nothing to delete, so the
            // result and the error code are both checked.
            if (!fs::remove(sidecar, ec) || ec) {
                logger()->error(
                    "Failed to write image: {} (the sidecar {} of the image it replaces "
                    "cannot be removed: {})",
                    path, sidecar, ec ? ec.message() : "not removed");
                return false;
            }
        }
        stage("Writing the image");
        if (const std::string error = write_file_atomically(path, data); !error.empty()) {
            logger()->error("Failed to write image: {} ({})", path, error);
            return false;
        }
        logger()->info("Exported image to: {}", path);

        if (with_sidecar) {
            stage("Writing the provenance");
            // The new image is already in place, so a failure here is only a warning. The sidecar
            // fields stay empty, and still_export_record then leaves their keys out.
            if (const std::string error = write_file_atomically(sidecar, text); !error.empty()) {
                logger()->warn("Failed to save metadata sidecar: {}", error);
            } else {
                still.sidecar_path = sidecar;
                still.sidecar_sha256 = sha256_hex(text);
                logger()->debug("Saved metadata sidecar: {}", sidecar);
            }
        }
        last_export_ = still;
        return true;
    } catch (const std::exception &e) {
        logger()->error("Export failed: {}", e.what());
        return false;
    }
}

// No clone is needed because encoding only reads the pixels. The caption and watermark options
// have no effect here. The result is absent for an empty image, a region outside it or a failed
// encoding.
std::optional<std::vector<uchar>> ImageExporter::export_to_memory(const cv::Mat &image,
                                                                  const ExportOptions &options,
                                                                  std::optional<cv::Rect> region)
{
    try {
        const cv::Mat work = crop(image, region);
        if (work.empty())
            return std::nullopt;
        std::vector<uchar> bytes;
        if (!cv::imencode(export_extension(options.format), work, bytes, encoder_params(options)))
            return std::nullopt;
        return bytes;
    } catch (const std::exception &e) {
        logger()->error("Memory encoding failed: {}", e.what());
        return std::nullopt;
    }
}

// The name has no folder and no extension; export_path can add the latter. The time has a
// resolution of one second, so equal arguments within the same second give the same name.
std::string ImageExporter::get_suggested_filename(const std::string &video_path, int frame_number,
                                                  const std::string &suffix)
{
    const std::string video_name = fs::path(video_path).stem().string();
    return fmt::format("{}_frame{}_{}_{}", video_name, frame_number, suffix,
                       format_tm(local_now(), "%Y%m%d_%H%M%S"));
}

Json still_export_record(const ExportedStill &still, const SourceInfo &info)
{
    Json details = Json::object();
    details["path"] = still.image_path;
    details["sha256"] = still.image_sha256;
    details["size"] = still.image_size;
    if (!still.sidecar_path.empty()) {
        details["sidecar"] = still.sidecar_path;
        details["sidecar_sha256"] = still.sidecar_sha256;
    }
    if (info.video_path)
        details["source_path"] = *info.video_path;
    if (info.source_sha256)
        details["source_sha256"] = *info.source_sha256;
    // The guard also protects front() and back(), which are undefined on an empty vector. The
    // range is the first and last entry in list order, not a computed minimum and maximum: frames
    // 118, 119, 120 give [118, 120], and a single frame 7 gives [7, 7].
    if (!info.frames.empty()) {
        Json numbers = Json::array();
        for (const SourceFrame &f : info.frames)
            numbers.push_back(f.frame_number);
        details["frames"] = numbers;
        details["frame_range"] =
            Json::array({info.frames.front().frame_number, info.frames.back().frame_number});
    }
    return details;
}

} // namespace casemire
