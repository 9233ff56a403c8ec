#include "support/fake_http/fake_http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace casemire::test::fake_http {
namespace {

// Tested before each further read, so the buffer may grow somewhat past it before the connection
// is given up. It bounds the head only, not the body.
constexpr std::size_t MAX_HEAD = 64 * 1024;

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s)
{
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos)
        return {};
    return std::string(s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1));
}

const char *reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// A self-signed certificate for 127.0.0.1, made once per server.
struct TlsContext
{
    SSL_CTX *ctx = nullptr;

    TlsContext()
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        if (!key || !cert)
            throw std::runtime_error("fake_http: could not make a key");
        // The field counts from zero, so 2 means version 3, the one that allows extensions such as
        // the address below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION *san =
                X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        // Signing comes last because the signature covers every field set above.
        X509_sign(cert, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context holds its own references to both, so these can go.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted socket, plain or TLS.
class Connection
{
public:
    Connection(int fd, SSL_CTX *tls)
        : fd_(fd)
        , tls_(tls)
    {
    }
    // The TLS handshake, when serving HTTPS; false when it failed.
    bool handshake()
    {
        if (!tls_)
            return true;
        ssl_ = SSL_new(tls_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1)
            broken_ = true;
        return !broken_;
    }
    ~Connection()
    {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // it and the explicit close is needed.
        if (ssl_)
            SSL_free(ssl_);
        ::close(fd_);
    }
    int fd() const { return fd_; }
    bool broken() const { return broken_; }

    // End of stream and errors both come back as -1, so callers need one test and never see 0.
    long read(char *buf, std::size_t n)
    {
        if (broken_)
            return -1;
        if (ssl_) {
            const int r = SSL_read(ssl_, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 ? r : -1;
        }
    }

    // Repeats until all the data is out, since a send may take only part of it. The lock keeps the
    // pieces of one call together, and the first failure marks the connection broken so that later
    // calls return false at once.
    bool write_all(std::string_view data)
    {
        std::lock_guard lock(write_mutex_);
        while (!data.empty() && !broken_) {
            long w;
            if (ssl_) {
                w = SSL_write(ssl_, data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            } else {
                w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
            }
            if (w <= 0) {
                broken_ = true;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return !broken_;
    }

    // Makes a read blocked in another thread return, while the descriptor stays open until the
    // last owner lets go. Closing here instead could let the system reuse the number under that
    // thread.
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

    // Bytes read past the end of the last request (a pipelined next request).
    std::string pending;

private:
    int fd_;
    SSL_CTX *tls_ = nullptr;
    SSL *ssl_ = nullptr;
    std::atomic<bool> broken_{false};
    std::mutex write_mutex_;
};

} // namespace

// Escapes that are cut short or not hexadecimal stay as they are, and a plus sign becomes a space.
// "a%20b+c" gives "a b c", while "50%" is unchanged.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string> Request::header(std::string_view name) const
{
    const std::string key = lower(name);
    for (const auto &[k, v] : headers)
        if (k == key)
            return v;
    return std::nullopt;
}

// Splits the raw query before decoding, so an escaped "&" stays inside its value: in "a=1&b=%26x",
// b is "&x". The first match wins, and a key without "=" gives an empty string.
std::optional<std::string> Request::query_param(std::string_view name) const
{
    std::string_view q = query;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string()
                                                : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

struct Server::Impl
{
    ServerOptions options;
    std::unique_ptr<TlsContext> tls;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread accept_thread;

    // Guards the handler, the recorded requests, the connection and worker lists, the stall
    // generation and the id counter.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<Request> requests;
    std::list<std::shared_ptr<Connection>> connections;
    std::list<std::thread> workers;
    std::atomic<bool> stopping{false};
    // A count rather than a flag: each stall waits for it to move on from the value it saw, so a
    // release ends those waiting and later ones block again.
    std::uint64_t stall_generation = 0;
    int next_connection_id = 0;

    void accept_loop();
    void serve(std::shared_ptr<Connection> conn, int id);
    std::optional<Request> read_request(Connection &conn, int id);
};

namespace {

class ExchangeImpl final : public Exchange
{
public:
    ExchangeImpl(Server::Impl &server, Connection &conn, Request request)
        : server_(server)
        , conn_(conn)
        , request_(std::move(request))
    {
    }
    const Request &request() const override { return request_; }

    void respond(int status, std::string_view body, const Headers &headers) override
    {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto &[k, v] : headers)
            head += k + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // A HEAD answer states the length the body would have but must not carry it, or the client
        // would take those bytes for the next answer.
        if (request_.method == "HEAD")
            conn_.write_all(head);
        else
            conn_.write_all(head + std::string(body));
        answered = true;
    }

    bool begin_stream(int status, const Headers &headers) override
    {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto &[k, v] : headers)
            head += k + ": " + v + "\r\n";
        head += "Connection: close\r\n\r\n";
        answered = true;
        close = true;
        return conn_.write_all(head);
    }

    bool write(std::string_view data) override
    {
        answered = true;
        return conn_.write_all(data);
    }

    void close_after() override { close = true; }

    void stall() override
    {
        // The generation is read under the same lock as the wait, so a release cannot slip in
        // between. Afterwards close is set, which makes serve() drop the connection without the
        // fallback 500.
        std::unique_lock lock(server_.mutex);
        const auto generation = server_.stall_generation;
        server_.changed.wait(
            lock, [&] { return server_.stopping || server_.stall_generation != generation; });
        close = true;
    }

    bool stopping() const override { return server_.stopping; }

    bool answered = false;
    bool close = false;

private:
    Server::Impl &server_;
    Connection &conn_;
    Request request_;
};

} // namespace

// Returns nothing when the peer goes, the head grows too long, the request line lacks two spaces
// or the body stops early; serve() then ends the connection. Only Content-Length gives a body its
// size.
std::optional<Request> Server::Impl::read_request(Connection &conn, int id)
{
    std::string buf = std::move(conn.pending);
    char chunk[16384];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > MAX_HEAD)
            return std::nullopt;
        const long n = conn.read(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    Request r;
    r.connection_id = id;
    // These views point into buf and may go stale when the body is appended, so all that is kept
    // is copied into strings before that.
    std::string_view head(buf.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, the path "/a" and the query "x=1".
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
        return std::nullopt;
    r.method = std::string(first.substr(0, sp1));
    r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto qm = r.target.find('?');
    r.path = percent_decode(std::string_view(r.target).substr(0, qm));
    if (qm != std::string::npos)
        r.query = r.target.substr(qm + 1);
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        const std::string_view line = rest.substr(0, e);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            r.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                   trim(line.substr(colon + 1)));
        if (e == std::string_view::npos)
            break;
        rest.remove_prefix(e + 2);
    }
    std::size_t length = 0;
    if (auto cl = r.header("content-length"))
        length = std::stoul(*cl);
    std::size_t have = buf.size() - head_end - 4;
    while (have < length) {
        const long n = conn.read(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
        have += static_cast<std::size_t>(n);
    }
    r.body = buf.substr(head_end + 4, length);
    r.raw = buf.substr(0, head_end + 4 + length);
    // Bytes beyond this body belong to the next request, and the next call starts with them.
    conn.pending = buf.substr(head_end + 4 + length);
    return r;
}

void Server::Impl::serve(std::shared_ptr<Connection> conn, int id)
{
    while (!stopping && !conn->broken()) {
        auto request = read_request(*conn, id);
        if (!request)
            break;
        Handler h;
        {
            // Recorded before the handler runs, so a test can wait for a request whose handler
            // stalls. The handler is copied and called without the lock, because stall(),
            // set_handler() and requests() take it too.
            std::lock_guard lock(mutex);
            requests.push_back(*request);
            h = handler;
        }
        changed.notify_all();
        // Must be worked out here, as the request is moved away on the next line.
        const bool client_closes = lower(request->header("connection").value_or("")) == "close";
        ExchangeImpl exchange(*this, *conn, std::move(*request));
        if (h)
            h(exchange);
        // A handler that only asked for a close gets no answer at all, which is how a dropped
        // connection is played.
        if (!exchange.answered && !exchange.close)
            exchange.respond(500, "no handler answered", {});
        if (exchange.close || client_closes)
            break;
    }
    conn->shutdown();
    std::lock_guard lock(mutex);
    connections.remove(conn);
}

void Server::Impl::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || stopping)
            return;
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex);
        // Checked again under the lock: a connection accepted while stop() was starting must not
        // gain a worker.
        if (stopping) {
            ::close(fd);
            return;
        }
        const int id = ++next_connection_id;
        // The TLS handshake happens on the connection's own thread, so a client that never
        // finishes it cannot block the listener.
        workers.emplace_back([this, fd, id] {
            auto conn = std::make_shared<Connection>(fd, tls ? tls->ctx : nullptr);
            {
                std::lock_guard inner(mutex);
                // stop() may have gone through the list before this worker got the lock, so it
                // must not register now. Leaving destroys conn, which closes the socket.
                if (stopping) {
                    return;
                }
                connections.push_back(conn);
            }
            // Registered before the handshake, so stop() can also shut a socket whose client never
            // finishes it.
            if (conn->handshake()) {
                serve(conn, id);
            } else {
                std::lock_guard inner(mutex);
                connections.remove(conn);
            }
        });
    }
}

