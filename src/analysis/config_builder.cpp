/*
 * Turns the analytics a user chose for a video into the settings of one run. build_config merges
 * parameters, set_video_metadata then adds the picture size, and generate_mask needs that size to
 * draw the area of interest, so the three are called in that order. Merging does not check values;
 * parameter_problem does that separately and reports the first fault it meets. The only state a
 * builder keeps is the list of mask files it saved, which its destructor deletes. The last
 * function lays a finished configuration out as the map the stream engine reads.
 */
#include "analysis/config_builder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>

#include "core/mask.h"
#include "utils/logging.h"
#include "vtstream/rfdetr.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.config_builder");
    return l;
}

// One decimal, without the percent sign: 57600 of 230400 gives "25.0". A whole of zero gives "0.0"
// instead of a division by zero.
std::string percent_text(double part, double whole)
{
    return fmt::format("{:.1f}", whole > 0 ? part * 100.0 / whole : 0.0);
}

} // namespace

// The pointer leads into this configuration's own list, so it is valid only while the
// configuration lives and analytic_configs is not changed.
const Json *AnalysisConfig::analytic_config(const std::string &analytic) const
{
    for (const auto &[id, cfg] : analytic_configs)
        if (id == analytic)
            return &cfg;
    return nullptr;
}

// Built once, on the first call, then shared by reference. The threshold has two meanings here: a
// count of changed pixels for the motion analytics, a confidence from 1 to 100 for rfdetr.
const std::vector<std::pair<std::string, Json>> &ConfigBuilder::DEFAULT_CONFIGS()
{
    static const std::vector<std::pair<std::string, Json>> table = {
        {"motion", Json{{"threshold", 500}, {"scale_x", 320}, {"scale_y", 240}}},
        {"adaptive",
         Json{{"threshold", 250}, {"accumulator_rate", 0.2}, {"scale_x", 320}, {"scale_y", 240}}},
        {"adaptivemog", Json{{"threshold", 250},
                             {"scale_x", 320},
                             {"scale_y", 240},
                             {"history", 5},
                             {"var_threshold", 16},
                             {"detect_shadows", true}}},
        {"rfdetr", Json{{"threshold", 50},
                        {"classes", Json::array({"person", "car", "motorcycle", "bus", "truck"})},
                        {"model", "base"},
                        {"sample_fps", 1}}},
    };
    return table;
}

// Deletes the saved masks, so a configuration's mask_file_path must not be used once its builder
// is gone.
ConfigBuilder::~ConfigBuilder()
{
    cleanup_temp_files();
}

Json ConfigBuilder::get_default_config(const std::string &analytic)
{
    for (const auto &[id, cfg] : DEFAULT_CONFIGS())
        if (id == analytic)
            return cfg;
    return Json::object();
}

std::vector<std::string> ConfigBuilder::get_available_analytics()
{
    std::vector<std::string> ids;
    for (const auto &row : DEFAULT_CONFIGS())
        ids.push_back(row.first);
    return ids;
}

// Later layers win. For motion, a record threshold of 800 with the property scale_x 640 gives
// threshold 800, scale_x 640 and the default scale_y 240. The record's threshold replaces the
// default even when it is 0, and a "threshold" among the properties replaces both. A property set
// to null overwrites its default with null.
Json ConfigBuilder::merge_parameters(const std::string &analytic, const AnalyticConfig &record)
{
    Json merged = get_default_config(analytic);
    merged["threshold"] = record.threshold;
    if (record.properties.is_object())
        for (auto it = record.properties.begin(); it != record.properties.end(); ++it)
            merged[it.key()] = it.value();
    return merged;
}

