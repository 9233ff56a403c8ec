/*
 * Talks to an Axis camera over HTTP through its text parameters, JSON interfaces, REST paths, SOAP
 * service and XML recording list. Ordinary requests pass through send(), which fills in the read
 * timeout, and then check(), which turns a status of 400 or more into AxisHttpError; the recording
 * export streams directly but is checked the same way. json_request() and rest_request() also look
 * for errors inside successful answers and throw AxisApiError. The schedule, rule and device
 * methods build a request for one of these channels and pick the needed member from the answer.
 * Reading the clock tries three interfaces in turn.
 */
#include "vtcore/axis/client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "vtcore/http/json_answer.h"
#include "vtcore/xml/xml.h"

namespace vtcore::axis {
namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.axis");
    return l;
}

const char *const SOAP_NS = "http://www.w3.org/2003/05/soap-envelope";
const char *const ACTION_NS = "http://www.axis.com/vapix/ws/action1";
const char *const SCHEDULE_NS = "http://www.axis.com/vapix/ws/schedule1";
const char *const EVENT_NS = "http://www.axis.com/vapix/ws/event1";

// The casts matter: isspace is undefined for negative values, which a plain char holding a byte
// above 0x7F may be.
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

// Splits at line feeds and drops one carriage return before them, so "a\r\nb" gives "a" and "b". A
// final line feed yields one more, empty line, and empty text yields a single empty line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(std::move(line));
        begin = end + 1;
    }
    return out;
}

// param.cgi answers in ISO-8859-1 unless it says otherwise.
std::string param_text(const http::Response &response)
{
    // Without a content type the text is taken as ISO-8859-1, in which every byte is a valid
    // character, so the conversion cannot fail.
    const auto type = lower(response.header("content-type").value_or(""));
    if (type.find("utf-8") != std::string::npos || type.find("utf8") != std::string::npos)
        return trim(response.body);
    return trim(latin1_to_utf8(response.body));
}

// Strings come without their quotes, null becomes empty and the rest becomes JSON text, so an id
// sent as the number 7 and one sent as "7" both give 7.
std::string json_text(const nlohmann::json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    return value.dump();
}

// Decides whether an answer reports an error. Null, false and empty values count as none, while a
// number counts as an error even when it is 0.
bool error_member_set(const nlohmann::json &answer)
{
    if (!answer.is_object())
        return false;
    const auto it = answer.find("error");
    if (it == answer.end() || it->is_null())
        return false;
    // For a JSON string empty() is false even when the text is "", so the comparison with "" is
    // what catches an empty message.
    if (it->is_string() || it->is_object() || it->is_array())
        return !it->empty() && *it != "";
    if (it->is_boolean())
        return it->get<bool>();
    return true;
}

// A zone member of a time answer: a text, or an object naming the active zone.
std::string zone_member(const nlohmann::json &value)
{
    if (value.is_string())
        return trim(value.get<std::string>());
    // The keys are tried in this order and the first with text in it wins; an empty
    // "activeTimeZone" gives way to "timeZone".
    if (value.is_object())
        for (const char *key : {"activeTimeZone", "timeZone", "posixTimeZone"})
            if (const auto it = value.find(key);
                it != value.end() && it->is_string() && !trim(it->get<std::string>()).empty())
                return trim(it->get<std::string>());
    return {};
}

// The clock in a JSON time answer: "dateTime" (UTC) and "localDateTime" under `times`, the zone
// under `zones`. Throws ParseError when neither time is readable.
DeviceClock clock_from_json(const nlohmann::json &times, const nlohmann::json &zones,
                            const char *source)
{
    DeviceClock clock;
    if (times.is_object()) {
        if (const auto it = times.find("dateTime"); it != times.end() && it->is_string())
            clock.utc = parse_camera_time(it->get<std::string>());
        if (const auto it = times.find("localDateTime"); it != times.end() && it->is_string()) {
            // The digits as the camera shows them (with their fraction); an offset after them
            // is not applied.
            std::string text = trim(it->get<std::string>());
            // 19 is the length of "2026-12-15T13:20:35". Given "2026-12-15T13:20:35.250+01:00",
            // the loop below runs on past ".250" and the offset is cut off. The min keeps a
            // shorter text within its bounds.
            std::size_t end = std::min<std::size_t>(text.size(), 19);
            if (end < text.size() && text[end] == '.')
                for (++end;
                     end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));)
                    ++end;
            // The digits are parsed as if they were UTC and then only relabelled as local time, so
            // no zone conversion changes what the camera shows.
            if (const auto t = parse_camera_time(text.substr(0, end)))
                clock.local = LocalTime(t->time_since_epoch());
        }
    }
    if (zones.is_object())
        if (const auto it = zones.find("timeZone"); it != zones.end())
            clock.zone = zone_member(*it);
    // One readable time is enough; the caller must be ready for either utc or local to be missing.
    if (!clock.utc && !clock.local)
        throw ParseError(std::string("The camera's ") + source +
                         " answer carries no date and time");
    clock.source = source;
    return clock;
}

} // namespace

