#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vtcore/axis/timezone.h"
#include "vtcore/error.h"
#include "vtcore/media/stream_end.h"

// The recorder contract: what every recorder adapter (Nx Witness, Hikvision, Axis) offers, and the
// records that cross it.
//
// One clock rule for every kind: a recorder stamps its archive with its own clock, so every time
// that crosses the contract (a range asked, an archive range) is a DeviceTime, an instant as the
// recorder's clock counts it, written in UTC. Each adapter converts it into what its interface
// expects (Nx: epoch milliseconds; Hikvision: the device's wall-clock digits; Axis: UTC text).
// RecorderClock turns such an instant into the recorder's wall clock (its zone) and into this
// computer's clock (the measured offset), and back.
namespace vtcore::adapters {

// A wall-clock date and time without a zone: what a clock's face shows.
using LocalDateTime = std::chrono::local_time<std::chrono::milliseconds>;
// An instant on the recorder's own clock, in UTC.
using DeviceTime = std::chrono::sys_time<std::chrono::milliseconds>;
// An instant on this computer's clock, in UTC.
using ComputerTime = std::chrono::sys_time<std::chrono::milliseconds>;

// What a recorder said about its clock, read once per connection.
struct RecorderClock
{
    // The recorder's zone; absent when it tells none that can be read. Without it the recorder's
    // wall clock is taken to be UTC (conversions stay consistent both ways, but no record calls
    // the result UTC: zone_known() is false).
    std::optional<axis::CameraTimeZone> zone;
    // Where the zone came from, for the record ("/api/getTime timeZoneId", ...); why it is
    // unknown when it is.
    std::string zone_source;
    // The recorder's clock minus this computer's; absent when it could not be measured.
    std::optional<std::chrono::milliseconds> offset;
    // How it was measured ("/api/getTime vmsTime", "/ISAPI/System/time localTime", ...).
    std::string offset_source;
    // This computer's clock when the offset was measured.
    ComputerTime measured_at{};

    bool zone_known() const { return zone.has_value(); }
    // The zone's name ("Europe/Berlin", or the device's rule text), or "unknown".
    std::string zone_name() const;
    // The recorder's wall clock at an instant of its clock, and back (a skipped wall-clock time
    // maps to the instant of the change, a repeated one to its first occurrence).
    LocalDateTime to_local(DeviceTime t) const;
    DeviceTime from_local(LocalDateTime wall) const;
    // Between this computer's clock and the recorder's, through the offset; absent when the
    // offset is unknown.
    std::optional<DeviceTime> from_computer(ComputerTime t) const;
    std::optional<ComputerTime> to_computer(DeviceTime t) const;
    // East of UTC on the recorder's wall clock at an instant (0 when the zone is unknown).
    std::chrono::seconds utc_offset_at(DeviceTime t) const;
};

// The offset measured by reading a clock that answered `device` somewhere between `before` and
// `after` on this computer's clock: against the middle of the call.
std::chrono::milliseconds measured_offset(DeviceTime device, ComputerTime before,
                                          ComputerTime after);

enum class NVRType { NX_WITNESS, HIKVISION, AXIS_CAMERA };

// The registry key and the text stored in import results: "nx_witness", "hikvision",
// "axis_camera".
std::string_view nvr_type_value(NVRType type);
// The member's name, which the import dialog stores in the project settings: "NX_WITNESS", ...
std::string_view nvr_type_name(NVRType type);
std::optional<NVRType> nvr_type_from_value(std::string_view value);
std::optional<NVRType> nvr_type_from_name(std::string_view name);

// How to reach one recorder. The password lives in memory only: it is never logged and never
// written to the project or the settings.
struct NVRConnection
{
    NVRType nvr_type = NVRType::NX_WITNESS;
    std::string server_url;
    std::string username;
    std::string password;
    // Verify the recorder's TLS certificate; turned off per connection for a self-signed one.
    bool verify_ssl = true;
    // Seconds, for connecting and for each wait for data of ordinary requests.
    int timeout = 30;
};

// One camera (video source) as the recorder reports it.
struct NVRCamera
{
    std::string id;
    std::string name;
    std::string model;
    std::string vendor;
    std::string status = "online";
    std::string server_id;
    std::string physical_id;
    std::string mac;
    std::string url;
    bool has_archive = true;

