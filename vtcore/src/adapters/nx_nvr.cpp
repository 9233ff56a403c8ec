/*
 * Presents a recorder's web API through the common NVR interface: cameras, recorded periods,
 * clock, stream addresses, snapshots and exports to disk. connect() proves the login with one
 * request and sets connected_; loading cameras, archive ranges, stream addresses and snapshots
 * test that flag first, while exporting, recorded_in() and the clock reading do not. An export
 * runs from client_ through a chunk buffer to a PartFile and a background hash, then the container
 * is checked and the file gets its final name. Period lookups close a chunk still being recorded
 * with device_now(), so their results depend on the measured recorder clock.
 */
#include "vtcore/adapters/nx_nvr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include <unistd.h>

#include "vtcore/crypto/sha256.h"
#include "vtcore/log.h"
#include "vtcore/media/stream_end.h"
#include "vtcore/nx/models.h"

namespace vtcore::adapters {
namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.nx_nvr");
    return l;
}

// Divides by 1024 * 1024, so 1572864 bytes read "1.5".
std::string megabytes(std::uint64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// Lets a unique_ptr own a C stream, so the file is closed on every way out of its scope.
struct FileCloser
{
    void operator()(std::FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};

// The file being downloaded: removed unless committed, so a failed or cancelled export leaves
// nothing behind.
class PartFile
{
public:
    // The temporary file lies beside the final one, which keeps the rename in commit() within one
    // directory. Opening with "wb" empties a .part file left from an earlier run.
    explicit PartFile(std::filesystem::path final_path)
        : final_(std::move(final_path))
        , part_(final_.string() + ".part")
    {
        file_.reset(std::fopen(part_.c_str(), "wb"));
        if (!file_)
            throw Error("Could not create " + part_.string() + ": " + std::strerror(errno));
    }
    // Closes the stream before the file is removed. The error_code form of remove() is used
    // because a destructor that throws while another exception is in flight ends the program.
    ~PartFile()
    {
        file_.reset();
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(part_, ec);
        }
    }

    // A short count from fwrite means failure. Because stdio buffers, a full disk may show up only
    // later, in flush() or commit(), so those calls check their results as well.
    void write(std::string_view data)
    {
        if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size())
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
    }

    // Writes what is buffered, so the file on disk holds every byte received.
    void flush()
    {
        if (std::fflush(file_.get()) != 0)
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
    }
    const std::filesystem::path &part_path() const { return part_; }

    // Must be the last call on the object: it gives up the stream, so neither write() nor flush()
    // has a file to work on afterwards.
    void commit()
    {
        // fflush moves the stdio buffer to the kernel and fsync moves the kernel's data to the
        // disk. Both come before the rename, so the final name never appears for data that was not
        // yet synced.
        if (std::fflush(file_.get()) != 0 || ::fsync(fileno(file_.get())) != 0)
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
        // release() empties file_ first, so the destructor does not close the stream a second
        // time, even when this fclose reports an error.
        if (std::fclose(file_.release()) != 0)
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
        // An existing file of the final name is replaced. If the rename throws, committed_ is
        // still false and the destructor deletes the part file.
        std::filesystem::rename(part_, final_);
        committed_ = true;
    }

private:
    // Must stay declared before part_, which is built from it; members are initialised in
    // declaration order.
    std::filesystem::path final_;
    std::filesystem::path part_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool committed_ = false;
};

} // namespace

NxWitnessNVR::NxWitnessNVR(const NVRConnection &connection)
    : NVRBase(connection)
    , client_(connection.server_url, connection.username, connection.password,
              connection.verify_ssl, connection.timeout)
{
}

void NxWitnessNVR::require_connection() const
{
    if (!connected_)
        throw NotConnectedError("Not connected to NVR");
}

// Returns true or throws, never false. The server list itself is discarded: what counts is that
// the request succeeded with these credentials.
bool NxWitnessNVR::connect()
{
    try {
        client_.get_media_servers();
    } catch (const std::exception &e) {
        connected_ = false;
        logger().error(std::string("Failed to connect to NVR: ") + e.what());
        throw;
    }
    connected_ = true;
    logger().info("Connected to Nx Witness NVR at " + client_.server());
    read_clock_on_connect();
    return true;
}