Server::Server(Handler handler, ServerOptions options)
    : d_(std::make_unique<Impl>())
{
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that left could otherwise
    // kill the process. The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    d_->options = options;
    d_->handler = std::move(handler);
    if (options.tls)
        d_->tls = std::make_unique<TlsContext>();
    d_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (d_->listen_fd < 0 ||
        ::bind(d_->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(d_->listen_fd, 64) != 0)
        throw std::runtime_error("fake_http: could not listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(d_->listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    d_->port = ntohs(addr.sin_port);
    if (::pipe(d_->wake_pipe) != 0)
        throw std::runtime_error("fake_http: no pipe");
    // Started last because the loop uses the listener, the pipe and the TLS context at once.
    d_->accept_thread = std::thread([this] { d_->accept_loop(); });
}

Server::~Server()
{
    stop();
}

void Server::stop()
{
    if (d_->stopping.exchange(true))
        return;
    {
        // Taking the lock after setting the flag also means a stall() either sees the flag or is
        // already waiting when notified.
        std::lock_guard lock(d_->mutex);
        for (auto &c : d_->connections)
            c->shutdown();
    }
    d_->changed.notify_all();
    [[maybe_unused]] auto w = ::write(d_->wake_pipe[1], "x", 1);
    if (d_->accept_thread.joinable())
        d_->accept_thread.join();
    for (;;) {
        std::list<std::thread> workers;
        {
            std::lock_guard lock(d_->mutex);
            for (auto &c : d_->connections)
                c->shutdown();
            // Taken out under the lock but joined without it, because a finishing worker needs the
            // lock to remove its connection.
            workers.swap(d_->workers);
        }
        if (workers.empty())
            break;
        for (auto &t : workers)
            t.join();
    }
    ::close(d_->listen_fd);
    ::close(d_->wake_pipe[0]);
    ::close(d_->wake_pipe[1]);
}

std::uint16_t Server::port() const
{
    return d_->port;
}

std::string Server::base_url() const
{
    return std::string(d_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(d_->port);
}

void Server::set_handler(Handler handler)
{
    std::lock_guard lock(d_->mutex);
    d_->handler = std::move(handler);
}

std::vector<Request> Server::requests() const
{
    std::lock_guard lock(d_->mutex);
    return d_->requests;
}

std::size_t Server::request_count() const
{
    std::lock_guard lock(d_->mutex);
    return d_->requests.size();
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(d_->mutex);
    // Counts from the server's start, not from the call: with 3 requests recorded, waiting for one
    // more takes a count of 4.
    return d_->changed.wait_for(lock, limit, [&] { return d_->requests.size() >= count; });
}

void Server::release_stalls()
{
    {
        std::lock_guard lock(d_->mutex);
        ++d_->stall_generation;
    }
    d_->changed.notify_all();
}

} // namespace casemire::test::fake_http
