#pragma once

#include <optional>

#include "vtcore/adapters/base.h"
#include "vtcore/hikvision/client.h"

namespace vtcore::adapters {

// Recorder adapter for Hikvision recorders (NVRs, DVRs) and single cameras. The device searches
// and serves its archive by its own wall-clock digits (written with a "Z" that does not mean
// UTC), so ranges are converted through the zone it reports (read when connecting, see
// hikvision::read_device_clock); a device that reports no readable zone is taken to keep UTC.
class HikvisionNVR final : public NVRBase
{
public:
    static constexpr std::size_t CHUNK_BYTES = 8192;
    // Pages of 100 matches asked at most for one export.
    static constexpr int MAX_SEARCH_PAGES = 20;

    explicit HikvisionNVR(const NVRConnection &connection);

    const hikvision::HikvisionClient &client() const { return client_; }
    // The download form that worked last on this connection (absent before the first download).
    std::optional<hikvision::DownloadForm> download_form() const { return download_form_; }

    bool connect() override;
    void disconnect() override;
    std::vector<NVRCamera> load_cameras() override;
    // Not the real archive bounds, which ISAPI does not tell cheaply: from the first of this
    // month to now, on the device's clock, when the camera has a recording track, else the last
    // 30 days.
    std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
    get_archive_range(const NVRCamera &camera) override;
    // Searches the range and downloads the part of every recording file that lies inside it,
    // then joins the parts losslessly into the output's container. Throws NotConnectedError when
    // not connected.
    ExportResult export_video_detailed(const ExportRequest &request,
                                       const ProgressCallback &progress,
                                       std::stop_token stop) override;
    std::string get_stream_url(const NVRCamera &camera,
                               const std::string &stream_type = "primary") override;
    std::string get_snapshot(const NVRCamera &camera, int width = 0, int height = 0) override;

    // "2026-12-14T09:00:00Z": the device's wall-clock digits followed by Z, as it takes them.
    static std::string search_time(LocalDateTime t);
    // The playback address with its "starttime" and "endtime" set to the window (other keys
    // kept in their order).
    static std::string windowed_uri(const std::string &playback_uri, LocalDateTime start,
                                    LocalDateTime end);

protected:
    // GET /ISAPI/System/time: the zone from its text (or, when that is unreadable, the offset its
    // localTime states, without daylight saving), the offset from the instant it shows.
    RecorderClock read_clock_now() override;

private:
    void require_connection() const;
    std::string serial_number() const;
    // The clock read when connecting (an empty record, UTC, when it could not be read).
    RecorderClock device_clock() const;

    hikvision::HikvisionClient client_;
    std::optional<hikvision::DownloadForm> download_form_;
};

} // namespace vtcore::adapters
