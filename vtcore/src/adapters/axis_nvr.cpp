/*
 * Drives an Axis camera through client_: it logs in, lists video sources, finds the span of the
 * recordings, exports a time range as one Matroska file, and builds stream URLs, snapshots and a
 * clock reading. connect() comes first, because the listing, archive, export, stream and snapshot
 * methods begin with require_connection(); disconnect() drops what was learned. An export lists
 * the recordings for the range, downloads them oldest first through PartFile, then renames or
 * joins them into the name asked for. The camera's zone is found by resolve_timezone() and cached
 * by conversion_zone(), which the export and the clock reading share. Ranges go to the camera as
 * UTC text, so in an export the zone affects just the log line.
 */
#include "vtcore/adapters/axis_nvr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "vtcore/crypto/sha256.h"
#include "vtcore/hikvision/media.h"
#include "vtcore/http/json_answer.h"
#include "vtcore/log.h"
#include "vtcore/media/stream_end.h"
#include "vtcore/xml/xml.h"

namespace vtcore::adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The logger is a function-local static, built on first use, so it does not depend on the order in
// which global objects are initialised.
const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.axis_nvr");
    return l;
}

const char *const NOT_CONNECTED = "Not connected to Axis camera";
// The first bytes of every Matroska (EBML) file.
constexpr std::string_view EBML_MAGIC{"\x1A\x45\xDF\xA3", 4};
// How much of an answer that is not Matroska is kept to tell the camera's message.
constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// The casts to unsigned char matter: std::isspace has undefined behaviour for negative values,
// which plain char gives for bytes above 127. Text of nothing but white space becomes "".
std::string trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Formats in units of 1048576 bytes with one decimal: 1572864 bytes gives "1.5".
std::string megabytes(std::uint64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// Cut to milliseconds to fit axis::SysTime, the type that parsed camera times and the clock
// measurement also use.
axis::SysTime now_utc()
{
    return time_point_cast<milliseconds>(system_clock::now());
}

// Returns the value of the first key that is present, even when that value is empty; the fallback
// is used just when none of the keys exists. Callers pass the different spellings of one
// attribute, in order of preference.
std::string attribute(const axis::Attributes &a, std::initializer_list<const char *> keys,
                      std::string fallback = {})
{
    for (const char *k : keys)
        if (const auto it = a.find(k); it != a.end())
            return it->second;
    return fallback;
}

// Gives "{key=value, key2=value2}" for log lines, or "{}" for a recording without attributes.
std::string describe(const axis::Attributes &a)
{
    std::string out;
    for (const auto &[k, v] : a)
        out += (out.empty() ? "" : ", ") + k + "=" + v;
    return "{" + out + "}";
}

// Absent both when the recording has no start attribute and when its text does not parse, so
// callers treat the two cases alike.
std::optional<axis::SysTime> start_of(const axis::Attributes &a)
{
    const std::string text = attribute(a, {"starttime", "startTime", "starttimestamp"});
    return text.empty() ? std::nullopt : axis::parse_camera_time(text);
}

// The message of a GeneralError answer, or absent when the body is none.
std::optional<std::string> general_error(const std::string &body)
{
    // A body that is not XML makes the parser throw, which ends as "absent" below: the caller then
    // reports an empty or non-Matroska answer instead.
    try {
        const auto root = xml::parse(body, "the export answer");
        const auto *error = root.find("GeneralError");
        if (!error)
            return std::nullopt;
        // The message is taken from ErrorDescription, else from the text of GeneralError itself,
        // else it is "unspecified error". Description "Disk busy" with code 12 gives "Disk busy
        // (code 12)".
        std::string text = error->child_text("ErrorDescription");
        if (text.empty())
            text = trim(error->text);
        const std::string code = error->child_text("ErrorCode");
        if (text.empty())
            text = "unspecified error";
        return code.empty() ? text : text + " (code " + code + ")";
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Deleter for unique_ptr handles. It ignores the result of fclose, so a write error that shows up
// on closing is lost here; PartFile::commit() closes the file by hand to see it.
struct FileCloser
{
    void operator()(std::FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};

// One segment being downloaded into "<file>.part", renamed when complete.
// Flushes a finished file to disk and returns its SHA-256.
std::string sync_and_hash(const fs::path &path)
{
    // Used on the joined file, which other code wrote, so nothing has hashed its bytes on the way.
    // It is read back in pieces of 1 MiB to keep memory use flat for long recordings.
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f || ::fsync(fileno(f.get())) != 0)
        throw Error("Could not write " + path.string() + ": " + std::strerror(errno));
    crypto::Sha256 hash;
    std::string buf(1 << 20, '\0');
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0)
        hash.update(std::string_view(buf.data(), n));
    // fread returns 0 at the end of the file and on an error alike; without this check a read
    // error would yield the hash of a shortened file.
    if (std::ferror(f.get()))
        throw Error("Could not read " + path.string() + ": " + std::strerror(errno));
    return hash.hex_digest();
}

// Holds a download under "<final>.part" until commit() renames it, so the final name never shows a
// half-written file. Destroying the object without a commit, as happens when an exception leaves
// the export loop, closes and removes the part file.
class PartFile
{
public:
    // The directory must exist already; the export creates it before its first PartFile. Mode "wb"
    // empties a part file left over from an earlier run.
    explicit PartFile(fs::path final_path)
        : final_(std::move(final_path))
        , part_(final_.string() + ".part")
    {
        file_.reset(std::fopen(part_.c_str(), "wb"));
        if (!file_)
            throw Error("Could not create " + part_.string() + ": " + std::strerror(errno));
    }
    ~PartFile()
    {
        // The handle is closed before the file is removed. The error_code form of remove keeps a
        // failed removal from throwing out of the destructor.
        file_.reset();
        if (!committed_) {
            std::error_code ec;
            fs::remove(part_, ec);
        }
    }
    void write(std::string_view data)
    {
        // A short count means the write failed, for example on a full disk; throwing here ends the
        // download at once.
        if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size())
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
    }
    // Writes what is buffered, so the file on disk holds every byte received.
    void flush()
    {
        // Needed before another reader opens part_path(), since bytes still in the stdio buffer
        // are not in the file yet.
        if (std::fflush(file_.get()) != 0)
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
    }
    const fs::path &part_path() const { return part_; }

    void commit()
    {
        // The order is flush, fsync, close, and then the rename, so the final name appears after
        // the data has been handed to the disk. release() gives up ownership just before fclose,
        // which prevents a second close in the destructor; if the flush or fsync fails, the handle
        // is still owned and closed there.
        if (std::fflush(file_.get()) != 0 || ::fsync(fileno(file_.get())) != 0 ||
            std::fclose(file_.release()) != 0)
            throw Error("Could not write " + part_.string() + ": " + std::strerror(errno));
        fs::rename(part_, final_);
        // Set after the rename, so a rename that throws still lets the destructor remove the part
        // file.
        committed_ = true;
    }

private:
    fs::path final_;
    fs::path part_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool committed_ = false;
};

// A port of 0 means "not given" while split_url() is working; it never returns 0, because it then
// fills in the default of the scheme.
struct UrlParts
{
    std::string scheme = "http";
    std::string host;
    int port = 0;
};

// Takes an address with or without a scheme, login, port or path. A bare "cam" gives http, cam and
// 80; scheme https without a port gives 443.
UrlParts split_url(const std::string &url)
{
    UrlParts parts;
    std::string rest = url;
    if (const auto p = rest.find("://"); p != std::string::npos) {
        parts.scheme = lower(rest.substr(0, p));
        rest = rest.substr(p + 3);
    }
    // The path, query and fragment go first, so an '@' or ':' inside them is not taken for a login
    // or a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1); // credentials never come from the address
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        try {
            parts.port = std::stoi(rest.substr(colon + 1));
        } catch (const std::exception &) {
            parts.port = 0;
        }
        rest = rest.substr(0, colon);
    }
    // When nothing is left as a host, the whole input is used, so a later connection error can
    // show what was configured.
    parts.host = rest.empty() ? url : rest;
    // Covers a port that is missing, unreadable, zero or negative.
    if (parts.port <= 0)
        parts.port = parts.scheme == "https" ? 443 : 80;
    return parts;
}

