// vtcasemire-analyze VIDEO [--analytics motion,rfdetr] [--config FILE.json] [--aoi POLYGONS.json]
//                    [--out RESULT.json] [--thumbnails DIR]
//
// Runs the application's analysis engine over one video and writes its events, in the shape the
// case file stores them, with the video's fingerprint, so that a long batch can be spread over
// many machines (one video per job) and the results brought into a case afterwards.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/analyzer.h"
#include "analysis/config_builder.h"
#include "analysis/run_tracking.h"
#include "core/atomic_file.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/project.h"
#include "utils/logging.h"

namespace fs = std::filesystem;
using namespace casemire;

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_RUN_FAILED = 1;
constexpr const char *RESULT_FORMAT = "vtcasemire-analysis-result";
constexpr int RESULT_VERSION = 1;

const char *USAGE =
    "Usage: vtcasemire-analyze VIDEO [--analytics motion,rfdetr] [--config FILE.json]\n"
    "                          [--aoi POLYGONS.json] [--out RESULT.json] [--thumbnails DIR]\n"
    "\n"
    "Runs the analysis of one video and writes its events with the video's fingerprint.\n"
    "\n"
    "  --analytics IDS   analytics to run, in order, comma-separated: motion, adaptive,\n"
    "                    adaptivemog, rfdetr (default: those enabled in --config, else motion)\n"
    "  --config FILE     analytics settings as a case stores them:\n"
    "                    {\"motion\": {\"enabled\": true, \"threshold\": 500, \"properties\": "
    "{}}}\n"
    "  --aoi FILE        areas of interest: a list of polygons as a case stores them\n"
    "                    ([{\"name\": \"Door\", \"points\": [[0.1, 0.2], ...]}]), or "
    "{\"polygons\": [...]}\n"
    "  --out FILE        where the result goes (default: standard output)\n"
    "  --thumbnails DIR  write a JPEG thumbnail per event into DIR\n"
    "\n"
    "Exit status: 0 when the video was analysed, 1 when the analysis failed, 2 on bad input.\n";

struct Options
{
    std::string video;
    std::optional<std::vector<std::string>> analytics;
    std::optional<std::string> config;
    std::optional<std::string> aoi;
    std::optional<std::string> out;
    std::optional<std::string> thumbnails;
};

class BadInput : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::vector<std::string> split_ids(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string id;
    while (std::getline(in, id, ',')) {
        const auto b = id.find_first_not_of(" \t");
        const auto e = id.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(id.substr(b, e - b + 1));
    }
    return out;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                throw BadInput(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "--analytics")
            o.analytics = split_ids(value("--analytics"));
        else if (arg == "--config")
            o.config = value("--config");
        else if (arg == "--aoi")
            o.aoi = value("--aoi");
        else if (arg == "--out")
            o.out = value("--out");
        else if (arg == "--thumbnails")
            o.thumbnails = value("--thumbnails");
        else if (arg.rfind("--", 0) == 0)
            throw BadInput("unknown option " + arg);
        else if (o.video.empty())
            o.video = arg;
        else
            throw BadInput("only one video per run (got " + o.video + " and " + arg + ")");
    }
    if (o.video.empty())
        throw BadInput("no video given");
    return o;
}

// Settings and areas are a few kilobytes; a bound keeps a wrong file from being read whole.
constexpr std::size_t MAX_INPUT_BYTES = std::size_t(16) << 20;

// Through the one reader of outside files: its size and depth limits, never blocking on a FIFO.
Json read_input_file(const std::string &path, const char *what)
{
    try {
        return read_json_file(path, MAX_INPUT_BYTES, MAX_VALUE_DEPTH);
    } catch (const std::exception &e) {
        throw BadInput(std::string("cannot read ") + what + ": " + e.what());
    }
}

bool known_analytic(const std::string &id)
{
    for (const auto &known : ConfigBuilder::get_available_analytics())
        if (known == id)
            return true;
    return false;
}

std::string known_list()
{
    std::string out;
    for (const auto &id : ConfigBuilder::get_available_analytics())
        out += (out.empty() ? "" : ", ") + id;
    return out;
}

