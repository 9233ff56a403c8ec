/*
 * Talks to a recorder over its ISAPI web interface: it lists cameras, reads the clock, builds
 * stream addresses, fetches snapshots and exports recorded video. connect() must succeed first,
 * since most operations check connected_. An export turns the asked range into the recorder's
 * wall-clock time, searches for matching recording files, cuts them into windows that do not
 * overlap, downloads each into a temporary piece, joins the pieces and renames the result to the
 * output path. The clock read while connecting drives all these conversions, and the download form
 * that last worked is remembered for the next piece.
 */
#include "vtcore/adapters/hikvision_nvr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "vtcore/crypto/sha256.h"
#include "vtcore/hikvision/media.h"
#include "vtcore/hikvision/models.h"
#include "vtcore/log.h"
#include "vtcore/media/stream_end.h"

namespace vtcore::adapters {
namespace {

using hikvision::DownloadForm;
using hikvision::HikvisionClient;
using hikvision::HikvisionError;
using hikvision::parse_xml_text;
namespace fs = std::filesystem;

const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.hikvision_nvr");
    return l;
}

const char *const NOT_CONNECTED = "Not connected to NVR";
// What the download sniffs for a vendor header before writing anything.
constexpr std::size_t SNIFF_BYTES = 1024;

// A recording as the search found it, or later the part of it to download. In the second use uri
// already carries the narrowed times, so uri, start and end must be changed together.
struct Match
{
    std::string uri;
    DeviceTime start;
    DeviceTime end;
};

// "2026-12-14T09:00:00Z" or "20261214T090000Z" (any separators) as wall-clock digits.
std::optional<LocalDateTime> parse_time(std::string_view text)
{
    std::string digits;
    for (const char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    // Fourteen digits cover the year down to the second. Whatever follows, such as a fraction or a
    // numeric zone offset, is ignored, and the caller turns the wall-clock value into device time
    // with RecorderClock::from_local().
    if (digits.size() < 14)
        return std::nullopt;
    using namespace std::chrono;
    const int y = std::stoi(digits.substr(0, 4));
    const unsigned mo = static_cast<unsigned>(std::stoi(digits.substr(4, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(digits.substr(6, 2)));
    const year_month_day ymd{year(y), month(mo), day(d)};
    // Rejects dates such as month 13 or 30 February. The time of day is not range-checked but
    // simply added, so 24:00:00 becomes midnight of the following day.
    if (!ymd.ok())
        return std::nullopt;
    return local_days(ymd) + hours(std::stoi(digits.substr(8, 2))) +
           minutes(std::stoi(digits.substr(10, 2))) + seconds(std::stoi(digits.substr(12, 2)));
}

// Writes the two spellings the recorder is sent: the compact one for playback addresses and the
// separated one for searches. The closing Z is literal text; the digits are whatever wall-clock
// time the caller passes, and fractions of a second are rounded down.
std::string time_digits(LocalDateTime t, bool compact)
{
    using namespace std::chrono;
    const auto day_start = floor<days>(t);
    const year_month_day ymd(day_start);
    const hh_mm_ss hms(floor<seconds>(t - day_start));
    char buf[32];
    std::snprintf(buf, sizeof buf,
                  compact ? "%04d%02u%02u"
                            "T%02d%02d%02dZ"
                          : "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

// Walks the tree depth first, the starting element included, and keeps matches in document order.
// The pointers lead into the tree, so the root element must outlive the list.
void collect(const xml::Element &e, std::string_view name, std::vector<const xml::Element *> &out)
{
    if (e.name == name)
        out.push_back(&e);
    for (const auto &c : e.children)
        collect(c, name, out);
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A form the firmware does not take: the next one is worth a try. A refused password (401) or a
// server fault is not.
bool refused_form(const HikvisionError &e)
{
    const int s = e.status();
    // 200 is in the list because a failure can also arrive inside a successful HTTP answer, as the
    // search in export_video_detailed() shows.
    return s == 200 || s == 400 || s == 403 || s == 405 || s == 406 || s == 501;
}

struct FileCloser
{
    void operator()(std::FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};

// One downloaded recording file without its vendor header.
class PieceWriter
{
public:
    explicit PieceWriter(const fs::path &path)
        : path_(path)
    {
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_)
            throw Error("Could not create " + path.string() + ": " + std::strerror(errno));
    }

    void write(std::string_view data)
    {
        // The start of the stream is held back until SNIFF_BYTES have gathered, because a header
        // may be split over several chunks. With chunks of 600 bytes the first is only stored; the
        // second brings head_ to 1200 bytes, which are then examined and written together.
        if (!sniffed_) {
            head_.append(data);
            if (head_.size() < SNIFF_BYTES)
                return;
            finish_sniff();
            return;
        }
        put(data);
    }

    std::uint64_t finish()
    {
        // A recording shorter than SNIFF_BYTES never triggers the check in write(), so its held
        // bytes are examined and written here. Without this step a short file would end up empty.
        if (!sniffed_)
            finish_sniff();
        // Buffered data may fail to reach the disk only at this point, so both results are
        // checked. release() gives up ownership before fclose(), which keeps the deleter from
        // closing the file a second time; if fflush() fails, the deleter still closes it.
        if (std::fflush(file_.get()) != 0 || std::fclose(file_.release()) != 0)
            throw Error("Could not write " + path_.string() + ": " + std::strerror(errno));
        return written_;
    }

private:
    void finish_sniff()
    {
        // Set before put() so that later chunks go straight to the file. The value of skip must
        // not exceed the size of head_, or substr() would throw.
        sniffed_ = true;
        const std::size_t skip = hikvision::imkh_header_size(head_);
        if (skip > 0)
            logger().debug("The recording carries a " + std::to_string(skip) +
                           "-byte IMKH header; it is left out");
        put(std::string_view(head_).substr(skip));
        head_.clear();
    }
    void put(std::string_view data)
    {
        if (data.empty())
            return;
        if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size())
            throw Error("Could not write " + path_.string() + ": " + std::strerror(errno));
        // Counts only bytes that went to the file, without the vendor header. A download
        // consisting of nothing but that header therefore makes finish() return 0, which the
        // export treats as an empty file.
        written_ += data.size();
    }

    fs::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::string head_;
    bool sniffed_ = false;
    std::uint64_t written_ = 0;
};

// Removes the export's temporary files, whatever happens.
struct Scratch
{
    std::vector<fs::path> paths;
    ~Scratch()
    {
        for (const auto &p : paths) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            // A path that no longer exists, such as the joined file after its rename, is not an
            // error either.
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
};

std::string hash_file(const fs::path &path)
{
    crypto::Sha256 hash;
    std::ifstream in(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count. gcount() limits the update to what was really read, so stale bytes from the
        // previous block stay out of the hash.
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.hex_digest();
}

} // namespace

HikvisionNVR::HikvisionNVR(const NVRConnection &connection)
    : NVRBase(connection)
    , client_(connection.server_url, connection.username, connection.password,
              connection.verify_ssl, connection.timeout)
{
}

void HikvisionNVR::require_connection() const
{
    if (!connected_)
        throw NotConnectedError(NOT_CONNECTED);
}

bool HikvisionNVR::connect()
{
    try {
        const xml::Element info = client_.get_device_info();
        connected_ = true;
        logger().info("Connected to Hikvision " + parse_xml_text(info, "model", "Unknown") + " (" +
                      parse_xml_text(info, "deviceName", "Unknown") + ") at " + client_.server());
        // A failure to read the clock is logged and swallowed inside this call, so it does not
        // undo the connection. Only a failed device info request reaches the handler below.
        read_clock_on_connect();
        return true;
    } catch (const std::exception &e) {
        connected_ = false;
        logger().error(std::string("Failed to connect to NVR: ") + e.what());
        throw;
    }
}

void HikvisionNVR::disconnect()
{
    connected_ = false;
    cameras_.clear();
    logger().info("Disconnected from Hikvision NVR");
}

std::string HikvisionNVR::serial_number() const
{
    // Errors end in an empty string instead of an exception, so load_cameras() can still list the
    // cameras when the serial number is unavailable. The device ID stands in when the serial
    // number is empty.
    try {
        const xml::Element info = client_.get_device_info();
        std::string serial = parse_xml_text(info, "serialNumber");
        return serial.empty() ? parse_xml_text(info, "deviceID") : serial;
    } catch (const std::exception &e) {
        logger().debug(std::string("Could not read NVR serialNumber: ") + e.what());
        return {};
    }
}

std::vector<NVRCamera> HikvisionNVR::load_cameras()
{
    require_connection();
    const std::string serial = serial_number();
    std::vector<NVRCamera> cameras;
    auto base_camera = [&](std::string id, std::string name) {
        NVRCamera cam;
        cam.id = std::move(id);
        cam.name = name.empty() ? "Channel " + cam.id : std::move(name);
        cam.vendor = "Hikvision";
        cam.status = "online";
        cam.server_id = serial;
        return cam;
    };

    std::vector<xml::Element> proxies;
    try {
        proxies = client_.get_input_channels();
    } catch (const HikvisionError &e) {
        // Single cameras answer 403 or 404 (notSupport): they have no proxy channels.
        if (e.status() != 403 && e.status() != 404) {
            logger().error(std::string("Failed to load cameras: ") + e.what());
            throw;
        }
        logger().debug("The device has no proxy channels");
    } catch (const std::exception &e) {
        logger().error(std::string("Failed to load cameras: ") + e.what());
        throw;
    }
    for (const auto &ch : proxies) {
        NVRCamera cam = base_camera(parse_xml_text(ch, "id"), parse_xml_text(ch, "name"));
        // The descriptor is optional, and its model and MAC address can each appear under either
        // of two element names. Without it the camera keeps just its id, its name and the common
        // fields.
        if (const xml::Element *d = ch.child("sourceInputPortDescriptor")) {
            cam.model = parse_xml_text(*d, "model");
            if (cam.model.empty())
                cam.model = parse_xml_text(*d, "deviceModel");
            cam.physical_id = parse_xml_text(*d, "ipAddress");
            cam.mac = parse_xml_text(*d, "macAddress");
            if (cam.mac.empty())
                cam.mac = parse_xml_text(*d, "mac");
            cam.url = cam.physical_id;
        }
        cameras.push_back(std::move(cam));
    }

    // Channels from a list of streaming channels: "101", "102" and "103" are all channel 1.
    auto from_streams = [&](const std::vector<xml::Element> &streams) {
        std::vector<NVRCamera> out;
        for (const auto &s : streams) {
            const std::string id = parse_xml_text(s, "id");
            if (id.size() < 3)
                continue;
            // The last two characters select the stream and the rest is the channel: "101" gives
            // "1" and "1602" gives "16". Ids under three characters have no channel part and are
            // skipped. The first stream of a channel supplies its name, and later ones are dropped
            // as duplicates.
            const std::string number = id.substr(0, id.size() - 2);
            if (std::any_of(out.begin(), out.end(),
                            [&](const NVRCamera &c) { return c.id == number; }))
                continue;
            out.push_back(base_camera(number, parse_xml_text(s, "channelName")));
        }
        return out;
    };
    // The sources are tried in order, and a later one is asked only while the list is still empty.
    // If the last request throws, a single channel 1 is assumed; if it succeeds without usable
    // entries, the list stays empty.
    if (cameras.empty()) {
        // Older recorders list their IP channels only here.
        try {
            cameras = from_streams(client_.get_streaming_proxy_channels());
        } catch (const std::exception &e) {
            logger().debug(std::string("No streaming proxy channels: ") + e.what());
        }
    }
    if (cameras.empty()) {
        try {
            cameras = from_streams(client_.get_streaming_channels());
        } catch (const std::exception &e) {
            logger().warning(std::string("Could not load streaming channels: ") + e.what());
            cameras = {base_camera("1", "Channel 1")};
        }
    }
    cameras_ = cameras;
    logger().info("Loaded " + std::to_string(cameras_.size()) + " cameras from Hikvision NVR");
    return cameras_;
}

RecorderClock HikvisionNVR::read_clock_now()
{
    using namespace std::chrono;
    RecorderClock clock;
    // The two computer times must enclose the request as tightly as possible. Any work placed
    // between them would widen the span and make its midpoint a worse estimate of when the
    // recorder read its clock.
    const auto before = time_point_cast<milliseconds>(system_clock::now());
    const hikvision::DeviceClock device = client_.get_device_clock();
    const auto after = time_point_cast<milliseconds>(system_clock::now());
    clock.measured_at = before + (after - before) / 2;
    // A readable zone is preferred because it can give a different offset for different dates. The
    // stated offset is the one in force now and is applied to every date. With neither, zone stays
    // empty and RecorderClock passes digits through unchanged.
    if (device.zone) {
        clock.zone = device.zone;
        clock.zone_source = "/ISAPI/System/time timeZone";
    } else if (device.stated_offset) {
        clock.zone = axis::CameraTimeZone::fixed_offset(*device.stated_offset);
        clock.zone_source = "/ISAPI/System/time localTime offset (the zone text \"" +
                            device.zone_text + "\" is unreadable)";
    } else {
        clock.zone_source = "the device reports no readable zone (\"" + device.zone_text + "\")";
    }
    // Zone and offset are filled independently, so a clock may come back with one and not the
    // other. Callers have to test each before relying on it.
    if (const auto utc = device.utc()) {
        // The device shows whole seconds: the offset is known to within one.
        clock.offset = measured_offset(*utc, before, after);
        clock.offset_source = "/ISAPI/System/time localTime";
    }
    return clock;
}

RecorderClock HikvisionNVR::device_clock() const
{
    // Before a successful reading this is an empty clock, with neither zone nor offset, so callers
    // can convert times without checking clock_ themselves.
    return clock_.value_or(RecorderClock{});
}

std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>
HikvisionNVR::get_archive_range(const NVRCamera &camera)
{
    require_connection();
    using namespace std::chrono;
    const RecorderClock clock = device_clock();
    const DeviceTime now = device_now();
    const auto today = floor<days>(clock.to_local(now));
    try {
        // The reply itself is not read; only success or failure matters. On 14 December a
        // successful request gives a range from 1 December 00:00 in the recorder's wall-clock time
        // until now, and a failed one starts at midnight 30 days back.
        client_.get_record_track(camera.id + "01");
        const year_month_day ymd(today);
        return {clock.from_local(LocalDateTime{local_days(ymd.year() / ymd.month() / 1)}), now};
    } catch (const std::exception &e) {
        logger().warning("Could not get archive range for camera " + camera.name + ": " + e.what());
        return {clock.from_local(LocalDateTime{today - days(30)}), now};
    }
}

std::string HikvisionNVR::search_time(LocalDateTime t)
{
    return time_digits(t, false);
}

std::string HikvisionNVR::windowed_uri(const std::string &playback_uri, LocalDateTime start,
                                       LocalDateTime end)
{
    const auto q = playback_uri.find('?');
    const std::string base = playback_uri.substr(0, q);
    std::vector<std::string> params;
    if (q != std::string::npos) {
        std::string rest = playback_uri.substr(q + 1);
        std::size_t at = 0;
        // The bound is inclusive because a trailing '&' leaves at equal to the size, which yields
        // one last empty part that is dropped. Empty parts between two separators vanish the same
        // way.
        while (at <= rest.size()) {
            const auto amp = rest.find('&', at);
            const std::string p = rest.substr(at, amp == std::string::npos ? amp : amp - at);
            if (!p.empty())
                params.push_back(p);
            if (amp == std::string::npos)
                break;
            at = amp + 1;
        }
    }
    bool has_start = false;
    bool has_end = false;
    for (auto &p : params) {
        // Only the lower-cased copy is compared, so the parameter keeps the recorder's own
        // spelling and its place in the query. Other parameters are carried over untouched.
        const std::string key = lower(p.substr(0, p.find('=')));
        if (key == "starttime") {
            p = p.substr(0, p.find('=')) + "=" + time_digits(start, true);
            has_start = true;
        } else if (key == "endtime") {
            p = p.substr(0, p.find('=')) + "=" + time_digits(end, true);
            has_end = true;
        }
    }
    // Missing times go to the front, start before end: "?name=a" becomes
    // "?starttime=...&endtime=...&name=a". The insert at position 1 is valid because by then the
    // list holds at least a start time.
    if (!has_start)
        params.insert(params.begin(), "starttime=" + time_digits(start, true));
    if (!has_end)
        params.insert(params.begin() + 1, "endtime=" + time_digits(end, true));
    std::string out = base + "?";
    for (std::size_t i = 0; i < params.size(); ++i)
        out += (i ? "&" : "") + params[i];
    return out;
}

ExportResult HikvisionNVR::export_video_detailed(const ExportRequest &request,
                                                 const ProgressCallback &progress,
                                                 std::stop_token stop)
{
    // This check stands outside the try block, so a missing connection throws, while later
    // standard exceptions are reported through result.error. Scratch is also declared outside it,
    // so the temporary files are removed on success and failure alike.
    require_connection();
    ExportResult result;
    const fs::path output(request.output_path);
    Scratch scratch;
    try {
        if (request.end_time <= request.start_time)
            throw Error("The end of the range is not after its start");
        const RecorderClock clock = device_clock();
        const std::string start = search_time(clock.to_local(request.start_time));
        const std::string end = search_time(clock.to_local(request.end_time));
        const std::string track = request.camera.id + "01";

        logger().info("Searching for recordings from " + request.camera.name);
        std::vector<Match> matches;
        const std::string search_id = HikvisionClient::new_search_id();
        // Each page repeats the same search id and moves position on by the number of items
        // received, skipped ones included. Counting only the usable items would ask for some of
        // them again. MAX_SEARCH_PAGES bounds the loop if the recorder keeps answering "MORE".
        for (int page = 0, position = 0; page < MAX_SEARCH_PAGES; ++page) {
            const xml::Element root = client_.search_recordings(
                HikvisionClient::search_document(track, start, end, search_id, position));
            // A search the device could not make comes back as a ResponseStatus with status 200:
            // that is its failure, not an empty result (which is a CMSearchResult saying
            // "NO MATCHES").
            if (const auto st = hikvision::failed_status(root)) {
                std::string detail =
                    st->status_string.empty() ? "no reason given" : st->status_string;
                if (!st->status_code.empty())
                    detail += ", status code " + st->status_code;
                if (!st->sub_status_code.empty())
                    detail += ", " + st->sub_status_code;
                throw HikvisionError("The recorder could not search its recordings of " +
                                         request.camera.name + " (" + detail + ")",
                                     200, st->status_string);
            }
            std::vector<const xml::Element *> items;
            collect(root, "searchMatchItem", items);
            for (const auto *item : items) {
                const xml::Element *uri = item->find("playbackURI");
                const xml::Element *s = item->find("startTime");
                const xml::Element *e = item->find("endTime");
                if (!uri || uri->text.empty())
                    continue;
                // The asked range is the fallback for a time that is absent or unreadable. Such a
                // recording is then requested for the whole range on that side instead of being
                // dropped.
                Match m{uri->text, request.start_time, request.end_time};
                if (const auto t = s ? parse_time(s->text) : std::nullopt)
                    m.start = clock.from_local(*t);
                if (const auto t = e ? parse_time(e->text) : std::nullopt)
                    m.end = clock.from_local(*t);
                matches.push_back(std::move(m));
            }
            if (items.empty()) {
                // A bare playbackURI outside any match item still names a recording.
                if (const xml::Element *uri = root.find("playbackURI"); uri && !uri->text.empty())
                    matches.push_back({uri->text, request.start_time, request.end_time});
            }
            // An empty page ends the search even if it says "MORE", because position would not
            // advance and the same page would be requested again.
            if (parse_xml_text(root, "responseStatusStrg") != "MORE" || items.empty())
                break;
            position += static_cast<int>(items.size());
        }

        // Only the part of each recording file that lies inside the asked range.
        std::sort(matches.begin(), matches.end(),
                  [](const Match &a, const Match &b) { return a.start < b.start; });
        std::vector<Match> windows;
        // The end of the last accepted window, which keeps overlapping recordings from being
        // exported twice. Asked for 09:10 to 09:50 with files 09:00-09:30 and 09:20-10:00, the
        // loop gives 09:10-09:30 and 09:30-09:50. This depends on the sort by start time just
        // above.
        DeviceTime covered = request.start_time;
        for (const auto &m : matches) {
            const DeviceTime from = std::max({m.start, request.start_time, covered});
            const DeviceTime to = std::min(m.end, request.end_time);
            if (to <= from)
                continue;
            windows.push_back(
                {windowed_uri(m.uri, clock.to_local(from), clock.to_local(to)), from, to});
            covered = to;
        }
        if (windows.empty())
            throw Error("No recordings of " + request.camera.name + " between " +
                        format_local(clock.to_local(request.start_time)) + " and " +
                        format_local(clock.to_local(request.end_time)) + " (device time, " +
                        clock.zone_name() + ")");
        for (const auto &w : windows)
            result.recorded.push_back({w.start, w.end});

        if (output.has_parent_path())
            fs::create_directories(output.parent_path());
        logger().info("Downloading video to: " + request.output_path + " (" +
                      std::to_string(windows.size()) + " recording files)");
        std::vector<fs::path> pieces;
        const double n = static_cast<double>(windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const fs::path piece = output.string() + ".part" + std::to_string(i + 1);
            scratch.paths.push_back(piece);
            std::vector<DownloadForm> forms{DownloadForm::EncodedQuery, DownloadForm::GetBody,
                                            DownloadForm::PostBody};
            if (download_form_) {
                // The form that worked before moves to the front, while the others stay available
                // in case the recorder refuses it this time.
                forms.erase(std::find(forms.begin(), forms.end(), *download_form_));
                forms.insert(forms.begin(), *download_form_);
            }
            for (std::size_t f = 0; f < forms.size(); ++f) {
                // A new writer for each attempt reopens the piece with "wb", which discards
                // anything a refused attempt left behind. The byte counts below start over for the
                // same reason.
                PieceWriter writer(piece);
                std::int64_t expected = 0;
                std::uint64_t received = 0;
                const http::HeadSink head = [&](const http::Response &answer) {
                    try {
                        // An absent or unreadable length leaves expected at 0. Progress is then
                        // not reported during this piece, which also avoids a division by zero.
                        expected = std::stoll(answer.header("content-length").value_or("0"));
                    } catch (const std::exception &) {
                        expected = 0;
                    }
                };
                const http::BodySink sink = [&](std::string_view chunk) {
                    if (stop.stop_requested())
                        return false;
                    writer.write(chunk);
                    received += chunk.size();
                    if (progress && expected > 0)
                        progress(std::min((static_cast<double>(i) +
                                           std::min(1.0, static_cast<double>(received) /
                                                             static_cast<double>(expected))) /
                                              n,
                                          0.99));
                    return true;
                };
                try {
                    client_.download_video(forms[f], windows[i].uri, sink, head, stop);
                } catch (const HikvisionError &e) {
                    // Another form is tried only for the statuses in refused_form(). Any other
                    // error, or a refusal of the last form, ends the whole export.
                    if (!refused_form(e) || f + 1 == forms.size())
                        throw;
                    logger().debug(std::string("The recorder refused the download as ") +
                                   hikvision::download_form_name(forms[f]) + "; trying another");
                    continue;
                }
                if (writer.finish() == 0)
                    throw Error("The recorder sent an empty file for " +
                                format_local(clock.to_local(windows[i].start)) + " to " +
                                format_local(clock.to_local(windows[i].end)));
                // Remembered only after the piece has proved to hold data, so a form that brings
                // an empty file is not preferred later.
                download_form_ = forms[f];
                break;
            }
            pieces.push_back(piece);
            // The device ends each download by closing the connection; the join below would
            // hide a cut, so each recording file is checked as it arrived.
            const StreamEnd end_of_piece = media::check_stream_end(piece);
            // The worst finding wins: Cut replaces anything, Unchecked replaces only Whole, and
            // Whole never replaces either. The first piece sets the starting value.
            if (i == 0 || end_of_piece == StreamEnd::Cut ||
                (end_of_piece == StreamEnd::Unchecked && result.stream_end == StreamEnd::Whole))
                result.stream_end = end_of_piece;
        }

        // The joined file sits beside the output, so the rename below stays within one directory.
        // The pieces are numbered from ".part1", which keeps their names apart from this one.
        const fs::path joined = output.string() + ".part";
        scratch.paths.push_back(joined);
        std::string extension = output.extension().string();
        if (extension.empty())
            extension = request.format;
        hikvision::join_recordings(pieces, joined, hikvision::muxer_for(extension), stop);
        {
            // The file is complete on disk before it takes the output's name.
            std::unique_ptr<std::FILE, FileCloser> f(std::fopen(joined.c_str(), "rb+"));
            if (!f || ::fsync(fileno(f.get())) != 0)
                throw Error("Could not write " + joined.string() + ": " + std::strerror(errno));
        }
        result.sha256 = hash_file(joined);
        result.bytes = fs::file_size(joined);
        // Hash and size are taken before this step, so a failure in either leaves the output path
        // untouched. ok is set only after the rename has succeeded.
        fs::rename(joined, output);
        if (progress)
            progress(1.0);
        result.ok = true;
        logger().info("Export complete: " + request.output_path);
    } catch (const http::HttpError &e) {
        // Only this kind of HTTP error marks the export as cancelled, which is logged as
        // information and not as an error. This handler must precede the general one, which would
        // otherwise leave cancelled unset.
        result.cancelled = e.kind() == http::HttpError::Kind::Cancelled;
        result.error = e.what();
    } catch (const std::exception &e) {
        result.error = e.what();
    }
    if (!result.ok) {
        if (result.cancelled)
            logger().info("Export cancelled: " + request.output_path);
        else
            logger().error("Export failed: " + result.error);
    }
    return result;
}

std::string HikvisionNVR::get_stream_url(const NVRCamera &camera, const std::string &stream_type)
{
    require_connection();
    const std::string &auth = client_.authority();
    // Cuts the web port off the authority, since the stream uses port 554: "nvr.local:80" becomes
    // "nvr.local". User name and password are percent-encoded because an '@' or ':' inside them
    // would change how the address is split.
    const std::string host = auth.substr(0, auth.rfind(':'));
    return "rtsp://" + http::percent_encode(connection_.username) + ":" +
           http::percent_encode(connection_.password) + "@" + host + ":554/Streaming/Channels/" +
           camera.id + (stream_type == "primary" ? "01" : "02");
}

std::string HikvisionNVR::get_snapshot(const NVRCamera &camera, int /*width*/, int /*height*/)
{
    require_connection();
    // The picture comes from the channel's "01" stream, and the requested width and height are
    // ignored. The HTTP status is checked here, with 401 handled first so that a wrong password
    // gets its own message.
    const http::Response r =
        client_.raw_request("GET", "/ISAPI/Streaming/channels/" + camera.id + "01/picture");
    if (r.status == 401)
        throw HikvisionError("Unauthorized: Invalid username or password", 401);
    if (r.status >= 400)
        throw HikvisionError("Request failed with status " + std::to_string(r.status), r.status);
    return r.body;
}

} // namespace vtcore::adapters
