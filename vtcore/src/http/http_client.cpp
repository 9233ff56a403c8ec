/*
 * Sends HTTP requests to one device through libcurl and returns the answer whole or hands its body
 * to a sink in pieces. The constructor checks the base address and fixes the scheme and authority
 * that later redirects are measured against. Both public calls end in perform, which runs one
 * libcurl transfer per hop and follows redirects itself. During a hop the static callbacks of
 * Transfer fill the response and note why they stopped it; perform turns that note, or libcurl's
 * own error code, into an exception. An error status such as 404 is returned as a normal answer,
 * so callers must check it.
 */
#include "vtcore/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "vtcore/version.h"

namespace vtcore::http {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies of answers that are not 2xx are kept only for diagnostics.
constexpr std::size_t ERROR_BODY_CAP = 64 * 1024;
// One unauthenticated probe, one Digest answer and one answer to a stale nonce: a peer that
// declares the nonce stale again is looping and is not given another answer of the password.
constexpr int MAX_CHALLENGES = 3;

// libcurl wants its global setup finished before handles are used, and the setup is not
// thread-safe in some builds, so call_once lets the first client do it while others wait.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// For "  a b \r\n" first is 2 and last is 4, so three characters, "a b", remain. Text made of
// blanks alone gives an empty string.
std::string trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// An address in comparable form: scheme and host are lower-cased and the port is filled in, so
// plain string equality is enough to tell whether two addresses name the same place.
struct UrlParts
{
    std::string scheme;
    std::string host;
    std::string port;
    bool has_credentials = false;
    // The address with any user information removed.
    std::string clean;
    std::string authority() const { return host + ":" + port; }
};

struct CurlUrlDeleter
{
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

// Gives an empty string both when the part is absent and when libcurl reports an error. The text
// is allocated by libcurl, so it is copied and then released with curl_free.
std::string url_part(CURLU *u, CURLUPart part, unsigned flags = 0)
{
    char *value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// No flags are passed to curl_url_set, so an address without a scheme is refused instead of being
// completed by a guess.
std::optional<UrlParts> parse_url(const std::string &url)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
    parts.host = lower(url_part(u.get(), CURLUPART_HOST));
    // An https address without a port yields 443 here, and so has the same authority as one that
    // spells the port out.
    parts.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Must be read before the user information is removed below.
    parts.has_credentials = !url_part(u.get(), CURLUPART_USER).empty() ||
                            !url_part(u.get(), CURLUPART_PASSWORD).empty();
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    parts.clean = url_part(u.get(), CURLUPART_URL);
    return parts;
}

// Whole seconds lose their decimals: 30000 ms gives "30", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms)
{
    const auto s = ms.count() / 1000.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, s == static_cast<long long>(s) ? "%.0f" : "%.1f", s);
    return buf;
}

// Other 3xx codes, such as 304, are left out, so perform returns them to the caller as they are.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one libcurl transfer (one hop of a request).
struct Transfer
{
    // Set by a callback just before it stops the transfer. libcurl reports such a stop with a
    // general code, so this value is where perform finds the real cause.
    enum class Abort { None, Timeout, TooLarge, Cancelled, SinkFailed, Challenges };

    const BodySink *sink = nullptr;
    const HeadSink *head = nullptr;
    // Keeps head from running twice: on_body sets it with the first piece, and perform calls head
    // itself if no piece came.
    bool head_seen = false;
    std::stop_token cancel;
    std::size_t body_cap = 0;
    std::chrono::milliseconds read_timeout{};
    Response response;
    int challenges = 0;
    bool stale_challenge = false;
    Abort abort = Abort::None;
    // Holds what a sink threw until perform can rethrow it outside libcurl's C code.
    std::exception_ptr sink_error;
    // Moved forward by header lines, body pieces and upload progress; the read timeout is measured
    // from here. It starts when the Transfer is built, so time spent connecting counts too.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_upload = 0;

    bool success_status() const { return response.status >= 200 && response.status < 300; }