void NxWitnessNVR::disconnect()
{
    connected_ = false;
    cameras_.clear();
    logger().info("Disconnected from NVR");
}

NVRCamera NxWitnessNVR::camera_from_json(const nlohmann::json &element)
{
    const auto c = nx::NxCamera::from_dict(element);
    NVRCamera cam;
    cam.id = c.id;
    cam.name = c.name;
    cam.model = c.model;
    cam.vendor = c.vendor;
    cam.status = c.status;
    cam.server_id = c.server_id;
    cam.physical_id = c.physical_id;
    cam.mac = c.mac;
    cam.url = c.url;
    return cam;
}

std::vector<NVRCamera> NxWitnessNVR::load_cameras()
{
    require_connection();
    try {
        const auto list = client_.get_cameras();
        // Needed before the loop, because iterating a JSON object would quietly walk its member
        // values as if they were cameras.
        if (!list.is_array())
            throw ParseError("Could not read the camera list: the server's answer is not a list");
        // Built aside and moved in at the end, so a bad element leaves the previous cameras_ list
        // as it was.
        std::vector<NVRCamera> cameras;
        for (const auto &element : list)
            cameras.push_back(camera_from_json(element));
        cameras_ = std::move(cameras);
        logger().info("Loaded " + std::to_string(cameras_.size()) + " cameras from NVR");
        return cameras_;
    } catch (const std::exception &e) {
        logger().error(std::string("Failed to load cameras: ") + e.what());
        throw;
    }
}

// Spans from the earliest start to the latest end, with gaps in between ignored. Periods of 1000
// ms lasting 500 and 3000 ms lasting -1, with the recorder's clock at 9000, give 1000 to 9000. A
// failed request gives the same empty pair as a camera without recordings; only the log tells them
// apart. A missing connection does throw, since that test stands outside the try.
std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
NxWitnessNVR::get_archive_range(const NVRCamera &camera)
{
    require_connection();
    try {
        const auto periods = client_.get_recorded_time_periods(camera.id);
        if (periods.empty())
            return {std::nullopt, std::nullopt};
        // Starting at the opposite extremes lets the first period replace both values. The early
        // return for an empty list keeps these extremes from being returned as times.
        std::int64_t start = std::numeric_limits<std::int64_t>::max();
        std::int64_t end = std::numeric_limits<std::int64_t>::min();
        const std::int64_t now = epoch_ms(device_now());
        for (const auto &p : periods) {
            const std::int64_t s = nx::json_integer(p, "startTimeMs");
            const std::int64_t d = nx::json_integer(p, "durationMs");
            start = std::min(start, s);
            // -1: the chunk being recorded now, which reaches the present on the server's clock.
            end = std::max(end, d < 0 ? std::max(now, s) : s + d);
        }
        return {from_epoch_ms(start), from_epoch_ms(end)};
    } catch (const std::exception &e) {
        logger().warning("Could not get archive range for camera " + camera.name + ": " + e.what());
        return {std::nullopt, std::nullopt};
    }
}

