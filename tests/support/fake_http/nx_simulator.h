#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_http/digest_auth.h"
#include "support/fake_http/fake_http_server.h"

// A small Nx Witness media server for tests, answering as real servers do: Digest without qop
// with the lower-cased user name in HA1, realm "VMS"; the REST session sign-in of version 5.0 and
// later; recorded periods wrapped in {"error", "errorString", "reply"} and grouped per server,
// with numbers as decimal text; exports without Content-Length that end when the connection
// closes. Switches make it misbehave the ways real servers and networks do.
namespace casemire::test::fake_http {

class NxSimulator
{
public:
    enum class Body { Normal, Malformed, Html, Huge, ByteOrderMark };
    enum class PeriodShape { Grouped, Flat, Bare };

    struct Media
    {
        // Served bytes; repeated to reach `size` when that is larger (the benchmark's long files).
        std::shared_ptr<const std::string> data;
        std::uint64_t size = 0;
    };

    NxSimulator(std::string username, std::string password, ServerOptions options = {});

    Server &server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    const std::string &password() const { return password_; }

    // Switches, changed by tests at any time.
    std::atomic<bool> digest_enabled{true}; // false: only the session sign-in and Bearer
    // Digest offered in every challenge but refused for the account, right password or not, as
    // 5.x and 6.x servers do for users without Digest permission; the session sign-in works.
    std::atomic<bool> digest_refused_for_user{false};
    std::atomic<bool> stale_once{false};  // the next valid Digest answer is told stale=true
    std::atomic<int> fail_status{0};      // 403/404/500/503 for every API call
    std::atomic<bool> stall{false};       // accept, read, never answer
    std::atomic<bool> drop{false};        // close without answering
    std::atomic<Body> body{Body::Normal}; // JSON answers malformed, HTML, endless, with BOM
    std::atomic<int> redirects{0};        // same-server redirects before each answer
    std::atomic<PeriodShape> period_shape{PeriodShape::Grouped};
    std::atomic<std::int64_t> truncate_export_at{-1}; // close the export after this many bytes
    std::atomic<std::int64_t> hold_export_at{-1};     // stall the export after this many bytes
    std::atomic<std::int64_t> clock_offset_ms{0};     // server clock minus the real clock
    std::atomic<bool> offer_basic{false};             // offer Basic beside Digest

    void set_cameras(nlohmann::json cameras);
    // Periods as real servers send them: objects with "startTimeMs"/"durationMs" as text.
    void set_periods(const std::string &camera_id, nlohmann::json periods);
    void set_media(const std::string &camera_id, Media media);
    void set_password(const std::string &password);
    // The zone /api/getTime names ("America/Chicago" and -21600000 unless set).
    void set_time_zone(std::string id, std::int64_t offset_ms);
    // Serves what the simulator does not know itself (device rules, schedules) after
    // authentication and the fault switches; returns true when it answered.
    void set_extension(std::function<bool(Exchange &)> extension);

    // Every export request served (the query as sent), in order.
    int exports_started() const { return exports_started_; }
    // Requests that carried Basic credentials.
    int basic_attempts() const { return basic_attempts_; }
    // Digest answers received for the account (each one a sign-in attempt the server counts).
    int digest_answers() const { return digest_answers_; }

private:
    void handle(Exchange &ex);
    bool authenticate(Exchange &ex);
    void answer_json(Exchange &ex, const nlohmann::json &value);
    void serve_export(Exchange &ex, const std::string &camera_id);

    std::string username_;
    std::string password_;
    DigestAuth digest_;
    std::mutex mutex_;
    std::function<bool(Exchange &)> extension_;
    nlohmann::json cameras_ = nlohmann::json::array();
    std::map<std::string, nlohmann::json> periods_;
    std::map<std::string, Media> media_;
    std::string zone_id_ = "America/Chicago";
    std::int64_t zone_offset_ms_ = -21'600'000;
    std::set<std::string> tokens_;
    std::atomic<int> exports_started_{0};
    std::atomic<int> basic_attempts_{0};
    std::atomic<int> digest_answers_{0};
    Server server_;
};

} // namespace casemire::test::fake_http