    // "name (model)", or the name alone when the model is empty.
    std::string display_text() const;
    bool operator==(const NVRCamera &) const = default;
};

// One export of one camera's time range to a file.
struct ExportRequest
{
    NVRCamera camera;
    // The range on the recorder's clock.
    DeviceTime start_time;
    DeviceTime end_time;
    std::string output_path;
    // Container asked of the recorder: "mkv", "mp4" or "avi".
    std::string format = "mkv";
};

// Receives the fraction done (0.0 to 1.0) on the exporting thread after each chunk written.
using ProgressCallback = std::function<void(double fraction)>;

// A stretch of time on the recorder's clock.
struct DeviceRange
{
    DeviceTime start;
    DeviceTime end;
    bool operator==(const DeviceRange &) const = default;
};

using media::StreamEnd;

// What an export did. A failed or cancelled export leaves no file at the output path.
struct ExportResult
{
    bool ok = false;
    bool cancelled = false;
    std::uint64_t bytes = 0;
    // Lower-case hexadecimal SHA-256 of the file, computed while it streamed to disk.
    std::string sha256;
    // Message of the failure; empty on success.
    std::string error;
    // What the recorder listed as recorded inside the range asked, oldest first (clipped to the
    // range), where the export needed the listing anyway (Hikvision: the recording files found;
    // Axis: its recordings); empty otherwise (Nx: see recorded_in).
    std::vector<DeviceRange> recorded;
    // How the download ended (for several recording files: the worst of them).
    StreamEnd stream_end = StreamEnd::Unchecked;
};

// The abstract recorder adapter. One instance serves one connection on one thread at a time and
// keeps no network session between calls. Not copyable.
class NVRBase
{
public:
    explicit NVRBase(NVRConnection connection)
        : connection_(std::move(connection))
    {
    }
    virtual ~NVRBase() = default;
    NVRBase(const NVRBase &) = delete;
    NVRBase &operator=(const NVRBase &) = delete;

    const NVRConnection &connection() const { return connection_; }
    bool is_connected() const { return connected_; }
    // The cameras last loaded (empty at first and after disconnect).
    const std::vector<NVRCamera> &cameras() const { return cameras_; }

    // One cheap authenticated request; true and connected on success. Failures are logged, leave
    // the adapter disconnected and propagate (it never returns false).
    virtual bool connect() = 0;
    // Forgets the connection and the cameras; no network traffic. Safe at any time.
    virtual void disconnect() = 0;
    // Asks the recorder for its cameras and keeps them. Throws NotConnectedError when not
    // connected; network and parse errors propagate.
    virtual std::vector<NVRCamera> load_cameras() = 0;
    // Earliest and latest recorded instant on the recorder's clock; both absent when unknown or
    // on failure (logged).
    virtual std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
    get_archive_range(const NVRCamera &camera) = 0;
    // Writes the range to the request's output path (creating its folder); false on failure.
    bool export_video(const ExportRequest &request, const ProgressCallback &progress = {})
    {
        return export_video_detailed(request, progress, {}).ok;
    }
    // The same with the byte count, the SHA-256 and the message; a stop request cancels the
    // download at once and removes what was written.
    virtual ExportResult export_video_detailed(const ExportRequest &request,
                                               const ProgressCallback &progress,
                                               std::stop_token stop) = 0;
    // What the recorder lists as recorded of the camera inside [start, end), clipped to it,
    // oldest first; empty when it lists nothing cheaply (the Hikvision and Axis exports report
    // their listing in ExportResult::recorded instead). Failures are logged and give an empty
    // list.
    virtual std::vector<DeviceRange> recorded_in(const NVRCamera &camera, DeviceTime start,
                                                 DeviceTime end)
    {
        return {};
    }
    // RTSP address of the live stream with the credentials in it: callers never log or show it.
    virtual std::string get_stream_url(const NVRCamera &camera,
                                       const std::string &stream_type = "primary") = 0;
    // JPEG bytes of the camera now (0 = native size); errors propagate.
    virtual std::string get_snapshot(const NVRCamera &camera, int width = 0, int height = 0) = 0;
    // Reads the recorder's clock and zone now (one or two requests) and keeps the record as
    // last_clock(). A recorder that tells no zone or no time gives a record without them;
    // network errors propagate.
    RecorderClock read_clock();
    // The record of the last read_clock() (connect reads one); absent before.
    const std::optional<RecorderClock> &last_clock() const { return clock_; }
    // The recorder's clock minus this computer's, measured now (read_clock's offset).
    std::optional<std::chrono::milliseconds> clock_offset() { return read_clock().offset; }

protected:
    virtual RecorderClock read_clock_now() = 0;
    // Reads the clock when connecting; a failure is logged and leaves last_clock() absent.
    void read_clock_on_connect();
    // Now on the recorder's clock: this computer's clock plus the last offset measured (none
    // when it is unknown).
    DeviceTime device_now() const;

    NVRConnection connection_;
    std::vector<NVRCamera> cameras_;
    bool connected_ = false;
    std::optional<RecorderClock> clock_;
};

// Milliseconds since the Unix epoch of an instant, and back.
std::int64_t epoch_ms(DeviceTime t);
DeviceTime from_epoch_ms(std::int64_t ms);
// "2025-03-01 14:05:09" (milliseconds shown only when not 0), for log lines and messages.
std::string format_local(LocalDateTime local);
// "2025-03-01T13:05:09Z" (".250" before the Z only when the milliseconds are not 0).
std::string format_utc_ms(std::chrono::sys_time<std::chrono::milliseconds> t);
// "UTC+01:00", "UTC-05:30", "UTC".
std::string format_utc_offset(std::chrono::seconds east);

} // namespace vtcore::adapters
