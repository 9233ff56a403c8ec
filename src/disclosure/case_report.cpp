#include "disclosure/case_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "core/html_text.h"
#include "core/time_text.h"
#include "disclosure/case_history.h"
#include "utils/logging.h"

namespace casemire::disclosure {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("disclosure.case_report");
    return l;
}

// A thumbnail larger than this is not a thumbnail the case wrote; it is left out of the report.
constexpr std::int64_t MAX_THUMBNAIL_BYTES = 8 << 20;
// The width a thumbnail is shown at (CSS pixels, 96 per inch): about 8.5 cm on paper, so the
// picture can be seen, whatever size it was stored at.
constexpr int THUMBNAIL_SHOWN_WIDTH = 320;
// A sidecar is a small JSON file; anything larger is not read.
constexpr std::int64_t MAX_SIDECAR_BYTES = 4 << 20;

std::string e(std::string_view text)
{
    return html_escape(text);
}

std::string or_dash(const std::string &text)
{
    return text.empty() ? "&mdash;" : e(text);
}

std::string bytes_text(std::int64_t bytes)
{
    if (bytes < 0)
        return "not recorded";
    const double b = static_cast<double>(bytes);
    std::string human;
    if (b >= 1e9)
        human = fmt::format(" ({:.2f} GB)", b / 1e9);
    else if (b >= 1e6)
        human = fmt::format(" ({:.1f} MB)", b / 1e6);
    else if (b >= 1e3)
        human = fmt::format(" ({:.1f} kB)", b / 1e3);
    return fmt::format("{} bytes{}", bytes, human);
}

// A picture's own time from the start of its file, as the player and the events list show it;
// a time that is not known says so rather than reading as the first picture's.
std::string file_time_text(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return "unknown";
    return media_time_text(seconds);
}