// Bytes below 0x80 are the same in both encodings; the others become two bytes. 0xE9 (é) gives
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Reads the camera's wall clock from either of two date layouts. A zone abbreviation is matched
// but not used, so the result is local time without an offset. Text in another layout gives
// nullopt.
std::optional<LocalTime> parse_date_cgi(std::string_view text)
{
    static const char *const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string line = trim(text);
    char mon[4] = {};
    char weekday[4] = {};
    char zone[16] = {};
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    // Filled only when something follows the date. That raises sscanf's count by one and makes the
    // layout fail, so trailing text is not ignored. The field widths below leave room for the
    // closing zero: %3s fits 4 characters, %15s fits 16. A failed attempt may leave values behind,
    // but the layout that matches overwrites those used later. Without a zone the second layout
    // takes the year as the zone and stops at 7 fields, which leads on to the third.
    char tail = 0;
    // "Dec 15, 2026 13:20:35", then "Mon Jan 04 10:46:29 CST 2027" (or without the zone).
    if (std::sscanf(line.c_str(), "%3s %d, %d %d:%d:%d %c", mon, &d, &y, &h, &mi, &s, &tail) != 6 &&
        std::sscanf(line.c_str(), "%3s %3s %d %d:%d:%d %15s %d %c", weekday, mon, &d, &h, &mi, &s,
                    zone, &y, &tail) != 8 &&
        std::sscanf(line.c_str(), "%3s %3s %d %d:%d:%d %d %c", weekday, mon, &d, &h, &mi, &s, &y,
                    &tail) != 7)
        return std::nullopt;
    const std::string m = lower(mon);
    for (unsigned i = 0; i < 12; ++i) {
        if (m != MONTHS[i])
            continue;
        using namespace std::chrono;
        const year_month_day ymd{year{y}, month{i + 1}, day{static_cast<unsigned>(d)}};
        // ok() rejects days such as February 30. Second 60 is let through for leap seconds and,
        // being added as a duration, becomes second 0 of the next minute.
        if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
            return std::nullopt;
        return LocalTime(local_days(ymd) + hours(h) + minutes(mi) + seconds(s));
    }
    return std::nullopt;
}

// The options for http_ are built by a lambda in the initialiser list. It reads base_url_, so that
// member must stay declared before http_. The protocol parameter is copied into the address and
// not moved, because the lambda still checks it.
AxisClient::AxisClient(std::string host, int port, std::string username, std::string password,
                       std::string protocol, bool verify_ssl, int timeout)
    : host_(std::move(host))
    , base_url_(protocol + "://" + host_ + ":" + std::to_string(port))
    , verify_ssl_(verify_ssl)
    , timeout_(timeout)
    , http_([&] {
        // Throwing here stops construction, so no client object exists for another scheme.
        if (protocol != "http" && protocol != "https")
            throw Error("Unsupported protocol for an Axis camera: " + protocol);
        http::ClientOptions o;
        o.base_url = base_url_;
        o.credentials = http::Credentials{std::move(username), std::move(password)};
        o.verify_tls = verify_ssl;
        o.connect_timeout = std::chrono::seconds(timeout);
        o.read_timeout = std::chrono::seconds(timeout);
        // Digest only: cameras with the "both" policy offer Basic too, which is never taken.
        o.allow_basic_over_tls = false;
        return o;
    }())
{
}

// Meant for statuses from 400 up. Codes without an entry fall back by class: 418 gives "Client
// Error" and 507 gives "Server Error".
std::string AxisClient::reason_phrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return status >= 500 ? "Server Error" : "Client Error";
    }
}

