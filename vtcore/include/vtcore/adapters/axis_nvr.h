#pragma once

#include "vtcore/adapters/base.h"
#include "vtcore/axis/client.h"
#include "vtcore/axis/timezone.h"

namespace vtcore::adapters {

// Recorder adapter for one Axis camera recording to its own edge storage (SD card or network
// share). Its view areas are the cameras. The camera's recording interface works in UTC, so
// ranges go to it as they are; its zone (learnt when connecting) is what read_clock reports for
// showing its wall clock. Exports are always Matroska.
class AxisCameraNVR final : public NVRBase
{
public:
    static constexpr std::size_t CHUNK_BYTES = 1'048'576;
    // Estimated size per second of footage when the camera sends no length (2 Mbit/s).
    static constexpr std::int64_t ESTIMATED_BYTES_PER_SECOND = 250'000;

    explicit AxisCameraNVR(const NVRConnection &connection);

    const axis::AxisClient &client() const { return client_; }
    const std::string &host() const { return host_; }
    int port() const { return port_; }
    const std::string &model() const { return model_; }
    const std::string &serial() const { return serial_; }
    // The zone conversions use: an IANA name, or the camera's POSIX rule when it has no IANA
    // zone; absent until known.
    const std::optional<std::string> &device_timezone() const { return device_timezone_; }
    // The zone text as the camera reported it.
    const std::optional<std::string> &raw_device_timezone() const { return raw_device_timezone_; }

    bool connect() override;
    void disconnect() override;
    std::vector<NVRCamera> load_cameras() override;
    // Earliest start and latest stop of the camera's recordings; a recording still in progress
    // (empty stop time) reaches now on the camera's clock.
    std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
    get_archive_range(const NVRCamera &camera) override;
    // The range is written to the output path (".mkv"). Several recordings in the range are
    // downloaded to "<base>_seg1.mkv", "<base>_seg2.mkv", ... oldest first, then joined into the
    // output without re-encoding and removed (their hashes are logged). Every answer is checked
    // to be Matroska before anything is written; a failed or cancelled export leaves none of its
    // files.
    ExportResult export_video_detailed(const ExportRequest &request,
                                       const ProgressCallback &progress,
                                       std::stop_token stop) override;
    // rtsp://user:password@host:554/axis-media/media.amp?camera=<id + 1>&streamprofile=...
    std::string get_stream_url(const NVRCamera &camera,
                               const std::string &stream_type = "primary") override;
    std::string get_snapshot(const NVRCamera &camera, int width = 0, int height = 0) override;
    // The files an export of `count` recordings writes for `output_path` (after the ".mkv" fix).
    static std::vector<std::string> segment_paths(const std::string &output_path,
                                                  std::size_t count);

protected:
    // The camera's clock (AxisClient::get_device_clock) against this computer's, and its zone
    // (absent when the camera names none, or one this computer cannot read: then UTC).
    RecorderClock read_clock_now() override;

private:
    void require_connection() const;
    void resolve_timezone();
    const axis::CameraTimeZone &conversion_zone();
    // The camera's 1-based number for a 0-based source id.
    static int camera_number(const NVRCamera &camera);

    axis::AxisClient client_;
    std::string host_;
    int port_ = 80;
    std::string model_;
    std::string serial_;
    std::optional<std::string> device_timezone_;
    std::optional<std::string> raw_device_timezone_;
    std::optional<axis::CameraTimeZone> zone_;
};

} // namespace vtcore::adapters
