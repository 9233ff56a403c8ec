/*
 * Server side of HTTP Digest authentication for the fake servers. challenge_headers() issues a
 * nonce and records it as valid, check() recomputes the client's response and judges the nonce,
 * and expire_nonces() moves the valid ones to the expired set so that their next use is answered
 * as stale. Users, nonces and the last user are shared under one mutex, so tests can change them
 * between or during requests.
 */
#include "support/fake_http/digest_auth.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <openssl/evp.h>

namespace casemire::test::fake_http {
namespace {

std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parses `k=v, k="v", ...` after the scheme word.
std::map<std::string, std::string> parse_params(std::string_view s)
{
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ','))
            ++i;
        const auto eq = s.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string key = lower(std::string(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value.push_back(s[i++]);
            }
            ++i;
        } else {
            while (i < s.size() && s[i] != ',')
                value.push_back(s[i++]);
        }
        out[key] = value;
    }
    return out;
}

} // namespace

// Gives lower-case hex, two digits per byte, so 32 characters for MD5; the byte 0x3f becomes "3f".
// The case matters because these strings are hashed again as text.
std::string md5_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

// With lowercase_user, names that differ only in case become one entry. The map runs in byte
// order, so "Admin" comes before "admin" and the latter's password stays.
DigestAuth::DigestAuth(DigestOptions options, std::map<std::string, std::string> users)
    : options_(std::move(options))
{
    for (auto &[u, p] : users)
        users_[options_.lowercase_user ? lower(u) : u] = p;
}

// Adds the user if new. Since check() hashes the password anew each time, the change applies from
// the next request, and issued nonces stay valid.
void DigestAuth::set_password(const std::string &user, const std::string &password)
{
    std::lock_guard lock(mutex_);
    users_[options_.lowercase_user ? lower(user) : user] = password;
}

// Only judges the request and sends nothing; the caller picks the answer from the verdict.
DigestAuth::Verdict DigestAuth::check(const Request &request)
{
    const auto auth = request.header("authorization");
    if (!auth)
        return Verdict::Missing;
    if (lower(auth->substr(0, 6)) == "basic ")
        return Verdict::Basic;
    if (lower(auth->substr(0, 7)) != "digest ")
        return Verdict::Denied;
    auto p = parse_params(std::string_view(*auth).substr(7));
    std::lock_guard lock(mutex_);
    std::string user = p["username"];
    if (options_.lowercase_user)
        user = lower(user);
    const auto it = users_.find(user);
    if (it == users_.end() || p["realm"] != options_.realm || p["uri"] != request.target)
        return Verdict::Denied;
    // Uses the name after any lower-casing, so with lowercase_user a client that hashed "Admin" is
    // denied.
    const std::string ha1 = md5_hex(user + ":" + options_.realm + ":" + it->second);
    const std::string ha2 = md5_hex(request.method + ":" + p["uri"]);
    std::string expected;
    if (options_.qop) {
        if (p["qop"] != "auth")
            return Verdict::Denied;
        expected =
            md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    } else {
        // Without qop the older, shorter hash applies, and a client that sends a qop that was not
        // offered is denied.
        if (p.count("qop"))
            return Verdict::Denied;
        expected = md5_hex(ha1 + ":" + p["nonce"] + ":" + ha2);
    }
    if (expected != p["response"])
        return Verdict::Denied;
    // Comes after the response check, so only a client with the right password learns that its
    // nonce is stale. A nonce that was never issued is denied.
    if (expired_.count(p["nonce"]))
        return Verdict::Stale;
    if (!valid_.count(p["nonce"]))
        return Verdict::Denied;
    last_user_ = user;
    return Verdict::Ok;
}

Headers DigestAuth::challenge_headers(bool stale)
{
    static std::mt19937_64 rng{std::random_device{}()};
    std::string nonce;
    {
        std::lock_guard lock(mutex_);
        nonce = md5_hex(std::to_string(rng()) + ":" + std::to_string(++counter_));
        valid_.insert(nonce);
    }
    std::string value = "Digest realm=\"" + options_.realm + "\", nonce=\"" + nonce + "\"";
    if (options_.qop)
        value += ", qop=\"auth\"";
    value += ", algorithm=MD5";
    if (stale)
        value += ", stale=true";
    Headers h{{"WWW-Authenticate", value}};
    // Put in front, so a client that takes the first offer picks Basic.
    if (options_.offer_basic)
        h.insert(h.begin(), {"WWW-Authenticate", "Basic realm=\"" + options_.realm + "\""});
    return h;
}

void DigestAuth::challenge(Exchange &exchange, bool stale)
{
    exchange.respond(401, "Unauthorized", challenge_headers(stale));
}

void DigestAuth::expire_nonces()
{
    std::lock_guard lock(mutex_);
    // The old nonces are kept, since check() needs them to tell stale from unknown.
    expired_.insert(valid_.begin(), valid_.end());
    valid_.clear();
}

std::string DigestAuth::last_user() const
{
    std::lock_guard lock(mutex_);
    return last_user_;
}

} // namespace casemire::test::fake_http
