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

#include "vtcore/error.h"

// The recorder contract: what every recorder adapter (Nx Witness, Hikvision, Axis) offers, and the
// records that cross it.
namespace vtcore::adapters {

// A wall-clock date and time without a zone, as the user entered it. Each adapter states how it
// reads one (the Nx adapter: local time of this computer).
using LocalDateTime = std::chrono::local_time<std::chrono::milliseconds>;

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
    LocalDateTime start_time;
    LocalDateTime end_time;
    std::string output_path;
    // Container asked of the recorder: "mkv", "mp4" or "avi".
    std::string format = "mkv";
};

// Receives the fraction done (0.0 to 1.0) on the exporting thread after each chunk written.
using ProgressCallback = std::function<void(double fraction)>;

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
    // Earliest and latest recorded instant; both absent when unknown or on failure (logged).
    virtual std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>>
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
    // RTSP address of the live stream with the credentials in it: callers never log or show it.
    virtual std::string get_stream_url(const NVRCamera &camera,
                                       const std::string &stream_type = "primary") = 0;
    // JPEG bytes of the camera now (0 = native size); errors propagate.
    virtual std::string get_snapshot(const NVRCamera &camera, int width = 0, int height = 0) = 0;
    // The recorder's clock minus this computer's, measured now; absent when the recorder cannot
    // tell. Errors propagate.
    virtual std::optional<std::chrono::milliseconds> clock_offset() { return std::nullopt; }

protected:
    NVRConnection connection_;
    std::vector<NVRCamera> cameras_;
    bool connected_ = false;
};

// Conversions between wall-clock values read as this computer's local time and milliseconds since
// the Unix epoch. Wall-clock values in a skipped or repeated daylight-saving hour take the
// C library's choice.
std::int64_t local_to_epoch_ms(LocalDateTime local);
LocalDateTime epoch_ms_to_local(std::int64_t epoch_ms);
// "2025-03-01 14:05:09" (milliseconds shown only when not 0), for log lines and messages.
std::string format_local(LocalDateTime local);

} // namespace vtcore::adapters
