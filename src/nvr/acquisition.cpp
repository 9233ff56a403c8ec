#include "nvr/acquisition.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/html_text.h"

namespace casemire::nvr {
namespace {

using nlohmann::ordered_json;
using vtcore::adapters::format_utc_ms;
using vtcore::adapters::format_utc_offset;

std::string seconds_text(double s)
{
    return fmt::format("{:.1f}", s);
}

std::string offset_text(const std::optional<std::chrono::milliseconds> &ms)
{
    if (!ms)
        return "unknown";
    return fmt::format("{:+.3f} s", static_cast<double>(ms->count()) / 1000.0);
}

// The text of a range on this computer's clock, when it can be told.
std::string computer_range_text(DeviceTime start, DeviceTime end, const RecorderClock &clock)
{
    const auto a = clock.to_computer(start);
    const auto b = clock.to_computer(end);
    if (!clock.zone_known() || !a || !b)
        return "unknown (the recorder's zone or clock offset is unknown)";
    return format_utc_ms(*a) + " to " + format_utc_ms(*b);
}

} // namespace

std::string address_without_credentials(std::string_view url)
{
    const auto scheme = url.find("://");
    const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t host_end = std::min(url.size(), url.find_first_of("/?#", host_start));
    const auto at = url.substr(host_start, host_end - host_start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

ordered_json camera_record(const NVRCamera &c)
{
    return ordered_json{{"id", c.id},
                        {"name", c.name},
                        {"model", c.model},
                        {"vendor", c.vendor},
                        {"status", c.status},
                        {"server_id", c.server_id},
                        {"physical_id", address_without_credentials(c.physical_id)},
                        {"mac", c.mac},
                        {"url", address_without_credentials(c.url)}};
}

std::string format_wall_clock(LocalDateTime t)
{
    return vtcore::adapters::format_local(t);
}

ordered_json range_record(DeviceTime start, DeviceTime end, const RecorderClock &clock)
{
    const bool zoned = clock.zone_known();
    const auto a = clock.to_computer(start);
    const auto b = clock.to_computer(end);
    const auto utc_or_null = [&](std::optional<DeviceTime> t) {
        return zoned && t ? ordered_json(format_utc_ms(*t)) : ordered_json();
    };
    return ordered_json{{"start", format_wall_clock(clock.to_local(start))},
                        {"end", format_wall_clock(clock.to_local(end))},
                        {"zone", clock.zone_name()},
                        {"utc_offset", zoned ? format_utc_offset(clock.utc_offset_at(start))
                                             : std::string("unknown")},
                        {"start_utc", utc_or_null(start)},
                        {"end_utc", utc_or_null(end)},
                        {"computer_start_utc", utc_or_null(a)},
                        {"computer_end_utc", utc_or_null(b)}};
}

ordered_json clock_record(const RecorderClock &clock)
{
    return ordered_json{
        {"zone", clock.zone_known() ? ordered_json(clock.zone_name()) : ordered_json()},
        {"zone_source", clock.zone_source},
        {"offset_ms", clock.offset ? ordered_json(clock.offset->count()) : ordered_json()},
        {"offset_source", clock.offset_source},
        {"measured_utc",
         clock.offset ? ordered_json(format_utc_ms(clock.measured_at)) : ordered_json()}};
}

std::string device_range_text(DeviceTime start, DeviceTime end, const RecorderClock &clock)
{
    std::string zone = clock.zone_name();
    if (clock.zone_known())
        zone += ", " + format_utc_offset(clock.utc_offset_at(start));
    return format_wall_clock(clock.to_local(start)) + " to " +
           format_wall_clock(clock.to_local(end)) + " (" + zone + ")";
}

ordered_json acquisition_details(const ExportJob &job, std::string_view nvr_type_value)
{
    ordered_json d;
    d["device"] = ordered_json{{"kind", std::string(nvr_type_value)},
                               {"address", address_without_credentials(job.device)},
                               {"model", job.device_model},
                               {"serial", job.device_serial}};
    d["camera"] = camera_record(job.camera);
    d["clock"] = clock_record(job.clock);
    d["asked"] = range_record(job.start_time, job.end_time, job.clock);
    if (job.kept() && job.covered_start && job.covered_end) {
        d["covered"] = range_record(*job.covered_start, *job.covered_end, job.clock);
        d["covered"]["seconds"] = std::round(job.covered_seconds * 1000.0) / 1000.0;
    }
    if (!job.recorded.empty()) {
        ordered_json recorded = ordered_json::array();
        for (const auto &r : job.recorded)
            recorded.push_back(range_record(r.start, r.end, job.clock));
        d["recorded"] = recorded;
    }
    d["stream_end"] = std::string(vtcore::media::stream_end_name(job.stream_end));
    d["clock_offset_ms"] =
        job.clock.offset ? ordered_json(job.clock.offset->count()) : ordered_json();
    d["bytes"] = job.bytes;
    d["sha256"] = job.sha256;
    d["output_path"] = job.output_path;
    d["outcome"] = job.status;
    if (!job.partial_reason.empty())
        d["partial_reason"] = job.partial_reason;
    if (!job.error.empty())
        d["error"] = job.error;
    return d;
}

std::vector<CoverageGap> coverage_gaps(const std::vector<ExportJob> &jobs, double tolerance_seconds)
{
    using namespace std::chrono;
    const auto tolerance = duration_cast<milliseconds>(duration<double>(tolerance_seconds));
    std::vector<CoverageGap> gaps;
    for (const auto &job : jobs) {
        if (!job.kept()) {
            gaps.push_back({job.camera.name, job.start_time, job.end_time, job.clock,
                            job.error.empty() ? "download " + job.status
                                              : "download " + job.status + ": " + job.error});
            continue;
        }
        // Where the recorder's own listing holds no footage.
        DeviceTime from = job.start_time;
        DeviceTime listed_end = job.end_time;
        if (!job.recorded.empty()) {
            for (const auto &r : job.recorded) {
                if (r.start - from > tolerance)
                    gaps.push_back({job.camera.name, from, r.start, job.clock,
                                    "the recorder holds no footage here"});
                from = std::max(from, r.end);
            }
            if (job.end_time - from > tolerance)
                gaps.push_back({job.camera.name, from, job.end_time, job.clock,
                                "the recorder holds no footage here"});
            listed_end = std::min(job.end_time, job.recorded.back().end);
        }
        // Where the file stops before the footage the recorder holds (its end is placed through
        // the listed stretches).
        if (job.covered_end && listed_end - *job.covered_end > tolerance)
            gaps.push_back(
                {job.camera.name, *job.covered_end, listed_end, job.clock,
                 job.stream_end == StreamEnd::Cut
                     ? "the download was cut here"
                     : "the recorder's file ends " +
                           seconds_text(duration<double>(listed_end - *job.covered_end).count()) +
                           " s before this"});
    }
    return gaps;
}

std::string acquisition_report_html(const AcquisitionSession &s)
{
    const auto e = [](std::string_view t) { return html_escape(t); };
    std::string h;
    h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Recorder acquisition "
         "report</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:"
         "collapse}td,th{border:1px solid #999;padding:4px 8px;text-align:left;vertical-align:"
         "top}.hash{font-family:monospace;word-break:break-all}.bad{color:#b00020}"
         ".part{color:#8a5a00}</style></head><body>\n";
    h += "<h1>Recorder acquisition report</h1>\n<h2>What was asked</h2>\n<table>\n";
    const auto row = [&](std::string_view k, std::string_view v) {
        h += "<tr><th>" + e(k) + "</th><td>" + e(v) + "</td></tr>\n";
    };
    row("Recorder kind", s.nvr_type_value);
    row("Address", address_without_credentials(s.address));
    row("Account", s.username);
    row("Range (recorder's clock)", device_range_text(s.start_time, s.end_time, s.clock));
    row("Range (this computer's clock, UTC)",
        computer_range_text(s.start_time, s.end_time, s.clock));
    row("Range entered in",
        s.entered_in == "computer" ? "this computer's clock" : "the recorder's clock");
    row("Split", s.split_minutes ? std::to_string(*s.split_minutes) + " min" : "no");
    row("Container", s.format);
    row("Output folder", s.output_dir);
    row("Session started (UTC)", s.started_utc);
    row("Report made (UTC)", s.made_utc);
    std::vector<std::string> cameras;
    for (const auto &j : s.jobs)
        if (std::find(cameras.begin(), cameras.end(), j.camera.display_text()) == cameras.end())
            cameras.push_back(j.camera.display_text());
    std::string camera_list;
    for (const auto &c : cameras)
        camera_list += (camera_list.empty() ? "" : ", ") + c;
    row("Cameras", camera_list);
    h += "</table>\n";

    std::string model, serial;
    RecorderClock clock = s.clock;
    for (const auto &j : s.jobs) {
        if (model.empty())
            model = j.device_model;
        if (serial.empty())
            serial = j.device_serial;
        // The worker's measurement, nearest the downloads, where there is one.
        if (j.clock.offset && j.status != "pending")
            clock = j.clock;
    }
    h += "<h2>Device</h2>\n<table>\n";
    row("Model", model.empty() ? "not reported" : model);
    row("Serial number", serial.empty() ? "not reported" : serial);
    row("Time zone", clock.zone_name() + " (" + clock.zone_source + ")");
    row("Clock offset (device minus this computer)",
        offset_text(clock.offset) + (clock.offset ? " (" + clock.offset_source + ", measured at " +
                                                        format_utc_ms(clock.measured_at) + ")"
                                                  : std::string()));
    h += "</table>\n";

    h += "<h2>What came back</h2>\n<table>\n<tr><th>Camera</th><th>Range asked</th><th>Range "
         "covered</th><th>Outcome</th><th>File</th><th>Size</th><th>SHA-256</th></tr>\n";
    for (const auto &j : s.jobs) {
        const bool kept = j.kept();
        std::string covered = "-";
        if (kept && j.covered_start && j.covered_end)
            covered = device_range_text(*j.covered_start, *j.covered_end, j.clock) + ", " +
                      seconds_text(j.covered_seconds) + " s (download " +
                      std::string(vtcore::media::stream_end_name(j.stream_end)) + ")";
        std::string outcome = j.status;
        if (!j.partial_reason.empty())
            outcome += ": " + j.partial_reason;
        if (!j.error.empty())
            outcome += ": " + j.error;
        const char *css = j.status == "complete" ? "" : kept ? " class=\"part\"" : " class=\"bad\"";
        h += "<tr><td>" + e(j.camera.display_text()) + "<br><small>id " + e(j.camera.id) +
             (j.camera.server_id.empty() ? "" : ", recorder " + e(j.camera.server_id)) +
             (j.camera.physical_id.empty()
                  ? ""
                  : ", " + e(address_without_credentials(j.camera.physical_id))) +
             (j.camera.mac.empty() ? "" : ", MAC " + e(j.camera.mac)) + "</small></td><td>" +
             e(device_range_text(j.start_time, j.end_time, j.clock)) + "<br><small>" +
             e(computer_range_text(j.start_time, j.end_time, j.clock)) + "</small></td><td>" +
             e(covered) + "</td><td" + css + ">" + e(outcome) + "</td><td>" + e(j.output_path) +
             "</td><td>" + (kept ? e(std::to_string(j.bytes) + " bytes") : "-") +
             "</td><td class=\"hash\">" + (kept ? e(j.sha256) : "-") + "</td></tr>\n";
    }
    h += "</table>\n<h2>Gaps</h2>\n";
    const auto gaps = coverage_gaps(s.jobs);
    if (gaps.empty()) {
        h += "<p>Every range asked is covered by a kept file.</p>\n";
    } else {
        h += "<table>\n<tr><th>Camera</th><th>Not covered</th><th>Why</th></tr>\n";
        for (const auto &g : gaps)
            h += "<tr><td>" + e(g.camera) + "</td><td>" +
                 e(device_range_text(g.start, g.end, g.clock)) + "</td><td>" + e(g.reason) +
                 "</td></tr>\n";
        h += "</table>\n";
    }
    h += "<p><small>Times on the recorder's clock are its wall clock in its zone; this computer's "
         "clock is the recorder's less the measured offset. Hashes are SHA-256 of each file as it "
         "was written to disk during the download.</small></p>\n</body></html>\n";
    return h;
}

} // namespace casemire::nvr
