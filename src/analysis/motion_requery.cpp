/*
 * Answers new questions about motion from a stored index of changed pixels per cell, with no need
 * to decode the video again. For a case video, an analytic with an index on disk is chosen, the
 * index is read and checked against the video's id, footage hash and current settings, and then
 * its pictures are tested against the question's areas and threshold. Pictures that fire pass
 * through an EventCollector, so the cooldown works as it does for collected hits. The last
 * function covers the other direction: it writes the indexes a finished run gathered.
 */
#include "analysis/motion_requery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "analysis/config_builder.h"
#include "analysis/event_collector.h"
#include "analysis/trigger_adapter.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/mask.h"
#include "utils/logging.h"

namespace casemire {

namespace {

// Rounds to four decimals, so 1 of 3 gives 0.3333; a whole of zero gives 0 instead of a division
// by zero.
double rounded_share(double part, double whole)
{
    return whole > 0 ? std::round(part / whole * 1e4) / 1e4 : 0.0;
}

} // namespace

cv::Mat requery_mask(const MotionIndex &index, const std::vector<Polygon> &areas)
{
    const MotionIndexSource &s = index.source;
    cv::Mat full;
    if (areas.empty()) {
        full = create_full_mask(s.picture_width, s.picture_height);
    } else {
        std::vector<NormalisedPolygon> points;
        for (const auto &p : areas)
            points.emplace_back(p.points.begin(), p.points.end());
        full = create_mask_from_polygons(points, s.picture_width, s.picture_height);
    }
    // As the motion analytics scale their mask to the processing picture.
    cv::Mat scaled;
    cv::resize(full, scaled, cv::Size(index.grid.width, index.grid.height), 0, 0,
               cv::INTER_NEAREST);
    // Leaves just 0 and 255 in the mask: a value above 127 counts as inside.
    cv::threshold(scaled, scaled, 127, 255, cv::THRESH_BINARY);
    return scaled;
}

// The mask gives each cell its number of pixels inside the areas, the threshold is settled in
// pixels, and each picture's cell counts are then summed against it. A mask without pixels is
// refused first, because a share of nothing would set no meaningful threshold.
RequeryAnswer requery_motion_index(const MotionIndex &index, const RequeryQuestion &question)
{
    const MotionGrid &grid = index.grid;
    const cv::Mat mask = requery_mask(index, question.areas);
    const std::vector<int> overlap = grid.overlap(mask);
    RequeryAnswer answer;
    answer.area_pixels = cv::countNonZero(mask);
    if (answer.area_pixels == 0)
        throw MotionIndexError("The areas of interest cover no pixel of the " +
                               std::to_string(grid.width) + "x" + std::to_string(grid.height) +
                               " processing picture of the motion index");
    // A share of 0.0005 over 14400 pixels is 7.2 and becomes 8. The 1e-9 taken off before rounding
    // up absorbs floating-point error: 0.07 of 100 comes out a hair above 7 and would otherwise
    // become 8.
    if (question.threshold_share) {
        const double share = *question.threshold_share;
        // Written as a negated condition so that a share that is not a number is refused too, as
        // both comparisons are false for it.
        if (!(share > 0.0 && share <= 1.0))
            throw MotionIndexError("The threshold share must be above 0 and at most 1");
        // The smallest whole count that is at least the share, as the analytics count it.
        answer.threshold =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(
                                          share * static_cast<double>(answer.area_pixels) - 1e-9)));
    } else {
        answer.threshold = std::max<std::int64_t>(0, question.threshold);
    }

    VideoFile video;
    video.id = index.source.video_id;
    video.path = index.source.video_path;
    EventCollectorConfig config;
    config.min_frames_between_events = question.min_frames_between_events;
    config.generate_thumbnails = false;
    // The frame rate given here has no effect on event times, since each event below is passed the
    // picture's own seconds.
    EventCollector collector(video, 30.0, config);
    const Json scale = Json::array({grid.width, grid.height});
    const Json derived = {{"from", "motion_index"},
                          {"index_sha256", index.sha256},
                          {"analytic", index.source.analytic},
                          {"threshold", answer.threshold},
                          {"count", "upper bound: per cell the least of its changed pixels and "
                                    "its pixels inside the areas"}};

    for (const MotionIndexPicture &picture : index.pictures) {
        if (question.range &&
            (picture.frame < question.range->first || picture.frame > question.range->second))
            continue;
        // Counted before the test for decided, so the total includes undecided and unchanged
        // pictures within the range.
        ++answer.pictures;
        if (!picture.decided || picture.count == 0)
            continue;
        std::int64_t pixels = 0;
        // The picture's cells are the stretch from first up to, not including, first + count, in
        // two parallel arrays: cells holds the cell number and values its changed pixels.
        const std::uint32_t end = picture.first + picture.count;
        for (std::uint32_t i = picture.first; i < end; ++i) {
            // The index does not say where in a cell the change lay, so the largest possible count
            // is taken: 40 changed pixels in a cell with 25 inside the areas add 25, and 10
            // changed pixels add 10.
            const int inside = overlap[index.cells[i]];
            if (inside)
                pixels += std::min<int>(index.values[i], inside);
        }
        // The test for zero matters when the threshold is 0: without it a picture that changed
        // only outside the areas would fire.
        if (pixels == 0 || pixels < answer.threshold)
            continue;
        // collect_event would drop a blocked picture anyway; asking first saves building the box
        // and the metadata.
        if (collector.is_blocked(picture.frame, index.source.analytic))
            continue;
        // Where it changed: the cells inside the areas that changed, at the processing scale.
        cv::Rect box;
        // The first changed cell becomes the box and later ones widen it, so it ends as the
        // smallest rectangle around them all. It can enclose unchanged cells, which is why the
        // region's area may exceed pixel_count.
        for (std::uint32_t i = picture.first; i < end; ++i)
            if (overlap[index.cells[i]])
                box = box.empty() ? grid.cell_rect(static_cast<int>(index.cells[i]))
                                  : box | grid.cell_rect(static_cast<int>(index.cells[i]));
        const double area = static_cast<double>(answer.area_pixels);
        Json metadata = {
            {"type", "motion_regions"},
            {"scale", scale},
            {"pixel_count", pixels},
            {"threshold", answer.threshold},
            {"regions", Json::array({{{"x", box.x},
                                      {"y", box.y},
                                      {"w", box.width},
                                      {"h", box.height},
                                      {"area", box.area()}}})},
            {"area_pixels", answer.area_pixels},
            {"changed_share", rounded_share(static_cast<double>(pixels), area)},
            {"threshold_share", rounded_share(static_cast<double>(answer.threshold), area)},
            {"derived", derived},
        };
        // Confidence grows with the pixel count and is capped: 250 pixels give 0.25, 1000 or more
        // give 1.
        collector.collect_event(picture.frame, index.source.analytic,
                                std::min(static_cast<double>(pixels) / 1000.0, 1.0), std::nullopt,
                                DERIVED_EVENT_SUBTYPE, metadata, picture.seconds);
    }
    answer.events = collector.events();
    return answer;
}

