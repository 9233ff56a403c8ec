/*
 * Renders several cameras side by side into one MP4 on a shared time axis, then writes a JSON
 * sidecar beside it with the hash of the video and the sources used. export_mosaic() wraps
 * run_export(), which checks the request, settles rate and grid, and walks evenly spaced instants.
 * At each instant the timeline names a picture per camera, a TileReader decodes it, and the
 * captioned tiles form one canvas for ClipFileWriter. The order at the end matters: commit puts
 * the file at its path, the hash is taken from that file, and the sidecar records the hash.
 */
#include "export/mosaic_exporter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/time_text.h"
#include "export/clip_exporter.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"

namespace casemire {

namespace {

namespace fs = std::filesystem;

auto logger()
{
    static auto l = logging::get_logger("export.mosaic_exporter");
    return l;
}

// Caps only the rate derived from the footage; a positive rate in the request is used as given.
constexpr double MAX_DEFAULT_FPS = 30.0;

// Milliseconds become signed seconds, so an offset of -1500 reads "offset -1.500 s". An absent
// offset and a drift of exactly zero are left out of the text.
std::string offset_text(const VideoClock &clock)
{
    const auto offset = clock.offset_ms();
    std::string text = std::string(clock_source_label(clock.source));
    if (offset)
        text += fmt::format(", offset {:+.3f} s", *offset / 1000.0);
    if (clock.drift_s_per_hour != 0.0)
        text += fmt::format(", drift {:+.3f} s/h", clock.drift_s_per_hour);
    return text;
}

// Decodes one camera's pictures in order for the mosaic: instants only grow, so each video is
// read forwards once from the first picture used.
class TileReader
{
public:
    // Opens nothing; the first picture() call does, since no picture is held yet.
    TileReader(const SyncCamera &camera, cv::Size tile)
        : camera_(camera)
        , tile_(tile)
    {
    }

    // The picture, fitted into the tile; empty when it cannot be read (`error` says why).
    cv::Mat picture(const TilePicture &p, std::string &error)
    {
        // Reopening is needed for another segment, after a failure or the end of the stream, and
        // when the wanted picture lies behind the one held, because decoding only moves forward.
        if (p.segment != segment_ || !current_ || current_->number > p.frame) {
            if (!open(p.segment, p.frame, error))
                return {};
        }
        // When the mosaic runs faster than the camera, the same picture is asked for repeatedly;
        // the loop then decodes nothing and the held picture is returned again.
        while (current_ && current_->number < p.frame)
            current_ = decoder_.next();
        // Either the stream ended or the decoder skipped this number. A neighbouring picture is
        // not substituted, since the caption would then name the wrong frame.
        if (!current_ || current_->number != p.frame) {
            error = fmt::format("picture {} of {} cannot be read", p.frame, path());
            return {};
        }
        // The returned Mat shares its pixels with the held picture, so callers must copy before
        // drawing on it.
        return current_->image;
    }

private:
    const std::string &path() const
    {
        return camera_.segments[static_cast<std::size_t>(segment_)].path;
    }

    // Leaves `current_` at the requested picture, or before it when there is no index to seek
    // with; picture() decodes the remaining distance.
    bool open(int segment, int frame, std::string &error)
    {
        decoder_.close();
        // Dropped before anything can fail, so a failed open cannot leave a picture of the
        // previous segment behind.
        current_.reset();
        // Must be set before path() is called, which looks the file up by this number.
        segment_ = segment;
        const std::string &file = path();
        const SyncSegment &seg = camera_.segments[static_cast<std::size_t>(segment_)];
        media::SequentialDecoder::Options options;
        options.index = seg.index ? seg.index : frame_index_for(file).index;
        if (const std::string why = decoder_.open(file, options); !why.empty()) {
            error = "cannot open " + file + ": " + why;
            return false;
        }
        // The first open serves to learn the picture size. The smaller of the two ratios keeps the
        // aspect: 1920x1080 in a 640x480 tile gives min(0.333, 0.444), so 640x360. Small sources
        // are enlarged the same way.
        const media::StreamInfo info = decoder_.info();
        const double scale = std::min(static_cast<double>(tile_.width) / std::max(1, info.width),
                                      static_cast<double>(tile_.height) / std::max(1, info.height));
        // Clearing the lowest bit makes each side even, and the floor of 2 keeps very narrow
        // pictures from vanishing.
        const cv::Size fitted(std::max(2, static_cast<int>(std::lround(info.width * scale)) & ~1),
                              std::max(2, static_cast<int>(std::lround(info.height * scale)) & ~1));
        // Reopened so that the decoder delivers pictures at the fitted size; the index already
        // found is reused through `options`.
        if (fitted != cv::Size(info.width, info.height)) {
            decoder_.close();
            options.size = fitted;
            if (const std::string why = decoder_.open(file, options); !why.empty()) {
                error = "cannot open " + file + ": " + why;
                return false;
            }
        }
        if (frame > 0 && options.index && !decoder_.seek(frame)) {
            error = fmt::format("cannot reach picture {} of {}", frame, file);
            return false;
        }
        // May come back empty at the end of the stream; picture() turns that into the error.
        current_ = decoder_.next();
        return true;
    }

