#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http/nx_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/adapters/nx_nvr.h"
#include "vtcore/adapters/registry.h"
#include "vtcore/crypto/sha256.h"
#include "vtcore/nx/client.h"
#include "vtcore/nx/models.h"
#include "vtcore_log_capture.h"

namespace {

using namespace casemire::test::fake_http;
using namespace vtcore::adapters;
using vtcore::nx::NxClient;
using vtcore::nx::NxRequestError;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string USER = "Admin";
const std::string PASSWORD = "Nx-Pa55word!";
const std::string CAM_ID = "{a8c3f1b2-6d11-4e9b-9a55-3f0c2b7e9d01}";
const std::string GENERIC_ID = "{0f3c9a70-2c41-4c35-b1d0-5f7e6a1b2c3d}";

nlohmann::json real_cameras()
{
    return nlohmann::json::array({{{"id", CAM_ID},
                                   {"name", "Lobby"},
                                   {"model", "AXIS P3245-V"},
                                   {"vendor", "Axis"},
                                   {"status", "Recording"},
                                   {"parentId", "{5e2a1c37-0000-4000-8000-00000000a001}"},
                                   {"physicalId", "AC:CC:8E:12:34:56"},
                                   {"mac", "AC-CC-8E-12-34-56"},
                                   {"url", "192.168.1.20"}},
                                  // A generic RTSP camera: no MAC, its address as physical id.
                                  {{"id", GENERIC_ID},
                                   {"name", "Yard"},
                                   {"model", ""},
                                   {"vendor", ""},
                                   {"status", "Offline"},
                                   {"parentId", "{5e2a1c37-0000-4000-8000-00000000a001}"},
                                   {"physicalId", "rtsp://192.168.1.30:554/stream1"},
                                   {"mac", ""},
                                   {"url", "rtsp://192.168.1.30:554/stream1"}},
                                  // What a damaged record looks like: nothing but an id.
                                  {{"id", "{11111111-2222-3333-4444-555555555555}"}}});
}

std::shared_ptr<const std::string> random_bytes(std::size_t size, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return std::make_shared<const std::string>(std::move(s));
}

NVRConnection connection_to(const NxSimulator &sim, std::string password = PASSWORD)
{
    NVRConnection c;
    c.nvr_type = NVRType::NX_WITNESS;
    c.server_url = sim.base_url();
    c.username = USER;
    c.password = std::move(password);
    c.timeout = 10;
    c.verify_ssl = false;
    return c;
}

NVRCamera camera(std::string id, std::string name, std::string model = {})
{
    NVRCamera c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.model = std::move(model);
    return c;
}

DeviceTime at_ms(std::int64_t epoch_ms)
{
    return from_epoch_ms(epoch_ms);
}

class NxTest : public ::testing::Test
{
protected:
    void SetUp() override { sim.set_cameras(real_cameras()); }

    // Nothing that went on the wire and nothing logged holds the password. The session sign-in
    // carries it in its body by design, and is only ever made over TLS.
    void TearDown() override
    {
        for (const auto &r : sim.server().requests()) {
            if (r.path == "/rest/v1/login/sessions")
                continue;
            EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos) << r.raw;
        }
        for (const auto &line : logs.lines())
            EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }

    VtcoreLogCapture logs;
    NxSimulator sim{USER, PASSWORD};
    casemire::test::TempDir tmp;
};

// ---- client ----

TEST_F(NxTest, ClientDropsTrailingSlashesOfTheServer)
{
    NxClient client(sim.base_url() + "///", USER, PASSWORD);
    EXPECT_EQ(client.server(), sim.base_url());
    client.get_cameras();
    for (const auto &r : sim.server().requests())
        EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;
}

TEST_F(NxTest, DigestWithoutQopAndLowerCasedUserName)
{
    NxClient client(sim.base_url(), "ADMIN", PASSWORD);
    EXPECT_EQ(client.get_cameras().size(), 3u);
    const auto requests = sim.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto auth = requests[1].header("authorization").value_or("");
    EXPECT_NE(auth.find("username=\"admin\""), std::string::npos) << auth;
    EXPECT_EQ(auth.find("qop"), std::string::npos) << auth;
}