// Failures come back in result.error with ok left false, rather than as exceptions, so callers
// must look at ok. The times are instants on the recorder's clock, as are those of the archive
// range.
ExportResult NxWitnessNVR::export_video_detailed(const ExportRequest &request,
                                                 const ProgressCallback &progress,
                                                 std::stop_token stop)
{
    ExportResult result;
    try {
        const std::int64_t start_ms = epoch_ms(request.start_time);
        const std::int64_t end_ms = epoch_ms(request.end_time);
        logger().info("Exporting video: camera=" + request.camera.name + ", range=" +
                      format_utc_ms(request.start_time) + " to " + format_utc_ms(request.end_time) +
                      " (server clock), output=" + request.output_path);

        const std::filesystem::path output(request.output_path);
        // A bare file name has an empty parent path, for which there is no directory to create.
        if (output.has_parent_path())
            std::filesystem::create_directories(output.parent_path());
        // Lives inside the try block, so when something throws, the part file is already gone by
        // the time a handler runs.
        PartFile file(output);
        // Hashing runs beside the download; blocks are the chunks written to disk.
        crypto::BackgroundSha256 hash(CHUNK_BYTES);

        const std::int64_t duration_s = nx::NxClient::export_duration_seconds(start_ms, end_ms);
        // Stays 0 until the response head arrives; flush() sends no progress while it is 0, which
        // also keeps it from dividing by zero.
        std::int64_t expected = 0;
        std::uint64_t written = 0;
        // Bytes go to disk in whole chunks, each followed by a progress report.
        std::string chunk_buffer = hash.acquire();
        // Sends one buffer to the disk and then to the hash. The order matters: the buffer is
        // written and its size counted before submit() takes it away, and acquire() must then
        // supply a buffer for the next bytes. An empty buffer is skipped, so the final call does
        // nothing when the download ended exactly on a chunk boundary.
        auto flush = [&] {
            if (chunk_buffer.empty())
                return;
            file.write(chunk_buffer);
            written += chunk_buffer.size();
            hash.submit(std::move(chunk_buffer));
            chunk_buffer = hash.acquire();
            // The expected size may be an estimate, so the fraction is held at 0.99; 1.0 is
            // reported only after the file has its final name.
            if (progress && expected > 0)
                progress(
                    std::min(static_cast<double>(written) / static_cast<double>(expected), 0.99));
        };
        // Takes the size from Content-Length when it is a usable number. A missing, unreadable or
        // non-positive value falls back to the requested duration times a fixed byte rate.
        const http::HeadSink head = [&](const http::Response &answer) {
            if (const auto length = answer.header("content-length")) {
                try {
                    expected = std::stoll(*length);
                } catch (const std::exception &) {
                    expected = 0;
                }
            }
            if (expected <= 0)
                expected = ESTIMATED_BYTES_PER_SECOND * duration_s;
        };
        const http::BodySink sink = [&](std::string_view data) {
            // Asked for every piece received, so cancelling does not have to wait for a full
            // chunk. Returning false tells the HTTP client to stop the transfer.
            if (stop.stop_requested())
                return false;
            // Network pieces do not match chunk sizes. With 3 bytes of room left and 8 arriving, 3
            // complete the chunk and trigger flush(), and the other 5 start the next buffer.
            while (!data.empty()) {
                const std::size_t n = std::min(data.size(), CHUNK_BYTES - chunk_buffer.size());
                chunk_buffer.append(data.substr(0, n));
                data.remove_prefix(n);
                if (chunk_buffer.size() == CHUNK_BYTES)
                    flush();
            }
            return true;
        };
        client_.export_video_stream(request.camera.id, request.format, start_ms, end_ms, sink, head,
                                    stop);
        // The remainder smaller than a chunk is still in chunk_buffer here; without this call it
        // would be missing from both file and hash.
        flush();
        // The container check below gets a path, not the stream, so bytes still held by stdio
        // would look like a cut recording.
        file.flush();
        // The server ends the export by closing the connection: only the container tells a cut.
        result.stream_end = media::check_stream_end(file.part_path());
        // Comes after the container check: if that throws, nothing appears under the final name.
        // What it returns is only recorded in stream_end and does not hold back the file.
        file.commit();
        if (progress)
            progress(1.0);
        result.ok = true;
        result.bytes = written;
        result.sha256 = hash.hex_digest();
        logger().info("Export complete: " + request.output_path + " (" + megabytes(written) +
                      " MB)");
    } catch (const http::HttpError &e) {
        // A cancel is recognised by the kind of the HTTP error, not by the stop token, and is then
        // logged as information instead of as an error.
        result.cancelled = e.kind() == http::HttpError::Kind::Cancelled;
        result.error = e.what();
    } catch (const std::exception &e) {
        result.error = e.what();
    }
    if (!result.ok) {
        if (result.cancelled)
            logger().info("Export cancelled: " + request.output_path);
        else
            logger().error("Failed to export video: " + result.error);
    }
    return result;
}