// The analytics map of the run: the configuration file's settings, the analytics chosen on the
// command line enabled in their order and every other one off.
AnalyticsConfigMap analytics_map(const Options &o)
{
    AnalyticsConfigMap from_file;
    if (o.config) {
        const Json data = read_input_file(*o.config, "configuration");
        if (!data.is_object())
            throw BadInput("configuration " + *o.config +
                           " must be an object of analytic settings keyed by analytic");
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (!known_analytic(it.key()))
                throw BadInput("unknown analytic '" + it.key() + "' in " + *o.config +
                               " (known: " + known_list() + ")");
            try {
                from_file.emplace_back(it.key(), AnalyticConfig::from_dict(it.value()));
            } catch (const std::exception &e) {
                throw BadInput("bad settings for '" + it.key() + "' in " + *o.config + ": " +
                               e.what());
            }
        }
    }
    std::vector<std::string> chosen;
    if (o.analytics) {
        chosen = *o.analytics;
        if (chosen.empty())
            throw BadInput("--analytics names no analytic");
    } else {
        for (const auto &[id, cfg] : from_file)
            if (cfg.enabled)
                chosen.push_back(id);
        if (chosen.empty())
            chosen.push_back("motion");
    }
    AnalyticsConfigMap map;
    for (const auto &id : chosen) {
        if (!known_analytic(id))
            throw BadInput("unknown analytic '" + id + "' (known: " + known_list() + ")");
        if (find_analytic(map, id))
            continue;
        AnalyticConfig cfg;
        if (const AnalyticConfig *given = find_analytic(from_file, id))
            cfg = *given;
        else
            cfg.threshold = ConfigBuilder::get_default_config(id).value("threshold", cfg.threshold);
        cfg.enabled = true;
        map.emplace_back(id, cfg);
    }
    return map;
}

std::vector<Polygon> read_polygons(const std::string &path)
{
    Json data = read_input_file(path, "areas of interest");
    if (data.is_object() && data.contains("polygons"))
        data = data["polygons"];
    if (!data.is_array())
        throw BadInput("areas of interest " + path + " must be a list of polygons");
    std::vector<Polygon> out;
    for (const auto &item : data) {
        try {
            out.push_back(Polygon::from_dict(item));
        } catch (const std::exception &e) {
            throw BadInput("bad polygon in " + path + ": " + e.what());
        }
    }
    return out;
}

// Progress on standard error: a bar redrawn in place on a terminal, plain lines (every 5%) for a
// scheduler's log file.
class ProgressPrinter
{
public:
    ProgressPrinter()
        : terminal_(::isatty(STDERR_FILENO) != 0)
    {
    }

    void report(const AnalysisProgress &p)
    {
        if (p.is_complete || p.is_cancelled || p.error)
            return;
        const int percent = static_cast<int>(std::min(100.0, p.percent_complete));
        if (terminal_) {
            constexpr int WIDTH = 40;
            const int filled = percent * WIDTH / 100;
            std::fprintf(stderr, "\r[%s%s] %3d%%  frame %lld/%lld  events %d",
                         std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(WIDTH - filled), '-').c_str(), percent,
                         static_cast<long long>(p.current_frame),
                         static_cast<long long>(p.total_frames), p.events_found);
            std::fflush(stderr);
            drawn_ = true;
        } else if (percent >= next_line_) {
            std::fprintf(stderr, "progress: %d%% (frame %lld of %lld, %d events)\n", percent,
                         static_cast<long long>(p.current_frame),
                         static_cast<long long>(p.total_frames), p.events_found);
            next_line_ = (percent / 5 + 1) * 5;
        }
    }

    void finish()
    {
        if (drawn_)
            std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    bool terminal_;
    bool drawn_ = false;
    int next_line_ = 0;
};

std::atomic<bool> g_interrupted{false};

