#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nvr/export_worker.h"

// What a recorder import fetched, as the case log and the acquisition report state it: for every
// download the device, the camera, the range asked and the range the file covers (each on the
// recorder's wall clock with its zone, on the recorder's clock in UTC, and on this computer's
// clock), the recorder's clock and how it was measured, the bytes and the SHA-256 taken while the
// file streamed to disk, and how the download ended.
namespace casemire::nvr {

// The address with any "user:password@" part removed; addresses are shown and recorded only so.
std::string address_without_credentials(std::string_view url);

// The one record of a recorder's camera, for the case file's views and the case log alike: "id",
// "name", "model", "vendor", "status", "server_id", "physical_id", "mac" and "url", the url
// without the credentials a recorder may keep in it ("rtsp://user:pass@...").
nlohmann::ordered_json camera_record(const NVRCamera &camera);

// "2026-12-14 09:00:00" (milliseconds only when not 0).
std::string format_wall_clock(LocalDateTime t);

// A range in every clock the record names:
//   "start", "end": on the recorder's wall clock ("2026-12-14 09:00:00"), in its "zone", which
//                   is "utc_offset" ("UTC+01:00") from UTC at the start;
//   "start_utc", "end_utc": the same instants in UTC on the recorder's clock (what its archive is
//                   stamped with); null when the recorder's zone is unknown;
//   "computer_start_utc", "computer_end_utc": on this computer's clock (the recorder's less the
//                   measured offset); null when the zone or the offset is unknown.
nlohmann::ordered_json range_record(DeviceTime start, DeviceTime end, const RecorderClock &clock);

// The recorder's clock: "zone" (name, or null when unknown), "zone_source", "offset_ms" (the
// recorder's clock minus this computer's; null when unknown), "offset_source", "measured_utc"
// (this computer's clock when measured).
nlohmann::ordered_json clock_record(const RecorderClock &clock);

// "2026-12-14 09:00:00 to 2026-12-14 09:30:00 (Europe/Berlin, UTC+01:00)" on the recorder's wall
// clock, for the dialog and the report.
std::string device_range_text(DeviceTime start, DeviceTime end, const RecorderClock &clock);

// One line's details for the case log: "device" {kind, address, model, serial}, "camera"
// (camera_record), "clock" (clock_record), "asked" (range_record), "covered" (range_record with
// "seconds", measured by the file's frame index; absent unless the file was kept), "recorded"
// (range_records of what the recorder listed inside the range; absent when it lists nothing),
// "stream_end" ("whole", "cut", "unchecked"), "clock_offset_ms" (as in "clock"), "bytes",
// "sha256", "output_path", "outcome" ("complete", "partial", "failed", "cancelled"),
// "partial_reason" for a partial file and "error" when there is one.
nlohmann::ordered_json acquisition_details(const ExportJob &job, std::string_view nvr_type_value);

// A part of the range asked that no kept file covers.
struct CoverageGap
{
    std::string camera;
    DeviceTime start;
    DeviceTime end;
    RecorderClock clock;
    std::string reason;
};

// Every part of the asked ranges left uncovered: the whole range of a download that was not kept;
// of a kept one, the parts the recorder's listing holds no footage for, and the end after its
// file stops (by more than `tolerance_seconds`).
std::vector<CoverageGap> coverage_gaps(const std::vector<ExportJob> &jobs,
                                       double tolerance_seconds = 1.0);

// One import session: what was asked, and the jobs as they ended.
struct AcquisitionSession
{
    std::string nvr_type_value; // "nx_witness", ...
    std::string address;        // without credentials
    std::string username;
    // The range asked, on the recorder's clock, and the clock it was read with.
    DeviceTime start_time;
    DeviceTime end_time;
    RecorderClock clock;
    // Which clock the user typed the range in: "recorder" or "computer".
    std::string entered_in = "recorder";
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