    // libcurl calls this once per header line, the status line and the closing blank line
    // included. Returning anything but the number of bytes given makes libcurl fail the transfer.
    static std::size_t on_header(char *data, std::size_t size, std::size_t count, void *self_ptr)
    {
        auto *self = static_cast<Transfer *>(self_ptr);
        const std::size_t n = size * count;
        self->last_activity = Clock::now();
        std::string_view line(data, n);
        if (line.substr(0, 5) == "HTTP/") {
            // A new answer begins (after a challenge or an interim 1xx): forget the previous one.
            const auto space = line.find(' ');
            // "HTTP/1.1 404 Not Found" gives 404 from the three characters after the first space.
            // A line without a space gives 0, which does not count as success.
            const int status = space == std::string_view::npos
                                   ? 0
                                   : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            // An interim head leaves the response alone; whatever its header lines add is cleared
            // by the next final status line.
            if (status >= 100 && status < 200)
                return n;
            self->response.status = status;
            self->response.headers.clear();
            self->response.body.clear();
            self->stale_challenge = false;
            // The count is not reset with the fields above, because a looping peer shows itself by
            // the sum of its 401 answers within one hop.
            if (status == 401)
                ++self->challenges;
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            // End of the head: libcurl would now answer a stale challenge again.
            if (self->response.status == 401 && self->stale_challenge &&
                self->challenges >= MAX_CHALLENGES) {
                self->abort = Abort::Challenges;
                return 0;
            }
            return n;
        }
        // The split is at the first colon, so a value that holds colons itself stays whole.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(trim(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            if (name == "www-authenticate" && lower(value).find("stale=true") != std::string::npos)
                self->stale_challenge = true;
            self->response.headers.emplace_back(std::move(name), std::move(value));
        }
        return n;
    }

    // Routes each piece of the body by status and mode: a non-2xx body goes into the capped
    // diagnostic text, a 2xx body to the sink if there is one, otherwise into the response. The
    // sink therefore never sees the body of a challenge, a redirect or an error.
    static std::size_t on_body(char *data, std::size_t size, std::size_t count, void *self_ptr)
    {
        auto *self = static_cast<Transfer *>(self_ptr);
        const std::size_t n = size * count;
        self->last_activity = Clock::now();
        if (!self->success_status()) {
            auto &body = self->response.body;
            // Bytes past the cap are dropped, but n is still returned below so that the transfer
            // runs to its end and the status reaches the caller.
            if (body.size() < ERROR_BODY_CAP)
                body.append(data, std::min(n, ERROR_BODY_CAP - body.size()));
            return n;
        }
        if (self->cancel.stop_requested()) {
            self->abort = Abort::Cancelled;
            return 0;
        }
        if (self->sink) {
            try {
                // The head goes out before the first piece, so the receiver knows the status and
                // headers when data starts to arrive.
                if (self->head && !self->head_seen) {
                    self->head_seen = true;
                    (*self->head)(self->response);
                }
                if (!(*self->sink)(std::string_view(data, n))) {
                    self->abort = Abort::Cancelled;
                    return 0;
                }
            } catch (...) {
                // An exception must not unwind through libcurl's C frames, so it is stored here
                // and the transfer is stopped by the return value.
                self->sink_error = std::current_exception();
                self->abort = Abort::SinkFailed;
                return 0;
            }
            self->response.streamed_bytes += n;
            return n;
        }
        // Checked before appending, so the body never grows past the cap: with a cap of 100 and 90
        // bytes held, 10 more fit and 11 stop the transfer.
        if (self->response.body.size() + n > self->body_cap) {
            self->abort = Abort::TooLarge;
            return 0;
        }
        self->response.body.append(data, n);
        return n;
    }