std::optional<std::string> ConfigBuilder::parameter_problem(const std::string &analytic,
                                                            const Json &parameters)
{
    if (!parameters.is_object())
        return "the settings must be an object, not " + parameters.dump();
    // Treats a null value like a missing key, so the checks below run only on values that were
    // really given.
    const auto given = [&](const char *key) -> const Json * {
        const auto it = parameters.find(key);
        return it == parameters.end() || it->is_null() ? nullptr : &*it;
    };
    const auto number = [&](const char *key, const Json &v) -> std::optional<std::string> {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            return fmt::format("{} must be a number, not {}", key, v.dump());
        return std::nullopt;
    };
    // The number check comes first because reading a text as a double would throw. 500.0 passes
    // and 500.5 does not; the limit of 1e9 keeps accepted values within the range of a 32-bit int.
    const auto whole = [&](const char *key, const Json &v) -> std::optional<std::string> {
        if (auto problem = number(key, v))
            return problem;
        const double d = v.get<double>();
        if (d != std::floor(d) || std::abs(d) > 1e9)
            return fmt::format("{} must be a whole number, not {}", key, v.dump());
        return std::nullopt;
    };
    const bool detector = analytic == "rfdetr";

    if (const Json *v = given("threshold")) {
        if (auto problem = whole("threshold", *v))
            return problem;
        const double t = v->get<double>();
        if (detector && (t < 1 || t > 100))
            return fmt::format("confidence threshold {} is outside 1-100", v->dump());
        if (!detector && t < 0)
            return fmt::format("threshold {} is negative (a count of changed pixels)", v->dump());
    }
    for (const char *key : {"scale_x", "scale_y"}) {
        if (const Json *v = given(key)) {
            if (auto problem = whole(key, *v))
                return problem;
            // Motion triggers need a picture they can blur and open; the detector any size.
            const int least = detector ? 1 : 8;
            if (v->get<double>() < least)
                return fmt::format("{} {} is below {}", key, v->dump(), least);
        }
    }
    if (const Json *v = given("threshold_share")) {
        if (auto problem = number("threshold_share", *v))
            return problem;
        // 0 leaves the pixel count in charge (the properties form stores it when unused).
        if (!(v->get<double>() >= 0.0 && v->get<double>() <= 1.0))
            return fmt::format("threshold_share must lie in (0, 1] (a share of the area; 0: the "
                               "pixel threshold is used), not {}",
                               v->dump());
    }
    if (const Json *v = given("accumulator_rate")) {
        if (auto problem = number("accumulator_rate", *v))
            return problem;
        if (!(v->get<double>() > 0.0 && v->get<double>() <= 1.0))
            return fmt::format("accumulator_rate must lie in (0, 1], not {}", v->dump());
    }
    // These need not be whole: a sample_fps of 0.5 passes, 0 does not.
    for (const char *key : {"history", "var_threshold", "sample_fps"}) {
        if (const Json *v = given(key)) {
            if (auto problem = number(key, *v))
                return problem;
            if (!(v->get<double>() > 0.0))
                return fmt::format("{} must be positive, not {}", key, v->dump());
        }
    }
    if (const Json *v = given("detect_shadows"); v && !v->is_boolean())
        return fmt::format("detect_shadows must be true or false, not {}", v->dump());
    // The message spells the sizes out by hand, so a change to MODEL_SIZES needs the same change
    // there.
    if (const Json *v = given("model")) {
        const auto named = [&](const char *size) { return *v == size; };
        const bool known = v->is_string() && std::any_of(std::begin(vtstream::MODEL_SIZES),
                                                         std::end(vtstream::MODEL_SIZES), named);
        if (!known)
            return fmt::format("model must be one of nano, small, medium, large, base, not {}",
                               v->dump());
    }
    // Checks only the kind of each entry: an empty list passes, and so does a name the detector
    // may not know.
    if (const Json *v = given("classes")) {
        if (!v->is_array())
            return fmt::format("classes must be a list of class names, not {}", v->dump());
        for (const Json &name : *v)
            if (!name.is_string())
                return fmt::format("class names must be texts, not {}", name.dump());
    }
    return std::nullopt;
}

// The polygons are not used at this stage; they take effect in generate_mask, once the picture
// size is known. Until set_video_metadata is called, size and frame rate hold the structure's
// defaults.
AnalysisConfig ConfigBuilder::build_config(const VideoFile &video,
                                           const AnalyticsConfigMap &analytics_config,
                                           const std::optional<std::vector<Polygon>> &,
                                           const std::optional<std::string> &thumbnail_dir,
                                           std::optional<int> trigger_fps) const
{
    AnalysisConfig config;
    config.video_path = video.path;
    config.video_id = video.id;
    for (const auto &[id, record] : analytics_config) {
        if (!record.enabled)
            continue;
        // Both lists grow together, so the same index means the same analytic in each.
        config.enabled_analytics.push_back(id);
        config.analytic_configs.emplace_back(id, merge_parameters(id, record));
    }
    // A zero threshold leaves the run-wide default of 2000 in place, while the analytic's merged
    // parameters still carry the 0.
    if (!config.enabled_analytics.empty()) {
        const AnalyticConfig *first = find_analytic(analytics_config, config.enabled_analytics[0]);
        if (first && first->threshold != 0)
            config.threshold = static_cast<int>(first->threshold);
    }
    config.trigger_fps = trigger_fps;
    // An empty directory name counts as none, and without a directory no thumbnails are made.
    if (thumbnail_dir && !thumbnail_dir->empty()) {
        config.thumbnail_dir = thumbnail_dir;
        config.generate_thumbnails = true;
    } else {
        config.generate_thumbnails = false;
    }
    return config;
}

