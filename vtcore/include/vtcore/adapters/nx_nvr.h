#pragma once

#include "vtcore/adapters/base.h"
#include "vtcore/nx/client.h"

namespace vtcore::adapters {

// Recorder adapter for an Nx Witness media server. Its archive positions are epoch milliseconds on
// the server's clock (its synchronised "VMS time"), which is what a DeviceTime is.
class NxWitnessNVR final : public NVRBase
{
public:
    // Chunk size of writes to disk and of progress reports.
    static constexpr std::size_t CHUNK_BYTES = 1'048'576;
    // Estimated size per second of footage when the server sends no length (2 Mbit/s).
    static constexpr std::int64_t ESTIMATED_BYTES_PER_SECOND = 250'000;

    explicit NxWitnessNVR(const NVRConnection &connection);

    const nx::NxClient &client() const { return client_; }

    bool connect() override;
    void disconnect() override;
    std::vector<NVRCamera> load_cameras() override;
    // Smallest start and largest end of the camera's recorded periods; a period still being
    // recorded ("durationMs" -1) ends now.
    std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
    get_archive_range(const NVRCamera &camera) override;
    // Streams the server's export into "<output>.part" while hashing it, and renames it to the
    // output path once the server has ended the answer; the result says whether the container
    // arrived whole. Does not require connect().
    ExportResult export_video_detailed(const ExportRequest &request,
                                       const ProgressCallback &progress,
                                       std::stop_token stop) override;
    // The camera's recorded periods (GET /ec2/recordedTimePeriods), clipped to the range.
    std::vector<DeviceRange> recorded_in(const NVRCamera &camera, DeviceTime start,
                                         DeviceTime end) override;
    std::string get_stream_url(const NVRCamera &camera,
                               const std::string &stream_type = "primary") override;
    std::string get_snapshot(const NVRCamera &camera, int width = 0, int height = 0) override;

    // The camera record for one element of /ec2/getCamerasEx.
    static NVRCamera camera_from_json(const nlohmann::json &element);

protected:
    // From /api/getTime: "vmsTime" against the middle of the request on this computer's clock,
    // and "timeZoneId" (or, for a name the zone database lacks, the fixed "timeZoneOffset").
    RecorderClock read_clock_now() override;

private:
    void require_connection() const;

    nx::NxClient client_;
};

} // namespace vtcore::adapters
