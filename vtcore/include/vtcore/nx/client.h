#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "vtcore/error.h"
#include "vtcore/http/http_client.h"

// Client of an Nx Witness media server's "ec2", "api", "rest" and "media" interfaces. Each call
// returns the server's JSON as it came (lists and objects), except where noted; the adapters
// interpret it.
namespace vtcore::nx {

// A request the server answered with an error status (or with an error inside a 200 answer).
class NxRequestError : public vtcore::Error
{
public:
    NxRequestError(const std::string &message, std::optional<http::Response> response = {})
        : Error(message)
        , response_(std::move(response))
    {
    }
    // The answer it came from; absent where there was none.
    const std::optional<http::Response> &response() const { return response_; }
    int status() const { return response_ ? response_->status : 0; }

private:
    std::optional<http::Response> response_;
};

// The server refused the Digest sign-in for this account over plain HTTP. Accounts made on
// version 5.0 and later sign in only with a session, whose sign-in carries the password itself,
// so it is made over HTTPS only: the user has to connect with https:// (and if the server still
// refuses, the password is wrong).
class NxNeedsHttpsError : public NxRequestError
{
public:
    static constexpr const char *MESSAGE =
        "This server needs HTTPS for this account: it refused the Digest sign-in, and accounts "
        "that sign in only with a session (the default for accounts made on version 5.0 and "
        "later) are never signed in over plain HTTP, which would send the password unencrypted. "
        "Connect with https:// (if the server still refuses, the user name or password is wrong)";
    explicit NxNeedsHttpsError(std::optional<http::Response> response = {})
        : NxRequestError(MESSAGE, std::move(response))
    {
    }
};

class NxClient
{
public:
    static constexpr int DEFAULT_TIMEOUT = 15;
    static constexpr int EXPORT_TIMEOUT = 7200;
    static constexpr int DEFAULT_RTSP_PORT = 7001;

    // `server`: scheme, host and port; trailing "/" removed. Throws vtcore::Error for an address
    // that is not http(s) or carries credentials. `timeout` in seconds.
    NxClient(std::string server, std::string username, std::string password, bool verify_ssl = true,
             int timeout = DEFAULT_TIMEOUT);
    // Keys "server", "user" (or "username"), "password", and optionally "verify_ssl", "timeout".
    static NxClient from_config(const nlohmann::json &config);

    const std::string &server() const { return server_; }
    const std::string &username() const { return username_; }
    bool verify_ssl() const { return verify_ssl_; }
    int timeout() const { return timeout_; }

    nlohmann::json get_cameras() const;
    nlohmann::json get_event_rules() const;
    std::optional<nlohmann::json> save_event_rule(const nlohmann::json &rule) const;
    nlohmann::json get_users() const;
    std::optional<nlohmann::json> save_user(const nlohmann::json &user) const;
    nlohmann::json get_user_roles() const;
    std::optional<nlohmann::json> save_user_role(const nlohmann::json &role) const;
    nlohmann::json get_media_servers() const;
    // The recorded periods of a camera as one flat list of period objects, read from every shape
    // servers send: a bare list, {"reply": [...]} flat, or {"reply": [{"guid", "periods"}]} per
    // server. An answer whose "error" is set throws NxRequestError with its "errorString".
    nlohmann::json get_recorded_time_periods(const std::string &camera_id) const;
    // The whole answer of /api/getTime (with its "reply" object).
    nlohmann::json get_time() const;
    std::optional<nlohmann::json> create_event(const nlohmann::json &event) const;

    // Streams /media/{camera_id}.{fmt} for the range into `sink`. The duration sent is whole
    // seconds, rounded down, at least 1. `head` sees the answer's headers before the first chunk.
    // The server sends no length and ends by closing the connection, so a cut connection looks
    // like a complete answer: callers check what they received.
    http::Response export_video_stream(const std::string &camera_id, const std::string &fmt,
                                       std::int64_t start_ms, std::int64_t end_ms,
                                       const http::BodySink &sink, const http::HeadSink &head = {},
                                       std::stop_token stop = {},
                                       int timeout = EXPORT_TIMEOUT) const;
    // JPEG bytes of the latest picture; sizes (when not 0) are raised to at least 128, which
    // servers require. Fails with "Empty or invalid thumbnail response" under 100 bytes.
    std::string get_camera_thumbnail(const std::string &camera_id, int width = 0,
                                     int height = 0) const;
    // rtsp://user:password@host:port/{id}?stream={index}; no request. Never log it.
    std::string get_rtsp_url(const std::string &camera_id, int stream_index = 0) const;

    // Aliases kept for older callers.
    nlohmann::json get_rules() const { return get_event_rules(); }
    std::optional<nlohmann::json> save_rule(const nlohmann::json &r) const
    {
        return save_event_rule(r);
    }
    nlohmann::json get_roles() const { return get_user_roles(); }
    std::optional<nlohmann::json> save_role(const nlohmann::json &r) const
    {
        return save_user_role(r);
    }
    std::optional<nlohmann::json> save_event(const nlohmann::json &e) const
    {
        return create_event(e);
    }

    // Duration in whole seconds sent for an export of [start_ms, end_ms].
    static std::int64_t export_duration_seconds(std::int64_t start_ms, std::int64_t end_ms);
    // True once a session token replaces Digest for this client.
    bool uses_session() const;

    // The common request, and the one place that signs in. It answers the server's Digest
    // challenge; when the server offers no Digest, or refuses the Digest answer for this account
    // (5.x and 6.x servers offer Digest before they know who asks, then refuse it for accounts
    // without Digest permission, the default for new local users), it signs in once with a
    // session over HTTPS (POST /rest/v1/login/sessions) and sends "Authorization: Bearer" on this
    // and every later request of this client and its copies. Over plain HTTP it never sends the
    // password in a body: it throws NxNeedsHttpsError instead. 401 (a session sign-in refused
    // too), 403 and other errors map to NxRequestError. `path` is appended to `server` as it
    // stands.
    http::Response request(const std::string &method, const std::string &path,
                           const std::optional<nlohmann::json> &json_body = {},
                           const http::BodySink *sink = nullptr,
                           const http::HeadSink *head = nullptr, std::optional<int> timeout = {},
                           std::stop_token stop = {}) const;
    nlohmann::json get_json(const std::string &path, const char *what) const;
    std::optional<nlohmann::json> post_json(const std::string &path,
                                            const nlohmann::json &body) const;

private:
    http::Response send_once(const http::Request &request, const http::BodySink *sink,
                             const http::HeadSink *head) const;
    std::string login() const;

    std::string server_;
    std::string username_;
    std::string password_;
    bool verify_ssl_;
    int timeout_;
    http::HttpClient http_;
    // Session token from the server's REST login; shared by copies of the client.
    struct Session
    {
        std::mutex mutex;
        std::optional<std::string> token;
    };
    std::shared_ptr<Session> session_ = std::make_shared<Session>();
};

} // namespace vtcore::nx
