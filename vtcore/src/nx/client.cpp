/*
 * Client for an Nx server's HTTP interface: it builds the requests, signs in, and turns bad
 * statuses into exceptions and bodies into JSON. Calls other than the sign-in go through
 * request(), which sends with the stored session token if there is one; on a 401 it signs in over
 * HTTPS, stores the new token and repeats the request once. get_json and post_json wrap it for the
 * plain endpoints, while the video export passes a sink so that the body is streamed. The token is
 * shared state behind the session mutex, so a sign-in made by one call serves the later ones.
 */
#include "vtcore/nx/client.h"

#include <algorithm>
#include <cctype>

#include "vtcore/http/json_answer.h"
#include "vtcore/log.h"
#include "vtcore/nx/models.h"

namespace vtcore::nx {
namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.nx");
    return l;
}

const char *const UNAUTHORIZED = "Unauthorized: Bad username or password";
const char *const FORBIDDEN = "Forbidden: Insufficient permissions";
const char *const LOGIN_PATH = "/rest/v1/login/sessions";

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The request paths in this client start with a slash, so a server address that kept its own would
// produce a double one.
std::string trim_slashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

http::ClientOptions client_options(const std::string &server, const std::string &username,
                                   const std::string &password, bool verify_ssl, int timeout)
{
    http::ClientOptions o;
    o.base_url = server;
    // Nx servers hash the lower-cased user name into HA1; sending it lower-cased makes the
    // answer match whatever case the user typed.
    o.credentials = http::Credentials{lower(username), password};
    o.verify_tls = verify_ssl;
    o.connect_timeout = std::chrono::seconds(timeout);
    o.read_timeout = std::chrono::seconds(timeout);
    return o;
}

// Statuses below 400 pass, redirects included. The response travels inside the exception, so a
// caller can still inspect it.
void check_status(const http::Response &response, const std::string &path)
{
    if (response.status == 401)
        throw NxRequestError(UNAUTHORIZED, response);
    if (response.status == 403)
        throw NxRequestError(FORBIDDEN, response);
    if (response.status >= 400)
        throw NxRequestError("Request to " + path + " failed with status " +
                                 std::to_string(response.status),
                             response);
}

bool offers_digest(const http::Response &response)
{
    const auto schemes = response.auth_schemes();
    return std::find(schemes.begin(), schemes.end(), "digest") != schemes.end();
}

// A missing key and a value of another type both give an empty string, so an optional setting of
// the wrong type does not throw here.
std::string string_option(const nlohmann::json &config, const char *key)
{
    const auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error field may be a string, a number or a boolean. Null, "", "0", 0 and false count as no
// error, and so does an object or an array.
bool error_is_set(const nlohmann::json &answer)
{
    const auto it = answer.find("error");
    if (it == answer.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get<std::string>().empty() && *it != "0";
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_boolean())
        return it->get<bool>();
    return false;
}

} // namespace

// http_ is built from the members, since the parameters have been moved from by then. Members are
// initialised in the order of their declaration, so http_ must stay declared after the five
// others.
NxClient::NxClient(std::string server, std::string username, std::string password, bool verify_ssl,
                   int timeout)
    : server_(trim_slashes(std::move(server)))
    , username_(std::move(username))
    , password_(std::move(password))
    , verify_ssl_(verify_ssl)
    , timeout_(timeout)
    , http_(client_options(server_, username_, password_, verify_ssl_, timeout_))
{
}

NxClient NxClient::from_config(const nlohmann::json &config)
{
    if (!config.is_object() || !config.contains("server") || !config.contains("password"))
        throw Error("An Nx configuration needs \"server\" and \"password\"");
    // "user" wins over "username"; with neither present, the user name is empty.
    std::string user = string_option(config, "user");
    if (user.empty())
        user = string_option(config, "username");
    const bool verify = config.value("verify_ssl", true);
    const int timeout = config.value("timeout", DEFAULT_TIMEOUT);
    return NxClient(config["server"].get<std::string>(), user,
                    config["password"].get<std::string>(), verify, timeout);
}

// Turns true once request() has signed in and stored a token.
bool NxClient::uses_session() const
{
    std::lock_guard lock(session_->mutex);
    return session_->token.has_value();
}

// Calls http_.send directly instead of request(), so a 401 to the sign-in itself cannot start
// another sign-in. The token is returned, not stored; storing it is up to the caller.
std::string NxClient::login() const
{
    http::Request r;
    r.method = "POST";
    r.target = LOGIN_PATH;
    r.authenticate = false;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = nlohmann::json{{"username", username_}, {"password", password_}, {"setCookie", false}}
                 .dump();
    const auto response = http_.send(r);
    // A 400 to the sign-in is reported as bad credentials as well; other failures keep their
    // status in the message from check_status.
    if (response.status == 401 || response.status == 403 || response.status == 400)
        throw NxRequestError(UNAUTHORIZED, response);
    check_status(response, LOGIN_PATH);
    const auto answer = http::parse_json_answer(response.body, "the sign-in answer");
    // An answer that is not an object and one without a token both end as an empty string, which
    // is refused below.
    auto token = answer.is_object() ? answer.value("token", std::string()) : std::string();
    if (token.empty())
        throw ParseError("Could not read the sign-in answer: it carries no session");
    logger().info("Signed in to " + server_ + " with a session (Digest is off for this user)");
    return token;
}