// Only the exact text "primary" selects stream 0; other text, the empty string included, selects
// stream 1.
std::string NxWitnessNVR::get_stream_url(const NVRCamera &camera, const std::string &stream_type)
{
    require_connection();
    return client_.get_rtsp_url(camera.id, stream_type == "primary" ? 0 : 1);
}

std::string NxWitnessNVR::get_snapshot(const NVRCamera &camera, int width, int height)
{
    require_connection();
    return client_.get_camera_thumbnail(camera.id, width, height);
}

// Compares the recorder's clock with this computer's. The server's reading is placed halfway
// through the request: sent at 1000 ms and answered at 1200 ms, it counts as taken at 1100 ms. A
// failed request throws to the caller.
RecorderClock NxWitnessNVR::read_clock_now()
{
    using namespace std::chrono;
    RecorderClock clock;
    const auto before = time_point_cast<milliseconds>(system_clock::now());
    const auto answer = client_.get_time();
    const auto after = time_point_cast<milliseconds>(system_clock::now());
    clock.measured_at = before + (after - before) / 2;
    const auto info = nx::NxTimeInfo::from_dict(answer);
    // Zero or less counts as no time given, and leaves both offset and offset_source unset.
    if (info.vms_time_ms > 0) {
        clock.offset = measured_offset(from_epoch_ms(info.vms_time_ms), before, after);
        clock.offset_source = "/api/getTime vmsTime";
    }
    // The fields may sit inside a "reply" object or directly in the answer; both shapes are
    // accepted.
    const auto &reply = answer.is_object() && answer.contains("reply") ? answer["reply"] : answer;
    const bool has_zone = reply.is_object() && reply.contains("timeZoneId");
    if (!has_zone) {
        clock.zone_source = "the server names no time zone";
    } else if (auto zone = axis::CameraTimeZone::try_from_text(info.timezone_id)) {
        clock.zone = std::move(zone);
        clock.zone_source = "/api/getTime timeZoneId";
    } else {
        // A name this computer's zone database lacks: the offset the server states now, without
        // its daylight-saving changes.
        clock.zone = axis::CameraTimeZone::fixed_offset(
            duration_cast<seconds>(milliseconds(info.timezone_offset_ms)));
        clock.zone_source =
            "/api/getTime timeZoneOffset (the zone database lacks \"" + info.timezone_id + "\")";
    }
    return clock;
}

// Clips the recorded periods to the asked range. A period from 1000 to 5000 asked for 2000 to 9000
// gives 2000 to 5000. Overlapping periods are not merged, so the results may overlap too.
std::vector<DeviceRange> NxWitnessNVR::recorded_in(const NVRCamera &camera, DeviceTime start,
                                                   DeviceTime end)
{
    std::vector<DeviceRange> out;
    try {
        const std::int64_t now = epoch_ms(device_now());
        for (const auto &p : client_.get_recorded_time_periods(camera.id)) {
            const std::int64_t s = nx::json_integer(p, "startTimeMs");
            const std::int64_t d = nx::json_integer(p, "durationMs");
            const DeviceRange period{from_epoch_ms(s),
                                     from_epoch_ms(d < 0 ? std::max(now, s) : s + d)};
            const DeviceRange inside{std::max(period.start, start), std::min(period.end, end)};
            // A period outside the range ends up with its start at or after its end; the strict
            // comparison drops it, along with one that merely touches the border.
            if (inside.start < inside.end)
                out.push_back(inside);
        }
    } catch (const std::exception &e) {
        logger().debug(std::string("Could not list the recorded periods: ") + e.what());
        // Ranges gathered before the failure are dropped as well, so a caller never gets a partial
        // list, but cannot tell a failure from an empty range.
        return {};
    }
    // Nothing here relies on the order in which the server lists its periods.
    std::sort(out.begin(), out.end(),
              [](const DeviceRange &a, const DeviceRange &b) { return a.start < b.start; });
    return out;
}

} // namespace vtcore::adapters