AnalysisConfig &ConfigBuilder::set_video_metadata(AnalysisConfig &config, int width, int height,
                                                  double fps, std::int64_t total_frames)
{
    config.video_width = width;
    config.video_height = height;
    config.video_fps = fps;
    config.video_total_frames = total_frames;
    return config;
}

// Without a positive width and height the configuration comes back unchanged, with only a warning
// logged, so a caller that needs a mask has to look at config.mask.
AnalysisConfig &ConfigBuilder::generate_mask(AnalysisConfig &config,
                                             const std::optional<std::vector<Polygon>> &polygons,
                                             bool save_to_file,
                                             const std::optional<std::string> &mask_dir)
{
    const int w = config.video_width;
    const int h = config.video_height;
    if (w <= 0 || h <= 0) {
        logger()->warn("Video dimensions not set, cannot generate mask");
        return config;
    }
    // No list and an empty list are the same case: the full mask is used.
    const std::size_t n = polygons ? polygons->size() : 0;
    logger()->info("ConfigBuilder.generate_mask: video_id={}, polygons count={}", config.video_id,
                   n);
    if (n > 0) {
        logger()->info("  Creating mask from {} polygons for {}x{}", n, w, h);
        std::vector<NormalisedPolygon> points;
        for (const auto &p : *polygons)
            points.emplace_back(p.points.begin(), p.points.end());
        config.mask = create_mask_from_polygons(points, w, h);
        const int white = cv::countNonZero(*config.mask);
        // Widened before multiplying, so the product is not computed in int, where a huge picture
        // could overflow.
        const double total = static_cast<double>(w) * h;
        logger()->info("  Mask created: {}/{} active pixels ({}%)", white,
                       static_cast<std::int64_t>(total), percent_text(white, total));
    } else {
        logger()->info("  No polygons - creating full mask for {}x{}", w, h);
        config.mask = create_full_mask(w, h);
    }
    // If saving fails, the mask stays in memory and mask_file_path is left as it was. A file
    // written to the caller's own mask_dir is remembered too, so clean-up deletes it there as
    // well. The name depends only on the video id: saving again for the same video writes to the
    // same path and lists it twice.
    if (save_to_file && config.mask) {
        const fs::path dir =
            mask_dir && !mask_dir->empty() ? fs::path(*mask_dir) : fs::temp_directory_path();
        const std::string path = (dir / ("mask_" + config.video_id + ".png")).string();
        if (save_mask(*config.mask, path)) {
            config.mask_file_path = path;
            temp_files_.push_back(path);
            logger()->info("Saved mask to {}", path);
        }
    }
    return config;
}

// Uses the error-code forms of the file calls, which report a failure instead of throwing it; this
// matters because the destructor runs this. A path listed twice is skipped the second time, since
// its file no longer exists. The list is emptied even when a removal failed, so that file is not
// tried again.
void ConfigBuilder::cleanup_temp_files()
{
    for (const auto &path : temp_files_) {
        std::error_code ec;
        if (!fs::exists(path, ec))
            continue;
        if (fs::remove(path, ec))
            logger()->debug("Removed temp mask: {}", path);
        else
            logger()->warn("Failed to remove temp mask {}: {}", path, ec.message());
    }
    temp_files_.clear();
}

Json create_vtstream_compatible_config(const AnalysisConfig &config, const std::string &output_dir)
{
    // The value's type depends on the count: a list for two or more analytics, a plain text for
    // one, and "motion" when none is enabled.
    Json analytic;
    if (config.enabled_analytics.size() >= 2)
        analytic = config.enabled_analytics;
    else if (config.enabled_analytics.size() == 1)
        analytic = config.enabled_analytics[0];
    else
        analytic = "motion";
    // Carries the single run-wide threshold, not each analytic's merged parameters. An absent
    // frame rate or mask file is written as an explicit null, so the keys are there in either
    // case.
    Json trigger = {{"analytic", analytic},
                    {"threshold", config.threshold},
                    {"fps", config.trigger_fps ? Json(*config.trigger_fps) : Json()},
                    {"mask", config.mask_file_path ? Json(*config.mask_file_path) : Json()},
                    {"scale", Json{{"x", config.scale_x}, {"y", config.scale_y}}}};
    // The id is cut to its first 8 characters: "a1b2c3d4-e5f6" becomes "a1b2c3d4", and a shorter
    // one is kept whole.
    return Json{
        {"stream", Json{{"url", config.video_path}, {"fps", config.video_fps}}},
        {"trigger", trigger},
        {"publish", Json{{"filter", Json::object()}}},
        {"site", "vtcasemire"},
        {"id", config.video_id.empty() ? std::string("video") : config.video_id.substr(0, 8)},
        {"output_dir", output_dir},
        {"user_interface", false},
        {"verbose", "false"}};
}

} // namespace casemire