std::string duration_text(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return "unknown";
    const auto s = static_cast<std::int64_t>(std::llround(seconds));
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string json_text(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    return dump_json(value, -1);
}

// Reads a small file of the case, refusing anything that is not a regular file or too large.
std::optional<std::string> read_small_file(const std::string &path, std::int64_t max_bytes)
{
    const auto stat = stat_file(path);
    if (!stat || stat->size > max_bytes)
        return std::nullopt;
    try {
        std::string data = read_text_file(path);
        if (static_cast<std::int64_t>(data.size()) > max_bytes)
            return std::nullopt;
        return data;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The classes an event's detections name, each once: "person, car".
std::string classes_of(const Event &event)
{
    std::vector<std::string> names;
    if (const Json *items = member(event.metadata, "items"); items && items->is_array())
        for (const Json &item : *items) {
            const std::string name = text(item, "class_name");
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

class Composer
{
public:
    Composer(const ReportInput &input, std::stop_token stop, const ReportProgress &progress)
        : in_(input)
        , facts_(input.facts)
        , history_(read_case_history(input.records))
        , stop_(std::move(stop))
        , progress_(progress)
    {
        for (const VideoFile &video : facts_.videos)
            videos_[video.id] = &video;
        std::error_code ec;
        if (!facts_.case_file.empty())
            thumbnails_dir_ =
                (fs::absolute(facts_.case_file, ec).parent_path() / "thumbnails").string();
    }

    ReportDocument run()
    {
        const std::string &number = facts_.properties.case_number;
        doc_.case_number = number;
        doc_.title = "Case Report: " + facts_.name;
        doc_.header = fmt::format("{}{} \u2014 case report made {}",
                                  number.empty() ? "" : "Case " + number + " \u2014 ", facts_.name,
                                  in_.made_at);
        doc_.footer = number.empty() ? "Case " + facts_.name : "Case " + number;

        report(0.0, "Reading the case log");
        begin_page();
        section_properties();
        section_summary();
        section_sources();
        section_runs();
        if (!section_events())
            return cancelled();
        section_exports();
        section_integrity();
        if (!section_appendix())
            return cancelled();
        out_ += "</body>\n</html>\n";
        doc_.html = std::move(out_);
        report(1.0, "Report assembled");
        return std::move(doc_);
    }

private:
    ReportDocument cancelled()
    {
        ReportDocument doc;
        doc.cancelled = true;
        return doc;
    }

    void report(double fraction, const std::string &stage) const
    {
        if (progress_)
            progress_(fraction, stage);
    }

    // A hash shown in the body: kept as a citation with what it names.
    std::string cite(const std::string &sha256, const char *kind, const std::string &what,
                     const std::string &path = {}, std::int64_t size = -1, std::int64_t seq = 0)
    {
        if (sha256.empty())
            return "not recorded";
        std::string lower = sha256;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto key = std::make_pair(lower, std::string(kind));
        if (cited_.insert(key).second)
            doc_.citations.push_back({lower, kind, what, path, size, seq});
        return "<span class=\"hash\">" + e(lower) + "</span>";
    }

    void begin_page()
    {
        out_ += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
        out_ += "<title>" + e(doc_.title) + "</title>\n";
        // The subset of CSS both a browser and Qt's rich text engine (which prints the PDF) read
        // the same way.
        out_ += "<style>\n"
                "body { font-family: 'DejaVu Sans', Arial, sans-serif; font-size: 9pt; "
                "color: #000000; background-color: #ffffff; }\n"
                "h1 { font-size: 16pt; margin-top: 0pt; margin-bottom: 6pt; }\n"
                "h2 { font-size: 13pt; margin-top: 14pt; margin-bottom: 4pt; "
                "color: #1f3a5f; }\n"
                "h3 { font-size: 10pt; margin-top: 10pt; margin-bottom: 3pt; }\n"
                "table { border-collapse: collapse; margin-bottom: 6pt; }\n"
                "th, td { border: 1px solid #9a9a9a; padding: 3px; vertical-align: top; "
                "text-align: left; }\n"
                "th { background-color: #ececec; font-weight: bold; }\n"
                ".hash { font-family: 'DejaVu Sans Mono', monospace; font-size: 7.5pt; }\n"
                ".note { color: #444444; font-size: 8pt; }\n"
                ".bad { color: #b00020; font-weight: bold; }\n"
                ".good { color: #1a6b2f; font-weight: bold; }\n"
                ".log { font-size: 7.5pt; margin-top: 4pt; }\n"
                ".field { font-size: 7pt; margin-left: 18px; color: #333333; }\n"
                "</style>\n</head>\n<body>\n";
        out_ += "<h1>" + e(doc_.title) + "</h1>\n";
    }

    // Each line of a cell a block of its own: the PDF printer then places and draws every line on
    // its own page only (a block is drawn whole on each page it reaches).
    static std::string lines(const std::string &html)
    {
        std::string out = "<div>";
        std::size_t start = 0;
        for (std::size_t at; (at = html.find("<br>", start)) != std::string::npos; start = at + 4)
            out += html.substr(start, at - start) + "</div><div>";
        return out + html.substr(start) + "</div>";
    }

    // A table of label and value rows; values are HTML already.
    void table(const std::vector<std::pair<std::string, std::string>> &rows)
    {
        out_ += "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\">\n";
        for (const auto &[label, value] : rows)
            out_ +=
                "<tr><th width=\"24%\">" + e(label) + "</th><td>" + lines(value) + "</td></tr>\n";
        out_ += "</table>\n";
    }

    std::string record_note(const RecordRef &r) const
    {
        return fmt::format("<span class=\"note\">case log record {}, {}{}</span>", r.seq, e(r.time),
                           r.user.empty() ? "" : ", " + e(r.user));
    }

    std::string video_name(const std::string &video_id, const std::string &path) const
    {
        if (const auto it = videos_.find(video_id); it != videos_.end())
            return it->second->name;
        return path.empty() ? video_id : fs::path(path).filename().string();
    }

    // ---- 1. Case properties --------------------------------------------------------------------

    void section_properties()
    {
        out_ += "<h2>Case</h2>\n";
        std::vector<std::pair<std::string, std::string>> rows;
        rows.emplace_back("Case name", or_dash(facts_.name));
        // Every property, given or not: a report says so when one is missing.
        const CaseProperties &p = facts_.properties;
        for (const auto &[label, value] :
             {std::pair{"Case number", &p.case_number}, std::pair{"Investigator", &p.investigator},
              std::pair{"Agency", &p.agency}, std::pair{"Incident date", &p.incident_date},
              std::pair{"Opened", &p.opened_date}})
            rows.emplace_back(label, value->empty() ? std::string("not given") : e(*value));
        rows.emplace_back("Case created", or_dash(facts_.created));
        rows.emplace_back("Case last saved", or_dash(facts_.modified));
        if (!facts_.description.empty())
            rows.emplace_back("Description", e(facts_.description));
        rows.emplace_back("Case file", or_dash(facts_.case_file));
        if (const CaseSave *save = history_.last_save_of(facts_.case_file))
            rows.emplace_back("Case file as last saved",
                              "SHA-256 " +
                                  cite(save->sha256, cited::CASE_FILE,
                                       "the case file as last saved", save->path, save->size) +
                                  "<br>" + record_note(save->record));
        else
            rows.emplace_back("Case file as last saved", "no save is recorded");
        rows.emplace_back("Report made",
                          fmt::format("{} by {} with Veltrane Casemire {}", e(in_.made_at),
                                      e(in_.made_by), e(in_.app_version)));
        table(rows);
    }

    // ---- 2. Summary ----------------------------------------------------------------------------

    void section_summary()
    {
        out_ += "<h2>Summary</h2>\n";
        double seconds = 0;
        int from_recorder = 0;
        for (const VideoFile &v : facts_.videos) {
            seconds += std::isfinite(v.duration) ? v.duration : 0.0;
            if (history_.acquisition_of(v.id, v.path))
                ++from_recorder;
        }
        const auto n_videos = static_cast<int>(facts_.videos.size());
        out_ += fmt::format("<p>Examined: {} video{} ({} from files, {} from recorders), {} of "
                            "footage in all.</p>\n",
                            n_videos, n_videos == 1 ? "" : "s", n_videos - from_recorder,
                            from_recorder, duration_text(seconds));
        std::int64_t frames = 0;
        int completed = 0;
        int derived = 0;
        for (const AnalysisRunEntry &run : history_.runs) {
            if (run.derived) {
                // Asked of an index: the pictures were examined by the run that made it.
                ++derived;
                continue;
            }
            frames += run.frames_examined.value_or(0);
            completed += run.outcome == "completed" || run.outcome == "imported" ? 1 : 0;
        }
        const std::size_t runs = history_.runs.size() - static_cast<std::size_t>(derived);
        out_ += fmt::format("<p>Analysis: {} run{} recorded ({} completed or imported), {} "
                            "pictures examined{}.</p>\n",
                            runs, runs == 1 ? "" : "s", completed, frames,
                            derived == 0 ? std::string()
                                         : fmt::format("; {} question{} asked of motion indexes",
                                                       derived, derived == 1 ? "" : "s"));
        std::int64_t flagged = 0;
        std::int64_t reviewed = 0;
        for (const Event &ev : facts_.marked_events) {
            flagged += ev.flagged ? 1 : 0;
            reviewed += ev.reviewed ? 1 : 0;
        }
        out_ +=
            fmt::format("<p>Found: {} event{} in the case; {} flagged and {} reviewed by the "
                        "examiner (listed below).</p>\n",
                        facts_.event_count, facts_.event_count == 1 ? "" : "s", flagged, reviewed);
        std::map<ExportEntry::Kind, int> made;
        for (const ExportEntry &x : history_.exports)
            ++made[x.kind];
        const int clips = made[ExportEntry::Kind::Clip];
        const int stills = made[ExportEntry::Kind::Still];
        const int redacted = made[ExportEntry::Kind::Redacted];
        const int mosaics = made[ExportEntry::Kind::Mosaic];
        std::string more;
        if (redacted > 0)
            more += fmt::format("; {} redacted cop{}", redacted, redacted == 1 ? "y" : "ies");
        if (mosaics > 0)
            more += fmt::format("; {} mosaic{}", mosaics, mosaics == 1 ? "" : "s");
        out_ += fmt::format("<p>Exported: {} clip{} and {} still{}{}.</p>\n", clips,
                            clips == 1 ? "" : "s", stills, stills == 1 ? "" : "s", more);
        if (const VerificationEntry *v = history_.last_verification())
            out_ += fmt::format("<p>Last integrity verification: {}: {}.</p>\n", e(v->record.time),
                                verification_verdict(*v));
        else
            out_ += "<p>Last integrity verification: <span class=\"bad\">none recorded"
                    "</span>.</p>\n";
    }

    static std::string verification_verdict(const VerificationEntry &v)
    {
        const bool files_ok =
            v.files && std::all_of(v.file_counts.begin(), v.file_counts.end(),
                                   [](const auto &c) { return c.first == "unchanged"; });
        const bool ok = files_ok && v.chain_intact.value_or(false);
        std::string counts;
        for (const auto &[state, n] : v.file_counts) {
            std::string shown = state;
            std::replace(shown.begin(), shown.end(), '_', ' ');
            counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", n, shown);
        }
        return fmt::format("<span class=\"{}\">{}</span> ({} file{}{}{}; case log {})",
                           ok ? "good" : "bad", ok ? "everything as recorded" : "differences found",
                           v.files.value_or(0), v.files.value_or(0) == 1 ? "" : "s",
                           counts.empty() ? "" : ": ", e(counts), e(v.chain));
    }

    // ---- 3. Sources ----------------------------------------------------------------------------

    void section_sources()
    {
        out_ += "<h2>Sources</h2>\n";
        if (facts_.videos.empty())
            out_ += "<p>The case holds no video.</p>\n";
        for (const VideoFile &v : facts_.videos) {
            out_ += "<h3>" + e(v.name) + "</h3>\n";
            const SourceFingerprint *f = history_.fingerprint_of(v.id, v.path);
            std::vector<std::pair<std::string, std::string>> rows;
            rows.emplace_back("File", e(v.path));
            rows.emplace_back(
                "SHA-256", f ? cite(f->sha256, cited::SOURCE, "video " + v.name, v.path, f->size) +
                                   "<br>" + record_note(f->record)
                             : "<span class=\"bad\">never fingerprinted</span>");
            rows.emplace_back("Size", f ? bytes_text(f->size) : "not recorded");
            rows.emplace_back("Modification time", f ? or_dash(f->mtime) : "not recorded");
            rows.emplace_back(
                "Pictures",
                fmt::format("{} pictures, {} ({:.3f} s), {:.3f} frames per second, {} x {}",
                            v.total_frames, duration_text(v.duration), v.duration, v.fps,
                            v.resolution[0], v.resolution[1]));
            rows.emplace_back("Added to the case", or_dash(v.added));
            rows.emplace_back("Wall clock", clock_text(v.id));
            if (const Acquisition *a = history_.acquisition_of(v.id, v.path))
                rows.emplace_back("Came from", acquisition_text(*a));
            else if (const SourceFingerprint *first = history_.first_fingerprint_of(v.id, v.path))
                rows.emplace_back(
                    "Came from",
                    fmt::format("a file{} <br>{}",
                                first->source.empty() ? "" : " (" + e(first->source) + ")",
                                record_note(first->record)));
            else
                rows.emplace_back("Came from", "a file (no record of its arrival)");
            table(rows);
        }
    }

    const VideoClock *clock_of(const std::string &video_id) const
    {
        const auto it = facts_.clocks.find(video_id);
        return it == facts_.clocks.end() ? nullptr : &it->second;
    }

    std::string clock_text(const std::string &video_id) const
    {
        const VideoClock *clock = clock_of(video_id);
        if (!clock)
            return "not set: the times of this video are its own file times";
        std::string out = "first picture at " +
                          e(format_wall_ms(clock->start_utc_ms, facts_.clock_zone)) + " (" +
                          e(format_utc_ms(clock->start_utc_ms)) + ")";
        out += "<br>from: " + e(std::string(clock_source_label(clock->source)));
        if (const auto offset = clock->offset_ms())
            out += fmt::format("<br>offset: {:+.0f} ms (the camera's clock minus the reference "
                               "clock)",
                               *offset);
        else
            out += "<br>offset: the camera's own clock gave no time";
        if (clock->drift_s_per_hour != 0.0)
            out += fmt::format("<br>drift: {:+.3f} s per hour", clock->drift_s_per_hour);
        if (!clock->camera_zone.empty())
            out += "<br>camera's zone: " + e(clock->camera_zone);
        return out;
    }

    static std::string range_text(const RecorderRange &r)
    {
        std::string out = or_dash(r.start) + " to " + or_dash(r.end);
        if (!r.zone.empty())
            out += " (" + e(r.zone) + ")";
        if (!r.start_utc.empty())
            out += ", " + e(r.start_utc) + " to " + e(r.end_utc);
        if (r.seconds)
            out += fmt::format(", {:.3f} s", *r.seconds);
        return out;
    }

    std::string acquisition_text(const Acquisition &a) const
    {
        std::string device = a.device_kind;
        for (const std::string *part : {&a.device_address, &a.device_model})
            if (!part->empty())
                device += (device.empty() ? "" : ", ") + *part;
        if (!a.device_serial.empty())
            device += ", serial " + a.device_serial;
        device += ", firmware " + (a.device_firmware.empty() ? "not reported" : a.device_firmware);
        std::string out = "recorder " + e(device);
        std::string camera = a.camera_name;
        if (!a.camera_id.empty())
            camera += (camera.empty() ? "" : " ") + ("(" + a.camera_id + ")");
        if (!camera.empty())
            out += "<br>camera " + e(camera);
        out += "<br>range asked: " + range_text(a.asked);
        out += "<br>range covered: " +
               (a.covered.empty() ? std::string("not recorded") : range_text(a.covered));
        if (a.partial)
            out += *a.partial
                       ? "<br><span class=\"bad\">partial: the file covers less than was "
                         "asked</span>" +
                             (a.partial_reason.empty() ? "" : " (" + e(a.partial_reason) + ")")
                       : "<br>the file covers the range asked";
        if (!a.device_zone.empty())
            out += "<br>recorder's zone: " + e(a.device_zone);
        out += "<br>clock offset: " +
               (a.clock_offset_ms
                    ? fmt::format("{:+.0f} ms (the recorder's clock minus this computer's{})",
                                  *a.clock_offset_ms,
                                  a.offset_source.empty() ? "" : "; " + e(a.offset_source))
                    : std::string("not measured"));
        out += "<br>download: " + or_dash(a.outcome) + (a.error.empty() ? "" : ": " + e(a.error));
        if (!a.stream_end.empty())
            out += "; its end: " + e(a.stream_end);
        return out + "<br>" + record_note(a.record);
    }

    // ---- 4. Analysis runs ----------------------------------------------------------------------

    void section_runs()
    {
        out_ += "<h2>Analysis runs</h2>\n";
        if (history_.runs.empty())
            out_ += "<p>No analysis run is recorded.</p>\n";
        int n = 0;
        for (const AnalysisRunEntry &r : history_.runs) {
            const std::string name = video_name(r.video_id, r.path);
            out_ += fmt::format("<h3>Run {}: {}</h3>\n", ++n, e(name));
            std::vector<std::pair<std::string, std::string>> rows;
            rows.emplace_back("Recorded", record_note(r.record));
            rows.emplace_back("Video", e(r.path) + "<br>SHA-256 " +
                                           cite(r.sha256, cited::SOURCE, "video " + name, r.path));
            if (r.imported)
                rows.emplace_back(
                    "Made by",
                    "the headless analyzer; imported from " + or_dash(r.result_file) +
                        "<br>result SHA-256 " +
                        cite(r.result_sha256, cited::RESULT,
                             "analysis result " + fs::path(r.result_file).filename().string(),
                             r.result_file));
            if (r.derived)
                rows.emplace_back(
                    "Made by",
                    "asking the motion index " + or_dash(r.index_file) +
                        " again, without decoding the video<br>index SHA-256 " +
                        cite(r.index_sha256, cited::MOTION_INDEX,
                             "motion index " + fs::path(r.index_file).filename().string(),
                             r.index_file));
            rows.emplace_back("Analytics", analytics_text(r.analytics));
            rows.emplace_back("Parameters", parameters_text(r));
            rows.emplace_back("Detector library", or_dash(r.detector_library));
            rows.emplace_back("Detector model SHA-256",
                              r.model_sha256.empty()
                                  ? std::string("no model (no object detector in this run)")
                                  : cite(r.model_sha256, cited::MODEL,
                                         "detector model of run " + std::to_string(n)));
            rows.emplace_back("Pictures examined",
                              fmt::format("{}; {}", frame_range_text(r.first_frame, r.last_frame),
                                          r.frames_examined
                                              ? std::to_string(*r.frames_examined) + " read"
                                              : std::string("count not recorded")));
            std::string events = r.events ? std::to_string(*r.events) + " found" : "not recorded";
            if (r.events_stored && r.events && *r.events_stored != *r.events)
                events += fmt::format(", {} kept in the case", *r.events_stored);
            rows.emplace_back("Events", events);
            rows.emplace_back("Outcome", or_dash(r.outcome) +
                                             (r.error.empty() ? std::string() : ": " + e(r.error)));
            table(rows);
        }
    }

    static std::string analytics_text(const Json &analytics)
    {
        if (analytics.is_array()) {
            std::string out;
            for (const Json &a : analytics)
                out += (out.empty() ? "" : ", ") + e(json_text(a));
            return out.empty() ? "&mdash;" : out;
        }
        return e(json_text(analytics));
    }

    static std::string parameters_text(const AnalysisRunEntry &r)
    {
        std::string out;
        const auto line = [&](const std::string &key, const std::string &value) {
            out += (out.empty() ? "" : "<br>") + e(key) + ": " + e(value);
        };
        if (r.threshold)
            line("threshold", std::to_string(*r.threshold));
        if (r.threshold_share)
            line("threshold share of the area", fmt::format("{}", *r.threshold_share));
        if (r.trigger_fps)
            line("analysed at", fmt::format("{} pictures per second", *r.trigger_fps));
        const std::string flat = readable_details(r.parameters);
        // One parameter per line, every one of them.
        std::size_t start = 0;
        while (start < flat.size()) {
            const auto end = flat.find("; ", start);
            const std::string item = flat.substr(start, end - start);
            const auto colon = item.find(": ");
            if (colon == std::string::npos)
                line(item, "");
            else
                line(item.substr(0, colon), item.substr(colon + 2));
            if (end == std::string::npos)
                break;
            start = end + 2;
        }
        if (r.polygons.is_array() && !r.polygons.empty()) {
            std::string names;
            for (const Json &p : r.polygons)
                names +=
                    (names.empty() ? "" : ", ") +
                    (p.is_object() && p.contains("name") ? json_text(p["name"]) : json_text(p));
            line("areas of interest", names);
        } else {
            line("areas of interest", "none (the whole picture)");
        }
        return out;
    }

    // ---- 5. Events -----------------------------------------------------------------------------

    bool section_events()
    {
        out_ += "<h2 style=\"page-break-before: always\">Events flagged or reviewed</h2>\n";
        if (facts_.marked_events.empty()) {
            out_ += "<p>The examiner flagged or reviewed no event.</p>\n";
            return true;
        }
        std::vector<const Event *> events;
        for (const Event &ev : facts_.marked_events)
            events.push_back(&ev);
        // By video in the case's order, then by picture.
        std::map<std::string, std::size_t> order;
        for (std::size_t i = 0; i < facts_.videos.size(); ++i)
            order[facts_.videos[i].id] = i;
        std::stable_sort(events.begin(), events.end(), [&](const Event *a, const Event *b) {
            const auto oa = order.count(a->video_id) ? order[a->video_id] : order.size();
            const auto ob = order.count(b->video_id) ? order[b->video_id] : order.size();
            return oa != ob ? oa < ob : a->frame < b->frame;
        });
        std::string current_video = "\x01";
        const auto total = static_cast<double>(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (stop_.stop_requested())
                return false;
            if (i % 25 == 0)
                report(0.1 + 0.8 * static_cast<double>(i) / total,
                       fmt::format("Event {} of {}", i + 1, events.size()));
            const Event &ev = *events[i];
            if (ev.video_id != current_video) {
                current_video = ev.video_id;
                const auto it = videos_.find(ev.video_id);
                out_ += "<h3>" +
                        e(it != videos_.end() ? it->second->name : "video " + ev.video_id) +
                        "</h3>\n";
            }
            event_block(ev);
            ++doc_.events_shown;
        }
        return true;
    }

    void event_block(const Event &ev)
    {
        std::string picture;
        if (ev.thumbnail.empty()) {
            picture = "<span class=\"note\">no thumbnail</span>";
        } else if (auto image = load_thumbnail(ev.thumbnail)) {
            const int shown_w = std::max(image->width, THUMBNAIL_SHOWN_WIDTH);
            const int shown_h = image->width > 0 ? image->height * shown_w / image->width : 0;
            picture = fmt::format("<img src=\"{}\" width=\"{}\" height=\"{}\" alt=\"frame {}\">",
                                  image->name, shown_w, shown_h, ev.frame);
            doc_.images.push_back(std::move(*image));
        } else {
            picture = "<span class=\"note\">thumbnail not shown: it is missing, not a picture, "
                      "or outside the case's thumbnail folder</span>";
        }
        std::string facts;
        const auto line = [&](const std::string &label, const std::string &value) {
            facts += (facts.empty() ? "" : "<br>") + ("<b>" + e(label) + "</b> " + value);
        };
        line("Frame", std::to_string(ev.frame));
        line("File time", e(file_time_text(ev.timestamp)));
        if (const VideoClock *clock = clock_of(ev.video_id))
            line("Wall-clock time",
                 e(format_wall_ms(clock->wall_ms(ev.timestamp), facts_.clock_zone)) + " (" +
                     e(std::string(clock_source_label(clock->source))) + ")");
        else
            line("Wall-clock time", "not set");
        std::string kind = ev.type;
        if (!ev.subtype.empty())
            kind += " / " + ev.subtype;
        line("Type", or_dash(kind));
        if (const std::string classes = classes_of(ev); !classes.empty())
            line("Classes", e(classes));
        line("Confidence", fmt::format("{:.2f}", ev.confidence));
        std::string marks;
        if (ev.flagged)
            marks = "flagged";
        if (ev.reviewed)
            marks += marks.empty() ? "reviewed" : ", reviewed";
        line("Examiner", marks);
        line("Notes", ev.notes.empty() ? std::string("&mdash;") : e(ev.notes));
        out_ += fmt::format("<table width=\"100%\" border=\"1\" cellspacing=\"0\" "
                            "cellpadding=\"4\"><tr><td width=\"{}\">{}</td><td>{}</td></tr>"
                            "</table>\n",
                            THUMBNAIL_SHOWN_WIDTH + 8, picture, facts);
    }

    std::optional<ReportImage> load_thumbnail(const std::string &stored)
    {
        if (thumbnails_dir_.empty())
            return std::nullopt;
        const auto real = own_thumbnail(thumbnails_dir_, stored);
        if (!real)
            return std::nullopt;
        auto bytes = read_small_file(*real, MAX_THUMBNAIL_BYTES);
        if (!bytes)
            return std::nullopt;
        // Only what decodes as a picture goes into the report.
        const cv::Mat raw(1, static_cast<int>(bytes->size()), CV_8UC1, bytes->data());
        cv::Mat decoded;
        try {
            decoded = cv::imdecode(raw, cv::IMREAD_COLOR);
        } catch (const cv::Exception &) {
            decoded.release();
        }
        if (decoded.empty())
            return std::nullopt;
        ReportImage image;
        const bool png = bytes->size() > 4 && bytes->compare(0, 4, "\x89PNG") == 0;
        const bool jpeg = bytes->size() > 3 && bytes->compare(0, 3, "\xFF\xD8\xFF") == 0;
        if (!png && !jpeg)
            return std::nullopt;
        image.mime = png ? "image/png" : "image/jpeg";
        image.name = fmt::format("{}:{}", IMAGE_SCHEME, doc_.images.size() + 1);
        image.bytes = std::move(*bytes);
        image.width = decoded.cols;
        image.height = decoded.rows;
        return image;
    }

    // ---- 6. Clips and stills -------------------------------------------------------------------

    void section_exports()
    {
        out_ += "<h2>Exported clips and stills</h2>\n";
        if (history_.exports.empty())
            out_ += "<p>No clip, still, redacted copy or mosaic was exported.</p>\n";
        for (const ExportEntry &x : history_.exports) {
            const bool clip = x.kind == ExportEntry::Kind::Clip;
            const bool redacted = x.kind == ExportEntry::Kind::Redacted;
            const bool mosaic = x.kind == ExportEntry::Kind::Mosaic;
            const std::string name = fs::path(x.path).filename().string();
            const std::string kind = export_kind_text(x.kind);
            std::string heading = kind + " " + name;
            heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
            out_ += "<h3>" + e(heading) + "</h3>\n";
            std::vector<std::pair<std::string, std::string>> rows;
            rows.emplace_back("File", or_dash(x.path));
            rows.emplace_back("SHA-256", cite(x.sha256,
                                              clip       ? cited::CLIP
                                              : redacted ? cited::REDACTED
                                              : mosaic   ? cited::MOSAIC
                                                         : cited::STILL,
                                              kind + " " + name, x.path, x.size));
            rows.emplace_back("Size", bytes_text(x.size));
            if (!x.sidecar.empty()) {
                const std::string what = redacted ? "redaction log" : "sidecar";
                rows.emplace_back(
                    redacted ? "Redaction log" : "Provenance sidecar",
                    e(x.sidecar) + "<br>SHA-256 " +
                        cite(x.sidecar_sha256, cited::SIDECAR, what + " of " + name, x.sidecar));
            }
            if (mosaic) {
                rows.emplace_back("Sources", tiles_text(x));
                rows.emplace_back(
                    "Range", e(fmt::format("{} to {} (UTC), shown in {}", or_unknown(x.start_utc),
                                           or_unknown(x.end_utc), or_unknown(x.zone))));
                rows.emplace_back("Processing steps", steps_text(x));
                rows.emplace_back("Recorded", record_note(x.record));
                table(rows);
                continue;
            }
            const std::string source = video_name(x.video_id, x.source_path);
            rows.emplace_back("Source", or_dash(x.source_path) + "<br>SHA-256 " +
                                            cite(x.source_sha256, cited::SOURCE, "video " + source,
                                                 x.source_path));
            std::string range = frame_range_text(x.first_frame, x.last_frame);
            if (x.start_seconds && x.end_seconds)
                range += fmt::format(" (file time {} to {})", file_time_text(*x.start_seconds),
                                     file_time_text(*x.end_seconds));
            if (!x.frames.empty() && !clip)
                range += fmt::format("; {} picture{} used", x.frames.size(),
                                     x.frames.size() == 1 ? "" : "s");
            if (x.event_frame)
                range += fmt::format("; around the event at frame {}", *x.event_frame);
            rows.emplace_back("Source range", e(range));
            if (!x.detection_frames.empty())
                rows.emplace_back("Pictures with detections", e(numbers_text(x.detection_frames)));
            rows.emplace_back("Processing steps", steps_text(x));
            rows.emplace_back("Recorded", record_note(x.record));
            table(rows);
        }
    }

    static std::string or_unknown(const std::string &text)
    {
        return text.empty() ? std::string("unknown") : text;
    }

    // Each tile of a mosaic: its camera, the video with its hash, the pictures taken from it.
    std::string tiles_text(const ExportEntry &x)
    {
        if (x.tiles.empty())
            return "not recorded";
        std::string out;
        for (const ExportEntry::Tile &t : x.tiles) {
            const std::string name = video_name(t.video_id, t.path);
            out += (out.empty() ? "" : "<br>") +
                   e(fmt::format("tile {}, camera {}: {}", t.tile + 1, or_unknown(t.camera),
                                 t.path.empty() ? name : t.path)) +
                   "<br>SHA-256 " + cite(t.sha256, cited::SOURCE, "video " + name, t.path) +
                   "<br>" + e(frame_range_text(t.first_frame, t.last_frame));
        }
        return out;
    }

    static std::string numbers_text(const std::vector<std::int64_t> &numbers)
    {
        std::string out;
        for (const std::int64_t n : numbers)
            out += (out.empty() ? "" : ", ") + std::to_string(n);
        return out;
    }

    // The steps the record lists, else those of the sidecar, read only when it is the file the
    // case log recorded.
    std::string steps_text(const ExportEntry &x) const
    {
        std::vector<std::string> steps = x.steps;
        std::string note;
        if (steps.empty() && !x.sidecar.empty()) {
            const auto data = read_small_file(x.sidecar, MAX_SIDECAR_BYTES);
            if (!data)
                note = "the sidecar cannot be read";
            else if (!x.sidecar_sha256.empty() && sha256_hex(*data) != x.sidecar_sha256)
                note = "the sidecar differs from the one recorded; its steps are not shown";
            else
                try {
                    const Json doc = parse_json(*data);
                    if (const Json *list = member(doc, "processing_steps");
                        list && list->is_array())
                        for (const Json &step : *list)
                            steps.push_back(processing_step_text(step));
                } catch (const std::exception &) {
                    note = "the sidecar is not readable JSON";
                }
        }
        std::string out;
        for (std::size_t i = 0; i < steps.size(); ++i)
            out += fmt::format("{}{}. {}", i ? "<br>" : "", i + 1, e(steps[i]));
        if (out.empty())
            out = "none recorded";
        if (!note.empty())
            out += "<br><span class=\"bad\">" + e(note) + "</span>";
        return out;
    }

    // ---- 7. Integrity --------------------------------------------------------------------------

    void section_integrity()
    {
        out_ += "<h2>Integrity</h2>\n";
        std::vector<std::pair<std::string, std::string>> rows;
        if (const VerificationEntry *v = history_.last_verification()) {
            rows.emplace_back("Last verification", record_note(v->record));
            rows.emplace_back("Result", verification_verdict(*v));
            if (!v->head_sha256.empty())
                rows.emplace_back("Case log head verified",
                                  fmt::format("record {}, SHA-256 {}", v->head_records.value_or(0),
                                              cite(v->head_sha256, cited::LOG_RECORD,
                                                   "head of the case log at the verification", {},
                                                   -1, v->head_records.value_or(0))));
            rows.emplace_back("Verification record",
                              fmt::format("record {}, SHA-256 of its line {}", v->record.seq,
                                          cite(v->record.line_sha256, cited::LOG_RECORD,
                                               "case log record of the last verification", {}, -1,
                                               v->record.seq)));
            rows.emplace_back("Case file", v->case_file.empty()
                                               ? std::string("not checked by that verification")
                                               : e(v->case_file));
            rows.emplace_back("Signed by",
                              v->key_fingerprint.empty()
                                  ? std::string("<span class=\"bad\">the record is not "
                                                "signed</span>")
                                  : "examiner key (Ed25519), fingerprint " +
                                        cite(v->key_fingerprint, cited::SIGNING_KEY,
                                             "examiner key that signed the verification"));
        } else {
            rows.emplace_back("Last verification",
                              "<span class=\"bad\">no integrity verification is recorded</span>");
        }
        rows.emplace_back("Case log when this report was made", e(in_.chain.describe()));
        std::string keys;
        for (const std::string &key : history_.signing_keys)
            keys += (keys.empty() ? "" : "<br>") +
                    cite(key, cited::SIGNING_KEY, "examiner key that signed case log records");
        rows.emplace_back("Keys that signed its records",
                          keys.empty() ? std::string("none: its records are not signed") : keys);
        if (!in_.records.empty()) {
            const CustodyRecord &last = in_.records.back();
            rows.emplace_back("Its head",
                              fmt::format("record {}, SHA-256 {}", last.seq,
                                          cite(last.line_sha256, cited::LOG_RECORD,
                                               "head of the case log when the report was made", {},
                                               -1, last.seq)));
        }
        table(rows);
    }

    // ---- Appendix ------------------------------------------------------------------------------

    bool section_appendix()
    {
        out_ += fmt::format("<h2 id=\"{}\" style=\"page-break-before: always\">Appendix: the case "
                            "log</h2>\n",
                            APPENDIX_ANCHOR);
        out_ += fmt::format("<p class=\"note\">Every record of the case log {}, in order, as it "
                            "reads. {}</p>\n",
                            e(CustodyLog::for_project(facts_.case_file).path()),
                            e(in_.chain.describe()));
        const auto total = static_cast<double>(std::max<std::size_t>(1, in_.records.size()));
        for (std::size_t i = 0; i < in_.records.size(); ++i) {
            if (i % 200 == 0) {
                if (stop_.stop_requested())
                    return false;
                report(0.9 + 0.1 * static_cast<double>(i) / total, "Case log appendix");
            }
            const CustodyRecord &r = in_.records[i];
            // One block per line: a block is drawn whole on every page it reaches.
            out_ += fmt::format("<div class=\"log\"><b>{}</b> &nbsp;{} &nbsp;{} &nbsp;<b>{}</b>"
                                "</div>\n",
                                r.seq, e(r.time), e(r.user), e(r.action));
            for (const auto &[key, value] : readable_fields(r.details))
                out_ += fmt::format("<div class=\"field\">{}: {}</div>\n", e(key), e(value));
        }
        return true;
    }

    const ReportInput &in_;
    const CaseFacts &facts_;
    CaseHistory history_;
    std::stop_token stop_;
    const ReportProgress &progress_;
    std::map<std::string, const VideoFile *> videos_;
    std::string thumbnails_dir_;
    std::set<std::pair<std::string, std::string>> cited_;
    ReportDocument doc_;
    std::string out_;
};

} // namespace

// ---- Snapshot
// -------------------------------------------------------------------------------------

CaseFacts case_facts(const Project &project)
{
    CaseFacts s;
    s.name = project.name;
    s.description = project.description;
    s.created = project.created;
    s.modified = project.modified;
    if (project.file_path) {
        std::error_code ec;
        s.case_file = fs::absolute(*project.file_path, ec).string();
    }
    s.settings = project.settings;
    s.properties = case_properties(project);
    s.clock_zone = case_clock_zone(project);
    for (const auto &v : project.videos)
        if (auto clock = video_clock(project, v->id))
            s.clocks.emplace(v->id, std::move(*clock));
    for (const auto &v : project.videos)
        s.videos.push_back(*v);
    for (const auto &v : project.views)
        s.views.push_back(*v);
    s.event_count = static_cast<std::int64_t>(project.events.size());
    for (const auto &ev : project.events) {
        ++s.events_per_video[ev->video_id];
        if (ev->flagged || ev->reviewed)
            s.marked_events.push_back(*ev);
    }
    return s;
}

// ---- Composition
// ----------------------------------------------------------------------------------

ReportDocument compose_case_report(const ReportInput &input, std::stop_token stop,
                                   const ReportProgress &progress)
{
    try {
        return Composer(input, std::move(stop), progress).run();
    } catch (const std::exception &ex) {
        // Nothing in the case should make composing throw; if it does, no half report is made.
        logger()->error("Cannot compose the case report: {}", ex.what());
        ReportDocument doc;
        doc.cancelled = true;
        return doc;
    }
}

std::string standalone_html(const ReportDocument &report)
{
    std::string html = report.html;
    for (const ReportImage &image : report.images) {
        const std::string needle = "src=\"" + image.name + "\"";
        const std::string replacement =
            "src=\"data:" + image.mime + ";base64," + base64_encode(image.bytes) + "\"";
        if (const auto at = html.find(needle); at != std::string::npos)
            html.replace(at, needle.size(), replacement);
    }
    return html;
}

std::string reports_dir_of(const std::string &case_file)
{
    std::error_code ec;
    return (fs::absolute(fs::path(case_file), ec).parent_path() / "reports").string();
}

} // namespace casemire::disclosure
