#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json_format.h"
#include "core/project.h"

namespace casemire {

// The configuration of one analysis run.
struct AnalysisConfig
{
    std::string video_path;
    std::string video_id;
    int video_width = 0;
    int video_height = 0;
    double video_fps = 30.0;
    std::int64_t video_total_frames = 0;
    // Analytics to run, in the order of the user's map.
    std::vector<std::string> enabled_analytics;
    // Merged parameters of each enabled analytic, in the same order.
    std::vector<std::pair<std::string, Json>> analytic_configs;
    // The first enabled analytic's threshold; used where an analytic has no parameter map.
    int threshold = 2000;
    // Frames handed to the detectors per second of video; absent: every frame.
    std::optional<int> trigger_fps;
    int scale_x = 320;
    int scale_y = 240;
    // Area-of-interest mask at full video size (255 = analysed).
    std::optional<cv::Mat> mask;
    std::optional<std::string> mask_file_path;
    bool generate_thumbnails = true;
    std::optional<std::string> thumbnail_dir;
    int progress_interval_frames = 10;

    // The parameter map of an enabled analytic (null when it is not enabled).
    const Json *analytic_config(const std::string &analytic) const;
};

// Translates what the user chose for a video into the configuration of one run, and owns the
// defaults of every analytic. Remembers the mask files it wrote and deletes them on clean-up.
class ConfigBuilder
{
public:
    // Analytic id and default parameters, in the order the analytics are offered.
    static const std::vector<std::pair<std::string, Json>> &DEFAULT_CONFIGS();

    ConfigBuilder() = default;
    ~ConfigBuilder();
    ConfigBuilder(const ConfigBuilder &) = delete;
    ConfigBuilder &operator=(const ConfigBuilder &) = delete;

    AnalysisConfig build_config(const VideoFile &video, const AnalyticsConfigMap &analytics_config,
                                const std::optional<std::vector<Polygon>> &polygons = std::nullopt,
                                const std::optional<std::string> &thumbnail_dir = std::nullopt,
                                std::optional<int> trigger_fps = std::nullopt) const;
    static AnalysisConfig &set_video_metadata(AnalysisConfig &config, int width, int height,
                                              double fps, std::int64_t total_frames);
    AnalysisConfig &generate_mask(AnalysisConfig &config,
                                  const std::optional<std::vector<Polygon>> &polygons,
                                  bool save_to_file = false,
                                  const std::optional<std::string> &mask_dir = std::nullopt);
    void cleanup_temp_files();

    // A copy of an analytic's defaults; an empty map for an unknown id.
    static Json get_default_config(const std::string &analytic);
    static std::vector<std::string> get_available_analytics();
    // One analytic's parameters: its defaults, then the record's threshold, then its properties.
    static Json merge_parameters(const std::string &analytic, const AnalyticConfig &record);
    // What is wrong with an analytic's parameters (a missing or null key is not wrong): a value
    // of the wrong kind or outside what the analytic accepts; absent when nothing is.
    static std::optional<std::string> parameter_problem(const std::string &analytic,
                                                        const Json &parameters);

private:
    std::vector<std::string> temp_files_;
};

// Configuration map for driving the detector library's own stream engine directly.
Json create_vtstream_compatible_config(const AnalysisConfig &config,
                                       const std::string &output_dir = ".");

} // namespace casemire