// Splits the time into a calendar day and the rest: 97445 s after the epoch is one day plus 11045
// s, printed as 1970-01-02 03:04:05. floor rounds down for times before 1970 too, so the time of
// day never becomes negative.
std::string format_wall(LocalDateTime t)
{
    const auto s = floor<seconds>(t);
    const auto dp = floor<days>(s);
    const year_month_day ymd(dp);
    const hh_mm_ss hms(s - dp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace

// The client takes its values in the initialiser list, before the body runs, so the address is
// split there inside a lambda and once more in the body for host_ and port_. Nothing here contacts
// the camera; connect() does.
AxisCameraNVR::AxisCameraNVR(const NVRConnection &connection)
    : NVRBase(connection)
    , client_([&] {
        const auto parts = split_url(connection.server_url);
        return axis::AxisClient(parts.host, parts.port, connection.username, connection.password,
                                parts.scheme, connection.verify_ssl, connection.timeout);
    }())
{
    const auto parts = split_url(connection.server_url);
    host_ = parts.host;
    port_ = parts.port;
}

// Export, listing, archive, stream and snapshot calls run this before any request. In methods with
// a try block it stands outside, so NotConnectedError reaches the caller instead of being turned
// into a result or an empty range.
void AxisCameraNVR::require_connection() const
{
    if (!connected_)
        throw NotConnectedError(NOT_CONNECTED);
}

// Id "0" gives 1 and "3" gives 4. An id that does not begin with a number gives 1, the first
// source.
int AxisCameraNVR::camera_number(const NVRCamera &camera)
{
    // Video source ids are 0-based; the camera= parameters count from 1.
    try {
        return std::stoi(camera.id) + 1;
    } catch (const std::exception &) {
        return 1;
    }
}

// Asks the JSON time settings first and the plain parameter list second, and stops at the first
// zone that normalize_zone() accepts. device_timezone_ stays empty when neither names one.
// raw_device_timezone_ keeps the camera's own wording even if it could not be read, because
// read_clock_now() quotes it.
void AxisCameraNVR::resolve_timezone()
{
    device_timezone_.reset();
    try {
        const auto settings = client_.get_time_settings();
        // Walks down data, timeZone, activeTimeZone by pointer, so nothing is copied. A level that
        // is missing or is not an object sets the pointer to null, and the parameter list is tried
        // instead.
        const auto *zone = &settings;
        for (const char *key : {"data", "timeZone", "activeTimeZone"}) {
            if (!zone->is_object() || !zone->contains(key)) {
                zone = nullptr;
                break;
            }
            zone = &(*zone)[key];
        }
        if (zone && zone->is_string() && !trim(zone->get<std::string>()).empty()) {
            raw_device_timezone_ = trim(zone->get<std::string>());
            if (auto name = axis::normalize_zone(*raw_device_timezone_)) {
                device_timezone_ = std::move(name);
                return;
            }
        }
    } catch (const std::exception &e) {
        // A failure here is normal for a device without these settings, so it is logged at debug
        // level and the second source is tried.
        logger().debug(std::string("Time zone settings not available: ") + e.what());
    }
    try {
        const std::string params = client_.get_time_params();
        std::size_t begin = 0;
        // Goes through "name=value" lines. A last line without a line break ends at params.size(),
        // which puts begin past the end and stops the loop.
        while (begin < params.size()) {
            auto end = params.find('\n', begin);
            if (end == std::string::npos)
                end = params.size();
            const std::string line = params.substr(begin, end - begin);
            begin = end + 1;
            const auto eq = line.find('=');
            if (line.find("TimeZone") == std::string::npos || eq == std::string::npos)
                continue;
            const std::string value = trim(line.substr(eq + 1));
            raw_device_timezone_ = value;
            // An unreadable value does not end the search: a later line that mentions TimeZone may
            // still give a usable name.
            if (auto name = axis::normalize_zone(value)) {
                device_timezone_ = std::move(name);
                return;
            }
        }
    } catch (const std::exception &e) {
        logger().debug(std::string("Time parameters not available: ") + e.what());
    }
}

// The cached zone is returned while its name still matches device_timezone_; otherwise the zone is
// built from the name, with UTC when the camera names none or the name cannot be loaded. The
// reference points into zone_, so it holds until a later call replaces the zone or disconnect()
// clears it.
const axis::CameraTimeZone &AxisCameraNVR::conversion_zone()
{
    if (zone_ && device_timezone_ && zone_->name() == *device_timezone_)
        return *zone_;
    if (!device_timezone_)
        resolve_timezone();
    const std::string name = device_timezone_.value_or("UTC");
    device_timezone_ = name;
    if (auto zone = axis::CameraTimeZone::try_from_text(name)) {
        zone_ = std::move(zone);
    } else {
        logger().warning("Unknown Axis timezone '" + name +
                         "'; defaulting export conversion to UTC");
        device_timezone_ = "UTC";
        zone_ = axis::CameraTimeZone();
    }
    return *zone_;
}

// Tries the basic device information first and the Brand parameters second. Success returns true;
// if both fail, the error of the second attempt is logged and thrown on, so the caller does not
// get false.
bool AxisCameraNVR::connect()
{
    try {
        // An answer without "model" or "serial" makes at() throw, which leads to the Brand attempt
        // just as a failed request does.
        const auto info = client_.get_basic_device_info();
        model_ = info.at("model");
        serial_ = info.at("serial");
        resolve_timezone();
        connected_ = true;
        read_clock_on_connect();
        logger().info("Connected to Axis camera " + (model_.empty() ? "unknown model" : model_) +
                      " (S/N " + (serial_.empty() ? "unknown" : serial_) + ") at " +
                      client_.base_url() + " timezone=" + device_timezone_.value_or("unknown"));
        return true;
    } catch (const std::exception &e) {
        logger().debug(std::string("Basic device information not available: ") + e.what());
    }
    try {
        // Older firmware has no basicdeviceinfo.cgi: the Brand parameters prove the login.
        const std::string brand = client_.get_brand();
        // The first attempt may have stored a model before it failed, and an earlier connection
        // may have left both values, so they are cleared here.
        model_.clear();
        serial_.clear();
        resolve_timezone();
        connected_ = true;
        read_clock_on_connect();
        logger().info("Connected to Axis camera at " + client_.base_url() +
                      " (brand info: " + brand.substr(0, 120) +
                      ", timezone=" + device_timezone_.value_or("unknown") + ")");
        return true;
    } catch (const std::exception &e) {
        connected_ = false;
        logger().error(std::string("Failed to connect to Axis camera: ") + e.what());
        throw;
    }
}

// Sends nothing to the camera. The zone is cleared along with its raw text, so the next connect()
// reads the zone setting afresh.
void AxisCameraNVR::disconnect()
{
    connected_ = false;
    cameras_.clear();
    device_timezone_.reset();
    raw_device_timezone_.reset();
    zone_.reset();
    logger().info("Disconnected from Axis camera");
}

// Returns at least one camera: a device that lists no sources gets a single entry with id "0",
// which camera_number() turns into 1. cameras_ is replaced after the whole list is built, so a
// failed load leaves the earlier list in place.
std::vector<NVRCamera> AxisCameraNVR::load_cameras()
{
    require_connection();
    try {
        const auto sources = client_.list_video_sources();
        const std::string fallback = model_.empty() ? "Axis Camera" : model_;
        std::vector<NVRCamera> cameras;
        // Fills the gaps in what the camera reports: an empty id becomes "0" and an empty name
        // becomes the model, or "Axis Camera" when the model is unknown.
        const auto make = [&](const std::string &id, const std::string &name) {
            NVRCamera c;
            c.id = id.empty() ? "0" : id;
            c.name = name.empty() ? fallback : name;
            c.model = model_;
            c.vendor = "Axis";
            c.status = "online";
            c.physical_id = serial_;
            return c;
        };
        for (const auto &s : sources)
            cameras.push_back(make(s.id, s.name));
        if (cameras.empty())
            cameras.push_back(make("0", fallback));
        cameras_ = std::move(cameras);
        logger().info("Loaded " + std::to_string(cameras_.size()) +
                      " video source(s) from Axis camera");
        return cameras_;
    } catch (const std::exception &e) {
        logger().error(std::string("Failed to load cameras from Axis device: ") + e.what());
        throw;
    }
}

// Looks back 365 days and returns the earliest start and the latest stop found, without regard to
// gaps between recordings. Both values are absent when nothing is listed, when one end cannot be
// found, or when the request fails, which is logged as a warning and not thrown.
std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
AxisCameraNVR::get_archive_range(const NVRCamera &camera)
{
    require_connection();
    try {
        const auto now = device_now();
        const auto recordings =
            client_.list_recordings(axis::format_utc(now - days(365)), axis::format_utc(now));
        if (recordings.empty())
            return {std::nullopt, std::nullopt};
        std::optional<axis::SysTime> first;
        std::optional<axis::SysTime> last;
        for (const auto &r : recordings) {
            // A start that does not parse is passed over, while the same recording can still
            // supply the latest stop.
            if (const auto s = start_of(r); s && (!first || *s < *first))
                first = s;
            // Picks whichever spelling is present. A recording with none of the three is left out
            // of the search for the end, unlike one whose stop time is present but empty.
            const auto stop_key = r.count("stoptime")   ? "stoptime"
                                  : r.count("stopTime") ? "stopTime"
                                                        : "stoptimestamp";
            const auto it = r.find(stop_key);
            if (it == r.end())
                continue;
            // The recording in progress has an empty stop time: it reaches now.
            const auto stop =
                trim(it->second).empty() ? std::optional(now) : axis::parse_camera_time(it->second);
            if (stop && (!last || *stop > *last))
                last = stop;
        }
        if (!first || !last)
            return {std::nullopt, std::nullopt};
        return {*first, *last};
    } catch (const std::exception &e) {
        logger().warning("Could not get archive range for Axis camera " + camera.name + ": " +
                         e.what());
        return {std::nullopt, std::nullopt};
    }
}

// Forces the extension to .mkv and numbers the names when there are several: "clip.mp4" gives
// "clip.mkv" for a count of 1, and "clip_seg1.mkv" and "clip_seg2.mkv" for 2.
std::vector<std::string> AxisCameraNVR::segment_paths(const std::string &output_path,
                                                      std::size_t count)
{
    fs::path path(output_path);
    if (lower(path.extension().string()) != ".mkv")
        path.replace_extension(".mkv");
    if (count == 1)
        return {path.string()};
    const fs::path base = fs::path(path).replace_extension();
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= count; ++i)
        out.push_back(base.string() + "_seg" + std::to_string(i) + ".mkv");
    return out;
}

// Downloads the recordings of the range one by one, then leaves a single file under the output
// name. Failures after the connection check that derive from std::exception are reported in the
// result, not thrown, and the files finished so far are removed. The request is refused when its
// end is equal to or before its start.
ExportResult AxisCameraNVR::export_video_detailed(const ExportRequest &request,
                                                  const ProgressCallback &progress,
                                                  std::stop_token stop)
{
    require_connection();
    ExportResult result;
    std::vector<fs::path> written_files;
    const std::string output = segment_paths(request.output_path, 1).front();
    try {
        const auto &zone = conversion_zone();
        const auto start_utc = request.start_time;
        const auto end_utc = request.end_time;
        if (end_utc <= start_utc)
            throw Error("The export range ends before it starts");
        const std::string start_text = axis::format_utc(start_utc);
        const std::string end_text = axis::format_utc(end_utc);
        logger().info("Exporting Axis recording from " + request.camera.name + ": device-local " +
                      format_wall(LocalDateTime(zone.to_local(start_utc).time_since_epoch())) +
                      " to " +
                      format_wall(LocalDateTime(zone.to_local(end_utc).time_since_epoch())) + " (" +
                      zone.name() + ") -> UTC " + start_text + " to " + end_text + " -> " + output);

        auto recordings = client_.list_recordings(start_text, end_text);
        if (recordings.empty()) {
            result.error = "No recordings found between " + start_text + " and " + end_text;
            logger().error("Axis export: no recordings found between " + start_text + " and " +
                           end_text);
            return result;
        }
        // Cameras list newest first: segments are numbered in time order, oldest first.
        std::stable_sort(recordings.begin(), recordings.end(),
                         [](const axis::Attributes &a, const axis::Attributes &b) {
                             // Recordings with a readable start come before those without one. Two
                             // without a start compare as equal, which keeps the ordering valid
                             // for the sort and leaves them in the order listed.
                             const auto sa = start_of(a);
                             const auto sb = start_of(b);
                             if (!sa || !sb)
                                 return sa.has_value() && !sb.has_value();
                             return *sa < *sb;
                         });
        // What the camera holds of the range, as its list says (a recording in progress has no
        // stop time yet: it reaches the end asked).
        for (const auto &rec : recordings) {
            const auto from = start_of(rec);
            const std::string stop = attribute(rec, {"stoptime", "stopTime", "stoptimestamp"});
            const auto to =
                trim(stop).empty() ? std::optional(end_utc) : axis::parse_camera_time(stop);
            if (!from || !to)
                continue;
            // Clips the recording to the range asked: with 10:00 to 11:00 asked, a recording from
            // 09:30 to 10:20 counts as 10:00 to 10:20. One that lies outside gives an empty or
            // reversed range and is not added.
            const DeviceRange inside{std::max(*from, start_utc), std::min(*to, end_utc)};
            if (inside.start < inside.end)
                result.recorded.push_back(inside);
        }
        // One name is reserved per listed recording, including those skipped below for lack of an
        // ID, so the segment numbers can have gaps.
        const auto paths = segment_paths(request.output_path, recordings.size());
        // A bare file name has an empty parent path, which leaves no directory to create.
        if (fs::path(output).has_parent_path())
            fs::create_directories(fs::path(output).parent_path());

        const auto seconds_in_range = duration_cast<seconds>(end_utc - start_utc).count();
        // A guess at the size, used for progress until an answer brings a Content-Length. It is 0
        // for a range under one second, which is why the progress step checks expected > 0 before
        // dividing.
        const std::int64_t estimate = ESTIMATED_BYTES_PER_SECOND * seconds_in_range;
        std::uint64_t total = 0;
        std::vector<std::string> segment_hashes;
        for (std::size_t i = 0; i < recordings.size(); ++i) {
            const auto &rec = recordings[i];
            const std::string id = attribute(rec, {"recordingid", "RecordingId"});
            if (id.empty()) {
                logger().warning("Axis export: skipping recording with no ID: " + describe(rec));
                continue;
            }
            const std::string disk = attribute(rec, {"diskid", "DiskId"}, "SD_DISK");
            const fs::path path = paths[i];
            // Lives for one pass of the loop: an exception during the download or the checks
            // destroys it and with it the part file.
            PartFile file(path);
            crypto::Sha256 hash;
            std::int64_t expected = estimate;
            std::string content_type;
            // The head of the body is held until it proves to be Matroska: cameras answer
            // export errors with 200 and an XML GeneralError.
            bool checked = false;
            std::string held;
            std::uint64_t segment_bytes = 0;
            // Takes the content type for the Matroska test and, when Content-Length is a positive
            // number, replaces the estimate with it. An unreadable length is ignored, since it
            // affects progress alone.
            const http::HeadSink head = [&](const http::Response &answer) {
                content_type = lower(answer.header("content-type").value_or(""));
                if (const auto length = answer.header("content-length")) {
                    try {
                        const auto n = std::stoll(*length);
                        if (n > 0)
                            expected = n;
                    } catch (const std::exception &) {
                    }
                }
            };
            // Sends the same bytes to the file and to the hash, so the segment's SHA-256 is known
            // without reading the file back. Progress is held at 0.99 here, because 1.0 is
            // reported after the final file is in place.
            const auto write = [&](std::string_view data) {
                file.write(data);
                hash.update(data);
                segment_bytes += data.size();
                total += data.size();
                if (progress && !data.empty() && expected > 0)
                    progress(
                        std::min(static_cast<double>(total) / static_cast<double>(expected), 0.99));
            };
            // Works in two phases. Until the first four bytes and the content type both show
            // Matroska, data gathers in held and nothing reaches the file; after that, data is
            // written straight through in pieces of at most CHUNK_BYTES. A stop request is checked
            // at the start of each call and answered with false.
            const http::BodySink sink = [&](std::string_view data) {
                if (stop.stop_requested())
                    return false;
                if (checked) {
                    while (!data.empty()) {
                        const auto n = std::min(data.size(), CHUNK_BYTES);
                        write(data.substr(0, n));
                        data.remove_prefix(n);
                    }
                    return true;
                }
                held.append(data);
                if (held.size() < EBML_MAGIC.size())
                    return true;
                // Both the type and the leading bytes must match. An error text of 300 bytes fails
                // this test, stays in held to the end of the answer and is then read by
                // general_error().
                if (content_type.find("matroska") != std::string::npos &&
                    std::string_view(held).substr(0, EBML_MAGIC.size()) == EBML_MAGIC) {
                    checked = true;
                    write(held);
                    held.clear();
                    return true;
                }
                // Bounds the memory spent on a wrong answer: past 64 KiB the body is no longer
                // kept for its message and the export fails.
                if (held.size() > MAX_ERROR_BODY)
                    throw Error("The camera's export answer is not a Matroska file (" +
                                (content_type.empty() ? std::string("no type") : content_type) +
                                ")");
                return true;
            };
            // Asks for the whole range under each recording ID, not for the clipped times in
            // result.recorded.
            client_.export_recording_stream(id, start_text, end_text, sink, head, disk, "matroska",
                                            axis::AxisClient::EXPORT_TIMEOUT, stop);
            // The answer ended without proving to be Matroska. A message from the camera is the
            // most useful error, so it is looked for before the empty and wrong-type cases.
            if (!checked) {
                if (const auto message = general_error(held))
                    throw Error("The camera refused the export: " + *message);
                if (held.empty())
                    throw Error("The camera sent an empty export for recording " + id);
                throw Error("The camera's export answer is not a Matroska file (" +
                            (content_type.empty() ? std::string("no type") : content_type) + ")");
            }
            // The camera ends each export by closing the connection: only the container tells
            // a cut, and joining would hide it.
            file.flush();
            const StreamEnd end_of_segment = media::check_stream_end(file.part_path());
            // Keeps the worst finding across segments: Cut replaces whatever was there, Unchecked
            // replaces just Whole, and the first segment sets the starting value. Whole,
            // Unchecked, Whole ends as Unchecked; Cut followed by Whole stays Cut.
            if (written_files.empty() || end_of_segment == StreamEnd::Cut ||
                (end_of_segment == StreamEnd::Unchecked && result.stream_end == StreamEnd::Whole))
                result.stream_end = end_of_segment;
            file.commit();
            // Added after the commit, so the list names finished files that the cleanup may
            // delete; an unfinished one is removed by its PartFile.
            written_files.push_back(path);
            segment_hashes.push_back(hash.hex_digest());
            logger().info("Axis export: wrote " + path.string() + " (" + megabytes(segment_bytes) +
                          " MB)");
        }
        if (written_files.empty()) {
            result.error = "No segments were exported";
            logger().error("Axis export: no segments were exported");
            return result;
        }
        if (written_files.size() == 1) {
            // The single file can carry a segment name: with two recordings listed and the first
            // skipped, the second was saved as "_seg2" and is moved to the output name here.
            if (written_files.front() != fs::path(output)) {
                fs::rename(written_files.front(), output);
                written_files.front() = output;
            }
            result.bytes = total;
            result.sha256 = segment_hashes.front();
        } else {
            // The caller asked for one file: the recordings are joined in time order without
            // re-encoding, and the camera's own files, whose hashes the log keeps, are removed.
            for (std::size_t i = 0; i < written_files.size(); ++i)
                logger().info("Axis export: recording " + written_files[i].filename().string() +
                              " SHA-256 " + segment_hashes[i]);
            // Joined beside the output under a temporary name, so the rename stays within one
            // directory and the output name appears when the join is complete and hashed.
            const fs::path joined = output + ".part";
            try {
                hikvision::join_recordings(written_files, joined, "matroska", stop);
                result.sha256 = sync_and_hash(joined);
                result.bytes = fs::file_size(joined);
                fs::rename(joined, output);
            } catch (...) {
                std::error_code ec;
                fs::remove(joined, ec);
                // The half-made join is gone at this point; the outer handler records the error
                // and the cleanup below removes the segments.
                throw;
            }
            for (const auto &p : written_files) {
                std::error_code ec;
                fs::remove(p, ec);
            }
            // The segments are gone, so the list now names the joined file. If the progress
            // callback then throws, the cleanup below removes this file.
            written_files = {fs::path(output)};
            logger().info("Axis export: joined " + std::to_string(segment_hashes.size()) +
                          " recordings into " + output);
        }
        if (progress)
            progress(1.0);
        result.ok = true;
        logger().info("Axis export complete: " + output + " (" + megabytes(total) + " MB)");
    } catch (const http::HttpError &e) {
        // This handler comes before the general one so that a cancelled transfer can be told from
        // a failure; the flag also decides whether it is logged as information or as an error.
        result.cancelled = e.kind() == http::HttpError::Kind::Cancelled;
        result.error = e.what();
    } catch (const std::exception &e) {
        result.error = e.what();
    }
    if (!result.ok && !written_files.empty()) {
        // Only files this export wrote are removed; nothing else is touched.
        for (const auto &p : written_files) {
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
    if (!result.ok && !result.error.empty()) {
        if (result.cancelled)
            logger().info("Axis export cancelled: " + output);
        else
            logger().error("Axis video export failed: " + result.error);
    }
    return result;
}

// "primary" selects the Quality profile and any other value selects Mobile. The user name and
// password are percent-encoded, so an '@' or ':' in them does not break the URL apart; the port is
// always 554, whatever port the web interface uses.
std::string AxisCameraNVR::get_stream_url(const NVRCamera &camera, const std::string &stream_type)
{
    require_connection();
    const std::string profile = stream_type == "primary" ? "Quality" : "Mobile";
    return "rtsp://" + http::percent_encode(connection_.username) + ":" +
           http::percent_encode(connection_.password) + "@" + host_ +
           ":554/axis-media/media.amp?camera=" + std::to_string(camera_number(camera)) +
           "&streamprofile=" + profile;
}

std::string AxisCameraNVR::get_snapshot(const NVRCamera &camera, int width, int height)
{
    require_connection();
    return client_.get_snapshot(camera_number(camera), width, height);
}

// Measures how far the camera's clock is from this computer's, and reports the zone together with
// where it came from. The offset stays unset when the camera gives neither a UTC time nor a local
// time with a zone that can be read.
RecorderClock AxisCameraNVR::read_clock_now()
{
    RecorderClock clock;
    const auto before = now_utc();
    const auto device = client_.get_device_clock();
    const auto after = now_utc();
    // The camera's reading is placed at the middle of the request: sent at 10.000 s and answered
    // at 10.200 s, it counts as taken at 10.100 s.
    clock.measured_at = before + (after - before) / 2;
    if (!device_timezone_)
        resolve_timezone();
    // What the camera named; conversion_zone() falls back to UTC for a name it cannot read, and
    // that is no zone of the camera's.
    const std::optional<std::string> named = device_timezone_;
    const auto &zone = conversion_zone();
    // clock.zone is set just when the zone in use is the one the camera named. Under an assumed
    // UTC it stays empty, which also keeps the local-time branch below from computing an offset
    // from a guess.
    if (named && zone.name() == *named) {
        clock.zone = zone;
        clock.zone_source =
            "the camera's zone setting (" + raw_device_timezone_.value_or(*named) + ")";
    } else {
        clock.zone_source = raw_device_timezone_ ? "the camera's zone \"" + *raw_device_timezone_ +
                                                       "\" cannot be read here; UTC assumed"
                                                 : "the camera names no zone; UTC assumed";
    }
    // UTC is preferred because it needs no zone. Local time has to be converted first, so an error
    // in the zone setting would show up in the offset.
    if (device.utc) {
        clock.offset = measured_offset(*device.utc, before, after);
        clock.offset_source = device.source + " dateTime";
    } else if (device.local && clock.zone) {
        clock.offset = measured_offset(clock.zone->to_utc(*device.local), before, after);
        clock.offset_source = device.source + " local time, read in the camera's zone";
    }
    return clock;
}

} // namespace vtcore::adapters
