/*
 * Answers ISAPI requests from state that a test sets up through setters and atomic switches. The
 * server calls handle() for each request, which applies the stall and drop faults, then the login
 * check, the forced failure status and the test's extension, and last picks an answer by path. XML
 * answers go through answer_xml(), where the body faults are applied; pictures, footage and the
 * 401 go straight to the exchange. A search hands out playback addresses built from the stored
 * recordings, and a download takes such an address back, checks it against the same recordings and
 * logs the window served. One plain mutex guards the recordings, clock, media source, extension
 * and log, so code holding it must not call a method that locks it again.
 */
#include "support/fake_http/hikvision_simulator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <date/tz.h>

namespace casemire::test::fake_http {
namespace {

const char *const ISAPI_NS = "http://www.hikvision.com/ver20/XMLSchema";

// Days since 1970-01-01, counted in years that begin in March so that the leap day comes last. For
// 1970-01-01 the year becomes 1969, giving era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
// + 135080 - 719468 = 0. Ranges are not checked: month 13 runs on into January of the next year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February belong to the March-based year that began the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Text of the first <tag> element, whatever its attributes.
std::string element_text(const std::string &text, const std::string &tag)
{
    // A missing element and an empty one both give an empty string, so callers can't tell them
    // apart.
    const auto a = text.find("<" + tag);
    if (a == std::string::npos)
        return {};
    const auto gt = text.find('>', a);
    // A search starting at npos finds nothing, so a missing '>' is still caught by the joint test
    // below.
    const auto b = text.find("</" + tag + ">", gt);
    if (gt == std::string::npos || b == std::string::npos)
        return {};
    return text.substr(gt + 1, b - gt - 1);
}

std::string xml_unescape(std::string s)
{
    // "&amp;" has to come last: "&amp;lt;" must end as the text "&lt;", and decoding the ampersand
    // first would turn it into "<".
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        std::string out;
        std::size_t at = 0;
        for (auto f = s.find(from); f != std::string::npos; f = s.find(from, at)) {
            out += s.substr(at, f - at);
            out += to;
            // The search resumes behind the replaced entity, so text produced in a pass is not
            // scanned again in that pass.
            at = f + std::string(from).size();
        }
        s = out + s.substr(at);
    }
    return s;
}

// Value of a key of an address's query, as it stands.
std::string uri_param(const std::string &uri, const std::string &key)
{
    // The key in the address is lower-cased before comparing, so `key` must be passed in lower
    // case. The first match wins, and its value is neither percent-decoded nor changed in case.
    const auto q = uri.find('?');
    if (q == std::string::npos)
        return {};
    std::size_t at = q + 1;
    while (at < uri.size()) {
        const auto amp = uri.find('&', at);
        const std::string p = uri.substr(at, amp == std::string::npos ? amp : amp - at);
        const auto eq = p.find('=');
        std::string k = p.substr(0, eq);
        std::transform(k.begin(), k.end(), k.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A bare key without "=" is passed over, and the search goes on to later parameters.
        if (k == key && eq != std::string::npos)
            return p.substr(eq + 1);
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return {};
}

// With `braced` set the braces are required; without it both forms pass. 38 characters are the 36
// of the UUID plus two braces.
bool is_uuid(std::string s, bool braced)
{
    if (braced) {
        if (s.size() != 38 || s.front() != '{' || s.back() != '}')
            return false;
        s = s.substr(1, 36);
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    }
    if (s.size() != 36)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Hyphens stand between groups of 8, 4, 4, 4 and 12 hex digits; the version digit is not
        // looked at.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Members are initialised in the order the class declares them: username_ and password_ are filled
// before digest_ copies them, and server_ comes last, so the state handle() uses exists before a
// request can arrive. Destruction runs the other way and takes server_ down first. Keep server_
// the last member.
HikvisionSimulator::HikvisionSimulator(std::string username, std::string password, Profile profile,
                                       ServerOptions options)
    : username_(std::move(username))
    , password_(std::move(password))
    , profile_(profile)
    , digest_({.realm = "DS-2CD2143G0-I", .qop = true}, {{username_, password_}})
    , server_([this](Exchange &ex) { handle(ex); }, options)
{
}

// Each serial number begins with the model that deviceInfo reports for the same profile, so change
// the two together.
std::string HikvisionSimulator::serial_number() const
{
    switch (profile_) {
    case Profile::Nvr:
        return "DS-7608NI-K20820191234CCRRD12345678WCVU";
    case Profile::Dvr:
        return "DS-7204HGHI-F10420180101AAWR987654321WCVU";
    case Profile::Camera:
        return "DS-2CD2143G0-I20200101AAWRE55555555";
    }
    return {};
}

// Switches /ISAPI/System/time from its fixed answer to a running clock. The zone name is not
// checked here; an unknown one makes local_time_now() throw when the zone is looked up.
void HikvisionSimulator::set_clock(std::string zone_text, std::string iana, std::int64_t offset_ms)
{
    std::lock_guard lock(mutex_);
    clock_ = Clock{std::move(zone_text), std::move(iana), offset_ms};
}

std::string HikvisionSimulator::local_time_now() const
{
    using namespace std::chrono;
    Clock clock;
    {
        std::lock_guard lock(mutex_);
        // Without a clock this falls back to plain UTC, which differs from the fixed time that
        // /ISAPI/System/time then reports.
        clock = clock_.value_or(Clock{"", "UTC", 0});
    }
    // The offset is cut to whole seconds towards zero: 1500 ms moves the clock by 1 s, and 999 ms
    // not at all.
    const auto now =
        floor<seconds>(system_clock::now()) + duration_cast<seconds>(milliseconds(clock.offset_ms));
    const auto zoned = date::make_zoned(clock.iana, date::sys_seconds(now.time_since_epoch()));
    // The offset is the one in force at this instant, so daylight saving is included.
    const auto offset = zoned.get_info().offset.count();
    char sign = offset < 0 ? '-' : '+';
    // The sign is written separately because division and remainder of a negative offset would put
    // a minus into both fields. -12600 s gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence
    // "-03:30".
    const auto magnitude = std::abs(offset);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%c%02lld:%02lld", sign,
                  static_cast<long long>(magnitude / 3600),
                  static_cast<long long>(magnitude / 60 % 60));
    return date::format("%Y-%m-%dT%H:%M:%S", zoned.get_local_time()) + suffix;
}

// Replaces the whole list. Its order is the order of search results, and so what a result position
// refers to.
void HikvisionSimulator::set_recordings(std::vector<Recording> recordings)
{
    std::lock_guard lock(mutex_);
    recordings_ = std::move(recordings);
}

// Applies to downloads that pick up the source after this call; one already generating footage
// keeps its own copy. With no source set the footage is empty.
void HikvisionSimulator::set_media_source(MediaSource source)
{
    std::lock_guard lock(mutex_);
    media_ = std::move(source);
}

// Returns a copy in the order the downloads were accepted. Refused downloads are missing from it,
// while truncated ones are included.
std::vector<HikvisionSimulator::Window> HikvisionSimulator::windows() const
{
    std::lock_guard lock(mutex_);
    return windows_;
}

// Keeps the digits and ignores everything between them, which is how both the dashed and the
// compact form are read. A numeric zone offset adds digits: "2026-12-14T09:00:00+01:00" has 18 and
// gives -1. Fractions of a second fail the same way.
std::int64_t HikvisionSimulator::seconds_of(const std::string &text)
{
    std::string d;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)))
            d += c;
    if (d.size() != 14)
        return -1;
    const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(d.substr(at, n)); };
    // 2026-12-14 is day 20801, so 09:00:00 on that day gives 20801 * 86400 + 32400 = 1797238800.
    // Field values are not range-checked. Callers take any negative result as malformed, which
    // also rules out times before 1970.
    return days_from_civil(num(0, 4), static_cast<unsigned>(num(4, 2)),
                           static_cast<unsigned>(num(6, 2))) *
               86400 +
           num(8, 2) * 3600 + num(10, 2) * 60 + num(12, 2);
}

