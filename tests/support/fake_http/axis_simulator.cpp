/*
 * Plays an Axis network camera over HTTP so that client code can be run against realistic answers
 * and faults. The server passes a request to handle(), which applies the stall and drop switches,
 * then Digest authentication, then the forced status and the extension, and after that picks an
 * answer by path. Setters and request handlers share the zone, areas, recordings, snapshot and
 * nonces under mutex_, while the fault switches are atomics that can be flipped between requests.
 * Handlers copy what they need inside a short lock and write to the network after releasing it, so
 * a slow client does not block a setter.
 */
#include "support/fake_http/axis_simulator.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "support/fake_http/digest_auth.h"

namespace casemire::test::fake_http {
namespace {

using namespace std::chrono;

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// values, which a plain char above 127 can be.
std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits the part of an Authorization header after the scheme into name and value pairs. Names are
// lowercased, values keep their case, and a repeated name keeps its last value. For example,
// username="bob", nc=00000001 gives username -> bob and nc -> 00000001.
std::map<std::string, std::string> auth_params(std::string_view s)
{
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ','))
            ++i;
        // Splits at the first "=" after the name. A nonce that itself holds "=" survives because
        // the value is then read up to its closing quote, not up to another "=".
        const auto eq = s.find('=', i);
        if (eq == std::string_view::npos)
            break;
        const std::string key = lower(std::string(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash escapes the next character, so an escaped quote becomes part of the
                // value instead of ending it.
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value.push_back(s[i++]);
            }
            // Steps over the closing quote. With an unterminated value this moves one past the
            // end, which the loop condition above tolerates.
            ++i;
        } else {
            while (i < s.size() && s[i] != ',')
                value.push_back(s[i++]);
        }
        out[key] = value;
    }
    return out;
}

