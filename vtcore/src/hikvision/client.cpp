#include "vtcore/hikvision/client.h"

#include <random>

#include "vtcore/hikvision/models.h"
#include "vtcore/log.h"

namespace vtcore::hikvision {
namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
const log::Logger &logger()
{
    static const log::Logger l("vtcore.hikvision");
    return l;
}

const char *const UNAUTHORIZED = "Unauthorized: Invalid username or password";
const char *const FORBIDDEN = "Forbidden: Insufficient permissions";
const char *const DOWNLOAD_PATH = "/ISAPI/ContentMgmt/download";
// An XML answer where footage was expected is read at most this far.
constexpr std::size_t MAX_STATUS_BYTES = 64 * 1024;

// The endpoints start with a slash, so one left at the end of the server address would be doubled.
// An input of slashes only becomes empty.
std::string trim_slashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// The timeout is in seconds and applies separately to connecting and to reading; a request can
// carry its own read timeout.
http::ClientOptions client_options(const std::string &server, const std::string &username,
                                   const std::string &password, bool verify_ssl, int timeout)
{
    http::ClientOptions o;
    o.base_url = server;
    o.credentials = http::Credentials{username, password};
    o.verify_tls = verify_ssl;
    o.connect_timeout = std::chrono::seconds(timeout);
    o.read_timeout = std::chrono::seconds(timeout);
    return o;
}

// A refused login, with what the device says about a lock of the account. Devices lock an
// account for minutes after a few bad logins and then refuse even the right password, so the
// user has to be told rather than the request repeated.
[[noreturn]] void throw_unauthorized(const http::Response &response)
{
    std::string message = UNAUTHORIZED;
    try {
        const xml::Element root = xml::parse(response.body, "the device's answer");
        const std::string lock = parse_xml_text(root, "lockStatus");
        if (lock == "lock") {
            message += ". The account is locked after repeated failed logins";
            const std::string unlock = parse_xml_text(root, "unlockTime");
            // Stays -1 when unlockTime is absent or not a number, and the message then gives no
            // waiting time.
            long seconds = -1;
            try {
                seconds = std::stol(unlock);
            } catch (const std::exception &) {
            }
            // Rounds up to whole minutes, so the user is not told to retry too early: 60 seconds
            // gives 1, 61 gives (61 + 59) / 60 = 2.
            if (seconds > 0)
                message += "; the device unlocks it in about " +
                           std::to_string((seconds + 59) / 60) + " min";
            message += ". Wait before trying again";
        } else if (!parse_xml_text(root, "retryLoginTime").empty()) {
            message += " (" + parse_xml_text(root, "retryLoginTime") +
                       " attempts left before the device locks the account)";
        }
    } catch (const std::exception &) {
        // No readable body: the plain message says enough.
    }
    // Thrown outside the try block, whose catch would otherwise swallow it.
    throw HikvisionError(message, 401);
}

// Adds the device's own words when there are any, as in "Request failed with status 400 (Invalid
// Operation, badParameters)". The sub status is shown only along with a status string.
std::string describe(int status, const std::optional<DeviceStatus> &st)
{
    std::string message = "Request failed with status " + std::to_string(status);
    if (st && !st->status_string.empty()) {
        message += " (" + st->status_string;
        if (!st->sub_status_code.empty())
            message += ", " + st->sub_status_code;
        message += ")";
    }
    return message;
}

// Gives nullopt both for a body that is not readable XML and for a document that reports no
// failure, so an odd error body never hides the HTTP error being reported.
std::optional<DeviceStatus> status_of(std::string_view body)
{
    try {
        return failed_status(xml::parse(body, "the device's answer"));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Returns copies because callers pass a temporary root: pointers into it would dangle once the
// full expression ends.
std::vector<xml::Element> children_of(const xml::Element &root, std::string_view name)
{
    std::vector<xml::Element> out;
    for (const auto *c : root.children_named(name))
        out.push_back(*c);
    return out;
}

} // namespace

const char *download_form_name(DownloadForm form)
{
    switch (form) {
    case DownloadForm::EncodedQuery:
        return "GET with the address in the query";
    case DownloadForm::GetBody:
        return "GET with a request body";
    case DownloadForm::PostBody:
        return "POST with a request body";
    }
    return "";
}

// Gives nullopt for success and for documents of another kind. "OK" in the text counts only when
// the code is missing; a ResponseStatus with neither code nor text is treated as a failure.
std::optional<DeviceStatus> failed_status(const xml::Element &root)
{
    if (root.name != "ResponseStatus")
        return std::nullopt;
    DeviceStatus st{parse_xml_text(root, "statusCode"), parse_xml_text(root, "statusString"),
                    parse_xml_text(root, "subStatusCode")};
    // statusCode 1 is "OK"; anything else is a failure.
    if (st.status_code == "1" || (st.status_code.empty() && st.status_string == "OK"))
        return std::nullopt;
    return st;
}

HikvisionClient::HikvisionClient(std::string server, std::string username,
                                 const std::string &password, bool verify_ssl, int timeout)
    : server_(trim_slashes(std::move(server)))
    , username_(std::move(username))
    , verify_ssl_(verify_ssl)
    , timeout_(timeout)
    , http_(client_options(server_, username_, password, verify_ssl, timeout))
{
}

http::Request HikvisionClient::make_request(const std::string &method, const std::string &endpoint,
                                            const std::string &body) const
{
    http::Request r;
    r.method = method;
    r.target = endpoint;
    r.body = body;
    // Devices expect it on every request, GET included.
    r.headers.emplace_back("Content-Type", "application/xml");
    return r;
}

// Returns the response whatever its status; a caller that wants errors as exceptions uses
// xml_request.
http::Response HikvisionClient::raw_request(const std::string &method, const std::string &endpoint,
                                            const std::string &body,
                                            std::optional<std::chrono::milliseconds> timeout) const
{
    auto r = make_request(method, endpoint, body);
    r.read_timeout = timeout;
    return http_.send(r);
}

// Throws HikvisionError for 401, 403 and any other status from 400 up, and ParseError for an
// unreadable body. A ResponseStatus document sent with a lower status is returned like any other
// answer; failed_status can tell whether it reports a failure.
xml::Element HikvisionClient::xml_request(const std::string &method, const std::string &endpoint,
                                          const std::string &body) const
{
    const http::Response response = raw_request(method, endpoint, body);
    if (response.status == 401)
        throw_unauthorized(response);
    // The message stays fixed here; the device's status text travels separately in the exception.
    if (response.status == 403) {
        const auto st = status_of(response.body);
        throw HikvisionError(FORBIDDEN, 403, st ? st->status_string : std::string());
    }
    if (response.status >= 400) {
        const auto st = status_of(response.body);
        throw HikvisionError(describe(response.status, st), response.status,
                             st ? st->status_string : std::string());
    }
    try {
        return xml::parse(response.body, "the device's answer");
    } catch (const ParseError &e) {
        // Stays a ParseError, so callers can still tell a malformed answer from a refused request.
        throw ParseError(std::string("Failed to parse XML response: ") + e.what());
    }
}

xml::Element HikvisionClient::get_device_info() const
{
    return xml_request("GET", "/ISAPI/System/deviceInfo");
}

// An answer without matching children gives an empty vector, not an error; the other list getters
// behave the same way.
std::vector<xml::Element> HikvisionClient::get_input_channels() const
{
    return children_of(xml_request("GET", "/ISAPI/ContentMgmt/InputProxy/channels"),
                       "InputProxyChannel");
}

std::vector<xml::Element> HikvisionClient::get_streaming_channels() const
{
    return children_of(xml_request("GET", "/ISAPI/Streaming/channels"), "StreamingChannel");
}

std::vector<xml::Element> HikvisionClient::get_streaming_proxy_channels() const
{
    return children_of(xml_request("GET", "/ISAPI/ContentMgmt/StreamingProxy/channels"),
                       "StreamingChannel");
}

// The id is percent-encoded because it becomes part of the path, where a slash or question mark
// would change the request's target.
xml::Element HikvisionClient::get_record_track(const std::string &track_id) const
{
    return xml_request("GET", "/ISAPI/ContentMgmt/record/tracks/" + http::percent_encode(track_id));
}

xml::Element HikvisionClient::search_recordings(const std::string &search_xml) const
{
    return xml_request("POST", "/ISAPI/ContentMgmt/search", search_xml);
}

xml::Element HikvisionClient::get_system_time() const
{
    return xml_request("GET", "/ISAPI/System/time");
}

DeviceClock HikvisionClient::get_device_clock() const
{
    return read_device_clock(get_system_time());
}

std::vector<xml::Element> HikvisionClient::get_notification_hosts() const
{
    return children_of(xml_request("GET", "/ISAPI/Event/notification/httpHosts"),
                       "HttpHostNotification");
}

xml::Element HikvisionClient::get_notification_host(const std::string &host_id) const
{
    return xml_request("GET",
                       "/ISAPI/Event/notification/httpHosts/" + http::percent_encode(host_id));
}

// xml_body is sent exactly as given, so the caller must supply a complete document with its values
// already escaped.
xml::Element HikvisionClient::update_notification_host(const std::string &host_id,
                                                       const std::string &xml_body) const
{
    return xml_request(
        "PUT", "/ISAPI/Event/notification/httpHosts/" + http::percent_encode(host_id), xml_body);
}

std::vector<xml::Element> HikvisionClient::get_event_triggers() const
{
    return children_of(xml_request("GET", "/ISAPI/Event/triggers"), "EventTrigger");
}

xml::Element HikvisionClient::get_event_trigger(const std::string &trigger_id) const
{
    return xml_request("GET", "/ISAPI/Event/triggers/" + http::percent_encode(trigger_id));
}

xml::Element HikvisionClient::update_event_trigger(const std::string &trigger_id,
                                                   const std::string &xml_body) const
{
    return xml_request("PUT", "/ISAPI/Event/triggers/" + http::percent_encode(trigger_id),
                       xml_body);
}

// Sends one request in the given form and streams the answer to sink; it does not try the other
// forms itself. Pass playback_uri unencoded, since each form applies its own encoding:
// percent-encoding in the query, XML escaping in a body.
http::Response HikvisionClient::download_video(DownloadForm form, const std::string &playback_uri,
                                               const http::BodySink &sink,
                                               const http::HeadSink &head, std::stop_token stop,
                                               int timeout) const
{
    http::Request r;
    switch (form) {
    case DownloadForm::EncodedQuery:
        r = make_request(
            "GET",
            std::string(DOWNLOAD_PATH) + "?playbackURI=" + http::percent_encode(playback_uri), {});
        break;
    case DownloadForm::GetBody:
        r = make_request("GET", DOWNLOAD_PATH, download_request_document(playback_uri));
        break;
    case DownloadForm::PostBody:
        r = make_request("POST", DOWNLOAD_PATH, download_request_document(playback_uri));
        break;
    }
    // Replaces the client's general read timeout for this transfer only.
    r.read_timeout = std::chrono::seconds(timeout);
    r.cancel = stop;

    // Some firmware answer a request they refuse with status 200 and a ResponseStatus document:
    // that must not end up in the file as footage.
    bool status_answer = false;
    std::string status_body;
    // Decides from the content type where the body goes, so it has to run before the first chunk
    // reaches take. The caller's head callback is not told about an XML answer.
    const http::HeadSink look = [&](const http::Response &answer) {
        const auto type = answer.header("content-type");
        status_answer = type && type->find("xml") != std::string::npos;
        if (!status_answer && head)
            head(answer);
    };
    const http::BodySink take = [&](std::string_view chunk) {
        if (!status_answer)
            return sink(chunk);
        // Keeps only what still fits: with 60000 bytes stored, a chunk of 10000 adds 65536 - 60000
        // = 5536. The inner min keeps the unsigned subtraction from wrapping.
        status_body.append(
            chunk.substr(0, MAX_STATUS_BYTES - std::min(MAX_STATUS_BYTES, status_body.size())));
        return true;
    };
    http::Response response = http_.stream(r, take, look);
    // HTTP errors are checked before status_answer, so an XML body sent with a 4xx or 5xx status
    // is reported under that status.
    if (response.status == 401)
        throw_unauthorized(response);
    if (response.status >= 400) {
        const auto st = status_of(response.body);
        throw HikvisionError(describe(response.status, st), response.status,
                             st ? st->status_string : std::string());
    }
    // An XML answer is refused even if it cannot be parsed or reports success, since no footage
    // reached the sink. The exception carries the HTTP status, which is below 400 here, so the
    // code alone does not mark the failure.
    if (status_answer) {
        const auto st = status_of(status_body);
        logger().debug(std::string("Download refused (") + download_form_name(form) + ")");
        throw HikvisionError(
            "The device answered with a status instead of footage" +
                std::string(st && !st->status_string.empty() ? " (" + st->status_string + ")" : ""),
            response.status, st ? st->status_string : std::string());
    }
    return response;
}

// The text values are escaped here, so pass them raw; start and end are not checked or converted.
// "searchResultPostion" is the spelling ISAPI uses and must not be corrected.
std::string HikvisionClient::search_document(const std::string &track_id, const std::string &start,
                                             const std::string &end, const std::string &search_id,
                                             int position, int max_results)
{
    return "<CMSearchDescription version=\"1.0\"><searchID>" + xml_escape(search_id) +
           "</searchID><trackList><trackID>" + xml_escape(track_id) +
           "</trackID></trackList><timeSpanList><timeSpan><startTime>" + xml_escape(start) +
           "</startTime><endTime>" + xml_escape(end) +
           "</endTime></timeSpan></timeSpanList><maxResults>" + std::to_string(max_results) +
           "</maxResults><searchResultPostion>" + std::to_string(position) +
           "</searchResultPostion></CMSearchDescription>";
}

// Builds a random version 4 UUID in upper case within braces: 32 digits, 4 dashes and 2 braces
// make 38 characters.
std::string HikvisionClient::new_search_id()
{
    std::random_device rd;
    // random_device yields 32 bits per call, so two draws are combined into the 64-bit seed.
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::uniform_int_distribution<int> hex(0, 15);
    const char *digits = "0123456789ABCDEF";
    std::string id = "{";
    for (int i = 0; i < 32; ++i) {
        // i counts digits, not characters, which gives groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            id += '-';
        int d = hex(gen);
        // Digit 12 holds the UUID version, 4. Digit 16 holds the variant and must be 8, 9, A or B:
        // a drawn 14 becomes 8 + (14 & 3) = 10, written as A.
        if (i == 12)
            d = 4;
        else if (i == 16)
            d = 8 + (d & 3);
        id += digits[d];
    }
    return id + "}";
}

// Escaping matters here because a playback address may join its parameters with ampersands, which
// would make the document malformed.
std::string HikvisionClient::download_request_document(const std::string &playback_uri)
{
    return "<downloadRequest version=\"1.0\"><playbackURI>" + xml_escape(playback_uri) +
           "</playbackURI></downloadRequest>";
}

} // namespace vtcore::hikvision
