#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nvr/export_worker.h"

// What a recorder import fetched, as the case log and the acquisition report state it: for every
// download the device, the camera, the range asked and the range the file covers, the device
// clock's offset, the bytes and the SHA-256 taken while the file streamed to disk, and how the
// download ended.
namespace casemire::nvr {

// The address with any "user:password@" part removed; addresses are shown and recorded only so.
std::string address_without_credentials(std::string_view url);

// "2026-12-14 09:00:00" (milliseconds only when not 0).
std::string format_wall_clock(LocalDateTime t);

// One line's details for the case log: "device" {kind, address, model, serial}, "camera" (the
// recorder's fields), "asked" {start, end}, "covered" {start, end, seconds} (absent unless the
// download completed), "clock_offset_ms" (null when unknown), "bytes", "sha256", "output_path",
// "outcome" ("complete", "failed", "cancelled", ...) and "error" when there is one.
nlohmann::ordered_json acquisition_details(const ExportJob &job, std::string_view nvr_type_value);

// A part of the range asked that no kept file covers.
struct CoverageGap
{
    std::string camera;
    LocalDateTime start;
    LocalDateTime end;
    std::string reason;
};

// Every part of the asked ranges left uncovered: the whole range of a download that did not
// complete, and the end of one whose file stops short of it by more than `tolerance_seconds`.
std::vector<CoverageGap> coverage_gaps(const std::vector<ExportJob> &jobs,
                                       double tolerance_seconds = 1.0);

// One import session: what was asked, and the jobs as they ended.
struct AcquisitionSession
{
    std::string nvr_type_value; // "nx_witness", ...
    std::string address;        // without credentials
    std::string username;
    LocalDateTime start_time;
    LocalDateTime end_time;
    std::optional<int> split_minutes;
    std::string format;
    std::string output_dir;
    // UTC ISO 8601 time the session began and the report was made.
    std::string started_utc;
    std::string made_utc;
    std::vector<ExportJob> jobs;
};

// A self-contained HTML page of the session: what was asked, what came back (each file with its
// covered range, size and SHA-256, or the reason it failed), the gaps, and the device clock.
// Every outside text is escaped.
std::string acquisition_report_html(const AcquisitionSession &session);

} // namespace casemire::nvr
