/*
 * Answers HTTP requests the way a small video management server would, and can be told to
 * misbehave. Each request enters through handle(), which tries the stall and drop switches first,
 * then the session sign-in, and only then authentication, redirects, the forced failure status,
 * the extension and the built-in paths; the first step that answers ends the request. The setters
 * and the request handler share cameras, periods, media, zone, tokens and the extension under
 * mutex_, while the switches and counters are atomics. Built-in paths copy what they need under
 * the lock and answer after releasing it.
 */
#include "support/fake_http/nx_simulator.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace casemire::test::fake_http {
namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F become where char is signed.
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// The credentials for digest_ are copied from the members, because the parameters have been moved
// from by then. server_ is the last member declared, so whatever handle() uses exists before the
// server can call it and is destroyed after the server.
NxSimulator::NxSimulator(std::string username, std::string password, ServerOptions options)
    : username_(std::move(username))
    , password_(std::move(password))
    , digest_({.realm = "VMS", .qop = false, .lowercase_user = true}, {{username_, password_}})
    , server_([this](Exchange &ex) { handle(ex); }, options)
{
}

void NxSimulator::set_cameras(nlohmann::json cameras)
{
    std::lock_guard lock(mutex_);
    cameras_ = std::move(cameras);
}

void NxSimulator::set_periods(const std::string &camera_id, nlohmann::json periods)
{
    std::lock_guard lock(mutex_);
    periods_[camera_id] = std::move(periods);
}

void NxSimulator::set_media(const std::string &camera_id, Media media)
{
    std::lock_guard lock(mutex_);
    // A size of zero means the length of the data. A larger size makes serve_export() repeat the
    // data: 10 bytes with size 25 go out as 10, 10 and 5.
    if (media.size == 0 && media.data)
        media.size = media.data->size();
    media_[camera_id] = std::move(media);
}

void NxSimulator::set_time_zone(std::string id, std::int64_t offset_ms)
{
    std::lock_guard lock(mutex_);
    zone_id_ = std::move(id);
    zone_offset_ms_ = offset_ms;
}

// The session sign-in compares with password_ and Digest answers are checked by digest_, so both
// must change together. Tokens already issued stay valid.
void NxSimulator::set_password(const std::string &password)
{
    std::lock_guard lock(mutex_);
    password_ = password;
    digest_.set_password(username_, password);
}

// Returns true when the request may go on. On false the 401 has already been sent, so the caller
// must return without answering again.
bool NxSimulator::authenticate(Exchange &ex)
{
    const auto auth = ex.request().header("authorization");
    // The scheme name is compared without regard to case; the token after its seven characters
    // must match exactly.
    if (auth && lower(auth->substr(0, 7)) == "bearer ") {
        std::lock_guard lock(mutex_);
        if (tokens_.count(auth->substr(7)))
            return true;
        ex.respond(401, R"({"error":"401","errorString":"Session expired"})",
                   {{"WWW-Authenticate", "Bearer realm=\"VMS\""}});
        return false;
    }
    if (!digest_enabled) {
        ex.respond(401, R"({"error":"401","errorString":"Digest authentication is disabled"})",
                   {{"WWW-Authenticate", "Bearer realm=\"VMS\""}});
        return false;
    }
    auto verdict = digest_.check(ex.request());
    if (verdict == DigestAuth::Verdict::Basic)
        ++basic_attempts_;
    // Counted before digest_refused_for_user turns Ok into Denied, so a right answer that is
    // refused for the account still counts as an attempt.
    if (verdict == DigestAuth::Verdict::Ok || verdict == DigestAuth::Verdict::Denied)
        ++digest_answers_;
    if (verdict == DigestAuth::Verdict::Ok && digest_refused_for_user)
        verdict = DigestAuth::Verdict::Denied;
    if (verdict == DigestAuth::Verdict::Ok) {
        // exchange() reads and clears the flag in one step, so one request alone uses it up even
        // when several arrive together. The verdict stays Ok, which the challenge below reports as
        // stale.
        if (!stale_once.exchange(false))
            return true;
        digest_.expire_nonces();
    }
    auto headers = digest_.challenge_headers(verdict == DigestAuth::Verdict::Stale ||
                                             verdict == DigestAuth::Verdict::Ok);
    if (offer_basic)
        headers.insert(headers.begin(), {"WWW-Authenticate", "Basic realm=\"VMS\""});
    ex.respond(401, R"({"error":"401","errorString":"Unauthorized"})", headers);
    return false;
}