// Inverse of seconds_of() for zero and above: 1797238800 splits into day 20801 and 32400 s and
// gives "20261214T090000Z". Negative input doesn't fit, since division rounds towards zero and
// would leave a negative time of day.
std::string HikvisionSimulator::compact_time(std::int64_t seconds)
{
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Civil date from days (Howard Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take the leap days out before dividing by 365. The last term matters on the
    // final day of an era: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365
    // would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here: mp 9 is December and mp 10 is January, which is why the year
    // gets one back when m is 1 or 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(y),
                  m, d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

// `inner` is inserted as it stands and must already be escaped; `attributes` must bring its own
// leading space. Error documents from answer_status() pass through here too, so the body faults
// change them as well.
void HikvisionSimulator::answer_xml(Exchange &ex, const std::string &root, const std::string &inner,
                                    int status, const std::string &attributes)
{
    const Headers xml_type{{"Content-Type", "application/xml; charset=\"UTF-8\""}};
    // The login page replaces the answer whatever status was asked for, so a client sees 200 even
    // where an error was due.
    if (body == Body::Html) {
        ex.respond(200, "<!DOCTYPE html><html><body>Login</body></html>",
                   {{"Content-Type", "text/html"}});
        return;
    }
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + attributes;
    if (namespaces)
        doc += std::string(" xmlns=\"") + ISAPI_NS + "\"";
    doc += ">\n" + inner + "</" + root + ">\n";
    // Half the document goes out as a complete answer with a matching length, so the client meets
    // broken XML and not a broken transfer.
    if (body == Body::Malformed)
        doc = doc.substr(0, doc.size() / 2);
    ex.respond(status, doc, xml_type);
}

// The HTTP status and the ISAPI statusCode are independent, which lets a refusal travel with HTTP
// 200.
void HikvisionSimulator::answer_status(Exchange &ex, int http_status, int code,
                                       const std::string &text, const std::string &sub)
{
    answer_xml(ex, "ResponseStatus",
               "<requestURL>" + ex.request().path + "</requestURL><statusCode>" +
                   std::to_string(code) + "</statusCode><statusString>" + text +
                   "</statusString><subStatusCode>" + sub + "</subStatusCode>",
               http_status, " version=\"1.0\"");
}

// Returns true when the request may go on; otherwise the 401 has already been sent and the caller
// must just return.
bool HikvisionSimulator::authenticate(Exchange &ex)
{
    const auto verdict = digest_.check(ex.request());
    // Once locked, even the right password is refused. Nothing in this class clears the lock or
    // resets the count; unlock_seconds is merely reported.
    if (verdict == DigestAuth::Verdict::Ok && !locked_)
        return true;
    // A missing header or a stale nonce is a normal step of Digest and costs no attempt. Basic
    // credentials count as a bad login even when they are correct.
    if (verdict == DigestAuth::Verdict::Denied || verdict == DigestAuth::Verdict::Basic) {
        // The count is raised and read in one atomic step, so parallel bad logins each get their
        // own number. With lock_after 3, the third one locks the account.
        const int bad = ++bad_logins_;
        if (lock_after > 0 && bad >= lock_after)
            locked_ = true;
    }
    // Ok reaches this point only when the account is locked. Missing and stale answers get a 401
    // with an empty body and no attempt count.
    const bool answered = verdict == DigestAuth::Verdict::Ok ||
                          verdict == DigestAuth::Verdict::Denied ||
                          verdict == DigestAuth::Verdict::Basic;
    std::string body_text;
    if (answered) {
        // With lock_after 3, one bad login leaves 2. The count keeps growing after the lock, so
        // the result is held at 0; without a limit a constant 5 is reported.
        const int left = lock_after > 0 ? std::max(0, lock_after - bad_logins_) : 5;
        body_text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck") +
                    (namespaces ? std::string(" xmlns=\"") + ISAPI_NS + "\"" : "") +
                    "><statusValue>401</statusValue><statusString>Unauthorized</statusString>"
                    "<lockStatus>" +
                    (locked_ ? "lock" : "unlock") + "</lockStatus><unlockTime>" +
                    std::to_string(locked_ ? unlock_seconds.load() : 0) +
                    "</unlockTime><retryLoginTime>" + std::to_string(left) +
                    "</retryLoginTime></userCheck>\n";
    }
    // The stale flag tells the client that its password was right and it can retry with the new
    // nonce.
    auto headers = digest_.challenge_headers(verdict == DigestAuth::Verdict::Stale);
    headers.emplace_back("Content-Type", "application/xml");
    ex.respond(401, body_text, headers);
    return false;
}

void HikvisionSimulator::set_extension(std::function<bool(Exchange &)> extension)
{
    std::lock_guard lock(mutex_);
    extension_ = std::move(extension);
}

// The order of the steps matters: stalled and dropped requests never reach the login check and so
// don't count as bad logins, while a forced failure status is seen only by a client that logged
// in.
void HikvisionSimulator::handle(Exchange &ex)
{
    if (stall) {
        // Blocks until the stalls are released or the server stops, then returns without an
        // answer.
        ex.stall();
        return;
    }
    if (drop) {
        ex.close_after();
        return;
    }
    if (!authenticate(ex))
        return;
    // Reads the switch once, so the value tested is the value sent even if a test changes it
    // meanwhile.
    if (const int status = fail_status; status != 0) {
        answer_status(ex, status, 3, "Device Error");
        return;
    }
    // The function is copied under the lock and called after it is released. An extension can
    // therefore call setters that take the same mutex, which would deadlock otherwise. It runs
    // before the paths below and can override any of them; returning false lets them answer.
    if (const auto extension =
            [&] {
                std::lock_guard lock(mutex_);
                return extension_;
            }();
        extension && extension(ex))
        return;
    const Request &req = ex.request();
    const std::string &path = req.path;

    if (path == "/ISAPI/System/deviceInfo") {
        const char *model = profile_ == Profile::Nvr   ? "DS-7608NI-K2"
                            : profile_ == Profile::Dvr ? "DS-7204HGHI-F1"
                                                       : "DS-2CD2143G0-I";
        answer_xml(ex, "DeviceInfo",
                   std::string("<deviceName>Site recorder</deviceName><deviceID>") +
                       "48a7c2d1-0000-11b2-8000-bcbac2f00001</deviceID><model>" + model +
                       "</model><serialNumber>" + serial_number() +
                       "</serialNumber><firmwareVersion>V4.30.005</firmwareVersion>",
                   200, " version=\"2.0\"");
    } else if (path == "/ISAPI/ContentMgmt/InputProxy/channels") {
        // Having no proxy channels shows in different ways: a camera refuses with a configurable
        // status, a DVR sends an empty list with 200, and an NVR with streaming_proxy_only answers
        // 404.
        if (profile_ == Profile::Camera) {
            answer_status(ex, camera_proxy_status, 4, "Invalid Operation", "notSupport");
        } else if (profile_ == Profile::Dvr) {
            answer_xml(ex, "InputProxyChannelList", "", 200, " version=\"2.0\"");
        } else if (streaming_proxy_only) {
            answer_status(ex, 404, 4, "Invalid Operation", "notSupport");
        } else {
            // The three channels differ in detail: the first is complete, the second has an
            // escaped name and its model under deviceModel, and the third has an empty name and no
            // model.
            answer_xml(
                ex, "InputProxyChannelList",
                "<InputProxyChannel><id>1</id><name>Front Door</name><sourceInputPortDescriptor>"
                "<proxyProtocol>HIKVISION</proxyProtocol><addressingFormatType>ipaddress"
                "</addressingFormatType><ipAddress>192.168.254.2</ipAddress><managePortNo>8000"
                "</managePortNo><model>DS-2CD2143G0-I</model><macAddress>bc:ba:c2:00:00:01"
                "</macAddress></sourceInputPortDescriptor></InputProxyChannel>"
                "<InputProxyChannel><id>2</id><name>Back &amp; Side</name>"
                "<sourceInputPortDescriptor><ipAddress>192.168.254.3</ipAddress><deviceModel>"
                "DS-2CD2387G2-LU</deviceModel></sourceInputPortDescriptor></InputProxyChannel>"
                "<InputProxyChannel><id>3</id><name></name><sourceInputPortDescriptor>"
                "<ipAddress>192.168.254.4</ipAddress></sourceInputPortDescriptor>"
                "</InputProxyChannel>",
                200, " version=\"2.0\"");
        }
    } else if (path == "/ISAPI/ContentMgmt/StreamingProxy/channels") {
        // 101 and 102 are two streams of the channel "Gate" and 201 is the first of "Yard", so
        // three entries stand for two channels.
        if (profile_ == Profile::Nvr && streaming_proxy_only)
            answer_xml(ex, "StreamingChannelList",
                       "<StreamingChannel><id>101</id><channelName>Gate</channelName>"
                       "</StreamingChannel><StreamingChannel><id>102</id><channelName>Gate"
                       "</channelName></StreamingChannel><StreamingChannel><id>201</id>"
                       "<channelName>Yard</channelName></StreamingChannel>",
                       200, " version=\"2.0\"");
        else
            answer_status(ex, 404, 4, "Invalid Operation", "notSupport");
    } else if (path == "/ISAPI/Streaming/channels") {
        // Ids are channel * 100 + stream: 101 to 103 for a camera, and 101, 102, 201 and 202 for
        // the other profiles.
        std::string inner;
        const int channels = profile_ == Profile::Camera ? 1 : 2;
        const int streams = profile_ == Profile::Camera ? 3 : 2;
        for (int c = 1; c <= channels; ++c)
            for (int s = 1; s <= streams; ++s)
                inner += "<StreamingChannel><id>" + std::to_string(c * 100 + s) +
                         "</id><channelName>" +
                         (profile_ == Profile::Camera ? std::string("Camera 01")
                                                      : "Analog " + std::to_string(c)) +
                         "</channelName><enabled>true</enabled></StreamingChannel>";
        answer_xml(ex, "StreamingChannelList", inner, 200, " version=\"2.0\"");
    } else if (path.rfind("/ISAPI/ContentMgmt/record/tracks/", 0) == 0) {
        // Whatever follows the last slash is echoed as the id; whether such a track has recordings
        // is not checked.
        answer_xml(ex, "Track", "<id>" + path.substr(path.rfind('/') + 1) + "</id>", 200,
                   " version=\"2.0\"");
    } else if (path == "/ISAPI/System/time") {
        // The clock is copied and the lock released first, because local_time_now() takes the same
        // mutex.
        std::optional<Clock> clock;
        {
            std::lock_guard lock(mutex_);
            clock = clock_;
        }
        if (!clock) {
            answer_xml(ex, "Time",
                       "<timeMode>NTP</timeMode><localTime>2026-12-14T09:00:00+01:00</localTime>"
                       "<timeZone>CST-1:00:00</timeZone>",
                       200, " version=\"2.0\"");
        } else {
            answer_xml(ex, "Time",
                       "<timeMode>manual</timeMode><localTime>" + local_time_now() +
                           "</localTime><timeZone>" + clock->zone_text + "</timeZone>",
                       200, " version=\"2.0\"");
        }
    } else if (path.rfind("/ISAPI/Streaming/channels/", 0) == 0 && path.size() > 8 &&
               path.substr(path.size() - 8) == "/picture") {
        // Just the ends look like a JPEG; between them are 300 filler bytes, 306 in all, so the
        // picture can be recognised but not decoded.
        std::string jpeg = "\xFF\xD8\xFF\xE0";
        jpeg += std::string(300, '\x22');
        jpeg += "\xFF\xD9";
        ex.respond(200, jpeg, {{"Content-Type", "image/jpeg"}});
    } else if (path == "/ISAPI/ContentMgmt/search" && req.method == "POST") {
        // Other methods on the search path fall through to the 404, whereas download() sorts out
        // methods itself.
        search(ex);
    } else if (path == "/ISAPI/ContentMgmt/download") {
        download(ex);
    } else {
        answer_status(ex, 404, 4, "Invalid Operation", "notSupport");
    }
}

void HikvisionSimulator::search(Exchange &ex)
{
    const std::string &doc = ex.request().body;
    if (strict_search) {
        const auto root = doc.find("<CMSearchDescription");
        // Cuts out the root's opening tag so that a version attribute on another element doesn't
        // count. Without the root it stays empty and the version test fails.
        const std::string open_tag = root == std::string::npos
                                         ? std::string()
                                         : doc.substr(root, doc.find('>', root) - root);
        const std::string id = element_text(doc, "searchID");
        if (doc.rfind("<?xml", 0) == 0 || doc.find("<metadataList") != std::string::npos ||
            open_tag.find("version=\"1.0\"") == std::string::npos ||
            !is_uuid(id, braced_search_id)) {
            answer_status(ex, 400, 6, "Invalid XML Content", "badXmlContent");
            return;
        }
    }
    const std::string track = element_text(doc, "trackID");
    const std::int64_t start = seconds_of(element_text(doc, "startTime"));
    const std::int64_t end = seconds_of(element_text(doc, "endTime"));
    int position = 0;
    int max_results = 100;
    // The first value that can't be parsed ends the block: a bad position leaves both defaults,
    // while a bad maxResults keeps the position already read. The tag names are matched letter for
    // letter as spelled here.
    try {
        position = std::stoi(element_text(doc, "searchResultPostion"));
        max_results = std::stoi(element_text(doc, "maxResults"));
    } catch (const std::exception &) {
    }
    if (track.empty() || start < 0 || end < 0) {
        answer_status(ex, 400, 6, "Invalid XML Content", "badXmlContent");
        return;
    }
    const std::string head = "<searchID>" + element_text(doc, "searchID") + "</searchID>";
    // Comes after the checks above, so a malformed search gets its 400 even when a canned answer
    // is set.
    switch (no_matches.load()) {
    case NoMatches::Off:
        break;
    case NoMatches::StatusTrue:
    case NoMatches::StatusFalse:
        answer_xml(ex, "CMSearchResult",
                   head + "<responseStatus>" +
                       (no_matches == NoMatches::StatusTrue ? "true" : "false") +
                       "</responseStatus><responseStatusStrg>NO MATCHES</responseStatusStrg>"
                       "<numOfMatches>0</numOfMatches>",
                   200, " version=\"2.0\"");
        return;
    case NoMatches::DeviceError:
        answer_status(ex, 200, 3, "Device Error", "hdiskError");
        return;
    }
    std::vector<Recording> found;
    {
        std::lock_guard lock(mutex_);
        // A recording matches when it overlaps the window, and it is returned whole. Touching is
        // not enough: a file from 08:00 to 09:00 is not found by a search starting at 09:00.
        for (const auto &r : recordings_)
            if (r.track == track && seconds_of(r.start) < end && seconds_of(r.end) > start)
                found.push_back(r);
    }
    // The smaller of the client's limit and the device's page size decides, so a client may get
    // fewer matches than it asked for and has to page on.
    const int take = std::min(max_results, page_size.load());
    std::string items;
    int count = 0;
    for (std::size_t i = static_cast<std::size_t>(position); i < found.size() && count < take;
         ++i, ++count) {
        const auto &r = found[i];
        // The playback address spans the whole file, and its "&" are escaped because it sits
        // inside XML; download() undoes that for the body forms. The size is the same constant for
        // every file and says nothing about the footage.
        items += "<searchMatchItem><sourceID>{0000000000-0000-0000-0000-000000000000}</sourceID>"
                 "<trackID>" +
                 r.track + "</trackID><timeSpan><startTime>" + r.start + "</startTime><endTime>" +
                 r.end +
                 "</endTime></timeSpan><mediaSegmentDescriptor><contentType>video</contentType>"
                 "<codecType>H.264-BP</codecType><playbackURI>rtsp://127.0.0.1/Streaming/tracks/" +
                 r.track + "/?starttime=" + compact_time(seconds_of(r.start)) +
                 "&amp;endtime=" + compact_time(seconds_of(r.end)) + "&amp;name=" + r.name +
                 "&amp;size=262144000</playbackURI></mediaSegmentDescriptor><metadataMatches>"
                 "<metadataDescriptor>recordType.meta.hikvision.com/timing</metadataDescriptor>"
                 "</metadataMatches></searchMatchItem>";
    }
    // With 5 recordings found and a page size of 2, position 0 gives 2 < 5 and "MORE", while
    // position 4 gives one match, 5 < 5 is false, and the answer is "OK".
    const bool more = static_cast<std::size_t>(position + count) < found.size();
    answer_xml(ex, "CMSearchResult",
               head + "<responseStatus>true</responseStatus><responseStatusStrg>" +
                   (found.empty() ? "NO MATCHES"
                    : more        ? "MORE"
                                  : "OK") +
                   "</responseStatusStrg><numOfMatches>" + std::to_string(count) +
                   "</numOfMatches>" + (count ? "<matchList>" + items + "</matchList>" : ""),
               200, " version=\"2.0\"");
}

// Works out which form the request uses, reads the playback address from it, then checks the
// address, logs the window and sends the footage. A method other than GET or POST leaves `form`
// empty and is refused whatever the switches say.
void HikvisionSimulator::download(Exchange &ex)
{
    const Request &req = ex.request();
    std::string form;
    std::string uri;
    if (req.method == "GET" && req.body.empty()) {
        form = "query";
        // query_param() percent-decodes the address, while the body forms below need their XML
        // entities undone instead.
        uri = req.query_param("playbackURI").value_or("");
    } else if (req.method == "GET") {
        form = "get_body";
        uri = xml_unescape(element_text(req.body, "playbackURI"));
    } else if (req.method == "POST") {
        form = "post_body";
        uri = xml_unescape(element_text(req.body, "playbackURI"));
    }
    const bool accepted = (form == "query" && accept_query) ||
                          (form == "get_body" && accept_get_body) ||
                          (form == "post_body" && accept_post_body);
    if (!accepted) {
        switch (refusal.load()) {
        case Refusal::InvalidContent:
            answer_status(ex, 400, 6, "Invalid Content", "badParameters");
            return;
        case Refusal::InvalidOperation:
            answer_status(ex, 403, 4, "Invalid Operation", "notSupport");
            return;
        case Refusal::StatusWith200:
            answer_status(ex, 200, 4, "Invalid Operation", "notSupport");
            return;
        }
    }
    // An address whose "&" split the query arrives without its end time: "Invalid Content".
    const auto tracks = uri.find("/Streaming/tracks/");
    const std::int64_t start = seconds_of(uri_param(uri, "starttime"));
    const std::int64_t end = seconds_of(uri_param(uri, "endtime"));
    // A missing or malformed end time is -1, which can't exceed a start of zero or more, so `end
    // <= start` covers it.
    if (tracks == std::string::npos || start < 0 || end <= start) {
        answer_status(ex, 400, 6, "Invalid Content", "badParameters");
        return;
    }
    // 18 is the length of "/Streaming/tracks/". From ".../tracks/101/?starttime=..." this leaves
    // "101".
    std::string track = uri.substr(tracks + 18);
    track = track.substr(0, track.find_first_of("/?"));
    MediaSource source;
    {
        std::lock_guard lock(mutex_);
        const std::string name = uri_param(uri, "name");
        // The window must lie inside one recording; two adjoining files don't add up. An address
        // without a name matches any file of the track.
        const bool known = std::any_of(recordings_.begin(), recordings_.end(), [&](const auto &r) {
            return r.track == track && (name.empty() || r.name == name) &&
                   seconds_of(r.start) <= start && seconds_of(r.end) >= end;
        });
        if (!known) {
            answer_status(ex, 404, 4, "Invalid Operation", "noRecord");
            return;
        }
        // Logged under the same lock as the check and before any footage exists, so the entry is
        // there even if the transfer is cut short.
        windows_.push_back({track, start, end, form});
        source = media_;
    }
    // Called without the lock, so the test's generator may take its time or use the simulator's
    // setters.
    std::string data = source ? source(track, start, end) : std::string();
    if (const int header = imkh_header; header > 0) {
        std::string imkh = "IMKH";
        // The length is given because the bytes include zeros, at which a plain C string would
        // end.
        imkh += std::string("\x01\x01\x00\x00\x02\x00\x00\x01", 8);
        // Fills up with zeros to the requested size: 12 bytes are set so far, so 40 adds 28 more.
        imkh.resize(static_cast<std::size_t>(header), '\0');
        data = imkh + data;
    }
    // Whatever name the file gets, the body is what the device recorded.
    if (const std::int64_t cut = truncate_download_at;
        cut >= 0 && static_cast<std::size_t>(cut) < data.size()) {
        // Content-Length announces the full size although fewer bytes follow before the close, and
        // that is how the client can notice the loss.
        if (!ex.begin_stream(200, {{"Content-Type", "application/octet-stream"},
                                   {"Content-Length", std::to_string(data.size())}}))
            return;
        ex.write(std::string_view(data).substr(0, static_cast<std::size_t>(cut)));
        ex.close_after();
        return;
    }
    ex.respond(200, data,
               {{"Content-Type", "application/octet-stream"},
                {"Content-Disposition", "attachment; filename=\"ch01_" + track + ".mp4\""}});
}

} // namespace casemire::test::fake_http