// A scheduler ends a job at its time limit with SIGTERM, a user with Ctrl+C: the run is cancelled
// and reported as such instead of leaving a half-written result.
void on_signal(int)
{
    g_interrupted = true;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
    }
    Options options;
    AnalyticsConfigMap analytics;
    std::optional<std::vector<Polygon>> polygons;
    try {
        options = parse(argc, argv);
        analytics = analytics_map(options);
        if (options.aoi)
            polygons = read_polygons(*options.aoi);
        std::error_code ec;
        if (!fs::is_regular_file(options.video, ec))
            throw BadInput("video not found: " + options.video);
        if (std::ifstream probe(options.video, std::ios::binary); !probe)
            throw BadInput("cannot read video " + options.video);
        if (options.out) {
            // Refused now, not after an analysis of hours that could then not be written.
            if (fs::is_directory(*options.out, ec))
                throw BadInput("--out names a folder, not a file: " + *options.out);
            if (std::string refused = refuse_non_regular_target(*options.out); !refused.empty())
                throw BadInput("cannot write the result there: " + refused);
            const fs::path parent = fs::absolute(*options.out).parent_path();
            if (!fs::is_directory(parent, ec))
                throw BadInput("no folder for the result: " + parent.string());
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtcasemire-analyze: %s\n\n%s", e.what(), USAGE);
        return EXIT_BAD_INPUT;
    }

    // The run's own diagnostics stay out of a batch's logs; warnings and errors still show.
    logging::set_level(spdlog::level::warn);

    // The video is fingerprinted first: the result names exactly the file that was analysed.
    const FingerprintResult print = fingerprint_file(options.video);
    if (!print.ok()) {
        std::fprintf(stderr, "vtcasemire-analyze: cannot read video %s: %s\n",
                     options.video.c_str(), print.error.c_str());
        return EXIT_BAD_INPUT;
    }

    VideoFile video;
    video.path = fs::absolute(options.video).string();
    video.name = fs::path(options.video).filename().string();
    video.total_frames = 0; // counted from the file itself

    Analyzer analyzer;
    ProgressPrinter printer;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<Event> events;
    AnalysisProgress final_progress;
    AnalysisRunSummary summary;
    analyzer.on_progress = [&](const AnalysisProgress &p) {
        std::lock_guard lock(mutex);
        final_progress = p;
        printer.report(p);
    };
    analyzer.on_summary = [&](const AnalysisRunSummary &s) {
        std::lock_guard lock(mutex);
        summary = s;
    };
    analyzer.on_complete = [&](const std::vector<Event> &e) {
        {
            std::lock_guard lock(mutex);
            events = e;
            done = true;
        }
        done_cv.notify_all();
    };

    // Every picture the run examines, for its incidents and the tracks of the detector's objects.
    RunTracking tracking(polygons.value_or(std::vector<Polygon>{}));
    analyzer.on_examined = [&tracking](const ExaminedPicture &p) { tracking.add(p); };

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    analyzer.start_analysis(video, analytics, polygons, options.thumbnails);
    {
        std::unique_lock lock(mutex);
        // Woken by the run's end; a signal is noticed at the next look (a quarter second).
        while (!done_cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; })) {
            if (g_interrupted.load()) {
                lock.unlock();
                analyzer.stop_analysis();
                lock.lock();
                done_cv.wait(lock, [&] { return done; });
                break;
            }
        }
    }
    printer.finish();

    Json parameters = Json::object();
    for (const auto &[id, cfg] : analytics)
        parameters[id] = ConfigBuilder::merge_parameters(id, cfg);
    Json polygon_list = Json::array();
    if (polygons)
        for (const auto &p : *polygons)
            polygon_list.push_back(p.to_dict());
    Json event_list = Json::array();
    for (const auto &e : events)
        event_list.push_back(e.to_dict());
    const std::string outcome = summary.outcome.empty() ? "failed" : summary.outcome;
    // Made with the default incident settings; a case that imports the result makes its
    // incidents again from the firing spans with its own.
    std::vector<std::int64_t> event_frames;
    for (const auto &e : events)
        event_frames.push_back(e.frame);
    const Json tracks = outcome == "completed"
                            ? tracking.finish(video.id, event_frames, IncidentSettings{},
                                              run_tracks_source(summary))
                                  .to_json()
                            : Json();
    Json result = {
        {"format", RESULT_FORMAT},
        {"version", RESULT_VERSION},
        {"video",
         {{"id", video.id},
          {"path", video.path},
          {"name", video.name},
          {"size", print.fingerprint.size},
          {"mtime", print.fingerprint.mtime},
          {"sha256", print.fingerprint.sha256},
          {"total_frames", final_progress.total_frames}}},
        {"analytics", summary.analytics},
        {"parameters", parameters},
        {"polygons", polygon_list},
        {"detector_library", summary.detector_library},
        {"detector_model_sha256", summary.detector_model_sha256},
        {"detector_model", summary.detector_model},
        {"frame_range", summary.first_frame >= 0
                            ? Json::array({summary.first_frame, summary.last_frame})
                            : Json()},
        {"frames_read", summary.frames_read},
        {"outcome", outcome},
        {"error", final_progress.error ? Json(*final_progress.error) : Json()},
        {"app_version", CustodyLog::app_version()},
        {"events", event_list},
        {"tracks", tracks},
    };
    // Our writer: a video name that is not UTF-8 (copied from a FAT drive) is carried in the
    // escape form the case reads back, where nlohmann's dump would throw after the whole run.
    const std::string text = dump_json(result) + "\n";
    if (options.out) {
        const std::string error = write_file_atomically(*options.out, text);
        if (!error.empty()) {
            std::fprintf(stderr, "vtcasemire-analyze: cannot write %s: %s\n", options.out->c_str(),
                         error.c_str());
            return EXIT_RUN_FAILED;
        }
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    if (outcome == "completed") {
        std::fprintf(stderr, "%s: %zu events\n", video.name.c_str(), events.size());
        return 0;
    }
    std::fprintf(stderr, "vtcasemire-analyze: %s: %s\n", video.name.c_str(),
                 final_progress.error ? final_progress.error->c_str() : "analysis cancelled");
    return EXIT_RUN_FAILED;
}
