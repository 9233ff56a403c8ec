#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vtcore/error.h"
#include "vtcore/hikvision/device_time.h"
#include "vtcore/http/http_client.h"
#include "vtcore/xml/xml.h"

// Client of the ISAPI interface of Hikvision recorders (NVRs, DVRs) and cameras. Requests and
// answers are XML; elements are matched by local name, so answers with and without the ISAPI
// namespace read alike. Authentication is Digest only, answered anew on every request.
namespace vtcore::hikvision {

// A request the device refused: an error status, or a ResponseStatus document that reports a
// failure (some firmware send those with status 200).
class HikvisionError : public vtcore::Error
{
public:
    HikvisionError(const std::string &message, int status, std::string status_string = {})
        : Error(message)
        , status_(status)
        , status_string_(std::move(status_string))
    {
    }
    int status() const { return status_; }
    // The device's statusString ("Invalid Content", "Invalid Operation", ...), when it sent one.
    const std::string &status_string() const { return status_string_; }

private:
    int status_;
    std::string status_string_;
};

// The ways a download can be asked for; firmware differ in which they take.
enum class DownloadForm {
    EncodedQuery, // GET /ISAPI/ContentMgmt/download?playbackURI=<percent-encoded address>
    GetBody,      // GET with a <downloadRequest> body
    PostBody,     // POST with a <downloadRequest> body
};
const char *download_form_name(DownloadForm form);

// A ResponseStatus document's verdict: absent when `root` is no ResponseStatus or reports success.
struct DeviceStatus
{
    std::string status_code;
    std::string status_string;
    std::string sub_status_code;
};
std::optional<DeviceStatus> failed_status(const xml::Element &root);

class HikvisionClient
{
public:
    static constexpr int DEFAULT_TIMEOUT = 30;
    static constexpr int DOWNLOAD_TIMEOUT = 300;
    // Token that ISAPI content search defines for ordinary recordings.
    static constexpr const char *RECORD_TYPE_METADATA = "//recordType.meta.std-cgi.com";

    // `server`: scheme, host and port; trailing "/" removed. Throws vtcore::Error for an address
    // that is not http(s) or carries credentials. `timeout` in seconds.
    HikvisionClient(std::string server, std::string username, const std::string &password,
                    bool verify_ssl = true, int timeout = DEFAULT_TIMEOUT);

    const std::string &server() const { return server_; }
    const std::string &username() const { return username_; }
    bool verify_ssl() const { return verify_ssl_; }
    int timeout() const { return timeout_; }
    // "host:port" of the server address.
    const std::string &authority() const { return http_.authority(); }

    // Sends an XML request and parses the answer. 401, 403 and other statuses of 400 or more
    // throw HikvisionError; an answer that is not XML throws ParseError.
    xml::Element xml_request(const std::string &method, const std::string &endpoint,
                             const std::string &body = {}) const;
    // Sends a request and buffers the answer whatever its status (callers check it).
    http::Response raw_request(const std::string &method, const std::string &endpoint,
                               const std::string &body = {},
                               std::optional<std::chrono::milliseconds> timeout = {}) const;

    xml::Element get_device_info() const;
    // The InputProxyChannel elements (proxy channels of a recorder).
    std::vector<xml::Element> get_input_channels() const;
    // The StreamingChannel elements of /ISAPI/Streaming/channels.
    std::vector<xml::Element> get_streaming_channels() const;
    // The StreamingChannel elements of /ISAPI/ContentMgmt/StreamingProxy/channels (IP channels
    // of older recorders).
    std::vector<xml::Element> get_streaming_proxy_channels() const;
    xml::Element get_record_track(const std::string &track_id) const;
    // Root of the search answer (a CMSearchResult, or a ResponseStatus some firmware send with
    // status 200 instead of an empty result).
    xml::Element search_recordings(const std::string &search_xml) const;
    xml::Element get_system_time() const;
    // The device's clock and zone (GET /ISAPI/System/time, read by read_device_clock). Errors
    // propagate; this computer's clock is never taken for the device's.
    DeviceClock get_device_clock() const;
    std::vector<xml::Element> get_notification_hosts() const;
    xml::Element get_notification_host(const std::string &host_id) const;
    xml::Element update_notification_host(const std::string &host_id,
                                          const std::string &xml_body) const;
    std::vector<xml::Element> get_event_triggers() const;
    xml::Element get_event_trigger(const std::string &trigger_id) const;
    xml::Element update_event_trigger(const std::string &trigger_id,
                                      const std::string &xml_body) const;

    // Streams the recording at `playback_uri` into `sink`, asked for in the given form. 401
    // throws "Unauthorized: ..."; any other status of 400 or more, and an XML answer in place of
    // the footage, throw HikvisionError (status 200 for the latter). `head` sees the answer's
    // headers before the first chunk.
    http::Response download_video(DownloadForm form, const std::string &playback_uri,
                                  const http::BodySink &sink, const http::HeadSink &head = {},
                                  std::stop_token stop = {}, int timeout = DOWNLOAD_TIMEOUT) const;

    // The search document every known firmware accepts: no XML declaration, a version attribute,
    // a UUID search id in braces, no metadata list. Times are wall-clock digits followed by "Z".
    static std::string search_document(const std::string &track_id, const std::string &start,
                                       const std::string &end, const std::string &search_id,
                                       int position = 0, int max_results = 100);
    // {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}, random.
    static std::string new_search_id();
    static std::string download_request_document(const std::string &playback_uri);

private:
    http::Request make_request(const std::string &method, const std::string &endpoint,
                               const std::string &body) const;

    std::string server_;
    std::string username_;
    bool verify_ssl_;
    int timeout_;
    http::HttpClient http_;
};

// Escapes &, <, >, " and ' for XML text.
inline std::string xml_escape(std::string_view text)
{
    return xml::escape(text);
}

} // namespace vtcore::hikvision
