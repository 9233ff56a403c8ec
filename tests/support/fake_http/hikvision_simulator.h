#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http/digest_auth.h"
#include "support/fake_http/fake_http_server.h"

// A Hikvision device speaking ISAPI for tests, answering as real recorders and cameras do:
// Digest with qop, XML answers in the ISAPI namespace (or none), recording searches whose matches
// are whole recording files, downloads of a window of one file. Three profiles (an NVR with proxy
// channels, a DVR with analog channels, a single camera) and switches for what firmware differ
// in: the download forms taken, strict search documents, "no matches" answers, errors sent with
// status 200, IMKH headers before the footage, account lock-out after bad logins.
namespace casemire::test::fake_http {

class HikvisionSimulator
{
public:
    enum class Profile { Nvr, Dvr, Camera };
    // How a download form the firmware does not take is refused.
    enum class Refusal {
        InvalidContent,   // 400, statusCode 6 "Invalid Content"
        InvalidOperation, // 403, statusCode 4 "Invalid Operation"
        StatusWith200,    // 200 with a ResponseStatus document
    };
    // How a search is answered instead of searching.
    enum class NoMatches {
        Off,         // the recordings are searched
        StatusTrue,  // responseStatus true, "NO MATCHES", no matchList
        StatusFalse, // responseStatus false, "NO MATCHES", no matchList
        DeviceError, // the search failed: a ResponseStatus "Device Error" with status 200
    };
    enum class Body { Normal, Malformed, Html };

    // One recording file of a track; times as the device writes them ("2026-12-14T09:00:00Z").
    struct Recording
    {
        std::string track;
        std::string start;
        std::string end;
        std::string name;
    };
    // One download served: the track and the window asked for, in seconds of the device's clock
    // digits (read as if UTC), and the form it came in ("query", "get_body", "post_body").
    struct Window
    {
        std::string track;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::string form;
    };
    // The footage of a window of a track (the test generates it).
    using MediaSource =
        std::function<std::string(const std::string &track, std::int64_t start, std::int64_t end)>;

    HikvisionSimulator(std::string username, std::string password, Profile profile,
                       ServerOptions options = {});

    Server &server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    Profile profile() const { return profile_; }
    // The serial number the device reports.
    std::string serial_number() const;

    // Switches, changed by tests at any time.
    std::atomic<bool> accept_query{true};     // GET ...download?playbackURI=<encoded>
    std::atomic<bool> accept_get_body{true};  // GET with a <downloadRequest> body
    std::atomic<bool> accept_post_body{true}; // POST with a <downloadRequest> body
    std::atomic<Refusal> refusal{Refusal::InvalidContent};
    // Search documents must carry a UUID searchID, version="1.0", no XML declaration and no
    // metadataList (else 400 "Invalid XML Content").
    std::atomic<bool> strict_search{false};
    std::atomic<bool> braced_search_id{false}; // the UUID must be in braces
    std::atomic<NoMatches> no_matches{NoMatches::Off};
    std::atomic<int> page_size{100}; // matches per search answer at most
    std::atomic<int> imkh_header{0}; // 0, 40 or 64 bytes of IMKH header before the footage
    std::atomic<int> lock_after{0};  // bad logins before the account locks (0: never)
    std::atomic<int> unlock_seconds{1800};
    std::atomic<bool> namespaces{true}; // answers in the ISAPI namespace
    // IP channels listed only under StreamingProxy (older recorders); InputProxy answers 404.
    std::atomic<bool> streaming_proxy_only{false};
    std::atomic<int> camera_proxy_status{403}; // what a camera answers to InputProxy
    std::atomic<int> fail_status{0};           // every request answered with this status
    std::atomic<bool> stall{false};
    std::atomic<bool> drop{false};
    std::atomic<Body> body{Body::Normal};
    std::atomic<std::int64_t> truncate_download_at{-1}; // close a download after these bytes

    // The device's clock from now on: this computer's clock plus `offset_ms`, shown in the IANA
    // zone `iana` (local digits and their offset), with `zone_text` as the zone it reports (the
    // device's own form, "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00" for Berlin).
    // Without it the device reports the fixed 2026-12-14T09:00:00+01:00 in "CST-1:00:00".
    void set_clock(std::string zone_text, std::string iana, std::int64_t offset_ms = 0);
    // The device's wall clock now, as it would show it (requires set_clock).
    std::string local_time_now() const;

    void set_recordings(std::vector<Recording> recordings);
    void set_media_source(MediaSource source);
    // Serves what the simulator does not know itself (device rules, schedules) after
    // authentication and the fault switches; returns true when it answered.
    void set_extension(std::function<bool(Exchange &)> extension);

    std::vector<Window> windows() const;
    int bad_logins() const { return bad_logins_; }
    bool locked() const { return locked_; }

    // Seconds of "2026-12-14T09:00:00Z" or "20261214T090000Z" read as UTC; -1 when malformed.
    static std::int64_t seconds_of(const std::string &text);
    static std::string compact_time(std::int64_t seconds);

private:
    void handle(Exchange &ex);
    bool authenticate(Exchange &ex);
    void answer_xml(Exchange &ex, const std::string &root, const std::string &inner,
                    int status = 200, const std::string &attributes = {});
    void answer_status(Exchange &ex, int http_status, int code, const std::string &text,
                       const std::string &sub = {});
    void search(Exchange &ex);
    void download(Exchange &ex);

    std::string username_;
    std::string password_;
    Profile profile_;
    DigestAuth digest_;
    mutable std::mutex mutex_;
    std::function<bool(Exchange &)> extension_;
    std::vector<Recording> recordings_;
    struct Clock
    {
        std::string zone_text;
        std::string iana;
        std::int64_t offset_ms = 0;
    };
    std::optional<Clock> clock_;
    MediaSource media_;
    std::vector<Window> windows_;
    std::atomic<int> bad_logins_{0};
    std::atomic<bool> locked_{false};
    Server server_;
};

} // namespace casemire::test::fake_http