TEST_F(NxTest, StaleNonceIsAnsweredTransparently)
{
    sim.stale_once = true;
    NxClient client(sim.base_url(), USER, PASSWORD);
    EXPECT_EQ(client.get_cameras().size(), 3u);
    EXPECT_EQ(sim.server().request_count(), 3u);
}

TEST_F(NxTest, WrongPasswordFailsAfterExactlyOneAnswer)
{
    // Over plain HTTP a refused Digest answer cannot be told from an account that signs in only
    // with a session: the message says both, and nothing is tried again.
    NxClient client(sim.base_url(), USER, "wrong");
    try {
        client.get_cameras();
        FAIL();
    } catch (const vtcore::nx::NxNeedsHttpsError &e) {
        EXPECT_NE(std::string(e.what()).find("the user name or password is wrong"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(sim.server().request_count(), 2u);
}

TEST_F(NxTest, NeverBasicEvenWhenOffered)
{
    sim.offer_basic = true;
    NxClient client(sim.base_url(), USER, PASSWORD);
    client.get_cameras();
    EXPECT_EQ(sim.basic_attempts(), 0);
}

struct StatusCase
{
    int status;
    std::string message;
};

class NxStatus : public NxTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(NxStatus, MapsToItsMessage)
{
    sim.fail_status = GetParam().status;
    NxClient client(sim.base_url(), USER, PASSWORD);
    try {
        client.get_cameras();
        FAIL();
    } catch (const NxRequestError &e) {
        EXPECT_EQ(e.what(), GetParam().message);
        EXPECT_EQ(e.status(), GetParam().status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, NxStatus,
    ::testing::Values(StatusCase{403, "Forbidden: Insufficient permissions"},
                      StatusCase{404, "Request to /ec2/getCamerasEx failed with status 404"},
                      StatusCase{500, "Request to /ec2/getCamerasEx failed with status 500"},
                      StatusCase{503, "Request to /ec2/getCamerasEx failed with status 503"}),
    [](const auto &info) { return "status_" + std::to_string(info.param.status); });

TEST_F(NxTest, FailedPathKeepsItsQuery)
{
    sim.fail_status = 404;
    NxClient client(sim.base_url(), USER, PASSWORD);
    try {
        client.get_recorded_time_periods(CAM_ID);
        FAIL();
    } catch (const NxRequestError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Request to /ec2/recordedTimePeriods?cameraId=%7Ba8c3f1b2-6d11-4e9b-9a55-"
                  "3f0c2b7e9d01%7D failed with status 404");
    }
}

TEST_F(NxTest, FromConfigPrefersANonEmptyUser)
{
    auto a = NxClient::from_config(
        {{"server", sim.base_url()}, {"user", "u1"}, {"username", "u2"}, {"password", PASSWORD}});
    EXPECT_EQ(a.username(), "u1");
    auto b = NxClient::from_config({{"server", sim.base_url()},
                                    {"user", ""},
                                    {"username", "u2"},
                                    {"password", PASSWORD},
                                    {"timeout", 3}});
    EXPECT_EQ(b.username(), "u2");
    EXPECT_EQ(b.timeout(), 3);
    EXPECT_THROW(NxClient::from_config({{"user", "x"}}), vtcore::Error);
}

TEST(NxClientPure, ExportDurationIsWholeSecondsAtLeastOne)
{
    EXPECT_EQ(NxClient::export_duration_seconds(10'000, 11'500), 1);
    EXPECT_EQ(NxClient::export_duration_seconds(10'000, 10'000), 1);
    EXPECT_EQ(NxClient::export_duration_seconds(0, 60'999), 60);
}

TEST(NxClientPure, RtspAddressUsesPort7001WhenNoneIsGiven)
{
    NxClient a("https://nvr.local", "viewer", "p@ss:word");
    EXPECT_EQ(
        a.get_rtsp_url(CAM_ID, 1),
        "rtsp://viewer:p%40ss%3Aword@nvr.local:7001/%7Ba8c3f1b2-6d11-4e9b-9a55-3f0c2b7e9d01%7D"
        "?stream=1");
    NxClient b("http://10.0.0.5:7443/", "viewer", "pw");
    EXPECT_EQ(b.get_rtsp_url("cam", 0), "rtsp://viewer:pw@10.0.0.5:7443/cam?stream=0");
}

TEST_F(NxTest, ThumbnailAsksLatestAndAtLeast128)
{
    NxClient client(sim.base_url(), USER, PASSWORD);
    const auto jpeg = client.get_camera_thumbnail(CAM_ID, 64, 0);
    EXPECT_GE(jpeg.size(), 100u);
    const auto last = sim.server().requests().back();
    EXPECT_EQ(last.query_param("time"), "latest");
    EXPECT_EQ(last.query_param("width"), "128");
    EXPECT_FALSE(last.query_param("height"));
    EXPECT_NE(last.target.find("cameraId=%7B"), std::string::npos);
}

TEST_F(NxTest, ThumbnailOfFewerThan100BytesIsRefused)
{
    sim.server().set_handler([](Exchange &ex) { ex.respond(200, std::string(99, 'j')); });
    NxClient client(sim.base_url(), USER, PASSWORD);
    try {
        client.get_camera_thumbnail(CAM_ID);
        FAIL();
    } catch (const NxRequestError &e) {
        EXPECT_STREQ(e.what(), "Empty or invalid thumbnail response");
    }
}

// How a server keeps an account off Digest: by offering no Digest at all, or (5.x and 6.x servers
// for users without Digest permission, the default for new local users) by offering it before
// it knows who asks and then refusing the answer, the right password included.
enum class NoDigest { NotOffered, OfferedThenRefused };

void keep_off_digest(NxSimulator &sim, NoDigest how)
{
    if (how == NoDigest::NotOffered)
        sim.digest_enabled = false;
    else
        sim.digest_refused_for_user = true;
}

int logins_at(NxSimulator &sim)
{
    int logins = 0;
    for (const auto &r : sim.server().requests())
        logins += r.path == "/rest/v1/login/sessions";
    return logins;
}

class NxSessionOnly : public NxTest, public ::testing::WithParamInterface<NoDigest>
{
};

TEST_P(NxSessionOnly, SignsInOnceWithASessionOverTls)
{
    NxSimulator secure(USER, PASSWORD, {.tls = true});
    secure.set_cameras(real_cameras());
    secure.set_media(CAM_ID, {random_bytes(300'000)});
    keep_off_digest(secure, GetParam());
    NxWitnessNVR nvr(connection_to(secure));
    ASSERT_TRUE(nvr.connect());
    EXPECT_EQ(nvr.load_cameras().size(), 3u);
    EXPECT_TRUE(nvr.client().uses_session());
    // The session serves the whole connection: the next calls go straight in with it, and the
    // refused Digest was tried once, not on every request.
    const auto before = secure.server().request_count();
    const auto result = nvr.export_video_detailed(
        ExportRequest{camera(CAM_ID, "Lobby"), at_ms(1'700'000'000'000), at_ms(1'700'000'010'000),
                      (tmp / "session.mkv").string(), "mkv"},
        {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    // The export itself, with the session.
    EXPECT_EQ(secure.server().request_count(), before + 1);
    for (const auto &r : secure.server().requests())
        if (r.path == "/ec2/recordedTimePeriods" || r.path.rfind("/media/", 0) == 0) {
            EXPECT_EQ(r.header("authorization").value_or("").rfind("Bearer ", 0), 0u) << r.path;
        }
    EXPECT_EQ(logins_at(secure), 1);
    EXPECT_LE(secure.digest_answers(), 1);
    for (const auto &r : secure.server().requests()) {
        if (r.path != "/rest/v1/login/sessions") {
            EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos);
        }
    }
}

TEST_P(NxSessionOnly, OverPlainHttpSaysHttpsIsNeededAndNeverSendsThePassword)
{
    keep_off_digest(sim, GetParam());
    NxClient client(sim.base_url(), USER, PASSWORD);
    try {
        client.get_cameras();
        FAIL();
    } catch (const vtcore::nx::NxNeedsHttpsError &e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_NE(std::string(e.what()).find("needs HTTPS for this account"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos) << e.what();
    }
    EXPECT_EQ(logins_at(sim), 0);
    EXPECT_LE(sim.digest_answers(), 1);
}

TEST_P(NxSessionOnly, WrongPasswordOverTlsIsRefusedAfterOneSessionSignIn)
{
    NxSimulator secure(USER, PASSWORD, {.tls = true});
    keep_off_digest(secure, GetParam());
    NxClient client(secure.base_url(), USER, "wrong", false);
    try {
        client.get_cameras();
        FAIL();
    } catch (const NxRequestError &e) {
        EXPECT_STREQ(e.what(), "Unauthorized: Bad username or password");
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(logins_at(secure), 1);
    EXPECT_LE(secure.digest_answers(), 1);
    EXPECT_FALSE(client.uses_session());
}

INSTANTIATE_TEST_SUITE_P(Servers, NxSessionOnly,
                         ::testing::Values(NoDigest::NotOffered, NoDigest::OfferedThenRefused),
                         [](const auto &info) {
                             return info.param == NoDigest::NotOffered ? "digest_not_offered"
                                                                       : "digest_refused";
                         });

TEST_F(NxTest, StalledServerTimesOut)
{
    sim.stall = true;
    NxClient client(sim.base_url(), USER, PASSWORD, true, 1);
    EXPECT_THROW(client.get_cameras(), vtcore::http::HttpError);
}

TEST_F(NxTest, DroppedConnectionFails)
{
    sim.drop = true;
    NxClient client(sim.base_url(), USER, PASSWORD);
    EXPECT_THROW(client.get_cameras(), vtcore::http::HttpError);
}

struct BodyCase
{
    NxSimulator::Body body;
    const char *name;
};

class NxBadAnswers : public NxTest, public ::testing::WithParamInterface<BodyCase>
{
};

TEST_P(NxBadAnswers, FailWithAClearErrorAndNoCrash)
{
    sim.body = GetParam().body;
    NxClient client(sim.base_url(), USER, PASSWORD);
    try {
        client.get_cameras();
        FAIL();
    } catch (const vtcore::http::HttpError &e) {
        EXPECT_EQ(GetParam().body, NxSimulator::Body::Huge);
        EXPECT_EQ(e.kind(), vtcore::http::HttpError::Kind::TooLarge);
    } catch (const vtcore::ParseError &e) {
        EXPECT_NE(GetParam().body, NxSimulator::Body::Huge);
        EXPECT_NE(std::string(e.what()).find("the camera list"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, NxBadAnswers,
                         ::testing::Values(BodyCase{NxSimulator::Body::Malformed, "malformed"},
                                           BodyCase{NxSimulator::Body::Html, "html"},
                                           BodyCase{NxSimulator::Body::Huge, "huge"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NxTest, ByteOrderMarkedAnswerIsRead)
{
    sim.body = NxSimulator::Body::ByteOrderMark;
    NxClient client(sim.base_url(), USER, PASSWORD);
    EXPECT_EQ(client.get_cameras().size(), 3u);
}

TEST_F(NxTest, RedirectsAreFollowed)
{
    sim.redirects = 2;
    NxClient client(sim.base_url(), USER, PASSWORD);
    EXPECT_EQ(client.get_cameras().size(), 3u);
}

// ---- registry and contract ----

TEST_F(NxTest, CreateNvrGivesADisconnectedNxAdapter)
{
    const auto nvr = create_nvr(connection_to(sim));
    ASSERT_NE(dynamic_cast<NxWitnessNVR *>(nvr.get()), nullptr);
    EXPECT_FALSE(nvr->is_connected());
    EXPECT_TRUE(nvr->cameras().empty());
    EXPECT_EQ(sim.server().request_count(), 0u);
}

TEST(Registry, KindWithoutAnAdapterIsRefused)
{
    // Every known kind has an adapter: a value outside the enumeration stands for a kind that
    // has none.
    NVRConnection c;
    c.nvr_type = static_cast<NVRType>(99);
    c.server_url = "http://127.0.0.1:1";
    try {
        create_nvr(c);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unsupported NVR type: ");
    }
}

TEST(Registry, TypeValuesAndNames)
{
    EXPECT_EQ(nvr_type_value(NVRType::NX_WITNESS), "nx_witness");
    EXPECT_EQ(nvr_type_value(NVRType::AXIS_CAMERA), "axis_camera");
    EXPECT_EQ(nvr_type_name(NVRType::HIKVISION), "HIKVISION");
    EXPECT_EQ(nvr_type_from_value("hikvision"), NVRType::HIKVISION);
    EXPECT_EQ(nvr_type_from_name("AXIS_CAMERA"), NVRType::AXIS_CAMERA);
    EXPECT_FALSE(nvr_type_from_value("dahua"));
}

TEST(Contract, DisplayText)
{
    NVRCamera c = camera("1", "Gate", "DS-2CD2143");
    EXPECT_EQ(c.display_text(), "Gate (DS-2CD2143)");
    c.model.clear();
    EXPECT_EQ(c.display_text(), "Gate");
}

TEST_F(NxTest, CallsBeforeConnectFailWithTheNotConnectedMessage)
{
    NxWitnessNVR nvr(connection_to(sim));
    const NVRCamera cam = camera(CAM_ID, "Lobby");
    auto expect_not_connected = [](auto &&call) {
        try {
            call();
            FAIL();
        } catch (const vtcore::NotConnectedError &e) {
            EXPECT_STREQ(e.what(), "Not connected to NVR");
        }
    };
    expect_not_connected([&] { nvr.load_cameras(); });
    expect_not_connected([&] { nvr.get_archive_range(cam); });
    expect_not_connected([&] { nvr.get_stream_url(cam); });
    expect_not_connected([&] { nvr.get_snapshot(cam); });
    EXPECT_EQ(sim.server().request_count(), 0u);
}

TEST_F(NxTest, ConnectListAndDisconnect)
{
    NxWitnessNVR nvr(connection_to(sim));
    EXPECT_TRUE(nvr.connect());
    EXPECT_TRUE(nvr.is_connected());
    EXPECT_TRUE(logs.contains("Connected to Nx Witness NVR at " + sim.base_url()));
    const auto cams = nvr.load_cameras();
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].id, CAM_ID);
    EXPECT_EQ(cams[0].status, "Recording");
    EXPECT_EQ(cams[0].server_id, "{5e2a1c37-0000-4000-8000-00000000a001}");
    EXPECT_EQ(cams[0].display_text(), "Lobby (AXIS P3245-V)");
    EXPECT_EQ(cams[1].mac, "");
    EXPECT_EQ(cams[1].physical_id, "rtsp://192.168.1.30:554/stream1");
    EXPECT_EQ(cams[1].status, "Offline");
    EXPECT_EQ(cams[2].name, "Unknown Camera");
    EXPECT_EQ(cams[2].status, "offline");
    EXPECT_TRUE(cams[2].has_archive);
    EXPECT_EQ(nvr.cameras(), cams);
    EXPECT_TRUE(logs.contains("Loaded 3 cameras from NVR"));
    nvr.disconnect();
    EXPECT_FALSE(nvr.is_connected());
    EXPECT_TRUE(nvr.cameras().empty());
    nvr.disconnect();
}

TEST_F(NxTest, FailedConnectPropagatesAndStaysDisconnected)
{
    NxSimulator secure(USER, PASSWORD, {.tls = true});
    NxWitnessNVR nvr(connection_to(secure, "wrong"));
    try {
        nvr.connect();
        FAIL();
    } catch (const NxRequestError &e) {
        EXPECT_STREQ(e.what(), "Unauthorized: Bad username or password");
    }
    EXPECT_FALSE(nvr.is_connected());
    EXPECT_TRUE(logs.contains("Failed to connect to NVR: Unauthorized: Bad username or password"));
}

struct ShapeCase
{
    NxSimulator::PeriodShape shape;
    const char *name;
};

class NxArchiveShapes : public NxTest, public ::testing::WithParamInterface<ShapeCase>
{
};

TEST_P(NxArchiveShapes, RangeFromEveryAnswerShape)
{
    sim.period_shape = GetParam().shape;
    sim.set_periods(CAM_ID, nlohmann::json::array({
                                {{"startTimeMs", "1000"}, {"durationMs", "3000"}},
                                {{"startTimeMs", "5000"}, {"durationMs", "1000"}},
                                {{"startTimeMs", 2000}, {"durationMs", 500}},
                            }));
    NxWitnessNVR nvr(connection_to(sim));
    nvr.connect();
    const auto [start, end] = nvr.get_archive_range(camera(CAM_ID, "Lobby"));
    ASSERT_TRUE(start && end);
    EXPECT_EQ(*start, at_ms(1000));
    EXPECT_EQ(*end, at_ms(6000));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NxArchiveShapes,
                         ::testing::Values(ShapeCase{NxSimulator::PeriodShape::Grouped, "grouped"},
                                           ShapeCase{NxSimulator::PeriodShape::Flat, "flat"},
                                           ShapeCase{NxSimulator::PeriodShape::Bare, "bare"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NxTest, ChunkBeingRecordedEndsTheRangeNow)
{
    const std::int64_t start_ms = 1'600'000'000'000;
    sim.set_periods(CAM_ID,
                    nlohmann::json::array({
                        {{"startTimeMs", std::to_string(start_ms)}, {"durationMs", "60000"}},
                        {{"startTimeMs", std::to_string(start_ms + 60000)}, {"durationMs", "-1"}},
                    }));
    // The server's clock is five minutes ahead: the present is the server's.
    sim.clock_offset_ms = 300'000;
    NxWitnessNVR nvr(connection_to(sim));
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto connect_start = now();
    nvr.connect();
    // The offset was measured inside connect: its error is at most connect's length.
    const auto error = now() - connect_start;
    const auto now_before = now();
    const auto [start, end] = nvr.get_archive_range(camera(CAM_ID, "Lobby"));
    const auto now_after = now();
    ASSERT_TRUE(start && end);
    EXPECT_EQ(*start, at_ms(start_ms));
    // Not the open chunk's start: the present on the server's clock.
    EXPECT_GE(epoch_ms(*end), now_before + 300'000 - error);
    EXPECT_LE(epoch_ms(*end), now_after + 300'000 + error);
}

TEST_F(NxTest, EmptyOrFailingArchiveGivesAbsentValues)
{
    NxWitnessNVR nvr(connection_to(sim));
    nvr.connect();
    const NVRCamera cam = camera(CAM_ID, "Lobby");
    auto [s, e] = nvr.get_archive_range(cam);
    EXPECT_FALSE(s);
    EXPECT_FALSE(e);
    sim.set_periods(CAM_ID,
                    nlohmann::json::array({{{"startTimeMs", "soon"}, {"durationMs", "1"}}}));
    std::tie(s, e) = nvr.get_archive_range(cam);
    EXPECT_FALSE(s);
    sim.fail_status = 500;
    std::tie(s, e) = nvr.get_archive_range(cam);
    EXPECT_FALSE(s);
    EXPECT_FALSE(e);
    EXPECT_TRUE(logs.contains("Could not get archive range for camera Lobby: "));
}

TEST_F(NxTest, StreamUrlAndSnapshot)
{
    NxWitnessNVR nvr(connection_to(sim));
    nvr.connect();
    const NVRCamera cam = camera(CAM_ID, "Lobby");
    EXPECT_NE(nvr.get_stream_url(cam).find("?stream=0"), std::string::npos);
    EXPECT_NE(nvr.get_stream_url(cam, "secondary").find("?stream=1"), std::string::npos);
    EXPECT_GE(nvr.get_snapshot(cam, 320, 240).size(), 100u);
}

TEST_F(NxTest, ClockOffsetAndZoneOfTheServer)
{
    sim.clock_offset_ms = -90'000;
    NxWitnessNVR nvr(connection_to(sim));
    const auto before = std::chrono::steady_clock::now();
    const auto clock = nvr.read_clock();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(clock.offset);
    // The server read its clock somewhere inside the call, and the adapter compares with the
    // middle of the call: the error is at most the call's own length.
    const double bound_ms = std::chrono::duration<double, std::milli>(after - before).count() + 1;
    EXPECT_NEAR(static_cast<double>(clock.offset->count()), -90'000.0, bound_ms);
    EXPECT_EQ(clock.offset_source, "/api/getTime vmsTime");
    EXPECT_EQ(clock.zone_name(), "America/Chicago");
    EXPECT_EQ(clock.zone_source, "/api/getTime timeZoneId");
    EXPECT_EQ(nvr.last_clock()->zone_name(), "America/Chicago");
    // A zone this computer's database lacks: the offset the server states, without its changes.
    sim.set_time_zone("America/Atlantis", -5 * 3600 * 1000);
    const auto fixed = nvr.read_clock();
    EXPECT_EQ(fixed.utc_offset_at(at_ms(1'700'000'000'000)), std::chrono::hours(-5));
    EXPECT_NE(fixed.zone_source.find("America/Atlantis"), std::string::npos) << fixed.zone_source;
}

// ---- export ----

ExportRequest export_request(const fs::path &output, std::int64_t start_ms, std::int64_t seconds)
{
    ExportRequest r;
    r.camera = camera(CAM_ID, "Lobby");
    r.start_time = at_ms(start_ms);
    r.end_time = at_ms(start_ms + seconds * 1000);
    r.output_path = output.string();
    return r;
}

TEST_F(NxTest, ExportWritesExactlyTheServedBytesWithProgressAndHash)
{
    const auto data = random_bytes(5'300'000);
    sim.set_media(CAM_ID, {data});
    NxWitnessNVR nvr(connection_to(sim));
    const fs::path out = tmp / "new" / "folder" / "lobby.mkv";
    std::vector<double> progress;
    const auto result = nvr.export_video_detailed(export_request(out, 1'700'000'000'000, 60),
                                                  [&](double f) { progress.push_back(f); }, {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(casemire::test::read_file(out), *data);
    EXPECT_EQ(result.bytes, data->size());
    EXPECT_EQ(result.sha256, vtcore::crypto::Sha256::of(*data));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));

    // No Content-Length: 60 s at 250,000 bytes each, never above 0.99 until the end.
    ASSERT_GE(progress.size(), 6u);
    EXPECT_DOUBLE_EQ(progress[0], 1'048'576.0 / 15'000'000.0);
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_LE(progress[i], 0.99);
        EXPECT_GE(progress[i], progress[i - 1]);
    }
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    casemire::test::fake_http::Request request;
    for (const auto &r : sim.server().requests())
        if (r.path.rfind("/media/", 0) == 0)
            request = r;
    EXPECT_EQ(request.path, "/media/" + CAM_ID + ".mkv");
    EXPECT_NE(request.target.find("/media/%7Ba8c3f1b2"), std::string::npos);
    EXPECT_EQ(request.query_param("pos"), "1700000000000");
    EXPECT_EQ(request.query_param("duration"), "60");
    EXPECT_EQ(request.header("accept"), "application/octet-stream");
    EXPECT_TRUE(logs.contains("Export complete: " + out.string() + " (5.1 MB)"));
}

// A streamed Matroska clip as a server sends it, whole or cut by the connection, with the
// camera's recorded periods around a gap in the range asked.
TEST_F(NxTest, ExportSaysWhatTheServerHoldsAndWhetherTheFileArrivedWhole)
{
    casemire::test::ClipSpec spec;
    spec.container = "mkv";
    spec.streamed = true;
    spec.fps_num = 10;
    spec.frame_count = 100;
    spec.gop = 10;
    std::string error;
    const auto clip = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    ASSERT_FALSE(clip.empty()) << error;
    const auto data = std::make_shared<const std::string>(casemire::test::read_file(clip));
    sim.set_media(CAM_ID, {data});
    const std::int64_t start = 1'700'000'000'000;
    // Motion-only recording: 0-20 s and 40-50 s of the minute asked, and one before it.
    sim.set_periods(CAM_ID,
                    nlohmann::json::array({
                        {{"startTimeMs", std::to_string(start - 90'000)}, {"durationMs", "30000"}},
                        {{"startTimeMs", std::to_string(start - 5'000)}, {"durationMs", "25000"}},
                        {{"startTimeMs", std::to_string(start + 40'000)}, {"durationMs", "10000"}},
                    }));
    NxWitnessNVR nvr(connection_to(sim));
    const auto whole = nvr.export_video_detailed(export_request(tmp / "a.mkv", start, 60), {}, {});
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.stream_end, StreamEnd::Whole);
    EXPECT_EQ(nvr.recorded_in(camera(CAM_ID, "Lobby"), at_ms(start), at_ms(start + 60'000)),
              (std::vector<DeviceRange>{{at_ms(start), at_ms(start + 20'000)},
                                        {at_ms(start + 40'000), at_ms(start + 50'000)}}));

    // The connection drops half-way: the answer ends as normally as ever, the container tells.
    sim.truncate_export_at = static_cast<std::int64_t>(data->size() / 2);
    const auto cut = nvr.export_video_detailed(export_request(tmp / "b.mkv", start, 60), {}, {});
    ASSERT_TRUE(cut.ok) << cut.error;
    EXPECT_EQ(cut.stream_end, StreamEnd::Cut);
    EXPECT_EQ(fs::file_size(tmp / "b.mkv"), data->size() / 2);
}

TEST_F(NxTest, ProgressIsCappedBelowOneUntilTheEnd)
{
    sim.set_media(CAM_ID, {random_bytes(3'000'000)});
    NxWitnessNVR nvr(connection_to(sim));
    std::vector<double> progress;
    // 1 s asks for 250,000 bytes; 3 MB arrive.
    ASSERT_TRUE(nvr.export_video(export_request(tmp / "a.mkv", 1'700'000'000'000, 1),
                                 [&](double f) { progress.push_back(f); }));
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_DOUBLE_EQ(progress[i], 0.99);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

TEST_F(NxTest, DownloadFailingHalfWayReturnsFalseAndLeavesNoFile)
{
    // A server (or proxy) that announced a length and then lost the connection.
    const auto data = random_bytes(1'500'000);
    sim.server().set_handler([&](Exchange &ex) {
        ex.write("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + *data);
        ex.close_after();
    });
    NxWitnessNVR nvr(connection_to(sim));
    const fs::path out = tmp / "cut.mkv";
    const auto result =
        nvr.export_video_detailed(export_request(out, 1'700'000'000'000, 60), {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST_F(NxTest, ExportRefusedByTheServerReturnsFalseWithoutFile)
{
    NxWitnessNVR nvr(connection_to(sim));
    const fs::path out = tmp / "missing.mkv";
    const auto result =
        nvr.export_video_detailed(export_request(out, 1'700'000'000'000, 10), {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Request to /media/%7Ba8c3f1b2-6d11-4e9b-9a55-3f0c2b7e9d01%7D.mkv"
                            "?pos=1700000000000&duration=10 failed with status 404");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    EXPECT_TRUE(logs.contains("Failed to export video: "));
}

TEST_F(NxTest, CancelDuringTheDownloadRemovesThePartialFile)
{
    sim.set_media(CAM_ID, {random_bytes(4'000'000)});
    sim.hold_export_at = 2'000'000;
    NxWitnessNVR nvr(connection_to(sim));
    std::stop_source stop;
    const fs::path out = tmp / "cancelled.mkv";
    const auto result = nvr.export_video_detailed(
        export_request(out, 1'700'000'000'000, 60),
        [&](double) {
            // The first progress report comes after the first MiB: cancel then.
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST_F(NxTest, UnknownFormatIsRefusedBeforeAnyRequest)
{
    NxWitnessNVR nvr(connection_to(sim));
    auto request = export_request(tmp / "x.mkv", 1'700'000'000'000, 10);
    request.format = "mkv?x=../";
    EXPECT_FALSE(nvr.export_video(request));
    EXPECT_EQ(sim.server().request_count(), 0u);
}

} // namespace