void NxSimulator::answer_json(Exchange &ex, const nlohmann::json &value)
{
    const Headers json_type{{"Content-Type", "application/json"}};
    switch (body.load()) {
    case Body::Normal:
        ex.respond(200, value.dump(), json_type);
        return;
    case Body::ByteOrderMark:
        ex.respond(200, "\xEF\xBB\xBF" + value.dump(), json_type);
        return;
    case Body::Malformed: {
        const std::string text = value.dump();
        // Half of a dumped array or object lacks its closing bracket, so it cannot parse: "[]"
        // becomes "[".
        ex.respond(200, text.substr(0, text.size() / 2), json_type);
        return;
    }
    case Body::Html:
        ex.respond(200, "<!DOCTYPE html><html><body><h1>Please sign in</h1></body></html>",
                   {{"Content-Type", "text/html"}});
        return;
    case Body::Huge: {
        // An answer without end: the client has to stop it at its cap.
        ex.begin_stream(200, json_type);
        const std::string element =
            R"({"id":"{00000000-0000-0000-0000-000000000000}","name":"x"},)";
        std::string block;
        // The block is made of whole elements, each ending in a comma, and no closing bracket is
        // ever written, so the array stays unfinished however much is read.
        while (block.size() < 256 * 1024)
            block += element;
        ex.write("[");
        while (!ex.stopping() && ex.write(block)) {
        }
        return;
    }
    }
}

void NxSimulator::serve_export(Exchange &ex, const std::string &camera_id)
{
    Media media;
    {
        // The copy shares ownership of the bytes, so a set_media() during the export cannot free
        // them, and a long transfer does not keep the lock.
        std::lock_guard lock(mutex_);
        const auto it = media_.find(camera_id);
        if (it == media_.end()) {
            ex.respond(404, R"({"error":"404","errorString":"No such camera"})");
            return;
        }
        media = it->second;
    }
    ++exports_started_;
    // Real servers send neither Content-Length nor chunks: the file ends with the connection.
    if (!ex.begin_stream(200, {{"Content-Type", "video/x-matroska"}}))
        return;
    // Both limits are read once, so a change during the transfer affects later exports only. A
    // negative value turns the limit off.
    const std::int64_t truncate = truncate_export_at;
    const std::int64_t hold = hold_export_at;
    std::uint64_t end = media.size;
    if (truncate >= 0)
        end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(truncate));
    const std::string &data = *media.data;
    std::uint64_t sent = 0;
    bool held = false;
    while (sent < end && !ex.stopping()) {
        const std::uint64_t offset = sent % data.size();
        std::uint64_t n = std::min<std::uint64_t>({data.size() - offset, end - sent, 1u << 20});
        // Shortens the chunk that would cross the hold point, then stalls once exactly there. With
        // a hold at 1500000 and a large file, the chunks are 1048576 and 451424 bytes, and the
        // next n is 0. A file that ends at or before the hold point is sent without a stall.
        if (hold >= 0 && !held && sent + n > static_cast<std::uint64_t>(hold)) {
            n = static_cast<std::uint64_t>(hold) - sent;
            if (n == 0) {
                held = true;
                ex.stall();
                continue;
            }
        }
        if (!ex.write(std::string_view(data).substr(offset, n)))
            return;
        sent += n;
    }
}

void NxSimulator::set_extension(std::function<bool(Exchange &)> extension)
{
    std::lock_guard lock(mutex_);
    extension_ = std::move(extension);
}

