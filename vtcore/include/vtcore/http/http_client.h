#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vtcore/error.h"

// The one HTTP layer of the device library, over libcurl. Every device client gets the same
// guarantees from it:
// - HTTP Digest (with and without qop) answered by libcurl; a stale nonce is answered once and a
//   refused password is never retried, so a recorder's account lock-out is not provoked.
// - Basic authentication never travels over plain HTTP, and only over HTTPS when a client allows
// it.
// - Credentials never appear in a URL, an error text or a log line.
// - A connect time-out and a time-out for each wait for data.
// - Redirects followed a bounded number of times, never to another scheme, and never with the
//   credentials to another host.
// - TLS verified unless the connection turns verification off.
// - Buffered answers are capped in size.
namespace vtcore::http {

class HttpError : public vtcore::Error
{
public:
    enum class Kind {
        Connect,   // no connection (refused, unreachable, name not found)
        Timeout,   // connecting or a wait for data took longer than allowed
        Tls,       // the certificate was refused or the TLS handshake failed
        Redirect,  // too many redirects, or one to another scheme
        TooLarge,  // a buffered answer passed its size cap
        Cancelled, // the caller's sink asked to stop
        Protocol,  // the peer broke the exchange (closed early, garbage, too many challenges)
        Sink,      // the caller's sink failed (disk full, ...)
    };
    HttpError(Kind kind, const std::string &message)
        : Error(message)
        , kind_(kind)
    {
    }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct Credentials
{
    std::string username;
    std::string password;
};

struct ClientOptions
{
    // scheme://host[:port][/prefix]; trailing "/" are removed. Must not carry a user name or
    // password (the constructor refuses such an address without repeating it).
    std::string base_url;
    // Answered with Digest; absent sends no credentials.
    std::optional<Credentials> credentials;
    bool verify_tls = true;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Longest silence allowed while waiting for data (before the answer and between chunks).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    int max_redirects = 5;
    // Cap of buffered (non-streamed) answers.
    std::size_t max_body_bytes = 32u * 1024 * 1024;
    // Lets Basic authentication be offered over HTTPS; never over HTTP.
    bool allow_basic_over_tls = false;
};

struct Request
{
    std::string method = "GET";
    // Path and query appended to the base address as they stand (callers percent-encode).
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Overrides the client's read time-out for this request.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Sent as "Authorization: Bearer ..." instead of answering Digest challenges.
    std::optional<std::string> bearer_token;
    // False sends no credentials at all (a login call carries them in its body).
    bool authenticate = true;
    // A stop request ends the transfer (also while the peer is silent) with Kind::Cancelled.
    std::stop_token cancel;
};

struct Response
{
    int status = 0;
    // Address of the final answer (after redirects); never carries credentials.
    std::string url;
    // Headers of the final answer with lower-case names, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body of a buffered request; for a streamed request only the (capped) body of an answer
    // that was not 2xx.
    std::string body;
    // Bytes handed to the sink of a streamed request.
    std::size_t streamed_bytes = 0;

    std::optional<std::string> header(std::string_view name) const;
    // Authentication schemes offered by WWW-Authenticate headers ("digest", "basic", "bearer"),
    // lower case.
    std::vector<std::string> auth_schemes() const;
};

// Receives each chunk of a 2xx body as it arrives. Returns false to stop the transfer, which then
// fails with HttpError::Kind::Cancelled. An exception thrown by the sink stops the transfer and
// is rethrown from stream().
using BodySink = std::function<bool(std::string_view chunk)>;
// Sees the status and headers of a 2xx answer once, before its first chunk reaches the sink.
using HeadSink = std::function<void(const Response &head)>;

class HttpClient
{
public:
    // Throws vtcore::Error for an address without http/https scheme or with credentials in it.
    explicit HttpClient(ClientOptions options);

    const ClientOptions &options() const { return options_; }
    // The base address without trailing "/".
    const std::string &base_url() const { return options_.base_url; }
    // "host:port" of the base address, for messages.
    const std::string &authority() const { return authority_; }

    // Sends the request and returns the final answer with its body buffered. Any status is
    // returned; transport failures throw HttpError.
    Response send(const Request &request) const;
    // Sends the request and hands a 2xx body to `sink` chunk by chunk, holding none of it.
    Response stream(const Request &request, const BodySink &sink, const HeadSink &head = {}) const;

private:
    Response perform(const Request &request, const BodySink *sink, const HeadSink *head) const;

    ClientOptions options_;
    std::string scheme_;
    std::string authority_;
};

// Percent-encodes everything except RFC 3986's unreserved characters, for one path segment or one
// query value (an Nx camera id's braces become %7B and %7D).
std::string percent_encode(std::string_view text);

} // namespace vtcore::http