    // libcurl also calls this at intervals while no data moves, which is what lets a silent peer
    // time out and a cancel take effect. A non-zero return stops the transfer.
    static int on_progress(void *self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
    {
        auto *self = static_cast<Transfer *>(self_ptr);
        if (self->cancel.stop_requested()) {
            self->abort = Abort::Cancelled;
            return 1;
        }
        const auto now = Clock::now();
        // Sending counts as activity too; otherwise a long upload would time out before the device
        // has a reason to answer.
        if (ulnow != self->last_upload) {
            self->last_upload = ulnow;
            self->last_activity = now;
        }
        if (now - self->last_activity > self->read_timeout) {
            self->abort = Abort::Timeout;
            return 1;
        }
        return 0;
    }
};

struct CurlDeleter
{
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

} // namespace

// on_header stores names lower-cased, so lowering the wanted name makes the lookup ignore case.
// Among repeated headers the first one wins.
std::optional<std::string> Response::header(std::string_view name) const
{
    const std::string key = lower(name);
    for (const auto &[k, v] : headers)
        if (k == key)
            return v;
    return std::nullopt;
}

// Takes the first word of each WWW-Authenticate line: one that begins with "Digest realm=" yields
// "digest".
std::vector<std::string> Response::auth_schemes() const
{
    std::vector<std::string> schemes;
    for (const auto &[k, v] : headers) {
        if (k != "www-authenticate")
            continue;
        const auto end = v.find_first_of(" \t,");
        schemes.push_back(lower(v.substr(0, end)));
    }
    return schemes;
}

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options))
{
    global_init();
    // perform joins base address and target by plain concatenation, so a slash kept here would be
    // doubled before a target that begins with one.
    while (!options_.base_url.empty() && options_.base_url.back() == '/')
        options_.base_url.pop_back();
    const auto parts = parse_url(options_.base_url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throw Error("The device address must start with http:// or https:// and name a host");
    if (parts->has_credentials)
        throw Error("The device address must not contain a user name or password; enter them in "
                    "their own fields");
    // These two stay fixed for the life of the client as the measure for redirects in perform.
    scheme_ = parts->scheme;
    authority_ = parts->authority();
}

Response HttpClient::send(const Request &request) const
{
    return perform(request, nullptr, nullptr);
}

Response HttpClient::stream(const Request &request, const BodySink &sink,
                            const HeadSink &head) const
{
    return perform(request, &sink, head ? &head : nullptr);
}

// Repeats the transfer until an answer is not a redirect it can follow. The locals below change
// from hop to hop while the caller's request stays untouched.
Response HttpClient::perform(const Request &request, const BodySink *sink,
                             const HeadSink *head) const
{
    std::string url = options_.base_url + request.target;
    std::string method = request.method;
    std::string body = request.body;
    std::string authority = authority_;
    bool send_credentials = request.authenticate;
    const auto read_timeout = request.read_timeout.value_or(options_.read_timeout);

    // Each hop gets a new handle and a new Transfer, so sign-in state, the challenge count and the
    // idle clock do not carry over.
    for (int hop = 0;; ++hop) {
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl)
            throw HttpError(HttpError::Kind::Protocol, "Could not start an HTTP transfer");
        CURL *c = curl.get();
        Transfer t;
        t.sink = sink;
        t.head = head;
        t.cancel = request.cancel;
        t.body_cap = options_.max_body_bytes;
        t.read_timeout = read_timeout;

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        // curl_slist_append returns the head of the list, which is new for the first entry, so
        // ownership is released and taken back around each call.
        auto add_header = [&headers](const std::string &line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        for (const auto &[name, value] : request.headers)
            add_header(name + ": " + value);
        // No 100-continue round trip: devices answer it badly and bodies are small.
        add_header("Expect:");

        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Redirects are left to the loop, since libcurl following them would bypass the scheme and
        // credential rules below.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
        // VERIFYPEER checks the certificate chain; VERIFYHOST with 2 checks that the certificate
        // names this host. They are switched together.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("vtcore/") + VERSION).c_str());
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // libcurl skips the progress callback unless this is 0, and without it neither the read
        // timeout nor a cancel during silence would work.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        // A GET with a body (some device firmware want one) goes out like a POST under GET.
        if (method == "GET" && body.empty()) {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            if (method != "POST")
                curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
            // The size has to be set before COPYPOSTFIELDS, which uses it to decide how much to
            // copy; otherwise the copy would end at the first zero byte.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }

        // A bearer token takes precedence over the stored credentials; the two are not sent
        // together.
        if (send_credentials && request.bearer_token) {
            add_header("Authorization: Bearer " + *request.bearer_token);
        } else if (send_credentials && options_.credentials) {
            long schemes = CURLAUTH_DIGEST;
            // Basic carries the password itself, so it is offered only if allowed and if the
            // address of this hop is https. Digest is offered in either case.
            if (options_.allow_basic_over_tls && url.rfind("https://", 0) == 0)
                schemes |= CURLAUTH_BASIC;
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, schemes);
            curl_easy_setopt(c, CURLOPT_USERNAME, options_.credentials->username.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, options_.credentials->password.c_str());
        }
        // Set last because add_header can replace the list head; the list must also outlive
        // curl_easy_perform, as libcurl does not copy it.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

        if (request.cancel.stop_requested())
            throw HttpError(HttpError::Kind::Cancelled, "Transfer cancelled");
        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            // The callbacks' own reason is looked at first. None means libcurl failed by itself,
            // and then its code decides below.
            switch (t.abort) {
            case Transfer::Abort::Timeout:
                throw HttpError(HttpError::Kind::Timeout, "No answer from " + authority +
                                                              " within " +
                                                              seconds_text(read_timeout) + " s");
            case Transfer::Abort::TooLarge:
                throw HttpError(HttpError::Kind::TooLarge,
                                "The answer from " + authority + " is larger than the limit of " +
                                    std::to_string(options_.max_body_bytes) + " bytes");
            case Transfer::Abort::Cancelled:
                throw HttpError(HttpError::Kind::Cancelled, "Transfer cancelled");
            case Transfer::Abort::SinkFailed:
                std::rethrow_exception(t.sink_error);
            case Transfer::Abort::Challenges:
                throw HttpError(HttpError::Kind::Protocol,
                                authority + " kept asking for credentials; sign-in refused");
            case Transfer::Abort::None:
                break;
            }
            switch (rc) {
            // The connect timeout is the one time limit given to libcurl, so this code means that
            // connecting took too long; silence later on is reported through Abort::Timeout.
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpError(HttpError::Kind::Timeout, "Timed out connecting to " + authority);
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
                throw HttpError(HttpError::Kind::Connect, "Could not connect to " + authority);
            case CURLE_PEER_FAILED_VERIFICATION:
                throw HttpError(HttpError::Kind::Tls,
                                "The TLS certificate of " + authority +
                                    " could not be verified (certificate verification can be "
                                    "turned off for this connection if the device is trusted)");
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
                throw HttpError(HttpError::Kind::Tls,
                                "TLS handshake with " + authority + " failed");
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
                throw HttpError(HttpError::Kind::Protocol,
                                "Connection to " + authority +
                                    " closed before the answer was complete");
            default:
                throw HttpError(HttpError::Kind::Protocol,
                                "Request to " + authority + " failed: " + curl_easy_strerror(rc));
            }
        }

        char *effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        // The string belongs to the handle, which goes away with this hop, so it is copied into
        // the response.
        t.response.url = effective ? effective : url;

        if (!is_redirect(t.response.status)) {
            // An empty 2xx body still shows its head.
            if (head && !t.head_seen && t.success_status())
                (*head)(t.response);
            return std::move(t.response);
        }

        char *location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        // No usable Location: the 3xx answer itself goes back to the caller.
        if (!location)
            return std::move(t.response);
        // hop counts from 0, so with a limit of 3 three redirects are followed and the fourth
        // throws.
        if (hop >= options_.max_redirects)
            throw HttpError(HttpError::Kind::Redirect,
                            "Too many redirects from " + authority_ + " (more than " +
                                std::to_string(options_.max_redirects) + ")");
        const auto next = parse_url(location);
        if (!next)
            throw HttpError(HttpError::Kind::Redirect,
                            authority + " redirected to an invalid address");
        // A change of scheme is refused in both directions, so a request made over https never
        // continues over http.
        if (next->scheme != scheme_)
            throw HttpError(HttpError::Kind::Redirect,
                            authority + " redirected to a " + next->scheme +
                                " address; not followed (connect to that address directly)");
        // Credentials belong to the host they were entered for.
        if (next->authority() != authority_)
            send_credentials = false;
        // The usual rule of HTTP clients: 303, and 301 or 302 after a POST, go on as a GET without
        // a body, while 307 and 308 repeat the method and body.
        if (t.response.status == 303 ||
            ((t.response.status == 301 || t.response.status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
        }
        authority = next->authority();
        // The cleaned address is used so that user information in a redirect is not taken up by
        // libcurl.
        url = next->clean;
    }
}

// Works on bytes and keeps the unreserved URL characters: "a b/c" becomes "a%20b%2Fc". The slash
// is encoded too, so the result fits a single path segment or query value, not a whole path.
std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // unsigned char keeps bytes above 127 positive; a negative value would index outside HEX.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(HEX[ch >> 4]);
            out.push_back(HEX[ch & 15]);
        }
    }
    return out;
}

} // namespace vtcore::http
