#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http/digest_auth.h"
#include "support/fake_http/fake_http_server.h"
#include "vtcore/http/http_client.h"

namespace {

using namespace casemire::test::fake_http;
using vtcore::http::ClientOptions;
using vtcore::http::Credentials;
using vtcore::http::HttpClient;
using vtcore::http::HttpError;
using vtcore::http::Request;
using namespace std::chrono_literals;

const std::string PASSWORD = "S3cret-pass!";

ClientOptions options_for(const Server &server, std::string password = PASSWORD)
{
    ClientOptions o;
    o.base_url = server.base_url();
    o.credentials = Credentials{"operator", std::move(password)};
    o.connect_timeout = 5s;
    o.read_timeout = 5s;
    return o;
}

Request get(std::string target)
{
    Request r;
    r.target = std::move(target);
    return r;
}

void expect_no_secret_on_wire(const Server &server)
{
    for (const auto &r : server.requests())
        EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos) << r.raw;
}

// Answers 200 to a valid Digest answer and challenges everything else.
Handler digest_gate(DigestAuth &auth, std::string body = "ok")
{
    return [&auth, body](Exchange &ex) {
        if (auth.check(ex.request()) == DigestAuth::Verdict::Ok)
            ex.respond(200, body);
        else
            auth.challenge(ex);
    };
}

class DigestVariants : public ::testing::TestWithParam<bool>
{
};

TEST_P(DigestVariants, AnswersTheChallengeWithAndWithoutQop)
{
    DigestAuth auth({.realm = "VMS", .qop = GetParam()}, {{"operator", PASSWORD}});
    Server server(digest_gate(auth, "hello"));
    HttpClient client(options_for(server));
    const auto response = client.send(get("/api/thing?x=1"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    // One unauthenticated probe, one answer to the challenge.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(auth.last_user(), "operator");
    expect_no_secret_on_wire(server);
}

INSTANTIATE_TEST_SUITE_P(Qop, DigestVariants, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "qop_auth" : "no_qop"; });

TEST(HttpClient, StaleNonceIsAnsweredOnceTransparently)
{
    DigestAuth auth({.realm = "VMS", .qop = false}, {{"operator", PASSWORD}});
    std::atomic<bool> staled{false};
    Server server([&](Exchange &ex) {
        const auto verdict = auth.check(ex.request());
        if (verdict == DigestAuth::Verdict::Ok && !staled.exchange(true)) {
            auth.expire_nonces();
            auth.challenge(ex, true);
        } else if (verdict == DigestAuth::Verdict::Ok) {
            ex.respond(200, "fresh");
        } else {
            auth.challenge(ex, verdict == DigestAuth::Verdict::Stale);
        }
    });
    HttpClient client(options_for(server));
    const auto response = client.send(get("/x"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "fresh");
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, ServerThatAlwaysSaysStaleIsNotAnsweredForever)
{
    DigestAuth auth({.realm = "VMS", .qop = true}, {{"operator", PASSWORD}});
    Server server([&](Exchange &ex) {
        auth.check(ex.request());
        auth.expire_nonces();
        auth.challenge(ex, ex.request().header("authorization").has_value());
    });
    HttpClient client(options_for(server));
    try {
        client.send(get("/x"));
        FAIL() << "a looping server must fail the request";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
    }
    // The probe, the answer, and one answer to the stale nonce.
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, WrongPasswordAfterAStaleNonceEndsWithTheRefusal)
{
    DigestAuth auth({.realm = "VMS", .qop = false}, {{"operator", "the-right-one"}});
    std::atomic<int> answers{0};
    Server server([&](Exchange &ex) {
        const auto verdict = auth.check(ex.request());
        // The first answer is told stale (whatever it holds), the next one is judged.
        const bool first_answer = ex.request().header("authorization") && answers++ == 0;
        auth.challenge(ex, first_answer || verdict == DigestAuth::Verdict::Stale);
    });
    HttpClient client(options_for(server));
    EXPECT_EQ(client.send(get("/x")).status, 401);
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, WrongPasswordIsTriedExactlyOnce)
{
    DigestAuth auth({.realm = "VMS", .qop = true}, {{"operator", "the-right-one"}});
    Server server(digest_gate(auth));
    HttpClient client(options_for(server));
    const auto response = client.send(get("/x"));
    EXPECT_EQ(response.status, 401);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_FALSE(server.requests()[0].header("authorization"));
    EXPECT_TRUE(server.requests()[1].header("authorization"));
    expect_no_secret_on_wire(server);
}

TEST(HttpClient, NeverSendsBasicOverPlainHttpEvenWhenOffered)
{
    DigestAuth auth({.realm = "cam", .qop = true, .offer_basic = true}, {{"operator", PASSWORD}});
    bool saw_basic = false;
    Server server([&](Exchange &ex) {
        const auto verdict = auth.check(ex.request());
        saw_basic = saw_basic || verdict == DigestAuth::Verdict::Basic;
        if (verdict == DigestAuth::Verdict::Ok)
            ex.respond(200, "ok");
        else
            auth.challenge(ex);
    });
    auto opts = options_for(server);
    opts.allow_basic_over_tls = true; // still never over http
    HttpClient client(opts);
    EXPECT_EQ(client.send(get("/x")).status, 200);
    EXPECT_FALSE(saw_basic);
}

TEST(HttpClient, BasicOnlyDeviceOverHttpGetsNoCredentials)
{
    Server server([](Exchange &ex) {
        ex.respond(401, "", {{"WWW-Authenticate", "Basic realm=\"cam\""}});
    });
    auto opts = options_for(server);
    opts.allow_basic_over_tls = true;
    HttpClient client(opts);
    const auto response = client.send(get("/x"));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.auth_schemes(), std::vector<std::string>{"basic"});
    for (const auto &r : server.requests())
        EXPECT_FALSE(r.header("authorization")) << r.raw;
}

TEST(HttpClient, BearerTokenReplacesDigest)
{
    Server server([](Exchange &ex) {
        if (ex.request().header("authorization") == "Bearer tok-123")
            ex.respond(200, "ok");
        else
            ex.respond(401, "", {{"WWW-Authenticate", "Bearer"}});
    });
    HttpClient client(options_for(server));
    auto request = get("/x");
    request.bearer_token = "tok-123";
    EXPECT_EQ(client.send(request).status, 200);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, SilentServerTimesOutWithinTheReadTimeout)
{
    Server server([](Exchange &ex) { ex.stall(); });
    auto opts = options_for(server);
    opts.read_timeout = 300ms;
    HttpClient client(opts);
    try {
        client.send(get("/x"));
        FAIL() << "a silent server must time out";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Timeout);
    }
}

