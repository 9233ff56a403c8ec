#include "nvr/acquisition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/html_text.h"

namespace casemire::nvr {
namespace {

using nlohmann::ordered_json;

ordered_json camera_json(const NVRCamera &c)
{
    return ordered_json{{"id", c.id},
                        {"name", c.name},
                        {"model", c.model},
                        {"vendor", c.vendor},
                        {"status", c.status},
                        {"server_id", c.server_id},
                        {"physical_id", c.physical_id},
                        {"mac", c.mac},
                        {"url", address_without_credentials(c.url)}};
}

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

std::string offset_text(const std::optional<std::int64_t> &ms)
{
    if (!ms)
        return "unknown";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%+.3f s", static_cast<double>(*ms) / 1000.0);
    return buf;
}

std::string size_text(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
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

std::string format_wall_clock(LocalDateTime t)
{
    return vtcore::adapters::format_local(t);
}

ordered_json acquisition_details(const ExportJob &job, std::string_view nvr_type_value)
{
    ordered_json d;
    d["device"] = ordered_json{{"kind", std::string(nvr_type_value)},
                               {"address", address_without_credentials(job.device)},
                               {"model", job.device_model},
                               {"serial", job.device_serial}};
    d["camera"] = camera_json(job.camera);
    d["asked"] = ordered_json{{"start", format_wall_clock(job.start_time)},
                              {"end", format_wall_clock(job.end_time)}};
    if (job.status == "complete" && job.covered_start && job.covered_end)
        d["covered"] = ordered_json{{"start", format_wall_clock(*job.covered_start)},
                                    {"end", format_wall_clock(*job.covered_end)},
                                    {"seconds", std::round(job.covered_seconds * 1000.0) / 1000.0}};
    d["clock_offset_ms"] =
        job.clock_offset_ms ? ordered_json(*job.clock_offset_ms) : ordered_json();
    d["bytes"] = job.bytes;
    d["sha256"] = job.sha256;
    d["output_path"] = job.output_path;
    d["outcome"] = job.status;
    if (!job.error.empty())
        d["error"] = job.error;
    return d;
}

std::vector<CoverageGap> coverage_gaps(const std::vector<ExportJob> &jobs, double tolerance_seconds)
{
    std::vector<CoverageGap> gaps;
    for (const auto &job : jobs) {
        if (job.status != "complete") {
            gaps.push_back({job.camera.name, job.start_time, job.end_time,
                            job.error.empty() ? "download " + job.status
                                              : "download " + job.status + ": " + job.error});
            continue;
        }
        const double missing = job.duration_seconds() - job.covered_seconds;
        if (job.covered_end && missing > tolerance_seconds && *job.covered_end < job.end_time)
            gaps.push_back(
                {job.camera.name, *job.covered_end, job.end_time,
                 "the recorder's file ends " + seconds_text(missing) + " s before the end asked"});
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
         "top}.hash{font-family:monospace;word-break:break-all}.bad{color:#b00020}</style>"
         "</head><body>\n";
    h += "<h1>Recorder acquisition report</h1>\n<h2>What was asked</h2>\n<table>\n";
    const auto row = [&](std::string_view k, std::string_view v) {
        h += "<tr><th>" + e(k) + "</th><td>" + e(v) + "</td></tr>\n";
    };
    row("Recorder kind", s.nvr_type_value);
    row("Address", address_without_credentials(s.address));
    row("Account", s.username);
    row("Range", format_wall_clock(s.start_time) + " to " + format_wall_clock(s.end_time));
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
    std::optional<std::int64_t> offset;
    for (const auto &j : s.jobs) {
        if (model.empty())
            model = j.device_model;
        if (serial.empty())
            serial = j.device_serial;
        if (!offset)
            offset = j.clock_offset_ms;
    }
    h += "<h2>Device</h2>\n<table>\n";
    row("Model", model.empty() ? "not reported" : model);
    row("Serial number", serial.empty() ? "not reported" : serial);
    row("Clock offset (device minus this computer)", offset_text(offset));
    h += "</table>\n";

    h += "<h2>What came back</h2>\n<table>\n<tr><th>Camera</th><th>Range asked</th><th>Range "
         "covered</th><th>Outcome</th><th>File</th><th>Size</th><th>SHA-256</th></tr>\n";
    for (const auto &j : s.jobs) {
        const bool ok = j.status == "complete";
        std::string covered = "-";
        if (ok && j.covered_start && j.covered_end)
            covered = format_wall_clock(*j.covered_start) + " to " +
                      format_wall_clock(*j.covered_end) + " (" + seconds_text(j.covered_seconds) +
                      " s)";
        std::string outcome = j.status;
        if (!j.error.empty())
            outcome += ": " + j.error;
        h += "<tr><td>" + e(j.camera.display_text()) + "<br><small>id " + e(j.camera.id) +
             (j.camera.server_id.empty() ? "" : ", recorder " + e(j.camera.server_id)) +
             (j.camera.physical_id.empty() ? "" : ", " + e(j.camera.physical_id)) +
             (j.camera.mac.empty() ? "" : ", MAC " + e(j.camera.mac)) + "</small></td><td>" +
             e(format_wall_clock(j.start_time)) + " to " + e(format_wall_clock(j.end_time)) +
             "</td><td>" + e(covered) + "</td><td" + (ok ? "" : " class=\"bad\"") + ">" +
             e(outcome) + "</td><td>" + e(j.output_path) + "</td><td>" +
             (ok ? e(size_text(j.bytes)) : "-") + "</td><td class=\"hash\">" +
             (ok ? e(j.sha256) : "-") + "</td></tr>\n";
    }
    h += "</table>\n<h2>Gaps</h2>\n";
    const auto gaps = coverage_gaps(s.jobs);
    if (gaps.empty()) {
        h += "<p>Every range asked is covered by a kept file.</p>\n";
    } else {
        h += "<table>\n<tr><th>Camera</th><th>Not covered</th><th>Why</th></tr>\n";
        for (const auto &g : gaps)
            h += "<tr><td>" + e(g.camera) + "</td><td>" + e(format_wall_clock(g.start)) + " to " +
                 e(format_wall_clock(g.end)) + "</td><td>" + e(g.reason) + "</td></tr>\n";
        h += "</table>\n";
    }
    h += "<p><small>Hashes are SHA-256 of each file as it was written to disk during the "
         "download.</small></p>\n</body></html>\n";
    return h;
}

} // namespace casemire::nvr