    // A reference, so the timeline that owns the camera must outlive the reader.
    const SyncCamera &camera_;
    cv::Size tile_;
    int segment_ = -1;
    media::SequentialDecoder decoder_;
    std::optional<media::DecodedPicture> current_;
};

// Keeps what the result already holds, including `cancelled`, but resets the picture count, as a
// failed export delivers no file.
MosaicExportResult failed(MosaicExportResult result, std::string error)
{
    result.success = false;
    result.error = std::move(error);
    result.frames_written = 0;
    return result;
}

MosaicExportResult run_export(const MosaicExportRequest &request, const MosaicProgress &progress,
                              const std::atomic<bool> *cancel)
{
    MosaicExportResult result;
    result.output_path = request.output_path;
    result.sidecar_path = request.output_path + ".json";
    const SyncTimelinePtr &timeline = request.timeline;
    if (!timeline || timeline->empty())
        return failed(result, "There is no footage to export.");
    // An empty selection means the first cameras of the timeline, up to nine.
    std::vector<int> cameras = request.cameras;
    if (cameras.empty())
        for (int i = 0; i < std::min(timeline->camera_count(), 9); ++i)
            cameras.push_back(i);
    if (cameras.size() > 9)
        return failed(result, "A mosaic holds at most nine cameras.");
    for (int c : cameras)
        if (c < 0 || c >= timeline->camera_count())
            return failed(result, "Unknown camera in the mosaic.");
    // Written as a negation so that a NaN bound is rejected too.
    if (!(request.end_instant > request.start_instant))
        return failed(result, "The range to export is empty.");
    if (request.tile_width < 16 || request.tile_height < 16)
        return failed(result, "The tiles are too small.");

    // Without a requested rate, the fastest segment of the chosen cameras decides: 301 pictures
    // whose last time is 10 s give 300 / 10 = 30. The search starts at 1 fps, and the result is
    // rounded to three decimals before the cap.
    double fps = request.fps;
    if (!(fps > 0)) {
        fps = 1.0;
        for (int c : cameras)
            for (const SyncSegment &s : timeline->camera(c).segments)
                if (s.count() > 1 && s.times.back() > 0)
                    fps = std::max(fps, (s.count() - 1) / s.times.back());
        fps = std::min(std::round(fps * 1000.0) / 1000.0, MAX_DEFAULT_FPS);
    }
    result.fps = fps;
    const auto [columns, rows] = mosaic_grid(static_cast<int>(cameras.size()));
    result.columns = columns;
    result.rows = rows;
    // Even tiles make an even canvas, so the size reported here is one the writer need not alter;
    // a width of 641 becomes 640.
    const cv::Size tile(request.tile_width & ~1, request.tile_height & ~1);
    result.width = columns * tile.width;
    result.height = rows * tile.height;

    // Instants are in milliseconds and both ends count: 2 s at 25 fps gives 50 + 1 = 51 pictures,
    // the last one on the end instant.
    const auto total = static_cast<std::int64_t>(std::floor(
                           (request.end_instant - request.start_instant) / 1000.0 * fps)) +
                       1;
    // Until commit() the output exists only under a temporary name, so the early returns below
    // need no cleanup.
    ClipFileWriter writer;
    if (const std::string error =
            writer.open(request.output_path, result.width, result.height, fps);
        !error.empty())
        return failed(result,
                      "Cannot create output file: " + request.output_path + " (" + error + ")");

    // One reader per tile rather than per camera, so a camera listed twice has two independent
    // decoding positions.
    std::vector<std::unique_ptr<TileReader>> readers;
    for (int c : cameras)
        readers.push_back(std::make_unique<TileReader>(timeline->camera(c), tile));
    // Sources in the order they were first used, per tile.
    std::map<std::pair<int, int>, std::size_t> used;

    // Captions follow the tile height: 360 gives scale 0.45 and thickness 1, while 1080 reaches
    // the upper limit of 1.0 with thickness 3.
    const double text_scale = std::clamp(tile.height / 800.0, 0.3, 1.0);
    const int thickness = std::max(1, static_cast<int>(std::lround(tile.height / 360.0)));
    int baseline = 0;
    const int line_height =
        cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, text_scale, thickness, &baseline).height +
        baseline + 6;

