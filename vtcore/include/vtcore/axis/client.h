#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vtcore/axis/timezone.h"
#include "vtcore/error.h"
#include "vtcore/http/http_client.h"
#include "vtcore/log.h"
#include "vtcore/xml/xml.h"

// Client of an Axis camera's VAPIX interfaces: the parameter and date CGIs, the edge-storage
// recording CGIs, the JSON CGIs, the device configuration REST interface and the SOAP web
// services. Every request answers Digest only (realm "AXIS_<MAC>"); a Basic offer beside it is
// never taken. Calls return raw texts, parsed JSON or streamed bodies; the adapters interpret them.
namespace vtcore::axis {

// A status of 400 or more, with the status and its reason phrase.
class AxisHttpError : public vtcore::Error
{
public:
    AxisHttpError(int status, std::string reason, const std::string &what)
        : Error(what)
        , status_(status)
        , reason_(std::move(reason))
    {
    }
    int status() const { return status_; }
    const std::string &reason() const { return reason_; }

private:
    int status_;
    std::string reason_;
};

// A JSON CGI or REST answer that reports an error in its body.
class AxisApiError : public vtcore::Error
{
public:
    using Error::Error;
};

using Attributes = std::map<std::string, std::string>;

struct VideoSource
{
    // 0-based, as the camera numbers its view areas; "camera=" parameters take id + 1.
    std::string id;
    std::string name;
};

// The camera's clock as it reported it.
struct DeviceClock
{
    // The instant (UTC) when the answer gives one; old firmware's date.cgi gives only the
    // wall-clock reading.
    std::optional<SysTime> utc;
    std::optional<LocalTime> local;
    // The zone the answer named ("America/Chicago", or a POSIX rule); empty when it named none
    // (date.cgi's abbreviation, "CST", names no zone and is not kept).
    std::string zone;
    // "time v2" (/config/rest/time/v2), "time.cgi" or "date.cgi".
    std::string source;
};

// date.cgi's text: "Dec 15, 2026 13:20:35", or the "date" command's "Mon Jan 04 10:46:29 CST 2027"
// of AXIS OS 10 and older (the zone abbreviation is ignored). The camera's wall clock; absent when
// unreadable.
std::optional<LocalTime> parse_date_cgi(std::string_view text);

class AxisClient
{
public:
    static constexpr int DEFAULT_TIMEOUT = 15;
    static constexpr int EXPORT_TIMEOUT = 7200;

    // Throws vtcore::Error for a protocol other than "http" or "https".
    AxisClient(std::string host, int port, std::string username, std::string password,
               std::string protocol = "http", bool verify_ssl = true,
               int timeout = DEFAULT_TIMEOUT);

    const std::string &base_url() const { return base_url_; }
    const std::string &host() const { return host_; }
    bool verify_ssl() const { return verify_ssl_; }
    int timeout() const { return timeout_; }

    // Plain text calls (answers trimmed; param.cgi's ISO-8859-1 converted to UTF-8).
    std::string get_brand() const;
    std::string get_time_params() const;
    std::string get_date() const;
    nlohmann::json get_time_settings() const;
    // The time API of AXIS OS 11 (getDateTimeInfo), parsed.
    nlohmann::json get_date_time_info() const;
    // The device's clock: /config/rest/time/v2 ("data" -> "time" -> "dateTime" and
    // "localDateTime", "data" -> "timeZone"), which AXIS OS 12 answers and time.cgi no longer
    // does; else time.cgi; else date.cgi on old firmware (AXIS OS 11 and later answer it 404).
    // Errors propagate when none answers; the computer's clock is never taken for the camera's.
    DeviceClock get_device_clock() const;
    // Enabled view areas only, ids 0-based. A failed request gives the single source "0"
    // "Camera" (logged at debug level); an answer without view areas an empty list.
    std::vector<VideoSource> list_video_sources() const;