void NxSimulator::handle(Exchange &ex)
{
    if (stall) {
        ex.stall();
        return;
    }
    if (drop) {
        ex.close_after();
        return;
    }
    const Request &req = ex.request();
    std::string path = req.path;

    if (path == "/rest/v1/login/sessions" && req.method == "POST") {
        // With exceptions off, text that is not JSON gives a discarded value, which fails
        // is_object() and gets the 401 instead of throwing.
        const auto creds = nlohmann::json::parse(req.body, nullptr, false);
        std::lock_guard lock(mutex_);
        if (!creds.is_object() || lower(creds.value("username", "")) != lower(username_) ||
            creds.value("password", "") != password_) {
            ex.respond(401, R"({"error":"401","errorString":"Wrong user name or password"})");
            return;
        }
        static std::mt19937_64 rng{std::random_device{}()};
        const std::string token = "vms-" + std::to_string(rng());
        tokens_.insert(token);
        ex.respond(200,
                   nlohmann::json{{"token", token}, {"username", username_}, {"ageS", 0}}.dump(),
                   {{"Content-Type", "application/json"}});
        return;
    }

    if (!authenticate(ex))
        return;

    // Same-server redirects: /r/<hop>/<path> until the configured number of hops is reached.
    int hop = 0;
    // For "/r/2/ec2/getCamerasEx" the slash is found at index 4, so hop is 2 and path becomes
    // "/ec2/getCamerasEx" for the dispatch below.
    if (path.rfind("/r/", 0) == 0) {
        const auto slash = path.find('/', 3);
        hop = std::stoi(path.substr(3, slash - 3));
        path = path.substr(slash);
    }
    // With redirects at 2, a plain request is sent to /r/1, that one to /r/2, and the third is
    // served. Authentication comes before this, so it is repeated at each hop.
    if (hop < redirects) {
        std::string target = req.target;
        if (target.rfind("/r/", 0) == 0)
            target = target.substr(target.find('/', 3));
        ex.respond(302, "", {{"Location", "/r/" + std::to_string(hop + 1) + target}});
        return;
    }

    if (const int status = fail_status; status != 0) {
        ex.respond(status,
                   R"({"error":")" + std::to_string(status) + R"(","errorString":"failure"})");
        return;
    }
    // The function is copied under the lock but called without it, so an extension may call the
    // setters without deadlock. It runs before the built-in paths and can therefore replace them.
    if (const auto extension =
            [&] {
                std::lock_guard lock(mutex_);
                return extension_;
            }();
        extension && extension(ex))
        return;

    if (path == "/ec2/getMediaServersEx") {
        answer_json(ex, nlohmann::json::array({{{"id", "{5e2a1c37-0000-4000-8000-00000000a001}"},
                                                {"name", "Server 1"},
                                                {"status", "Online"}}}));
    } else if (path == "/ec2/getCamerasEx") {
        nlohmann::json cameras;
        {
            std::lock_guard lock(mutex_);
            cameras = cameras_;
        }
        answer_json(ex, cameras);
    } else if (path == "/ec2/recordedTimePeriods") {
        // A missing or unknown camera id gives an empty list of periods, not an error.
        const std::string id = req.query_param("cameraId").value_or("");
        nlohmann::json periods = nlohmann::json::array();
        {
            std::lock_guard lock(mutex_);
            if (const auto it = periods_.find(id); it != periods_.end())
                periods = it->second;
        }
        nlohmann::json reply;
        switch (period_shape.load()) {
        case PeriodShape::Bare:
            answer_json(ex, periods);
            return;
        case PeriodShape::Flat:
            reply = periods;
            break;
        case PeriodShape::Grouped: {
            // Two servers of a site share the archive: split the periods between them.
            nlohmann::json first = nlohmann::json::array();
            nlohmann::json second = nlohmann::json::array();
            // Even positions go to the first server and odd ones to the second: three periods
            // split into 0 and 2, and 1. With a single period the second group is still sent, with
            // an empty list.
            for (std::size_t i = 0; i < periods.size(); ++i)
                (i % 2 ? second : first).push_back(periods[i]);
            reply = nlohmann::json::array(
                {{{"guid", "{5e2a1c37-0000-4000-8000-00000000a001}"}, {"periods", first}},
                 {{"guid", "{5e2a1c37-0000-4000-8000-00000000a002}"}, {"periods", second}}});
            break;
        }
        }
        answer_json(ex, {{"error", "0"}, {"errorString", ""}, {"reply", reply}});
    } else if (path == "/api/getTime") {
        const std::int64_t vms = now_ms() + clock_offset_ms;
        std::string zone;
        std::int64_t zone_offset = 0;
        {
            std::lock_guard lock(mutex_);
            zone = zone_id_;
            zone_offset = zone_offset_ms_;
        }
        answer_json(ex, {{"error", "0"},
                         {"errorString", ""},
                         {"reply",
                          {{"vmsTime", std::to_string(vms)},
                           {"osTime", std::to_string(vms)},
                           {"timeZoneId", zone},
                           {"timeZoneOffset", std::to_string(zone_offset)}}}});
    } else if (path == "/ec2/cameraThumbnail") {
        const int width = std::stoi(req.query_param("width").value_or("0"));
        const int height = std::stoi(req.query_param("height").value_or("0"));
        // Zero, also used for a missing parameter, means the size was not asked for. Otherwise 128
        // is the smallest accepted: 127 gets a 400.
        if ((width != 0 && width < 128) || (height != 0 && height < 128)) {
            ex.respond(400, R"({"error":"400","errorString":"Invalid size"})");
            return;
        }
        // Only the start and end markers are those of a JPEG; the 400 bytes between are filler, so
        // the answer can be recognised by its ends but not decoded as a picture.
        std::string jpeg = "\xFF\xD8\xFF\xE0";
        jpeg += std::string(400, '\x11');
        jpeg += "\xFF\xD9";
        ex.respond(200, jpeg, {{"Content-Type", "image/jpeg"}});
    } else if (path.rfind("/media/", 0) == 0) {
        const std::string file = path.substr(7);
        // The name up to the last dot is the camera id. Without a dot, rfind() gives npos and
        // substr() takes the whole name.
        const auto dot = file.rfind('.');
        serve_export(ex, file.substr(0, dot));
    } else {
        ex.respond(404, R"({"error":"404","errorString":"Not found"})");
    }
}

} // namespace casemire::test::fake_http