// Reads a query time to whole seconds. Six converted numbers are enough for success, so a fraction
// is dropped: 2026-12-14T07:17:25.349296Z gives 07:17:25. Missing or unreadable text gives
// nullopt, which serve_list treats as no bound on that side.
std::optional<sys_time<microseconds>> parse_query_time(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    int y, mo, d, h, mi, s;
    if (std::sscanf(text->c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

// The system clock may tick finer than microseconds, so the value is cut to the precision that
// axis_time prints.
sys_time<microseconds> now_us()
{
    return time_point_cast<microseconds>(system_clock::now());
}

} // namespace

// Splits the time into a calendar day and the time within that day, both in UTC. The fraction is
// padded to six digits, so 5 ms past the second prints as .005000.
std::string axis_time(sys_time<microseconds> t)
{
    // floor rounds towards earlier days, which keeps the time of day from going negative for times
    // before 1970.
    const auto dp = floor<days>(t);
    const year_month_day ymd(dp);
    const hh_mm_ss hms(t - dp);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return buf;
}

// server_ is the last member, so it is constructed after the state that handle() reads and
// destroyed before it. Keep it last: its handler captures this and would otherwise be able to
// reach members that do not exist yet or are already gone.
AxisSimulator::AxisSimulator(std::string username, std::string password, ServerOptions options)
    : username_(std::move(username))
    , password_(std::move(password))
    , server_([this](Exchange &ex) { handle(ex); }, options)
{
}

// The realm is part of the hash that authenticate() computes, so the challenge and the check must
// both take it from here.
std::string AxisSimulator::realm() const
{
    return "AXIS_" + mac_;
}

// Both zones change under one lock, so a request sees a matching pair. Leaving out clock_zone
// clears an earlier one, and handle() then uses the reported zone for the wall clock as well.
void AxisSimulator::set_timezone(std::string zone, std::string clock_zone)
{
    std::lock_guard lock(mutex_);
    timezone_ = std::move(zone);
    clock_zone_ = std::move(clock_zone);
}

void AxisSimulator::set_view_areas(std::vector<ViewArea> areas)
{
    std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
}

// An export already running is not disturbed by a new list, because serve_export holds its own
// shared pointer to the media.
void AxisSimulator::set_recordings(std::vector<Recording> recordings)
{
    std::lock_guard lock(mutex_);
    recordings_ = std::move(recordings);
}

void AxisSimulator::set_snapshot(std::string jpeg)
{
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(jpeg);
}

std::vector<std::string> AxisSimulator::export_queries() const
{
    std::lock_guard lock(mutex_);
    return export_queries_;
}

// Sends a 401 with a fresh nonce and remembers that nonce as valid. It takes mutex_ itself, and
// the mutex is not recursive, so callers must have released it first.
void AxisSimulator::challenge(Exchange &ex, bool stale)
{
    static std::mt19937_64 rng{std::random_device{}()};
    std::string nonce;
    {
        std::lock_guard lock(mutex_);
        // Camera nonces are base64 text: "=" inside and at the end.
        nonce = "Yz" + md5_hex(std::to_string(rng())).substr(0, 18) + "=" +
                std::to_string(++counter_) + "==";
        // Stored before the answer goes out, so a client that replies at once finds its nonce
        // known.
        nonces_.insert(nonce);
    }
    std::string digest =
        "Digest realm=\"" + realm() + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"";
    // stale=true tells a client that its credentials were right and that it should repeat the
    // request with the new nonce instead of asking for a password.
    if (stale)
        digest += ", stale=true";
    Headers headers;
    // With the "both" policy Basic is offered first; a client must not take it.
    if (offer_basic)
        headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm() + "\"");
    headers.emplace_back("WWW-Authenticate", digest);
    ex.respond(401, "<HTML><HEAD><TITLE>401 Unauthorized</TITLE></HEAD></HTML>", headers);
}

// Returns true when the request may go on. On false a 401 has already been sent, so the caller
// must not answer again.
bool AxisSimulator::authenticate(Exchange &ex)
{
    const auto &req = ex.request();
    const auto auth = req.header("authorization");
    if (!auth) {
        challenge(ex, false);
        return false;
    }
    // Basic is refused even with the right password, and the attempt is counted so that a test can
    // check that the client did not send its password that way.
    if (lower(auth->substr(0, 6)) == "basic ") {
        ++basic_attempts_;
        challenge(ex, false);
        return false;
    }
    if (lower(auth->substr(0, 7)) != "digest ") {
        challenge(ex, false);
        return false;
    }
    // Skips the seven characters of the scheme and its space. A parameter the client left out
    // reads as an empty string through operator[], and an empty username, realm, uri or qop then
    // fails the comparison below.
    auto p = auth_params(std::string_view(*auth).substr(7));
    std::string password;
    {
        std::lock_guard lock(mutex_);
        password = password_;
    }
    // The Digest calculation with MD5 and qop=auth: HA1 covers user, realm and password, HA2
    // covers method and uri, and the response joins both with the nonce, the counter and the
    // client nonce. It uses the nonce the client sent; whether that nonce is still valid is
    // decided later.
    const std::string ha1 = md5_hex(username_ + ":" + realm() + ":" + password);
    const std::string ha2 = md5_hex(req.method + ":" + p["uri"]);
    const std::string expected =
        md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    // The uri parameter must equal the request target exactly, query included, so a client that
    // signs just the path is refused. These failures are answered without stale, meaning that the
    // credentials or the header are wrong.
    if (p["username"] != username_ || p["realm"] != realm() || p["uri"] != req.target ||
        p["qop"] != "auth" || p["response"] != expected) {
        challenge(ex, false);
        return false;
    }
    bool stale = false;
    {
        // Reached with a correct response, so an unusable nonce means stale and not a wrong
        // password. A nonce this simulator did not issue is treated like an expired one.
        std::lock_guard lock(mutex_);
        if (expired_.count(p["nonce"]))
            stale = true;
        else if (!nonces_.count(p["nonce"])) {
            // exchange(false) consumes the switch, and it is evaluated just for a nonce that is
            // still valid. A request that was going to be stale anyway therefore leaves the switch
            // set for the next one.
            stale = true;
        } else if (stale_once.exchange(false)) {
            // Every nonce issued so far expires, not just the one in use, so other connections
            // that reuse an older nonce are told stale as well.
            expired_.insert(nonces_.begin(), nonces_.end());
            nonces_.clear();
            stale = true;
        }
    }
    if (stale) {
        ++stale_answers_;
        challenge(ex, true);
        return false;
    }
    return true;
}

// Applies the body switch to a successful answer. Malformed sends the first half of the text with
// its normal type, so 101 bytes become 50; Html replaces both text and type, like a login page in
// the way. Answers sent directly through ex.respond are not affected.
void AxisSimulator::answer_text(Exchange &ex, const std::string &text, const std::string &type)
{
    switch (body.load()) {
    case Body::Normal:
        ex.respond(200, text, {{"Content-Type", type}});
        return;
    case Body::Malformed:
        ex.respond(200, text.substr(0, text.size() / 2), {{"Content-Type", type}});
        return;
    case Body::Html:
        ex.respond(200, "<!DOCTYPE html><html><body>Login</body></html>",
                   {{"Content-Type", "text/html"}});
        return;
    }
}

// Serves the JSON calls that arrive by POST. The checks run from path to content type to body to
// method, so a client sees the error of the first one that fails. JSON errors go out with status
// 200 and pass through the body switch too.
void AxisSimulator::handle_json_cgi(Exchange &ex)
{
    const auto &req = ex.request();
    const Firmware fw = firmware;
    const auto type = lower(req.header("content-type").value_or(""));
    const auto json_error = [&](int code, const std::string &message) {
        answer_text(
            ex,
            nlohmann::json{{"apiVersion", "1.0"}, {"error", {{"code", code}, {"message", message}}}}
                .dump(),
            "application/json");
    };
    // basicdeviceinfo.cgi exists on Current and Os12, time.cgi on Current alone; Old gets 404 for
    // both.
    const bool known = req.path == "/axis-cgi/basicdeviceinfo.cgi" ||
                       (req.path == "/axis-cgi/time.cgi" && fw == Firmware::Current);
    if (fw == Firmware::Old || !known) {
        ex.respond(404, "<HTML><BODY>404 Not Found</BODY></HTML>", {{"Content-Type", "text/html"}});
        return;
    }
    // Matches the start of the type, so a charset after it is accepted.
    if (type.rfind("application/json", 0) != 0) {
        json_error(2000, "The content type is not application/json");
        return;
    }
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // takes the error branch below.
    const auto call = nlohmann::json::parse(req.body, nullptr, false);
    if (!call.is_object() || !call.contains("method")) {
        json_error(4000, "Invalid parameter");
        return;
    }
    const std::string method = call.value("method", "");
    if (req.path == "/axis-cgi/basicdeviceinfo.cgi" && method == "getAllProperties") {
        answer_text(ex,
                    nlohmann::json{{"apiVersion", "1.3"},
                                   {"data",
                                    {{"propertyList",
                                      {{"Brand", "AXIS"},
                                       {"ProdNbr", "P3245-LVE"},
                                       {"SerialNumber", mac_},
                                       {"Version", "11.11.73"},
                                       {"HardwareID", "7F1"},
                                       {"Architecture", "armv7hf"}}}}}}
                        .dump(),
                    "application/json");
        return;
    }
    if (req.path == "/axis-cgi/time.cgi" && method == "getDateTimeInfo") {
        // The offset moves the reported camera clock away from the host's: 5000 makes the camera
        // run five seconds fast.
        const auto now = now_us() + milliseconds(clock_offset_ms.load());
        answer_text(
            ex,
            nlohmann::json{{"apiVersion", "1.0"}, {"data", {{"dateTime", axis_time(now)}}}}.dump(),
            "application/json");
        return;
    }
    json_error(2002, "Method not supported");
}

// Lists the recordings that overlap the requested span, working on a copy so that sorting leaves
// the order given to set_recordings untouched.
void AxisSimulator::serve_list(Exchange &ex)
{
    const auto &req = ex.request();
    const auto from = parse_query_time(req.query_param("starttime"));
    const auto to = parse_query_time(req.query_param("stoptime"));
    std::vector<Recording> list;
    {
        std::lock_guard lock(mutex_);
        list = recordings_;
    }
    // Newest first, as cameras list by default.
    std::sort(list.begin(), list.end(),
              [](const Recording &a, const Recording &b) { return a.start > b.start; });
    const auto now = now_us();
    std::string items;
    int count = 0;
    for (const auto &r : list) {
        // A recording in progress counts as reaching up to now for the overlap test, although its
        // stop time is sent empty.
        const auto stop = r.stop.value_or(now);
        // Both ends are inclusive. For a query from 10:00 to 11:00, a recording from 09:30 to
        // 10:00 is listed, while one that stopped at 09:59 is not.
        if ((to && r.start > *to) || (from && stop < *from))
            continue;
        if (auto disk = req.query_param("diskid"); disk && *disk != r.disk)
            continue;
        ++count;
        items += "<recording diskid=\"" + r.disk + "\" recordingid=\"" + r.id + "\" starttime=\"" +
                 axis_time(r.start) + "\" stoptime=\"" +
                 (r.stop ? axis_time(*r.stop) : std::string()) +
                 "\" recordingtype=\"continuous\" eventid=\"continuous\" "
                 "eventtrigger=\"continuous\" recordingstatus=\"" +
                 (r.stop ? "completed" : "recording") + "\" source=\"" + r.source +
                 "\"><video mimetype=\"video/x-h264\" width=\"1920\" height=\"1080\" "
                 "framerate=\"30:1\"/></recording>";
    }
    // Both totals hold the number left after filtering, so the answer is a single complete page.
    answer_text(ex,
                "<?xml version=\"1.0\"?>\n<root>\n<recordings totalnumberofrecordings=\"" +
                    std::to_string(count) + "\" numberofrecordings=\"" + std::to_string(count) +
                    "\">" + items + "</recordings>\n</root>\n",
                "text/xml");
}

// Looks up the recording and streams its media, with the export fault deciding how the stream goes
// wrong. Errors and media bypass the body switch.
void AxisSimulator::serve_export(Exchange &ex)
{
    const auto &req = ex.request();
    std::shared_ptr<const std::string> media;
    {
        std::lock_guard lock(mutex_);
        // Logged before the lookup, so exports that fail are recorded as well.
        export_queries_.push_back(req.query);
        const auto id = req.query_param("recordingid").value_or("");
        // The pointer is copied under the lock and the bytes are sent after it. If two recordings
        // share an id, the later one in the list wins; one without media is answered as not found.
        for (const auto &r : recordings_)
            if (r.id == id)
                media = r.media;
    }
    const ExportFault fault = export_fault;
    if (!media || fault == ExportFault::GeneralError) {
        // Export errors come back as 200 with an XML body.
        ex.respond(200,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ExportRecordingResponse>"
                   "<GeneralError><ErrorCode>10</ErrorCode><ErrorDescription>" +
                       std::string(media ? "Recording is locked by another export"
                                         : "Recording not found") +
                       "</ErrorDescription></GeneralError></ExportRecordingResponse>",
                   {{"Content-Type", "text/xml"}});
        return;
    }
    if (fault == ExportFault::Empty) {
        ex.begin_stream(200, {{"Content-Type", "video/x-matroska"}});
        ex.close_after();
        return;
    }
    Headers headers{{"Content-Type", "video/x-matroska"}};
    // With media of 1000 bytes and truncate_at 400, TruncatedLength announces 1000 and sends 400,
    // so the client can notice the gap. Truncated sends the same 400 without a length, which looks
    // like a normal end of file.
    if (fault == ExportFault::TruncatedLength)
        headers.emplace_back("Content-Length", std::to_string(media->size()));
    std::size_t end = media->size();
    if (fault == ExportFault::Truncated || fault == ExportFault::TruncatedLength)
        end = std::min<std::size_t>(end, static_cast<std::size_t>(truncate_at.load()));
    // No length: the file ends when the connection closes.
    if (!ex.begin_stream(200, headers))
        return;
    std::size_t sent = 0;
    // Sends blocks of 64 KiB, so 150000 bytes go out as 65536, 65536 and 18928. Checking
    // stopping() between blocks lets a shutdown interrupt a long export.
    while (sent < end && !ex.stopping()) {
        const std::size_t n = std::min<std::size_t>(end - sent, 64 * 1024);
        if (!ex.write(std::string_view(*media).substr(sent, n)))
            return;
        sent += n;
    }
    // Closing the connection is what marks the end of the file when no length was sent.
    ex.close_after();
}

void AxisSimulator::set_extension(std::function<bool(Exchange &)> extension)
{
    std::lock_guard lock(mutex_);
    extension_ = std::move(extension);
}

// Entry point for every request. The order of the steps matters: stall and drop act before
// authentication, whereas the forced status and the extension are reached by authenticated
// requests alone.
void AxisSimulator::handle(Exchange &ex)
{
    if (stall) {
        ex.stall();
        return;
    }
    if (drop) {
        ex.close_after();
        return;
    }
    if (!authenticate(ex))
        return;
    if (const int status = fail_status) {
        ex.respond(status, "<HTML><BODY>" + std::to_string(status) + "</BODY></HTML>",
                   {{"Content-Type", "text/html"}});
        return;
    }
    // The function is copied under the lock and called without it, so it may use the setters
    // itself. It runs before the built-in paths and can replace them; when it returns false it
    // must not have answered, because handling continues below.
    if (const auto extension =
            [&] {
                std::lock_guard lock(mutex_);
                return extension_;
            }();
        extension && extension(ex))
        return;
    const auto &req = ex.request();
    // Read once, so that a switch flipped during the request cannot mix two firmware generations
    // in one answer.
    const Firmware fw = firmware;
    const bool current = fw != Firmware::Old;
    std::string zone;
    std::string clock_zone;
    std::vector<ViewArea> areas;
    {
        // One locked copy gives the rest of the request a consistent zone and area list. An empty
        // clock_zone_ falls back to the reported zone.
        std::lock_guard lock(mutex_);
        zone = timezone_;
        clock_zone = clock_zone_.empty() ? timezone_ : clock_zone_;
        areas = areas_;
    }
    // param.cgi answers in ISO-8859-1 and declares no charset.
    const std::string param_type = "text/plain";
    if (req.path == "/axis-cgi/param.cgi") {
        const std::string group = req.query_param("group").value_or("");
        if (group == "Brand") {
            answer_text(ex,
                        "root.Brand.Brand=AXIS\nroot.Brand.ProdFullName=AXIS P3245-LVE Network "
                        "Camera\nroot.Brand.ProdNbr=P3245-LVE\nroot.Brand.ProdShortName=AXIS "
                        "P3245-LVE\nroot.Brand.ProdType=Network Camera\n",
                        param_type);
        } else if (group == "Image") {
            std::string text;
            // Disabled areas are listed with Enabled=no, though image.cgi refuses them. The index
            // counts from 0, so the first area has the prefix root.Image.I0.
            for (const auto &a : areas) {
                const std::string prefix = "root.Image.I" + std::to_string(a.index) + ".";
                text += prefix + "Enabled=" + (a.enabled ? "yes" : "no") + "\n";
                if (!a.name_latin1.empty())
                    text += prefix + "Name=" + a.name_latin1 + "\n";
                text += prefix + "Appearance.Resolution=1920x1080\n";
                text += prefix + "Stream.FPS=0\n";
            }
            answer_text(ex, text, param_type);
        } else if (group == "Time") {
            // Current and Os12 name the zone TimeZone, Old names it POSIXTimeZone. An empty zone
            // leaves the line out.
            std::string text = "root.Time.DST.Enabled=yes\nroot.Time.ObtainFromDHCP=no\n";
            if (!zone.empty())
                text += current ? "root.Time.TimeZone=" + zone + "\n"
                                : "root.Time.POSIXTimeZone=" + zone + "\n";
            answer_text(ex, text, param_type);
        } else {
            // An unknown group is reported as text with status 200, so a client has to look at the
            // body to see the failure.
            ex.respond(200, "# Error: Error -1 getting param in group '" + group + "'\n",
                       {{"Content-Type", param_type}});
        }
        return;
    }
    if (req.path == "/axis-cgi/date.cgi") {
        if (current) {
            ex.respond(404, "<HTML><BODY>404 Not Found</BODY></HTML>",
                       {{"Content-Type", "text/html"}});
            return;
        }
        // Old firmware: the camera's wall clock as "Dec 15, 2026 07:20:35".
        const auto now = time_point_cast<seconds>(system_clock::now()) +
                         duration_cast<seconds>(milliseconds(clock_offset_ms.load()));
        // Starts as the UTC clock and stays so when no zone is set or when the zone database does
        // not know the name, in which case make_zoned throws and the empty handler keeps this
        // value.
        auto local = date::local_seconds(now.time_since_epoch());
        try {
            if (!clock_zone.empty())
                local = date::make_zoned(clock_zone, date::sys_seconds(now.time_since_epoch()))
                            .get_local_time();
        } catch (const std::exception &) {
        }
        // Neither form carries a numeric offset. The CST in the Unix form is fixed text and does
        // not follow clock_zone.
        const std::string text =
            date_text == DateText::Unix
                ? date::format("%a %b %d %H:%M:%S ", local) + "CST " + date::format("%Y", local)
                : date::format("%b %d, %Y %H:%M:%S", local);
        ex.respond(200, text + "\n", {{"Content-Type", "text/plain"}});
        return;
    }
    if (req.path == "/config/rest/time/v2") {
        if (!current) {
            ex.respond(404, "", {{"Content-Type", "text/html"}});
            return;
        }
        nlohmann::json data{{"timeZone", {{"activeTimeZone", zone}}}};
        if (fw == Firmware::Os12) {
            const auto now = now_us() + milliseconds(clock_offset_ms.load());
            // Holds the UTC text, ending in Z, until the zone conversion replaces it with local
            // time without the Z. A name the zone database cannot read leaves the UTC text in
            // place.
            std::string local = axis_time(now);
            try {
                if (!clock_zone.empty())
                    local = date::format("%Y-%m-%dT%H:%M:%S",
                                         date::make_zoned(clock_zone, date::sys_time<microseconds>(
                                                                          now.time_since_epoch()))
                                             .get_local_time());
            } catch (const std::exception &) {
            }
            data["time"] = {{"dateTime", axis_time(now)}, {"localDateTime", local}};
        }
        answer_text(ex, nlohmann::json{{"status", "success"}, {"data", data}}.dump(),
                    "application/json");
        return;
    }
    // Takes every POST below /axis-cgi/ that was not handled above. The recording and image paths
    // further down therefore work with GET, while a POST to them ends in the 404 of
    // handle_json_cgi.
    if (req.path.rfind("/axis-cgi/", 0) == 0 && req.method == "POST") {
        handle_json_cgi(ex);
        return;
    }
    if (req.path == "/axis-cgi/record/list.cgi") {
        serve_list(ex);
        return;
    }
    if (req.path == "/axis-cgi/record/export/exportrecording.cgi") {
        serve_export(ex);
        return;
    }
    if (req.path == "/axis-cgi/jpg/image.cgi") {
        // Text that is not a number becomes 0, which matches no area whose index is 0 or more, so
        // it gets the 400 below.
        const int camera = std::atoi(req.query_param("camera").value_or("1").c_str());
        const bool known = std::any_of(areas.begin(), areas.end(), [&](const ViewArea &a) {
            // The camera parameter counts from 1 and the area index from 0, so camera=2 selects
            // the area with index 1.
            return a.enabled && a.index + 1 == camera;
        });
        if (!known) {
            ex.respond(400, "Error: camera " + std::to_string(camera) + " is not available",
                       {{"Content-Type", "text/plain"}});
            return;
        }
        std::string jpeg;
        {
            std::lock_guard lock(mutex_);
            jpeg = snapshot_;
        }
        ex.respond(200, jpeg, {{"Content-Type", "image/jpeg"}});
        return;
    }
    if (req.path == "/vapix/services" && req.method == "POST") {
        // The literal text, prefix included, selects the SOAP fault. Other POST bodies get the
        // same fixed list with one rule, whatever action they ask for.
        if (req.body.find("<act:RuleID>missing</act:RuleID>") != std::string::npos) {
            ex.respond(400,
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Body>"
                       "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender"
                       "</SOAP-ENV:Value></SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text "
                       "xml:lang=\"en\">The action rule does not exist</SOAP-ENV:Text>"
                       "</SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                       {{"Content-Type", "application/soap+xml; charset=utf-8"}});
            return;
        }
        ex.respond(200,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
                   "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Body>"
                   "<aa:GetActionRulesResponse xmlns:aa=\"http://www.axis.com/vapix/ws/action1\">"
                   "<aa:ActionRules><aa:ActionRule><aa:RuleID>3</aa:RuleID><aa:Name>Record"
                   "</aa:Name><aa:Enabled>true</aa:Enabled></aa:ActionRule></aa:ActionRules>"
                   "</aa:GetActionRulesResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                   {{"Content-Type", "application/soap+xml; charset=utf-8"}});
        return;
    }
    ex.respond(404, "<HTML><BODY>404 Not Found</BODY></HTML>", {{"Content-Type", "text/html"}});
}

} // namespace casemire::test::fake_http
