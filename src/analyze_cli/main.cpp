// vtcasemire-analyze VIDEO [--analytics motion,rfdetr] [--config FILE.json] [--aoi POLYGONS.json]
//                    [--out RESULT.json] [--thumbnails DIR] [--progress-step PERCENT]
//
// Runs the application's analysis engine over one video and writes its events, in the shape the
// case file stores them, with the video's fingerprint, so that a long batch can be spread over
// many machines (one video per job) and the results brought into a case afterwards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "analysis/analysis_controller.h"
#include "analysis/analyzer.h"
#include "analysis/config_builder.h"
#include "analysis/motion_requery.h"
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
    "                          [--progress-step PERCENT]\n"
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
    "  --out FILE        where the result goes (default: standard output); each motion\n"
    "                    analytic's motion index goes beside it (FILE-motion-ID.vtmotion)\n"
    "  --thumbnails DIR  write a JPEG thumbnail per event into DIR\n"
    "  --progress-step N when standard error is not a terminal, a progress line every N percent\n"
    "                    (1 to 100, default 5)\n"
    "\n"
    "Exit status: 0 when the video was analysed, 1 when the analysis failed or the file is\n"
    "damaged (the result then says what was read of it), 2 on bad input.\n";

struct Options
{
    std::string video;
    std::optional<std::vector<std::string>> analytics;
    std::optional<std::string> config;
    std::optional<std::string> aoi;
    std::optional<std::string> out;
    std::optional<std::string> thumbnails;
    int progress_step = 5;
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
        else if (arg == "--progress-step") {
            const std::string text = value("--progress-step");
            std::size_t used = 0;
            int step = 0;
            try {
                step = std::stoi(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used != text.size() || step < 1 || step > 100)
                throw BadInput("--progress-step needs a whole number from 1 to 100, not " + text);
            o.progress_step = step;
        } else if (arg.rfind("--", 0) == 0)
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

std::int64_t default_threshold(const std::string &analytic, std::int64_t otherwise)
{
    const Json defaults = ConfigBuilder::get_default_config(analytic);
    const auto it = defaults.find("threshold");
    return it != defaults.end() && it->is_number_integer() ? it->get<std::int64_t>() : otherwise;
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
                AnalyticConfig cfg = AnalyticConfig::from_dict(it.value());
                // An entry that names no threshold runs at the analytic's own default, not at
                // the value a case record starts with (which suits no analytic).
                if (!it.value().contains("threshold"))
                    cfg.threshold = default_threshold(it.key(), cfg.threshold);
                from_file.emplace_back(it.key(), std::move(cfg));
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
            chosen.emplace_back("motion");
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
            cfg.threshold = default_threshold(id, cfg.threshold);
        cfg.enabled = true;
        if (const auto problem =
                ConfigBuilder::parameter_problem(id, ConfigBuilder::merge_parameters(id, cfg)))
            throw BadInput("bad settings for '" + id + "'" +
                           (o.config ? " in " + *o.config : std::string()) + ": " + *problem);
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

// Progress on standard error: a bar redrawn in place on a terminal, plain lines (every `step`
// percent) for a scheduler's log file or the window that started the run.
class ProgressPrinter
{
public:
    explicit ProgressPrinter(int step)
        : terminal_(::isatty(STDERR_FILENO) != 0)
        , step_(step)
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
            next_line_ = (percent / step_ + 1) * step_;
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
    int step_;
    bool drawn_ = false;
    int next_line_ = 0;
};

std::atomic<bool> g_interrupted{false};

// A scheduler ends a job at its time limit with SIGTERM, a user with Ctrl+C: the run is cancelled
// and reported as such instead of leaving a half-written result (or none).
void on_signal(int)
{
    g_interrupted = true;
}

// How often the main thread looks for a signal while it waits for hashing or the run.
constexpr auto SIGNAL_LOOK = std::chrono::milliseconds(250);

// Fingerprints the video on a worker while the main thread watches for a signal: a large file
// hashes for minutes, and a time limit that strikes then must still leave a result.
FingerprintResult fingerprint_watching_signals(const std::string &path)
{
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<FingerprintResult> result;
    std::jthread worker([&](std::stop_token stop) {
        FingerprintResult r = fingerprint_file(path, stop);
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
        }
        done_cv.notify_all();
    });
    std::unique_lock lock(mutex);
    while (!done_cv.wait_for(lock, SIGNAL_LOOK, [&] { return result.has_value(); }))
        if (g_interrupted.load())
            worker.request_stop();
    return *result;
}

// Everything the result file says about one run.
struct Outcome
{
    std::optional<FileFingerprint> fingerprint;
    AnalysisRunSummary summary;
    AnalysisProgress final_progress;
    std::vector<Event> events;
    // The run's incidents and tracks; null unless the run completed.
    Json tracks;
};

Json result_of(const VideoFile &video, const AnalyticsConfigMap &analytics,
               const std::optional<std::vector<Polygon>> &polygons, const Outcome &run)
{
    const AnalysisRunSummary &summary = run.summary;
    Json parameters = Json::object();
    std::vector<std::string> ids;
    for (const auto &[id, cfg] : analytics) {
        parameters[id] = ConfigBuilder::merge_parameters(id, cfg);
        ids.push_back(id);
    }
    Json polygon_list = Json::array();
    if (polygons)
        for (const auto &p : *polygons)
            polygon_list.push_back(p.to_dict());
    Json event_list = Json::array();
    for (const auto &e : run.events)
        event_list.push_back(e.to_dict());
    const auto or_null = [](const auto &value) { return value ? Json(*value) : Json(); };
    const std::optional<FileFingerprint> &print = run.fingerprint;
    return {
        {"format", RESULT_FORMAT},
        {"version", RESULT_VERSION},
        {"video",
         {{"id", video.id},
          {"path", video.path},
          {"name", video.name},
          {"size", print ? Json(print->size) : Json()},
          {"mtime", print ? Json(print->mtime) : Json()},
          {"sha256", print ? Json(print->sha256) : Json()},
          {"total_frames", run.final_progress.total_frames},
          // What the file says, as the run read it (0 when it did not get that far).
          {"fps", summary.fps},
          {"duration", summary.duration},
          {"width", summary.width},
          {"height", summary.height}}},
        {"analytics", summary.analytics.empty() ? Json(ids) : Json(summary.analytics)},
        {"parameters", parameters},
        {"polygons", polygon_list},
        {"detector_library", summary.detector_library},
        {"detector_model_sha256", summary.detector_model_sha256},
        {"detector_model", summary.detector_model},
        {"frame_range", summary.first_frame >= 0
                            ? Json::array({summary.first_frame, summary.last_frame})
                            : Json()},
        {"frames_read", summary.frames_read},
        // What the container promises against what was read, and whether the file is whole.
        {"frames_promised", or_null(summary.frames_promised)},
        {"seconds_promised", or_null(summary.seconds_promised)},
        {"seconds_read", summary.seconds_read},
        {"damaged", !summary.damage.empty()},
        {"damage", summary.damage.empty() ? Json() : Json(summary.damage)},
        {"warnings", summary.warnings},
        {"outcome", summary.outcome.empty() ? "failed" : summary.outcome},
        {"error", or_null(run.final_progress.error)},
        {"app_version", CustodyLog::app_version()},
        {"events", event_list},
        {"tracks", run.tracks},
        // The run's record as a case log holds it, for a case that files this result.
        {"run", analysis_run_record(summary, print)},
    };
}

// Writes the result where it was asked for; false (with a message) when it cannot be written.
bool write_result(const Options &options, const Json &result)
{
    // Our writer: a video name that is not UTF-8 (copied from a FAT drive) is carried in the
    // escape form the case reads back, where nlohmann's dump would throw after the whole run.
    const std::string text = dump_json(result) + "\n";
    if (!options.out) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
    }
    const std::string error = write_file_atomically(*options.out, text);
    if (error.empty())
        return true;
    std::fprintf(stderr, "vtcasemire-analyze: cannot write %s: %s\n", options.out->c_str(),
                 error.c_str());
    return false;
}

} // namespace