TEST(HttpClient, StreamThatGoesSilentMidwayTimesOut)
{
    Server server([](Exchange &ex) {
        ex.begin_stream(200);
        ex.write(std::string(1000, 'x'));
        ex.stall();
    });
    auto opts = options_for(server);
    opts.credentials.reset();
    HttpClient client(opts);
    auto request = get("/media");
    request.read_timeout = 300ms;
    std::size_t received = 0;
    try {
        client.stream(request, [&](std::string_view chunk) {
            received += chunk.size();
            return true;
        });
        FAIL() << "a stalled stream must time out";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Timeout);
    }
    EXPECT_EQ(received, 1000u);
}

TEST(HttpClient, RefusedConnectionIsAConnectError)
{
    std::string url;
    {
        Server gone([](Exchange &) {});
        url = gone.base_url();
    }
    ClientOptions o;
    o.base_url = url;
    HttpClient client(o);
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Connect);
    }
}

TEST(HttpClient, DroppedConnectionIsAProtocolError)
{
    Server server([](Exchange &ex) { ex.close_after(); });
    HttpClient client(options_for(server));
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
    }
}

TEST(HttpClient, BodyShorterThanItsLengthIsAProtocolError)
{
    Server server([](Exchange &ex) {
        ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a'));
        ex.close_after();
    });
    HttpClient client(options_for(server));
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Protocol);
    }
}

TEST(HttpClient, FollowsRedirectsOnTheSameServer)
{
    DigestAuth auth({.realm = "VMS", .qop = true}, {{"operator", PASSWORD}});
    Server server([&](Exchange &ex) {
        if (auth.check(ex.request()) != DigestAuth::Verdict::Ok)
            return auth.challenge(ex);
        if (ex.request().path == "/old")
            ex.respond(302, "", {{"Location", "/new?a=1"}});
        else
            ex.respond(200, ex.request().target);
    });
    HttpClient client(options_for(server));
    const auto response = client.send(get("/old"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "/new?a=1");
    expect_no_secret_on_wire(server);
}

TEST(HttpClient, RedirectLoopStopsAtTheLimit)
{
    Server server([](Exchange &ex) { ex.respond(307, "", {{"Location", "/again"}}); });
    auto opts = options_for(server);
    opts.credentials.reset();
    opts.max_redirects = 3;
    HttpClient client(opts);
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Redirect);
    }
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused)
{
    Server server([](Exchange &ex) {
        ex.respond(301, "", {{"Location", "https://127.0.0.1:1/secure"}});
    });
    HttpClient client(options_for(server));
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Redirect);
        EXPECT_NE(std::string(e.what()).find("https"), std::string::npos);
    }
}

TEST(HttpClient, CredentialsAreNotCarriedToAnotherHost)
{
    DigestAuth other_auth({.realm = "other", .qop = true}, {{"operator", PASSWORD}});
    Server other(digest_gate(other_auth));
    DigestAuth auth({.realm = "VMS", .qop = true}, {{"operator", PASSWORD}});
    Server server([&](Exchange &ex) {
        if (auth.check(ex.request()) != DigestAuth::Verdict::Ok)
            return auth.challenge(ex);
        ex.respond(302, "", {{"Location", other.base_url() + "/elsewhere"}});
    });
    HttpClient client(options_for(server));
    const auto response = client.send(get("/x"));
    EXPECT_EQ(response.status, 401);
    ASSERT_GE(other.request_count(), 1u);
    for (const auto &r : other.requests())
        EXPECT_FALSE(r.header("authorization")) << r.raw;
}