// Statuses below 400 pass, redirects included. For "/axis-cgi/param.cgi?action=list" the message
// names "/axis-cgi/param.cgi"; a target without a query is kept whole, since substr accepts npos
// as the length.
void AxisClient::check(const http::Response &response, const std::string &target) const
{
    if (response.status < 400)
        return;
    // The query is left out: it names nothing secret but makes messages long.
    const std::string path = target.substr(0, target.find('?'));
    const std::string reason = reason_phrase(response.status);
    std::string message = "HTTP " + std::to_string(response.status) + " " + reason + " for " + path;
    if (response.status == 401)
        message += " (wrong user name or password)";
    throw AxisHttpError(response.status, reason, message);
}

// Keeps a timeout the request already has. The status is deliberately left to the caller:
// soap_request() has to read the fault in the body before check() throws.
http::Response AxisClient::send(http::Request request) const
{
    if (!request.read_timeout)
        request.read_timeout = std::chrono::seconds(timeout_);
    return http_.send(request);
}

// For callers that only want a good answer; error statuses leave as AxisHttpError.
http::Response AxisClient::get(const std::string &target) const
{
    http::Request r;
    r.target = target;
    auto response = send(r);
    check(response, target);
    return response;
}

std::string AxisClient::get_brand() const
{
    return param_text(get("/axis-cgi/param.cgi?action=list&group=Brand"));
}

std::string AxisClient::get_time_params() const
{
    return param_text(get("/axis-cgi/param.cgi?action=list&group=Time"));
}

std::string AxisClient::get_date() const
{
    return trim(get("/axis-cgi/date.cgi").body);
}

nlohmann::json AxisClient::get_time_settings() const
{
    return rest_request("GET", "/config/rest/time/v2");
}

nlohmann::json AxisClient::get_date_time_info() const
{
    return json_request("time.cgi", "getDateTimeInfo");
}

// Returns whichever clock could be read first, with source naming where it came from. Only the
// three exception types caught below lead on to the next interface; others leave at once. A
// rejected login is an AxisHttpError, so it runs through all three steps and is finally thrown by
// get_date().
DeviceClock AxisClient::get_device_clock() const
{
    // Each interface that is missing or says nothing gives way to the next, older one.
    const auto not_here = [](const char *what, const std::exception &e) {
        logger().debug(std::string(what) + " not available: " + e.what());
    };
    try {
        const auto answer = get_time_settings();
        const auto data = answer.is_object() ? answer.value("data", nlohmann::json::object())
                                             : nlohmann::json::object();
        // The times may lie in a "time" object or directly in the data; the zone is looked up in
        // the data itself.
        const auto times = data.is_object() && data.contains("time") ? data["time"] : data;
        return clock_from_json(times, data, "time v2");
    } catch (const AxisHttpError &e) {
        not_here("The time v2 interface", e);
    } catch (const AxisApiError &e) {
        not_here("The time v2 interface", e);
    } catch (const ParseError &e) {
        not_here("The time v2 interface", e);
    }
    try {
        const auto answer = get_date_time_info();
        const auto data = answer.is_object() ? answer.value("data", nlohmann::json::object())
                                             : nlohmann::json::object();
        // Here the times and the zone share one object, so it is passed for both.
        return clock_from_json(data, data, "time.cgi");
    } catch (const AxisHttpError &e) {
        not_here("The time API", e);
    } catch (const AxisApiError &e) {
        not_here("The time API", e);
    } catch (const ParseError &e) {
        not_here("The time API", e);
    }
    // The last resort stands outside a try, so its failure reaches the caller. It yields local
    // time only, with neither UTC nor zone.
    const std::string text = get_date();
    DeviceClock clock;
    clock.local = parse_date_cgi(text);
    // Quotes at most 60 characters, since a camera might answer with a whole page.
    if (!clock.local)
        throw ParseError("Could not read the camera's date: '" + text.substr(0, 60) + "'");
    clock.source = "date.cgi";
    return clock;
}

