#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A loopback HTTP(S) server for device-library tests: 127.0.0.1, a port chosen by the system,
// one handler for the scenario under test, every request recorded. A handler answers normally,
// or stalls, drops the connection, or streams a body that ends early, which is how real devices
// misbehave. Simulators of particular devices are built on it.
namespace casemire::test::fake_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request
{
    std::string method;
    // As sent: path and query, still percent-encoded.
    std::string target;
    // Percent-decoded path, and the raw query (without "?").
    std::string path;
    std::string query;
    // Lower-case names, in arrival order.
    Headers headers;
    std::string body;
    // Everything received for this request (head and body), for scans of what went on the wire.
    std::string raw;
    // Requests on one connection share an id.
    int connection_id = 0;

    std::optional<std::string> header(std::string_view name) const;
    // Percent-decoded value of a query parameter.
    std::optional<std::string> query_param(std::string_view name) const;
};

// One request being answered. Each call writes to the connection at once.
class Exchange
{
public:
    virtual ~Exchange() = default;
    virtual const Request &request() const = 0;
    // A complete answer with Content-Length; the connection stays open for the next request.
    virtual void respond(int status, std::string_view body = {}, const Headers &headers = {}) = 0;
    // Status line and headers of an answer whose body ends when the connection closes (no
    // Content-Length, no chunking). False when the peer has gone.
    virtual bool begin_stream(int status, const Headers &headers = {}) = 0;
    // Raw bytes (a body after begin_stream, or anything at all). False when the peer has gone.
    virtual bool write(std::string_view data) = 0;
    // Closes the connection once the handler returns (also after respond).
    virtual void close_after() = 0;
    // Blocks until the server stops or release_stalls() is called, answering nothing.
    virtual void stall() = 0;
    // True once the server is stopping (long handlers should return).
    virtual bool stopping() const = 0;
};

using Handler = std::function<void(Exchange &)>;

struct ServerOptions
{
    // Serve HTTPS with a self-signed certificate for 127.0.0.1 made at start.
    bool tls = false;
};

class Server
{
public:
    explicit Server(Handler handler, ServerOptions options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (or https).
    std::string base_url() const;
    // Replaces the handler for requests that arrive from now on.
    void set_handler(Handler handler);

    std::vector<Request> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived; false after `limit` (a safety net
    // against a hung test, not a timing assumption).
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Ends every stall() in progress (later stalls block again).
    void release_stalls();
    // Closes the listener and every connection, ends stalls and joins all threads. Idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

std::string percent_decode(std::string_view text);

} // namespace casemire::test::fake_http