    cv::Mat canvas(result.height, result.width, CV_8UC3);
    for (std::int64_t k = 0; k < total; ++k) {
        // Checked once per mosaic picture, so a stop takes effect after the picture in progress.
        if (cancel && cancel->load()) {
            result.cancelled = true;
            return failed(result, "Export cancelled");
        }
        const double instant = mosaic_instant(request.start_instant, fps, k);
        // The canvas is reused; without clearing, old pictures would show through in the margins
        // and in tiles that have no footage now.
        canvas.setTo(cv::Scalar(0, 0, 0));
        for (std::size_t t = 0; t < cameras.size(); ++t) {
            const int camera = cameras[t];
            const SyncCamera &cam = timeline->camera(camera);
            // Tiles fill row by row: with 3 columns, tile 4 lands in column 1 of row 1.
            const cv::Rect cell(static_cast<int>(t % columns) * tile.width,
                                static_cast<int>(t / columns) * tile.height, tile.width,
                                tile.height);
            // A view into the canvas, not a copy: drawing here draws on the mosaic.
            cv::Mat area = canvas(cell);
            const auto picture = timeline->picture_at(camera, instant);
            const int left = 6;
            // A gap in a camera's footage is normal: the tile stays black with a caption and the
            // export goes on. A picture that exists but cannot be read ends the export instead.
            if (!picture) {
                burn_caption(area, cam.name, {left, tile.height - 2 * line_height}, text_scale,
                             thickness);
                burn_caption(area, "No footage at " + format_wall_ms(instant, request.zone),
                             {left, tile.height - line_height / 2}, text_scale, thickness);
                continue;
            }
            std::string error;
            const cv::Mat image = readers[t]->picture(*picture, error);
            if (image.empty())
                return failed(result, "Mosaic export failed: " + error);
            // Centres the fitted picture: 640x360 in a 640x480 tile starts 60 rows down.
            const cv::Rect place((tile.width - image.cols) / 2, (tile.height - image.rows) / 2,
                                 image.cols, image.rows);
            // Copied before the captions are burned in, as the reader may hand out the same pixels
            // again for the next instant.
            image.copyTo(area(place));
            const SyncSegment &segment = cam.segments[static_cast<std::size_t>(picture->segment)];
            burn_caption(area,
                         fmt::format("{}  |  Frame {}  |  file {}", cam.name, picture->frame,
                                     media_time_text(picture->file_seconds)),
                         {left, tile.height - 2 * line_height}, text_scale, thickness);
            // Shows the picture's own wall time, which can differ from the mosaic instant, with
            // the clock source and correction behind it.
            burn_caption(area,
                         fmt::format("{}  ({})", format_wall_ms(picture->wall_ms, request.zone),
                                     offset_text(segment.clock)),
                         {left, tile.height - line_height / 2}, text_scale, thickness);

            // Keyed by tile and segment, so a camera shown in two tiles is listed once for each.
            const auto key = std::make_pair(static_cast<int>(t), picture->segment);
            auto found = used.find(key);
            if (found == used.end()) {
                MosaicSourceUse use;
                use.tile = static_cast<int>(t);
                use.camera = cam.name;
                use.video_id = segment.video_id;
                use.path = segment.path;
                const auto sha = request.source_sha256.find(segment.video_id);
                // A video without a known hash is still listed, with an empty one.
                use.sha256 = sha != request.source_sha256.end() ? sha->second : std::string();
                use.first_frame = picture->frame;
                use.clock = segment.clock;
                result.sources.push_back(use);
                // The position is stored rather than a pointer, because later additions may move
                // the vector's elements.
                found = used.emplace(key, result.sources.size() - 1).first;
            }
            // Overwritten at each use, so it ends as the last picture shown, while `first_frame`
            // keeps the value from the entry's creation.
            result.sources[found->second].last_frame = picture->frame;
        }
        if (const std::string error = writer.write(canvas); !error.empty())
            return failed(result, "Mosaic export failed: " + error);
        ++result.frames_written;
        if (progress && (result.frames_written % 30 == 0 || result.frames_written == total))
            progress(result.frames_written, total);
    }
    if (const std::string error = writer.commit(); !error.empty())
        return failed(result, "Mosaic export failed: " + error);
    // Hashes the finished file under its final name, so this has to follow commit().
    const FingerprintResult hashed = fingerprint_file(request.output_path);
    if (!hashed.ok()) {
        std::error_code ec;
        // The mosaic is not kept without its hash. The error_code overload keeps a failed removal
        // from throwing and hiding the hashing error.
        fs::remove(request.output_path, ec);
        return failed(result, "Cannot hash the mosaic: " + hashed.error);
    }
    result.output_sha256 = hashed.fingerprint.sha256;
    result.success = true;
    // Written last because details() reads the hash and picture count set above; if it fails, the
    // video is removed too, so the pair stays complete.
    if (const std::string error =
            write_file_atomically(result.sidecar_path, dump_json(result.details(request)));
        !error.empty()) {
        std::error_code ec;
        fs::remove(request.output_path, ec);
        return failed(result, "Cannot write the sidecar " + result.sidecar_path + ": " + error);
    }
    logger()->info("Exported mosaic: {} ({} pictures of {} cameras @ {} fps)", request.output_path,
                   result.frames_written, cameras.size(), fps);
    return result;
}

} // namespace