// Lists the enabled image sources in the order the camera gives them. A failed request yields one
// default source, while an answer that names no enabled source yields an empty list.
std::vector<VideoSource> AxisClient::list_video_sources() const
{
    std::string text;
    try {
        text = param_text(get("/axis-cgi/param.cgi?action=list&group=Image"));
    } catch (const std::exception &e) {
        logger().debug(std::string("Could not enumerate video sources: ") + e.what());
        // Source ids count from 0 (camera=1), so the one source of a camera that would not
        // list them is "0".
        return {{"0", "Camera"}};
    }
    // Remembers the order of appearance, because the maps sort ids as text and would put "10"
    // before "2".
    std::vector<std::string> order;
    std::map<std::string, bool> enabled;
    std::map<std::string, std::string> names;
    for (const auto &line : lines_of(text)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.find(".Image.I") == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = trim(line.substr(eq + 1));
        // root.Image.I<n>.<Param>: the part "I<digits>" gives the source.
        std::size_t pos = 0;
        std::string id;
        std::string rest;
        while (pos <= key.size()) {
            auto dot = key.find('.', pos);
            if (dot == std::string::npos)
                dot = key.size();
            const std::string part = key.substr(pos, dot - pos);
            if (id.empty() && part.size() > 1 && part[0] == 'I' &&
                std::all_of(part.begin() + 1, part.end(),
                            [](unsigned char c) { return std::isdigit(c); })) {
                id = part.substr(1);
                rest = dot < key.size() ? key.substr(dot + 1) : "";
                break;
            }
            pos = dot + 1;
        }
        if (id.empty())
            continue;
        // Only an Enabled line puts a source in the list, and a repeated one changes the value
        // without adding the source twice. A source with just a Name line is therefore never
        // listed.
        if (rest == "Enabled") {
            if (!enabled.count(id))
                order.push_back(id);
            enabled[id] = lower(value) == "yes" || lower(value) == "true";
        } else if (rest == "Name" && !value.empty()) {
            names[id] = value;
        }
    }
    std::vector<VideoSource> sources;
    for (const auto &id : order) {
        // Disabled view areas are listed too, but they are no cameras.
        if (!enabled[id])
            continue;
        std::string name = names.count(id) ? names[id] : "";
        // Ids count from 0 and the label from 1, so an unnamed source "0" becomes "View Area 1".
        if (name.empty())
            name = "View Area " + std::to_string(std::stoi(id) + 1);
        sources.push_back({id, name});
    }
    return sources;
}

// Returns the attributes of the recordings, with the omitted filters left out of the request. HTTP
// errors throw, but unreadable XML is only logged and gives an empty list, which looks the same as
// having no recordings.
std::vector<Attributes> AxisClient::list_recordings(const std::optional<std::string> &start_time,
                                                    const std::optional<std::string> &stop_time,
                                                    const std::optional<std::string> &disk_id) const
{
    std::string target = "/axis-cgi/record/list.cgi";
    std::string sep = "?";
    // The first filter actually present gets "?" and later ones "&", so a request with only a stop
    // time still begins its query correctly.
    const auto add = [&](const char *key, const std::optional<std::string> &value) {
        if (!value)
            return;
        target += sep + key + "=" + http::percent_encode(*value);
        sep = "&";
    };
    add("starttime", start_time);
    add("stoptime", stop_time);
    add("diskid", disk_id);
    const auto response = get(target);
    std::vector<Attributes> out;
    xml::Element root;
    try {
        root = xml::parse(response.body, "the recording list");
    } catch (const std::exception &e) {
        logger().warning(std::string("list_recordings: XML parse error: ") + e.what());
        return out;
    }
    // A lambda has no name for itself inside its own body, so it receives itself as an argument in
    // order to recurse. Recording elements are collected at whatever depth they stand.
    const auto walk = [&](const auto &self, const xml::Element &e) -> void {
        if (e.name == "recording") {
            Attributes a;
            for (const auto &[k, v] : e.attributes)
                a[k] = v;
            out.push_back(std::move(a));
        }
        for (const auto &c : e.children)
            self(self, c);
    };
    walk(walk, root);
    return out;
}

// Values are percent-encoded, so an id holding "&" or "=" cannot split the query. An absent start
// or stop time is left out altogether instead of being sent empty.
std::string AxisClient::export_target(const std::string &recording_id, const std::string &disk_id,
                                      const std::string &export_format,
                                      const std::optional<std::string> &start_time,
                                      const std::optional<std::string> &stop_time)
{
    std::string target = "/axis-cgi/record/export/exportrecording.cgi?schemaversion=1";
    target += "&recordingid=" + http::percent_encode(recording_id);
    target += "&diskid=" + http::percent_encode(disk_id);
    target += "&exportformat=" + http::percent_encode(export_format);
    if (start_time)
        target += "&starttime=" + http::percent_encode(*start_time);
    if (stop_time)
        target += "&stoptime=" + http::percent_encode(*stop_time);
    return target;
}