// The sink decides between streaming and a buffered response; without a sink, the head callback is
// not used.
http::Response NxClient::send_once(const http::Request &request, const http::BodySink *sink,
                                   const http::HeadSink *head) const
{
    if (sink)
        return http_.stream(request, *sink, head ? *head : http::HeadSink{});
    return http_.send(request);
}

// Returns only responses with a status below 400; others end as exceptions. Without a timeout
// argument, the client's own timeout applies.
http::Response NxClient::request(const std::string &method, const std::string &path,
                                 const std::optional<nlohmann::json> &json_body,
                                 const http::BodySink *sink, const http::HeadSink *head,
                                 std::optional<int> timeout, std::stop_token stop) const
{
    http::Request r;
    r.method = method;
    r.target = path;
    r.read_timeout = std::chrono::seconds(timeout.value_or(timeout_));
    r.cancel = stop;
    if (json_body) {
        r.body = json_body->dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    if (sink)
        r.headers.emplace_back("Accept", "application/octet-stream");

    std::optional<std::string> token;
    {
        // The token is copied and the lock released before anything is sent, so a long transfer
        // does not block other threads that need the token.
        std::lock_guard lock(session_->mutex);
        token = session_->token;
    }
    r.bearer_token = token;
    auto response = send_once(r, sink, head);
    if (response.status == 401) {
        // Three reasons, one remedy: the session expired; the server takes no Digest at all; or
        // it offered Digest and refused the answer for this account, which 5.x and 6.x servers
        // do for accounts without Digest permission (a wrong password looks the same). Sign in
        // once with a session and repeat the request with it. The sign-in carries the password
        // in its body, so over plain HTTP it is never made.
        if (server_.rfind("https://", 0) != 0)
            throw NxNeedsHttpsError(response);
        if (!token && offers_digest(response))
            logger().info("The server refused the Digest sign-in for this account; signing in "
                          "with a session");
        // The sign-in runs outside the lock. Two threads that both get a 401 may each sign in; the
        // later one's token stays stored, and each repeats its request with its own.
        const std::string fresh = login();
        {
            std::lock_guard lock(session_->mutex);
            session_->token = fresh;
        }
        // The same request object is sent again, body and headers included. A second 401 is not
        // retried: it falls through to check_status and throws.
        r.bearer_token = fresh;
        response = send_once(r, sink, head);
    }
    check_status(response, path);
    return response;
}

nlohmann::json NxClient::get_json(const std::string &path, const char *what) const
{
    const auto response = request("GET", path);
    return http::parse_json_answer(response.body, what);
}

std::optional<nlohmann::json> NxClient::post_json(const std::string &path,
                                                  const nlohmann::json &body) const
{
    const auto response = request("POST", path, body);
    // The status has already passed, so the server accepted the request; a body that is empty or
    // not JSON gives nullopt instead of an error. Failed statuses still throw, as request() is
    // outside the try.
    try {
        return http::parse_json_answer(response.body, path);
    } catch (const ParseError &) {
        return std::nullopt;
    }
}

nlohmann::json NxClient::get_cameras() const
{
    return get_json("/ec2/getCamerasEx", "the camera list");
}

nlohmann::json NxClient::get_event_rules() const
{
    return get_json("/ec2/getEventRules", "the event rules");
}

std::optional<nlohmann::json> NxClient::save_event_rule(const nlohmann::json &rule) const
{
    return post_json("/ec2/saveEventRule", rule);
}

nlohmann::json NxClient::get_users() const
{
    return get_json("/ec2/getUsers", "the user list");
}

std::optional<nlohmann::json> NxClient::save_user(const nlohmann::json &user) const
{
    return post_json("/ec2/saveUser", user);
}

nlohmann::json NxClient::get_user_roles() const
{
    return get_json("/ec2/getUserRoles", "the user roles");
}

std::optional<nlohmann::json> NxClient::save_user_role(const nlohmann::json &role) const
{
    return post_json("/ec2/saveUserRole", role);
}

nlohmann::json NxClient::get_media_servers() const
{
    return get_json("/ec2/getMediaServersEx", "the server list");
}

// Accepts a bare list or an object with the list under "reply", and returns one flat array. An
// entry with "periods" is replaced by its items, and any other object is taken as a period itself:
// [{"periods": [a, b]}, c] becomes [a, b, c].
nlohmann::json NxClient::get_recorded_time_periods(const std::string &camera_id) const
{
    const auto answer =
        get_json("/ec2/recordedTimePeriods?cameraId=" + http::percent_encode(camera_id),
                 "the recorded periods");
    // A pointer avoids copying the list. EMPTY is static, so its address stays valid after the
    // block that selects it.
    const nlohmann::json *list = &answer;
    static const nlohmann::json EMPTY = nlohmann::json::array();
    if (answer.is_object()) {
        // The answer can carry an error although its HTTP status passed, so this is checked before
        // "reply" is read.
        if (error_is_set(answer)) {
            const auto text = answer.value("errorString", std::string());
            throw NxRequestError("The server could not list the recordings" +
                                 (text.empty() ? std::string() : ": " + text));
        }
        const auto it = answer.find("reply");
        // A missing or null "reply" means no recordings and yields an empty array.
        list = it == answer.end() || it->is_null() ? &EMPTY : &*it;
    }
    if (!list->is_array())
        throw ParseError("Could not read the recorded periods: unexpected shape of the answer");
    nlohmann::json flat = nlohmann::json::array();
    for (const auto &entry : *list) {
        if (!entry.is_object())
            throw ParseError("Could not read the recorded periods: unexpected shape of the answer");
        if (const auto periods = entry.find("periods"); periods != entry.end()) {
            if (!periods->is_array())
                throw ParseError(
                    "Could not read the recorded periods: unexpected shape of the answer");
            for (const auto &p : *periods)
                flat.push_back(p);
        } else {
            flat.push_back(entry);
        }
    }
    return flat;
}

nlohmann::json NxClient::get_time() const
{
    return get_json("/api/getTime", "the server time");
}

std::optional<nlohmann::json> NxClient::create_event(const nlohmann::json &event) const
{
    return post_json("/api/createEvent", event);
}

std::int64_t NxClient::export_duration_seconds(std::int64_t start_ms, std::int64_t end_ms)
{
    const std::int64_t diff = end_ms - start_ms;
    // Rounds down for either sign: 2500 ms gives 2, and -1 ms gives -((1 + 999) / 1000) = -1. The
    // line below then lifts zero and negative results to 1, so a reversed or very short range
    // still asks for one second.
    const std::int64_t secs = diff >= 0 ? diff / 1000 : -((-diff + 999) / 1000);
    return std::max<std::int64_t>(1, secs);
}

http::Response NxClient::export_video_stream(const std::string &camera_id, const std::string &fmt,
                                             std::int64_t start_ms, std::int64_t end_ms,
                                             const http::BodySink &sink, const http::HeadSink &head,
                                             std::stop_token stop, int timeout) const
{
    // The format goes into the path unescaped, so only these three exact, lower-case names are let
    // through.
    if (fmt != "mkv" && fmt != "mp4" && fmt != "avi")
        throw Error("Unsupported export format: " + fmt);
    const std::int64_t duration = export_duration_seconds(start_ms, end_ms);
    // The units differ: pos is in milliseconds, duration in whole seconds. A range from 5000 to
    // 15500 becomes pos=5000 and duration=10.
    const std::string path = "/media/" + http::percent_encode(camera_id) + "." + fmt +
                             "?pos=" + std::to_string(start_ms) +
                             "&duration=" + std::to_string(duration);
    if (log::enabled(log::Level::Debug))
        logger().debug("export_video_stream: camera=" + camera_id + " pos=" +
                       std::to_string(start_ms) + " duration=" + std::to_string(duration) +
                       " (ms: " + std::to_string(start_ms) + "-" + std::to_string(end_ms) + ")");
    // An empty head callback is passed on as a null pointer, which send_once replaces with an
    // empty HeadSink.
    return request("GET", path, std::nullopt, &sink, head ? &head : nullptr, timeout, stop);
}

std::string NxClient::get_camera_thumbnail(const std::string &camera_id, int width,
                                           int height) const
{
    std::string path =
        "/ec2/cameraThumbnail?cameraId=" + http::percent_encode(camera_id) + "&time=latest";
    // Zero leaves the parameter out; any other value is raised to at least 128, so 50 is sent as
    // 128. The height follows the same rule.
    if (width != 0)
        path += "&width=" + std::to_string(std::max(width, 128));
    if (height != 0)
        path += "&height=" + std::to_string(std::max(height, 128));
    const auto response = request("GET", path);
    // A body this short is treated as no picture, even though the status was good.
    if (response.body.size() < 100)
        throw NxRequestError("Empty or invalid thumbnail response", response);
    return response.body;
}

std::string NxClient::get_rtsp_url(const std::string &camera_id, int stream_index) const
{
    std::string rest = server_.substr(server_.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string host = rest;
    std::string port = std::to_string(DEFAULT_RTSP_PORT);
    const auto bracket = rest.find(']');
    const auto colon = rest.rfind(':');
    // A colon separates the port only when it comes after an IPv6 address's closing bracket:
    // "[::1]:7001" splits into host and port, while "[::1]" stays whole and gets the default RTSP
    // port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Encoding keeps characters such as "@", ":" or "/" in the user name or password from being
    // read as URL separators. The result contains the password, so it must be handled like one.
    return "rtsp://" + http::percent_encode(username_) + ":" + http::percent_encode(password_) +
           "@" + host + ":" + port + "/" + http::percent_encode(camera_id) +
           "?stream=" + std::to_string(stream_index);
}

} // namespace vtcore::nx