static int run_command(int argc, char **argv);

// A failure the run did not foresee ends it with its message and the run's failure status, never
// with an abort.
int main(int argc, char **argv)
{
    try {
        return run_command(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtcasemire-analyze: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vtcasemire-analyze: unexpected failure\n");
    }
    return EXIT_RUN_FAILED;
}

static int run_command(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
    }
    // First of all: from here on a signal cancels whatever the program is doing.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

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

    VideoFile video;
    video.path = fs::absolute(options.video).string();
    video.name = fs::path(options.video).filename().string();
    video.total_frames = 0; // counted from the file itself

    // The video is fingerprinted first: the result names exactly the file that was analysed.
    Outcome run;
    const FingerprintResult print = fingerprint_watching_signals(options.video);
    if (print.cancelled() || g_interrupted.load()) {
        // Stopped before the analysis began: a result that says so, naming no fingerprint.
        run.summary.outcome = "cancelled";
        run.final_progress.error = "cancelled before the analysis began";
        if (print.ok())
            run.fingerprint = print.fingerprint;
        if (!write_result(options, result_of(video, analytics, polygons, run)))
            return EXIT_RUN_FAILED;
        std::fprintf(stderr, "vtcasemire-analyze: %s: cancelled before the analysis began\n",
                     video.name.c_str());
        return EXIT_RUN_FAILED;
    }
    if (!print.ok()) {
        std::fprintf(stderr, "vtcasemire-analyze: cannot read video %s: %s\n",
                     options.video.c_str(), print.error.c_str());
        return EXIT_BAD_INPUT;
    }
    run.fingerprint = print.fingerprint;

    Analyzer analyzer;
    ProgressPrinter printer(options.progress_step);
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    analyzer.on_progress = [&](const AnalysisProgress &p) {
        std::lock_guard lock(mutex);
        run.final_progress = p;
        printer.report(p);
    };
    analyzer.on_summary = [&](const AnalysisRunSummary &s) {
        std::lock_guard lock(mutex);
        run.summary = s;
    };
    analyzer.on_complete = [&](const std::vector<Event> &e) {
        {
            std::lock_guard lock(mutex);
            run.events = e;
            done = true;
        }
        done_cv.notify_all();
    };

    // Every picture the run examines, for its incidents and the tracks of the detector's objects.
    RunTracking tracking(polygons.value_or(std::vector<Polygon>{}));
    analyzer.on_examined = [&tracking](const ExaminedPicture &p) { tracking.add(p); };

    analyzer.start_analysis(video, analytics, polygons, options.thumbnails);
    {
        std::unique_lock lock(mutex);
        // Woken by the run's end; a signal is noticed at the next look.
        while (!done_cv.wait_for(lock, SIGNAL_LOOK, [&] { return done; })) {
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

    if (run.summary.outcome == "completed") {
        // Made with the default incident settings; a case that imports the result makes its
        // incidents again from the firing spans with its own.
        std::vector<std::int64_t> event_frames;
        for (const auto &e : run.events)
            event_frames.push_back(e.frame);
        run.tracks =
            tracking
                .finish(video.id, event_frames, IncidentSettings{}, run_tracks_source(run.summary))
                .to_json();
    }
    Json result = result_of(video, analytics, polygons, run);
    if (options.out && run.summary.outcome == "completed") {
        // Each motion index goes beside the result, named in it by file name and SHA-256, so
        // that the two travel together and the import finds and checks it.
        const std::string out = *options.out;
        Json indexes = store_motion_indexes(
            run.summary, run.fingerprint->sha256,
            [&](const std::string &analytic) { return result_motion_index_path(out, analytic); });
        for (Json &entry : indexes) {
            entry["file"] = fs::path(entry["path"].get<std::string>()).filename().string();
            entry.erase("path");
        }
        result["motion_indexes"] = std::move(indexes);
    }
    if (!write_result(options, result))
        return EXIT_RUN_FAILED;
    const AnalysisRunSummary &summary = run.summary;
    if (summary.outcome == "completed" && summary.damage.empty()) {
        std::fprintf(stderr, "%s: %zu events\n", video.name.c_str(), run.events.size());
        return 0;
    }
    if (summary.outcome == "completed") {
        // The events stand for the pictures read; the file itself is not whole.
        std::fprintf(stderr,
                     "vtcasemire-analyze: %s: damaged file, %s; %zu events in what was read\n",
                     video.name.c_str(), summary.damage.c_str(), run.events.size());
        return EXIT_RUN_FAILED;
    }
    std::fprintf(stderr, "vtcasemire-analyze: %s: %s\n", video.name.c_str(),
                 run.final_progress.error ? run.final_progress.error->c_str()
                                          : "analysis cancelled");
    return EXIT_RUN_FAILED;
}
