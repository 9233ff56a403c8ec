#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http/fake_http_server.h"

// Server side of HTTP Digest for simulated devices: issues nonces, checks answers with or without
// qop, can declare nonces stale, and notes any Basic credentials a client dared to send.
namespace casemire::test::fake_http {

struct DigestOptions
{
    std::string realm = "device";
    // Offer qop="auth" (RFC 2617) or nothing (RFC 2069 style).
    bool qop = true;
    // Nx servers hash the lower-cased user name into HA1.
    bool lowercase_user = false;
    // Also offer Basic beside Digest in every challenge.
    bool offer_basic = false;
};

class DigestAuth
{
public:
    enum class Verdict {
        Missing, // no Authorization header
        Ok,
        Denied, // wrong user or password, or a malformed answer
        Stale,  // right password, expired nonce
        Basic,  // Basic credentials were sent
    };

    DigestAuth(DigestOptions options, std::map<std::string, std::string> users);

    Verdict check(const Request &request);
    // WWW-Authenticate values for a 401 (a fresh nonce each time).
    Headers challenge_headers(bool stale = false);
    // Sends the 401 with the challenge.
    void challenge(Exchange &exchange, bool stale = false);
    // Every nonce issued so far becomes stale.
    void expire_nonces();
    // User name of the last accepted answer.
    std::string last_user() const;
    void set_password(const std::string &user, const std::string &password);

private:
    DigestOptions options_;
    std::map<std::string, std::string> users_;
    mutable std::mutex mutex_;
    std::set<std::string> valid_;
    std::set<std::string> expired_;
    std::string last_user_;
    unsigned counter_ = 0;
};

std::string md5_hex(const std::string &text);

} // namespace casemire::test::fake_http