// Columns are the square root rounded up, rows as many as needed: 5 tiles give 3x2, 7 give 3x3.
// Cells left over stay black.
std::pair<int, int> mosaic_grid(int tiles)
{
    if (tiles <= 1)
        return {1, 1};
    if (tiles == 2)
        return {2, 1};
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tiles))));
    return {columns, (tiles + columns - 1) / columns};
}

// Computed from `k` instead of adding a step each time, so rounding errors do not build up over a
// long export. At 25 fps, k = 50 is 2000 ms after the start.
double mosaic_instant(double start, double fps, std::int64_t k)
{
    return start + static_cast<double>(k) * 1000.0 / fps;
}

// Meant for a result whose hash and sources are already filled in. Times are written in UTC, with
// the zone used for the captions recorded beside them.
Json MosaicExportResult::details(const MosaicExportRequest &request) const
{
    Json d = Json::object();
    d["output_path"] = output_path;
    d["output_sha256"] = output_sha256;
    d["sidecar_path"] = sidecar_path;
    d["range"] = Json{{"start_utc", format_utc_ms(request.start_instant)},
                      {"end_utc", format_utc_ms(request.end_instant)},
                      {"zone", request.zone}};
    d["fps"] = fps;
    d["pictures"] = frames_written;
    d["size"] = Json::array({width, height});
    d["grid"] = Json::array({columns, rows});
    d["case"] = request.case_name;
    Json list = Json::array();
    for (const MosaicSourceUse &s : sources) {
        const auto offset = s.clock.offset_ms();
        list.push_back(
            Json{{"tile", s.tile},
                 {"camera", s.camera},
                 {"video_id", s.video_id},
                 {"path", s.path},
                 {"sha256", s.sha256},
                 {"first_frame", s.first_frame},
                 {"last_frame", s.last_frame},
                 {"clock", Json{{"source", std::string(clock_source_key(s.clock.source))},
                                {"start_utc", format_utc_ms(s.clock.start_utc_ms)},
                                {"offset_ms", offset ? Json(*offset) : Json()},
                                {"drift_s_per_hour", s.clock.drift_s_per_hour}}}});
    }
    d["sources"] = list;
    return d;
}

// Turns standard exceptions from decoding, drawing or writing into a failed result carrying the
// message, so callers handle them like any other failure.
MosaicExportResult export_mosaic(const MosaicExportRequest &request, const MosaicProgress &progress,
                                 const std::atomic<bool> *cancel)
{
    try {
        return run_export(request, progress, cancel);
    } catch (const std::exception &e) {
        logger()->error("Mosaic export failed: {}", e.what());
        MosaicExportResult result;
        result.output_path = request.output_path;
        result.error = e.what();
        return result;
    }
}

} // namespace casemire