// Passes the recording to the sink as it arrives. It calls http_ directly instead of send(), with
// its own timeout, because send() has no sink. An error status is turned into an exception only
// after stream() has returned.
http::Response AxisClient::export_recording_stream(
    const std::string &recording_id, const std::optional<std::string> &start_time,
    const std::optional<std::string> &stop_time, const http::BodySink &sink,
    const http::HeadSink &head, const std::string &disk_id, const std::string &export_format,
    int timeout, std::stop_token stop) const
{
    http::Request r;
    r.target = export_target(recording_id, disk_id, export_format, start_time, stop_time);
    r.read_timeout = std::chrono::seconds(timeout);
    r.cancel = stop;
    auto response = http_.stream(r, sink, head);
    check(response, r.target);
    return response;
}

// The camera number is sent as given and counts from 1, unlike the source ids, which count from 0.
// The resolution is sent only when both sides are positive; otherwise the camera chooses it.
std::string AxisClient::get_snapshot(int camera, int width, int height) const
{
    std::string target = "/axis-cgi/jpg/image.cgi?camera=" + std::to_string(camera);
    if (width > 0 && height > 0)
        target += "&resolution=" + std::to_string(width) + "x" + std::to_string(height);
    return get(target).body;
}

// Posts a method call to one of the JSON CGIs. A good HTTP status is not enough, since the error
// may stand in the body, so both are tested before the answer is returned.
nlohmann::json AxisClient::json_request(const std::string &cgi_path, const std::string &method,
                                        const nlohmann::json &params) const
{
    nlohmann::json body{{"apiVersion", "1.0"}, {"method", method}};
    // Null or empty parameters are left out, so the body then holds just the version and the
    // method.
    if (!params.is_null() && !params.empty())
        body["params"] = params;
    http::Request r;
    r.method = "POST";
    r.target = "/axis-cgi/" + cgi_path;
    // Without this header the JSON CGIs answer error 2000.
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    const auto response = send(r);
    check(response, r.target);
    auto answer = http::parse_json_answer(response.body, "the camera's " + cgi_path + " answer");
    if (error_member_set(answer)) {
        const auto &error = answer["error"];
        // Prefers the error's own message: {"code": 2000, "message": "x"} gives "x". Without one,
        // the error value is quoted as it is, so a plain string still reads well.
        std::string message;
        if (error.is_object() && error.contains("message"))
            message = json_text(error["message"]);
        if (message.empty())
            message = json_text(error);
        throw AxisApiError("VAPIX JSON API error: " + message);
    }
    return answer;
}

// The five keys are present in the result even when the camera leaves some out; those get an empty
// string.
std::map<std::string, std::string> AxisClient::get_basic_device_info() const
{
    const auto answer = json_request("basicdeviceinfo.cgi", "getAllProperties");
    // Stays an empty object when the answer has another shape, so field() finds nothing instead of
    // throwing.
    nlohmann::json list = nlohmann::json::object();
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object())
        list = answer["data"].value("propertyList", nlohmann::json::object());
    const auto field = [&](const char *key) {
        return list.is_object() && list.contains(key) ? json_text(list[key]) : std::string();
    };
    return {{"model", field("ProdNbr")},
            {"serial", field("SerialNumber")},
            {"firmware", field("Version")},
            {"hardwareId", field("HardwareID")},
            {"architecture", field("Architecture")}};
}

namespace {

// Returns JSON null both for a missing member and for one that is null, so callers have a single
// case to test.
nlohmann::json data_member(const nlohmann::json &answer, const char *key)
{
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
        answer["data"].contains(key))
        return answer["data"][key];
    return nullptr;
}

} // namespace

// An absent list becomes an empty array, so callers can iterate without testing for null.
nlohmann::json AxisClient::get_schedules_json() const
{
    const auto v = data_member(json_request("schedule.cgi", "listSchedules"), "schedules");
    return v.is_null() ? nlohmann::json::array() : v;
}

// Returns the new schedule's id as text, or an empty string when the camera accepted the call but
// named no id.
std::string AxisClient::create_schedule_json(const std::string &name,
                                             const std::string &schedule_type,
                                             const nlohmann::json &ical_entries) const
{
    const auto answer =
        json_request("schedule.cgi", "addSchedule",
                     {{"name", name}, {"type", schedule_type}, {"icalEntries", ical_entries}});
    return json_text(data_member(answer, "scheduleId"));
}