// The footage is compared before the settings, and the first reason found is the one returned.
std::string requery_refusal(const MotionIndex &index, const Json &parameters,
                            const std::string &video_sha256)
{
    if (!video_sha256.empty() && !index.source.video_sha256.empty() &&
        video_sha256 != index.source.video_sha256)
        return "The motion index was made from other footage (SHA-256 " +
               index.source.video_sha256.substr(0, 12) + "..., the video's is " +
               video_sha256.substr(0, 12) + "...)";
    // When the video's hash is known, an index without one is refused, as nothing ties it to this
    // footage. When the video's hash is unknown, both footage checks are passed over and the
    // settings alone decide.
    if (!video_sha256.empty() && index.source.video_sha256.empty())
        return "The motion index does not name the footage it was made from";
    if (const std::string mismatch = parameter_mismatch(index.source.parameters, parameters);
        !mismatch.empty())
        return "The motion index of '" + index.source.analytic +
               "' was made with other settings (" + mismatch +
               "): only a full run answers with these";
    return {};
}

// Values that do not apply are written as null, so the keys stay the same for each record. With a
// share in the question, threshold is null and threshold_share holds it; threshold_pixels holds
// the count that was applied either way.
Json analysis_requery_record(const MotionIndex &index, const std::string &index_path,
                             const RequeryQuestion &question, const RequeryAnswer &answer)
{
    Json areas = Json::array();
    for (const auto &p : question.areas)
        areas.push_back(p.to_dict());
    Json frames = Json::array();
    for (const auto &e : answer.events)
        frames.push_back(e.frame);
    return {
        {"video_id", index.source.video_id},
        {"path", index.source.video_path},
        {"sha256", index.source.video_sha256.empty() ? Json() : Json(index.source.video_sha256)},
        {"index_path", index_path},
        {"index_sha256", index.sha256},
        {"index_bytes", index.file_bytes},
        {"analytic", index.source.analytic},
        {"parameters", index.source.parameters},
        {"areas", areas},
        {"threshold", question.threshold_share ? Json() : Json(question.threshold)},
        {"threshold_share", question.threshold_share ? Json(*question.threshold_share) : Json()},
        {"threshold_pixels", answer.threshold},
        {"area_pixels", answer.area_pixels},
        {"min_frames_between_events", question.min_frames_between_events},
        {"frame_range",
         question.range ? Json::array({question.range->first, question.range->second}) : Json()},
        {"pictures", answer.pictures},
        {"events", answer.events.size()},
        {"event_frames", frames},
        {"derived", true},
    };
}