    // Edge storage. Times UTC "%Y-%m-%dT%H:%M:%SZ". Not XML: logged, empty list.
    std::vector<Attributes> list_recordings(const std::optional<std::string> &start_time,
                                            const std::optional<std::string> &stop_time,
                                            const std::optional<std::string> &disk_id = {}) const;
    // The query of an export, in the camera's order.
    static std::string export_target(const std::string &recording_id, const std::string &disk_id,
                                     const std::string &export_format,
                                     const std::optional<std::string> &start_time,
                                     const std::optional<std::string> &stop_time);
    // Streams the export into `sink`; an error status throws AxisHttpError. The camera ends the
    // answer by closing the connection (no length), so callers check what they received.
    http::Response
    export_recording_stream(const std::string &recording_id,
                            const std::optional<std::string> &start_time,
                            const std::optional<std::string> &stop_time, const http::BodySink &sink,
                            const http::HeadSink &head = {}, const std::string &disk_id = "SD_DISK",
                            const std::string &export_format = "matroska",
                            int timeout = EXPORT_TIMEOUT, std::stop_token stop = {}) const;
    // JPEG bytes from image.cgi; `camera` is the 1-based camera number.
    std::string get_snapshot(int camera, int width = 0, int height = 0) const;

    // JSON CGIs: POST /axis-cgi/{cgi} with Content-Type application/json.
    nlohmann::json json_request(const std::string &cgi_path, const std::string &method,
                                const nlohmann::json &params = nullptr) const;
    std::map<std::string, std::string> get_basic_device_info() const;
    nlohmann::json get_schedules_json() const;
    std::string create_schedule_json(const std::string &name, const std::string &schedule_type,
                                     const nlohmann::json &ical_entries) const;
    bool update_schedule_json(const std::string &schedule_id, const std::string &name,
                              const std::string &schedule_type,
                              const nlohmann::json &ical_entries) const;
    bool add_rule_condition_json(const std::string &rule_id, const std::string &condition_type,
                                 const std::string &schedule_name) const;

    // Device configuration REST interface.
    nlohmann::json rest_request(const std::string &method, const std::string &path,
                                const std::optional<nlohmann::json> &payload = {}) const;
    nlohmann::json get_schedules_rest() const;
    std::string create_schedule_rest(const std::string &name, const nlohmann::json &schedule) const;
    bool update_schedule_rest(const std::string &schedule_id, const std::string &name,
                              const nlohmann::json &schedule) const;

    // SOAP web services: POST /vapix/services. A fault is logged at `level` and thrown.
    std::string soap_request(const std::string &envelope,
                             log::Level level = log::Level::Error) const;
    std::string get_action_rules_xml() const;
    std::string set_action_rule_state_xml(const std::string &rule_id, bool enabled,
                                          log::Level level = log::Level::Error) const;
    std::string remove_action_rule_xml(const std::string &rule_id) const;
    std::string add_action_rule_xml(const std::string &envelope) const;
    std::string get_schedules_xml() const;
    std::string add_schedule_xml(const std::string &envelope) const;
    std::string get_scheduled_events_xml() const;
    std::string add_scheduled_event_xml(const std::string &name,
                                        const std::string &ical_value) const;
    std::string remove_scheduled_event_xml(const std::string &event_id) const;

    // One-line envelope with the SOAP 1.2 prefix "soap" and the service prefix ("act", "sch",
    // "aev"). `inner` is inserted as it stands: callers escape texts with xml_escape.
    static std::string soap_envelope(const std::string &prefix, const std::string &inner);
    static std::string xml_escape(std::string_view text) { return xml::escape(text); }
    // The detail of a SOAP fault answer for the log.
    static std::string soap_fault_detail(const std::string &body);
    // The reason phrase of an HTTP status.
    static std::string reason_phrase(int status);

    // GET of a path; a status of 400 or more throws AxisHttpError.
    http::Response get(const std::string &target) const;

private:
    http::Response send(http::Request request) const;
    void check(const http::Response &response, const std::string &target) const;

    std::string host_;
    std::string base_url_;
    bool verify_ssl_;
    int timeout_;
    http::HttpClient http_;
};

// ISO-8859-1 bytes to UTF-8 (each byte is its own code point).
std::string latin1_to_utf8(std::string_view text);

} // namespace vtcore::axis