// Failure is reported by the exception from json_request(); the return value is true whenever the
// call returns.
bool AxisClient::update_schedule_json(const std::string &schedule_id, const std::string &name,
                                      const std::string &schedule_type,
                                      const nlohmann::json &ical_entries) const
{
    json_request("schedule.cgi", "updateSchedule",
                 {{"scheduleId", schedule_id},
                  {"name", name},
                  {"type", schedule_type},
                  {"icalEntries", ical_entries}});
    return true;
}

bool AxisClient::add_rule_condition_json(const std::string &rule_id,
                                         const std::string &condition_type,
                                         const std::string &schedule_name) const
{
    json_request("actionrule.cgi", "addCondition",
                 {{"ruleId", rule_id},
                  {"condition", {{"type", condition_type}, {"scheduleName", schedule_name}}}});
    return true;
}

// Sends the payload exactly as given, and no body when there is none. Errors reach the caller as
// AxisHttpError for a bad status or AxisApiError for an error inside the answer.
nlohmann::json AxisClient::rest_request(const std::string &method, const std::string &path,
                                        const std::optional<nlohmann::json> &payload) const
{
    http::Request r;
    r.method = method;
    r.target = path;
    r.headers.emplace_back("Content-Type", "application/json");
    if (payload)
        r.body = payload->dump();
    const auto response = send(r);
    check(response, path);
    // A successful change may come back without a body, which is not valid JSON, so it is turned
    // into an empty object before the parser sees it.
    if (trim(response.body).empty())
        return nlohmann::json::object();
    auto answer = http::parse_json_answer(response.body, "the camera's REST answer");
    // The default is a JSON value and not a string, so a status of another type compares unequal
    // instead of raising a type error.
    if (answer.is_object() && answer.value("status", nlohmann::json()) == "error") {
        std::string message;
        if (answer.contains("error") && answer["error"].is_object() &&
            answer["error"].contains("message"))
            message = json_text(answer["error"]["message"]);
        // Falls back to the entire answer, so the exception still says something when the error
        // has no message.
        if (message.empty())
            message = answer.dump();
        throw AxisApiError("VAPIX REST API error: " + message);
    }
    return answer;
}

nlohmann::json AxisClient::get_schedules_rest() const
{
    const auto v =
        data_member(rest_request("GET", "/config/rest/scheduled-events/v2"), "schedules");
    return v.is_null() ? nlohmann::json::array() : v;
}

// The REST interface expects the fields wrapped in a "data" object, and the id is read from the
// "data" of its answer.
std::string AxisClient::create_schedule_rest(const std::string &name,
                                             const nlohmann::json &schedule) const
{
    const auto answer =
        rest_request("POST", "/config/rest/scheduled-events/v2/schedules",
                     nlohmann::json{{"data", {{"name", name}, {"schedule", schedule}}}});
    return json_text(data_member(answer, "id"));
}

bool AxisClient::update_schedule_rest(const std::string &schedule_id, const std::string &name,
                                      const nlohmann::json &schedule) const
{
    // PATCH goes to the one schedule's own path. Encoding the id keeps a "/" or "?" in it from
    // changing that path.
    rest_request("PATCH",
                 "/config/rest/scheduled-events/v2/schedules/" + http::percent_encode(schedule_id),
                 nlohmann::json{{"data", {{"name", name}, {"schedule", schedule}}}});
    return true;
}

// The prefix selects the namespace: "act" for action rules, "sch" for schedules, and anything
// else, such as "aev", for events. The inner XML must use the same prefix and is inserted as it
// stands, so its text values have to be escaped beforehand.
std::string AxisClient::soap_envelope(const std::string &prefix, const std::string &inner)
{
    const char *ns = prefix == "act" ? ACTION_NS : prefix == "sch" ? SCHEDULE_NS : EVENT_NS;
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"") +
           SOAP_NS + "\" xmlns:" + prefix + "=\"" + ns + "\"><soap:Body>" + inner +
           "</soap:Body></soap:Envelope>";
}