TEST(HttpClient, BufferedAnswerPastTheCapFails)
{
    Server server([](Exchange &ex) { ex.respond(200, std::string(5000, 'j')); });
    auto opts = options_for(server);
    opts.credentials.reset();
    opts.max_body_bytes = 1000;
    HttpClient client(opts);
    try {
        client.send(get("/x"));
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
    }
    // A streamed answer is not capped: it is never held.
    std::size_t streamed = 0;
    const auto response = client.stream(get("/x"), [&](std::string_view c) {
        streamed += c.size();
        return true;
    });
    EXPECT_EQ(streamed, 5000u);
    EXPECT_EQ(response.streamed_bytes, 5000u);
}

TEST(HttpClient, SinkCanCancelTheTransfer)
{
    Server server([](Exchange &ex) {
        ex.begin_stream(200);
        while (!ex.stopping() && ex.write(std::string(65536, 'v'))) {
        }
    });
    auto opts = options_for(server);
    opts.credentials.reset();
    HttpClient client(opts);
    std::size_t received = 0;
    try {
        client.stream(get("/media"), [&](std::string_view c) {
            received += c.size();
            return received < 1'000'000;
        });
        FAIL();
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
    }
    EXPECT_GE(received, 1'000'000u);
    server.stop();
}

TEST(HttpClient, ErrorAnswersOfAStreamDoNotReachTheSink)
{
    Server server([](Exchange &ex) { ex.respond(404, "<html>not here</html>"); });
    auto opts = options_for(server);
    opts.credentials.reset();
    HttpClient client(opts);
    bool sink_called = false;
    const auto response = client.stream(get("/media"), [&](std::string_view) {
        sink_called = true;
        return true;
    });
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(sink_called);
    EXPECT_EQ(response.body, "<html>not here</html>");
}

TEST(HttpClient, AddressWithCredentialsIsRefusedWithoutRepeatingThem)
{
    ClientOptions o;
    o.base_url = "http://admin:" + PASSWORD + "@127.0.0.1:7001";
    try {
        HttpClient client(o);
        FAIL();
    } catch (const vtcore::Error &e) {
        EXPECT_EQ(std::string(e.what()).find(PASSWORD), std::string::npos);
    }
    o.base_url = "ftp://127.0.0.1";
    EXPECT_THROW(HttpClient{o}, vtcore::Error);
}

TEST(HttpClient, TrailingSlashesOfTheBaseAreDropped)
{
    Server server([](Exchange &ex) { ex.respond(200, ex.request().target); });
    auto opts = options_for(server);
    opts.credentials.reset();
    opts.base_url += "//";
    HttpClient client(opts);
    EXPECT_EQ(client.send(get("/ec2/x")).body, "/ec2/x");
}

class TlsVerification : public ::testing::TestWithParam<bool>
{
};

TEST_P(TlsVerification, SelfSignedCertificateIsRefusedUnlessVerificationIsOff)
{
    const bool verify = GetParam();
    DigestAuth auth({.realm = "VMS", .qop = true}, {{"operator", PASSWORD}});
    Server server(digest_gate(auth, "secure"), {.tls = true});
    auto opts = options_for(server);
    opts.verify_tls = verify;
    HttpClient client(opts);
    if (verify) {
        try {
            client.send(get("/x"));
            FAIL();
        } catch (const HttpError &e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::Tls);
        }
        EXPECT_EQ(server.request_count(), 0u);
    } else {
        EXPECT_EQ(client.send(get("/x")).body, "secure");
    }
}

INSTANTIATE_TEST_SUITE_P(Verify, TlsVerification, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "verified" : "unverified"; });

TEST(HttpClient, BasicIsOfferedOverTlsOnlyWhenAllowed)
{
    Server server(
        [](Exchange &ex) {
            if (ex.request().header("authorization"))
                ex.respond(200, "in");
            else
                ex.respond(401, "", {{"WWW-Authenticate", "Basic realm=\"cam\""}});
        },
        {.tls = true});
    auto opts = options_for(server);
    opts.verify_tls = false;
    EXPECT_EQ(HttpClient(opts).send(get("/x")).status, 401);
    opts.allow_basic_over_tls = true;
    EXPECT_EQ(HttpClient(opts).send(get("/x")).status, 200);
}

TEST(PercentEncode, EncodesNxIdentifierBraces)
{
    EXPECT_EQ(vtcore::http::percent_encode("{6a5f-01}"), "%7B6a5f-01%7D");
    EXPECT_EQ(vtcore::http::percent_encode("a b/c"), "a%20b%2Fc");
}

} // namespace