std::optional<std::string> case_requery_analytic(const std::string &case_file,
                                                 const VideoFile &video)
{
    std::vector<std::string> motion;
    for (const auto &spec : TriggerAdapter::TRIGGER_MAP)
        if (std::string(spec.metadata_kind) == "motion_regions")
            motion.emplace_back(spec.analytic_id);
    // The error_code overload turns a file system error into "not held" instead of an exception.
    // Just the presence of a regular file is tested; its content is checked when it is read.
    const auto held = [&](const std::string &id) {
        std::error_code ec;
        return std::filesystem::is_regular_file(case_motion_index_path(case_file, video.id, id),
                                                ec);
    };
    // Enabled analytics are tried in the order of the video's settings, the fallback below in the
    // order of TRIGGER_MAP. That fallback lets an index answer although its analytic is now
    // disabled or has been removed from the settings.
    for (const auto &[id, config] : video.analytics_config)
        if (config.enabled && std::find(motion.begin(), motion.end(), id) != motion.end() &&
            held(id))
            return id;
    for (const auto &id : motion)
        if (held(id))
            return id;
    return std::nullopt;
}

// Failures of reading, checking or answering come back as text in error, with answer left absent.
// The analytic and index path are filled in before the try block, so a caller can still tell which
// index was refused.
CaseRequery requery_case_video(const std::string &case_file, const VideoFile &video,
                               const RequeryQuestion &question)
{
    CaseRequery out;
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<std::string> analytic = case_requery_analytic(case_file, video);
    if (!analytic) {
        out.error = "There is no motion index of '" + video.name +
                    "' in this case: a completed motion analysis of it leaves one";
        return out;
    }
    out.analytic = *analytic;
    out.index_path = case_motion_index_path(case_file, video.id, *analytic);
    try {
        const MotionIndex index = MotionIndex::read(out.index_path);
        // A video without settings of its own for this analytic is compared using a default
        // AnalyticConfig.
        AnalyticConfig settings;
        if (const AnalyticConfig *own = find_analytic(video.analytics_config, *analytic))
            settings = *own;
        const Json wanted = ConfigBuilder::merge_parameters(*analytic, settings);
        const auto print =
            CustodyLog::for_project(case_file).latest_fingerprint(video.path, video.id);
        // The path already contains the video's id, but the id inside the index decides, so a file
        // put in the wrong place is not taken for this video's.
        if (index.source.video_id != video.id)
            throw MotionIndexError("The motion index '" + out.index_path +
                                   "' belongs to another video of the case");
        // Without a fingerprint in the case log the hash is passed as empty, which requery_refusal
        // takes as not known.
        if (const std::string refusal =
                requery_refusal(index, wanted, print ? print->sha256 : std::string());
            !refusal.empty())
            throw MotionIndexError(refusal);
        RequeryAnswer answer = requery_motion_index(index, question);
        for (Event &e : answer.events) {
            e.video_id = video.id;
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.record = analysis_requery_record(index, out.index_path, question, answer);
        // The record keeps milliseconds, so 1.23456 s is logged as 1.235, while out.seconds stays
        // unrounded.
        out.record["seconds"] = std::round(out.seconds * 1e3) / 1e3;
        out.answer = std::move(answer);
    } catch (const std::exception &e) {
        out.error = e.what();
    }
    return out;
}

// An index that cannot be written is logged and gets an entry with its error, and the loop goes on
// to the next. Although the summary is const, the writers it points to are changed here.
Json store_motion_indexes(const AnalysisRunSummary &summary, const std::string &video_sha256,
                          const std::function<std::string(const std::string &)> &path_for)
{
    Json out = Json::array();
    for (const auto &writer : summary.motion_indexes) {
        const std::string analytic = writer->source().analytic;
        const std::string path = path_for(analytic);
        // Must come before finish(), which produces the bytes: a hash set afterwards would be
        // missing from the file, and requery_refusal would turn the index down for a video with a
        // known hash.
        writer->source().video_sha256 = video_sha256;
        const std::string bytes = writer->finish();
        const std::string error = write_motion_index(path, bytes);
        if (!error.empty()) {
            logging::get_logger("analysis.motion_index")
                ->error("Cannot write the motion index '{}': {}", path, error);
            out.push_back({{"analytic", analytic}, {"path", path}, {"error", error}});
            continue;
        }
        // Hash and size are taken from the bytes in memory that were handed to the writer; the
        // file is not read back.
        out.push_back({{"analytic", analytic},
                       {"path", path},
                       {"sha256", sha256_hex(bytes)},
                       {"bytes", bytes.size()},
                       {"pictures", writer->pictures()}});
    }
    return out;
}

} // namespace casemire