// Reduces a failed answer to one line for the log. For a Fault holding <faultstring>Bad
// id</faultstring> it gives "faultstring: Bad id". A body that is not XML is cut to 500
// characters; XML without a matching element is returned whole.
std::string AxisClient::soap_fault_detail(const std::string &body)
{
    if (body.empty())
        return "(empty body)";
    xml::Element root;
    try {
        root = xml::parse(body, "the SOAP fault");
    } catch (const std::exception &) {
        return body.substr(0, 500);
    }
    static const std::set<std::string> NAMES{"Fault", "Reason", "Text", "faultstring", "Detail"};
    std::optional<std::string> detail;
    const auto walk = [&](const auto &self, const xml::Element &e) -> void {
        // Once a text is found the remaining elements are passed over, so the first in document
        // order wins.
        if (detail)
            return;
        // Outer elements such as Fault often hold only white space around their children; trimming
        // makes the search go on down to the element with real text.
        if (NAMES.count(e.name) && !trim(e.text).empty()) {
            detail = e.name + ": " + trim(e.text);
            return;
        }
        for (const auto &c : e.children)
            self(self, c);
    };
    walk(walk, root);
    return detail.value_or(body);
}

// Posts an envelope and returns the raw answer for the caller to parse. The level sets only how
// loudly a failure is logged; the exception is thrown either way.
std::string AxisClient::soap_request(const std::string &envelope, log::Level level) const
{
    http::Request r;
    r.method = "POST";
    r.target = "/vapix/services";
    r.headers.emplace_back("Content-Type", "application/soap+xml; charset=utf-8");
    r.body = envelope;
    const auto response = send(r);
    // Logged before check() throws, because its exception carries the status and path but not the
    // fault text from the body.
    if (response.status >= 400)
        logger().write(level, "VAPIX SOAP " + std::to_string(response.status) + " " +
                                  reason_phrase(response.status) + " \u2014 " +
                                  soap_fault_detail(response.body));
    check(response, r.target);
    return response.body;
}

std::string AxisClient::get_action_rules_xml() const
{
    return soap_request(soap_envelope("act", "<act:GetActionRules/>"));
}

// Enabling and disabling are two different SOAP operations. The chosen name serves for both the
// opening and the closing tag, so they cannot differ.
std::string AxisClient::set_action_rule_state_xml(const std::string &rule_id, bool enabled,
                                                  log::Level level) const
{
    const std::string element = enabled ? "act:EnableActionRule" : "act:DisableActionRule";
    return soap_request(soap_envelope("act", "<" + element + "><act:RuleID>" + xml_escape(rule_id) +
                                                 "</act:RuleID></" + element + ">"),
                        level);
}

std::string AxisClient::remove_action_rule_xml(const std::string &rule_id) const
{
    return soap_request(soap_envelope("act", "<act:RemoveActionRule><act:RuleID>" +
                                                 xml_escape(rule_id) +
                                                 "</act:RuleID></act:RemoveActionRule>"));
}

// Expects a complete envelope, unlike the methods that wrap their content with soap_envelope();
// nothing is added or escaped here.
std::string AxisClient::add_action_rule_xml(const std::string &envelope) const
{
    return soap_request(envelope);
}

std::string AxisClient::get_schedules_xml() const
{
    return soap_request(soap_envelope("sch", "<sch:GetSchedules/>"));
}

// The envelope must be complete here too, with its schedule namespace declared by the caller.
std::string AxisClient::add_schedule_xml(const std::string &envelope) const
{
    return soap_request(envelope);
}

// "aev" has no branch of its own in soap_envelope() and gets the event namespace through the final
// one.
std::string AxisClient::get_scheduled_events_xml() const
{
    return soap_request(soap_envelope("aev", "<aev:GetScheduledEvents/>"));
}

// The name and the calendar text are escaped, so a name such as "A & B" arrives as text and does
// not break the XML. The calendar text is not checked here.
std::string AxisClient::add_scheduled_event_xml(const std::string &name,
                                                const std::string &ical_value) const
{
    return soap_request(soap_envelope(
        "aev",
        "<aev:AddScheduledEvent><aev:NewScheduledEvent><aev:Name>" + xml_escape(name) +
            "</aev:Name><aev:Schedule><aev:ICalendar>" + xml_escape(ical_value) +
            "</aev:ICalendar></aev:Schedule></aev:NewScheduledEvent></aev:AddScheduledEvent>"));
}

// The id is escaped for the same reason. Success shows only as a normal return, with the camera's
// answer passed back unparsed.
std::string AxisClient::remove_scheduled_event_xml(const std::string &event_id) const
{
    return soap_request(soap_envelope("aev", "<aev:RemoveScheduledEvent><aev:EventID>" +
                                                 xml_escape(event_id) +
                                                 "</aev:EventID></aev:RemoveScheduledEvent>"));
}

} // namespace vtcore::axis
