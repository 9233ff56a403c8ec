#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http/fake_http_server.h"

// A small Axis camera with edge storage for tests, answering as real cameras do: Digest with
// realm "AXIS_<MAC>", qop="auth", nonces holding "=", stale=true unquoted and (with the common
// "both" policy) a Basic offer beside it; param.cgi in ISO-8859-1, disabled view areas listed too;
// recording lists newest first with microsecond times and an empty stop time for the recording in
// progress; exports without length that end with the connection, and export errors as 200 with an
// XML GeneralError. Switches select the firmware generation, the zone text and the faults.
namespace casemire::test::fake_http {

class AxisSimulator
{
public:
    // Current firmware (AXIS OS 11): basicdeviceinfo.cgi, time.cgi, the REST time API with the
    // zone only, no date.cgi.
    // Os12: basicdeviceinfo.cgi and the REST time API with the clock and the zone; no time.cgi
    // and no date.cgi.
    // Old firmware: only the parameter CGIs and date.cgi.
    enum class Firmware { Current, Os12, Old };
    // How old firmware's date.cgi writes its clock.
    enum class DateText {
        MonthDayYear, // "Dec 15, 2026 07:20:35"
        Unix,         // "Mon Jan 04 10:46:29 CST 2027", as AXIS OS 10's "date" prints it
    };
    enum class ExportFault {
        None,
        GeneralError,    // 200, text/xml, <GeneralError>
        Truncated,       // the connection closes after truncate_at bytes (no length)
        TruncatedLength, // Content-Length of the whole file, closed after truncate_at bytes
        Empty,           // 200 with no body
    };
    enum class Body { Normal, Malformed, Html };

    struct ViewArea
    {
        int index = 0;
        bool enabled = true;
        // Sent in ISO-8859-1; empty sends no Name parameter.
        std::string name_latin1;
    };

    struct Recording
    {
        std::string id;
        std::string disk = "SD_DISK";
        std::chrono::sys_time<std::chrono::microseconds> start;
        // Absent: the recording in progress (empty stop time).
        std::optional<std::chrono::sys_time<std::chrono::microseconds>> stop;
        std::string source = "1";
        std::shared_ptr<const std::string> media;
    };

    AxisSimulator(std::string username, std::string password, ServerOptions options = {});

    Server &server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    // "AXIS_<MAC>".
    std::string realm() const;

    std::atomic<Firmware> firmware{Firmware::Current};
    std::atomic<bool> offer_basic{true}; // the "both" policy
    std::atomic<bool> stale_once{false}; // the next valid answer is told stale=true
    std::atomic<int> fail_status{0};     // answer every authenticated request with this
    std::atomic<bool> stall{false};
    std::atomic<bool> drop{false};
    std::atomic<Body> body{Body::Normal}; // JSON and XML answers malformed or HTML
    std::atomic<ExportFault> export_fault{ExportFault::None};
    std::atomic<std::int64_t> truncate_at{0};
    std::atomic<std::int64_t> clock_offset_ms{0}; // camera clock minus the real clock
    std::atomic<DateText> date_text{DateText::MonthDayYear};

    // The zone text the camera reports (REST activeTimeZone on current firmware, the Time
    // parameters on old firmware); empty reports none. The camera's wall clock is shown in that
    // zone, or in `clock_zone` (an IANA name) for a POSIX text the zone database cannot read.
    void set_timezone(std::string zone, std::string clock_zone = {});
    void set_view_areas(std::vector<ViewArea> areas);
    void set_recordings(std::vector<Recording> recordings);
    void set_snapshot(std::string jpeg);
    // Serves what the simulator does not know itself (device rules, schedules) after
    // authentication and the fault switches; returns true when it answered.
    void set_extension(std::function<bool(Exchange &)> extension);

    int basic_attempts() const { return basic_attempts_; }
    int stale_answers() const { return stale_answers_; }
    // Export queries served, in order.
    std::vector<std::string> export_queries() const;

private:
    void handle(Exchange &ex);
    bool authenticate(Exchange &ex);
    void challenge(Exchange &ex, bool stale);
    void answer_text(Exchange &ex, const std::string &text, const std::string &type);
    void handle_json_cgi(Exchange &ex);
    void serve_list(Exchange &ex);
    void serve_export(Exchange &ex);

    std::string username_;
    std::string password_;
    std::string mac_ = "ACCC8E123456";
    mutable std::mutex mutex_;
    std::function<bool(Exchange &)> extension_;
    std::set<std::string> nonces_;
    std::set<std::string> expired_;
    unsigned counter_ = 0;
    std::string timezone_ = "America/Chicago";
    std::string clock_zone_;
    std::vector<ViewArea> areas_{{0, true, ""}};
    std::vector<Recording> recordings_;
    std::string snapshot_;
    std::vector<std::string> export_queries_;
    std::atomic<int> basic_attempts_{0};
    std::atomic<int> stale_answers_{0};
    Server server_;
};

// "2026-12-14T07:17:25.349296Z".
std::string axis_time(std::chrono::sys_time<std::chrono::microseconds> t);

} // namespace casemire::test::fake_http
