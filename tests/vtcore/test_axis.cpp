/*
 * Drives the Axis camera adapter and its HTTP client against a simulated camera on the loopback
 * interface. A test sets up the simulator's firmware, zone and recordings, connects, and then
 * switches on a fault if it wants connecting itself to succeed. Results are checked in the return
 * value, in the requests the simulator recorded, in the captured log lines and in the files left
 * in a temporary directory. The zone matters throughout: the adapter learns it while connecting,
 * and export ranges given in wall clock time are converted through it. The last group of tests
 * replaces the simulator with a bare server that gives one fixed answer, to check how the client
 * reads it.
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "support/fake_http/axis_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/adapters/axis_nvr.h"
#include "vtcore/adapters/registry.h"
#include "vtcore/axis/client.h"
#include "vtcore/axis/models.h"
#include "vtcore/crypto/sha256.h"
#include "vtcore/http/http_client.h"
#include "vtcore/xml/xml.h"
#include "vtcore_log_capture.h"

namespace {

using namespace casemire::test::fake_http;
using namespace vtcore::adapters;
using namespace std::chrono;
using vtcore::axis::AxisClient;
namespace fs = std::filesystem;

const std::string USER = "root";
// TearDown() searches requests and log lines for this exact text, so it must be distinctive enough
// not to turn up there by chance.
const std::string PASSWORD = "Ax1s-S3cret=pw";
// A POSIX rule with bracketed zone names. Its offsets count westward, so 6 means UTC minus six
// hours. Summer time runs from the second Sunday in March to the first Sunday in November, in 2026
// from 8 March to 1 November. Test parameters keep pointers into this string, which stay valid
// because it is constant and lives as long as the program.
const std::string ANGLE_RULE = "<UTC-6>6<UTC-5>5,M3.2.0/2:00:00,M11.1.0/2:00:00";

using Micro = sys_time<microseconds>;

// Builds an instant in UTC. Recordings are given this way, while export ranges use wall(), so a
// test shows both sides of the zone conversion.
Micro at(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0)
{
    return Micro(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s));
}

// Builds a wall clock time with no zone attached. It names an instant only after a RecorderClock
// or a camera zone has converted it.
LocalDateTime wall(int y, unsigned mo, unsigned d, int h, int mi = 0)
{
    return LocalDateTime(local_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi));
}

// Reads in binary mode so that media bytes compare exactly. A file that cannot be opened gives an
// empty string, not a null pointer.
std::shared_ptr<const std::string> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>());
}

// A short Matroska clip made with the ffmpeg tool, as the camera's recordings.
std::shared_ptr<const std::string> clip(int frames)
{
    casemire::test::ClipSpec spec;
    spec.container = "mkv";
    spec.frame_count = frames;
    std::string error;
    const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    // A function that returns a value cannot use the ASSERT macros, so a failed clip is recorded
    // here and the caller goes on with empty media instead of a null pointer.
    EXPECT_FALSE(path.empty()) << error;
    return path.empty() ? std::make_shared<const std::string>() : read_file(path);
}

// Duration in seconds as libavformat (ffprobe) reads the file; negative when it cannot.
double probe_duration(const fs::path &path)
{
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                path.string() + "' 2>/dev/null";
    // The deleter closes the pipe on each way out of the function, the early return after a failed
    // read included.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return -1;
    std::array<char, 128> buf{};
    if (!std::fgets(buf.data(), buf.size(), pipe.get()))
        return -1;
    // std::stod throws when the output does not start with a number, which is turned into the same
    // -1 as the other failures.
    try {
        return std::stod(buf.data());
    } catch (const std::exception &) {
        return -1;
    }
}

// Frames OpenCV decodes from the file.
NVRCamera camera(std::string id, std::string name)
{
    NVRCamera c;
    c.id = std::move(id);
    c.name = std::move(name);
    return c;
}

// Counts by decoding until read() fails, so the result is what a player would really get and not a
// number from the container's header. A file that cannot be opened gives -1, which keeps it apart
// from one that opens with no frames.
int opencv_frames(const fs::path &path)
{
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return -1;
    int n = 0;
    cv::Mat frame;
    while (capture.read(frame))
        ++n;
    return n;
}

class AxisTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One enabled view area without a name is the starting point; tests about view areas
        // replace the list.
        sim.set_view_areas({{0, true, ""}});
        // Not a real picture: only the JPEG start and end markers surround plain text, which is
        // enough for tests that compare bytes.
        sim.set_snapshot("\xFF\xD8\xFF\xE0jpeg-bytes\xFF\xD9");
    }

    // Runs after each test that uses this fixture, so the password and Digest rules are checked
    // along with whatever the test itself is about.
    void TearDown() override
    {
        // No request or log line may carry the password.
        for (const auto &r : sim.server().requests())
            EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos) << r.target;
        for (const auto &line : logs.lines())
            EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
        // Basic authentication carries the password in base64, which the plain text search above
        // would not find, so attempts are counted separately.
        EXPECT_EQ(sim.basic_attempts(), 0);
    }

    // The defaults fit a working camera. The wrong password test passes its own password, and the
    // fault cases shorten the timeout to 1 so that a stalled answer ends soon.
    NVRConnection connection(std::string password = PASSWORD, int timeout = 10) const
    {
        NVRConnection c;
        c.nvr_type = NVRType::AXIS_CAMERA;
        c.server_url = sim.base_url();
        c.username = USER;
        c.password = std::move(password);
        c.timeout = timeout;
        return c;
    }

    // The simulator's firmware and zone have to be set before this call, because the adapter reads
    // them while connecting. A later set_timezone() would not be what export_request() converts
    // with.
    std::unique_ptr<AxisCameraNVR> connected()
    {
        auto nvr = std::make_unique<AxisCameraNVR>(connection());
        EXPECT_TRUE(nvr->connect());
        return nvr;
    }

    // With Digest a request may be sent twice, first without credentials to get the challenge and
    // then with the answer to it. Keeping just those with an Authorization header counts each call
    // once. The const_cast is needed because this method is const and server() is called on a
    // non-const simulator.
    std::vector<Request> requests_to(const std::string &path) const
    {
        std::vector<Request> out;
        for (auto &r : const_cast<AxisSimulator &>(sim).server().requests())
            if (r.path == path && r.header("authorization")) // answered, not the challenge
                out.push_back(r);
        return out;
    }

    // A range on the camera's wall clock, converted through the zone the adapter learnt (UTC
    // before it connected).
    ExportRequest export_request(const NVRBase &nvr, LocalDateTime start, LocalDateTime end,
                                 const std::string &name = "out.mkv") const
    {
        const RecorderClock clock = nvr.last_clock().value_or(RecorderClock{});
        ExportRequest r;
        r.camera.id = "0";
        r.camera.name = "View Area 1";
        r.start_time = clock.from_local(start);
        r.end_time = clock.from_local(end);
        // The exports directory is named but not created here. One test relies on that to show
        // that an export without recordings creates nothing.
        r.output_path = (dir / "exports" / name).string();
        return r;
    }

    // Members are built in this order and destroyed in reverse, so the log capture exists before
    // the simulator and outlives it.
    VtcoreLogCapture logs;
    AxisSimulator sim{USER, PASSWORD};
    casemire::test::TempDir dir;
};

TEST_F(AxisTest, RegistryMakesDisconnectedAxisAdapter)
{
    auto nvr = create_nvr(connection());
    ASSERT_NE(dynamic_cast<AxisCameraNVR *>(nvr.get()), nullptr);
    EXPECT_FALSE(nvr->is_connected());
    EXPECT_TRUE(nvr->cameras().empty());
    const NVRCamera cam = camera("0", "x");
    // Each operation is wrapped in a lambda so that one loop can demand the same exception and the
    // same message from all of them.
    for (const auto &call : std::vector<std::function<void()>>{
             [&] { nvr->load_cameras(); }, [&] { nvr->get_archive_range(cam); },
             [&] { nvr->get_stream_url(cam); }, [&] { nvr->get_snapshot(cam); },
             [&] {
                 // No clock has been learnt yet, so export_request() falls back to a default
                 // RecorderClock and the exception comes from export_video() itself.
                 nvr->export_video(export_request(*nvr, wall(2026, 1, 1, 8), wall(2026, 1, 1, 9)));
             }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const vtcore::NotConnectedError &e) {
            EXPECT_STREQ(e.what(), "Not connected to Axis camera");
        }
    }
    // Refusing must happen before any traffic: the simulator has not seen a single request.
    EXPECT_EQ(sim.server().request_count(), 0u);
}

TEST_F(AxisTest, CurrentFirmwareConnectsWithDigestOnlyAndJsonContentType)
{
    auto nvr = connected();
    EXPECT_EQ(nvr->model(), "P3245-LVE");
    EXPECT_EQ(nvr->serial(), "ACCC8E123456");
    EXPECT_EQ(nvr->device_timezone(), "America/Chicago");
    const auto info = requests_to("/axis-cgi/basicdeviceinfo.cgi");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back().header("content-type"), "application/json");
    // Realm AXIS_<MAC>, a nonce holding "=": answered with Digest, never with the Basic offer.
    EXPECT_NE(info.back().header("authorization").value_or("").find("realm=\"AXIS_ACCC8E123456\""),
              std::string::npos);
    EXPECT_TRUE(logs.contains("Connected to Axis camera P3245-LVE (S/N ACCC8E123456)"));
    // Disconnecting also drops the zone learnt from the camera, so device_timezone() is empty
    // again and not left at America/Chicago.
    nvr->disconnect();
    EXPECT_FALSE(nvr->is_connected());
    EXPECT_EQ(nvr->device_timezone(), std::nullopt);
}

TEST_F(AxisTest, OldFirmwareFallsBackToBrandAndParameterZone)
{
    sim.firmware = AxisSimulator::Firmware::Old;
    sim.set_timezone("CST6CDT,M3.2.0,M11.1.0");
    auto nvr = connected();
    EXPECT_TRUE(nvr->is_connected());
    // The brand parameters that old firmware answers with give neither model nor serial number, so
    // both stay empty although the connection succeeded.
    EXPECT_EQ(nvr->model(), "");
    EXPECT_EQ(nvr->serial(), "");
    EXPECT_EQ(nvr->raw_device_timezone(), "CST6CDT,M3.2.0,M11.1.0");
    // The raw text is kept as reported, while this accessor gives the IANA name found for it.
    // ANGLE_RULE is treated differently: there the rule's own text serves as the clock's zone
    // name.
    EXPECT_EQ(nvr->device_timezone(), "America/Chicago");
    EXPECT_TRUE(logs.contains("brand info: root.Brand.Brand=AXIS"));
}

TEST_F(AxisTest, StaleNonceIsAnsweredOnce)
{
    sim.stale_once = true;
    auto nvr = connected();
    // connected() already checks that connecting worked. The count proves that a stale answer was
    // really given on the way, and that it was given only once.
    EXPECT_EQ(sim.stale_answers(), 1);
}

TEST_F(AxisTest, WrongPasswordFailsWithoutRetry)
{
    AxisCameraNVR nvr(connection("wrong"));
    // The adapter is built by hand because connected() expects success. The request limit below
    // comes from two interfaces with two requests each, the unauthenticated one and the one
    // answering the challenge: 2 * 2 = 4.
    EXPECT_THROW(nvr.connect(), vtcore::axis::AxisHttpError);
    EXPECT_FALSE(nvr.is_connected());
    // basicdeviceinfo, then the brand fallback: each refused once, never retried.
    EXPECT_LE(sim.server().request_count(), 4u);
    EXPECT_TRUE(logs.contains("Failed to connect to Axis camera"));
}

struct FaultCase
{
    const char *name;
    // Changes the simulator before the adapter connects, so the very first exchange meets the
    // fault.
    std::function<void(AxisSimulator &)> apply;
};

class AxisFaults : public AxisTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(AxisFaults, ConnectFailsCleanly)
{
    GetParam().apply(sim);
    AxisCameraNVR nvr(connection(PASSWORD, 1));
    // The faults surface as different errors, so only their common base class is required here.
    EXPECT_THROW(nvr.connect(), vtcore::Error);
    EXPECT_FALSE(nvr.is_connected());
    sim.server().release_stalls();
}

INSTANTIATE_TEST_SUITE_P(
    Generic, AxisFaults,
    ::testing::Values(FaultCase{"Status500", [](AxisSimulator &s) { s.fail_status = 500; }},
                      FaultCase{"Status503", [](AxisSimulator &s) { s.fail_status = 503; }},
                      FaultCase{"Stall", [](AxisSimulator &s) { s.stall = true; }},
                      FaultCase{"Drop", [](AxisSimulator &s) { s.drop = true; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AxisTest, OnlyEnabledViewAreasWithOneBasedCameraNumbers)
{
    // The name is split into two literals because a hex escape takes in all hex digits that
    // follow: written in one piece, the final "e" would become part of the escape.
    sim.set_view_areas({{0, true,
                         "Entr\xE9"
                         "e"},
                        {1, false, "Unused"},
                        {2, true, ""}});
    auto nvr = connected();
    // The disabled area 1 is left out, but the others keep their own ids. The list therefore holds
    // 0 and 2, and a position in it is not an id.
    const auto cams = nvr->load_cameras();
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0].id, "0");
    EXPECT_EQ(cams[0].name, "Entr\xC3\xA9"
                            "e"); // ISO-8859-1 converted to UTF-8
    EXPECT_EQ(cams[1].id, "2");
    // An area without a name is called after its one-based number: id 2 becomes "View Area 3".
    EXPECT_EQ(cams[1].name, "View Area 3");
    EXPECT_EQ(cams[0].vendor, "Axis");
    EXPECT_EQ(cams[0].physical_id, "ACCC8E123456");
    EXPECT_EQ(cams[0].display_text(), "Entr\xC3\xA9"
                                      "e (P3245-LVE)");

    // Ids count from zero and the camera parameter from one, so id 0 asks for camera=1 and id 2
    // for camera=3. The default stream uses the Quality profile and the secondary one Mobile.
    const std::string url = nvr->get_stream_url(cams[0]);
    EXPECT_NE(url.find("/axis-media/media.amp?camera=1&streamprofile=Quality"), std::string::npos);
    EXPECT_NE(nvr->get_stream_url(cams[1], "secondary").find("camera=3&streamprofile=Mobile"),
              std::string::npos);
    EXPECT_EQ(nvr->get_snapshot(cams[0], 640, 360), "\xFF\xD8\xFF\xE0jpeg-bytes\xFF\xD9");
    EXPECT_EQ(requests_to("/axis-cgi/jpg/image.cgi").back().query, "camera=1&resolution=640x360");
    nvr->disconnect();
    // The loaded camera list belongs to the connection and is emptied with it.
    EXPECT_TRUE(nvr->cameras().empty());
}

TEST_F(AxisTest, ArchiveRangeOfNewestFirstListWithRecordingInProgress)
{
    // The recordings are placed relative to the present, because the end of the range has to be
    // compared with the current time.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    sim.set_recordings(
        {{"old", "SD_DISK", now - hours(30) + microseconds(349296), now - hours(29), "1", nullptr},
         {"current", "SD_DISK", now - hours(2), std::nullopt, "1", nullptr}});
    sim.set_timezone(ANGLE_RULE);
    // The time connecting takes bounds the error of the measured clock offset. If it takes 40 ms,
    // the end of the range may lie up to 40 ms outside the two readings taken around the call.
    const auto connecting = time_point_cast<milliseconds>(system_clock::now());
    auto nvr = connected();
    // The camera's clock was measured while connecting: to within that call.
    const auto error = time_point_cast<milliseconds>(system_clock::now()) - connecting;
    const auto before = time_point_cast<milliseconds>(system_clock::now());
    const auto [first, last] = nvr->get_archive_range(camera("0", "cam"));
    const auto after = time_point_cast<milliseconds>(system_clock::now());
    ASSERT_TRUE(first && last);
    // The expected value is cut to milliseconds after the addition, not before, since the
    // microseconds of now and the 349296 added to them can carry into the next millisecond.
    EXPECT_EQ(*first, time_point_cast<milliseconds>(now - hours(30) + microseconds(349296)));
    // The empty stop time of the recording in progress reaches now on the camera's clock.
    EXPECT_GE(*last, before - error);
    EXPECT_LE(*last, after + error);
    // Shown in the camera's wall clock through the zone it reported.
    const auto clock = *nvr->last_clock();
    EXPECT_EQ(clock.zone_name(), ANGLE_RULE);
    // Both sides are compared as plain durations since the epoch, so the two to_local() functions
    // need not return the same time type.
    EXPECT_EQ(
        clock.to_local(*first).time_since_epoch(),
        vtcore::axis::CameraTimeZone::from_text(ANGLE_RULE).to_local(*first).time_since_epoch());
}

TEST_F(AxisTest, ArchiveRangeAbsentOnUnreadableList)
{
    sim.set_recordings({{"r", "SD_DISK", at(2026, 1, 1, 0), at(2026, 1, 1, 1), "1", nullptr}});
    auto nvr = connected();
    // Set after connecting, so the HTML page replaces the recording list and not the answers that
    // connect() needs. An unreadable list gives an empty range and a log line, not an exception.
    sim.body = AxisSimulator::Body::Html;
    const auto [a, b] = nvr->get_archive_range(camera("0", "cam"));
    EXPECT_FALSE(a || b);
    EXPECT_TRUE(logs.contains("list_recordings: XML parse error"));
}

// The last hour in the camera's wall clock, for each way a camera reports a zone six hours behind
// UTC, in winter and across both daylight-saving changes.
struct RangeCase
{
    const char *name;
    AxisSimulator::Firmware firmware;
    const char *zone;
    LocalDateTime start;
    LocalDateTime end;
    // The range as it must appear in the request, before percent encoding.
    const char *utc_start;
    const char *utc_end;
};

class AxisExportRange : public AxisTest, public ::testing::WithParamInterface<RangeCase>
{
};

TEST_P(AxisExportRange, AsksForTheRightUtcRange)
{
    const auto &c = GetParam();
    sim.firmware = c.firmware;
    sim.set_timezone(c.zone);
    // The recording runs from January to December 2026, so each case's range lies within it and
    // leads to exactly one export.
    sim.set_recordings({{"rec1", "SD_DISK", at(2026, 1, 1, 0), at(2026, 12, 1, 0), "1", clip(10)}});
    auto nvr = connected();
    ASSERT_TRUE(nvr->export_video(export_request(*nvr, c.start, c.end)));
    const auto list = requests_to("/axis-cgi/record/list.cgi");
    ASSERT_FALSE(list.empty());
    // The parameter is compared with the plain text here. The export query further down is
    // compared as sent, where each colon of the time has become %3A, and the order of its
    // parameters counts too.
    EXPECT_EQ(list.back().query_param("starttime"), c.utc_start);
    EXPECT_EQ(list.back().query_param("stoptime"), c.utc_end);
    const auto exports = requests_to("/axis-cgi/record/export/exportrecording.cgi");
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].query, std::string("schemaversion=1&recordingid=rec1&diskid=SD_DISK&"
                                            "exportformat=matroska&starttime=") +
                                    vtcore::http::percent_encode(c.utc_start) +
                                    "&stoptime=" + vtcore::http::percent_encode(c.utc_end));
}

using Fw = AxisSimulator::Firmware;
// In winter 08:00 on the wall is 08:00 + 6 h = 14:00Z. In spring 01:30 + 6 h = 07:30Z and 03:30 +
// 5 h = 08:30Z. In autumn the first 01:00 is still summer time, 01:00 + 5 h = 06:00Z, while 02:00
// + 6 h = 08:00Z, so one hour on the wall covers two real ones.
INSTANTIATE_TEST_SUITE_P(
    Zones, AxisExportRange,
    ::testing::Values(
        RangeCase{"IanaWinter", Fw::Current, "America/Chicago", wall(2026, 1, 15, 8),
                  wall(2026, 1, 15, 9), "2026-01-15T14:00:00Z", "2026-01-15T15:00:00Z"},
        RangeCase{"PosixTableWinter", Fw::Old, "CST6CDT,M3.2.0,M11.1.0", wall(2026, 1, 15, 8),
                  wall(2026, 1, 15, 9), "2026-01-15T14:00:00Z", "2026-01-15T15:00:00Z"},
        RangeCase{"AngleWinterCurrent", Fw::Current, ANGLE_RULE.c_str(), wall(2026, 1, 15, 8),
                  wall(2026, 1, 15, 9), "2026-01-15T14:00:00Z", "2026-01-15T15:00:00Z"},
        RangeCase{"AngleWinterOld", Fw::Old, ANGLE_RULE.c_str(), wall(2026, 1, 15, 8),
                  wall(2026, 1, 15, 9), "2026-01-15T14:00:00Z", "2026-01-15T15:00:00Z"},
        // Spring forward: 01:30 to 03:30 on the wall is one real hour.
        RangeCase{"AngleSpringForward", Fw::Current, ANGLE_RULE.c_str(), wall(2026, 3, 8, 1, 30),
                  wall(2026, 3, 8, 3, 30), "2026-03-08T07:30:00Z", "2026-03-08T08:30:00Z"},
        RangeCase{"IanaSpringForward", Fw::Current, "America/Chicago", wall(2026, 3, 8, 1, 30),
                  wall(2026, 3, 8, 3, 30), "2026-03-08T07:30:00Z", "2026-03-08T08:30:00Z"},
        // Fall back: 01:00 to 01:59 happens twice; the first is taken, 02:00 is standard time.
        RangeCase{"AngleFallBack", Fw::Old, ANGLE_RULE.c_str(), wall(2026, 11, 1, 1, 0),
                  wall(2026, 11, 1, 2, 0), "2026-11-01T06:00:00Z", "2026-11-01T08:00:00Z"},
        RangeCase{"IanaFallBack", Fw::Current, "America/Chicago", wall(2026, 11, 1, 1, 0),
                  wall(2026, 11, 1, 2, 0), "2026-11-01T06:00:00Z", "2026-11-01T08:00:00Z"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AxisTest, UnknownZoneNameConvertsAsUtcWithWarning)
{
    sim.set_timezone("Mars/Olympus_Mons");
    sim.set_recordings({{"rec1", "SD_DISK", at(2026, 1, 1, 0), at(2026, 12, 1, 0), "1", clip(10)}});
    auto nvr = connected();
    ASSERT_TRUE(
        nvr->export_video(export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9))));
    EXPECT_TRUE(logs.contains(
        "Unknown Axis timezone 'Mars/Olympus_Mons'; defaulting export conversion to UTC"));
    // The fallback is visible to callers as the zone UTC, and the wall clock time then goes out
    // unshifted: 08:00 stays 08:00Z.
    EXPECT_EQ(nvr->device_timezone(), "UTC");
    EXPECT_EQ(requests_to("/axis-cgi/record/list.cgi").back().query_param("starttime"),
              "2026-01-15T08:00:00Z");
}

TEST_F(AxisTest, OneRecordingWritesTheOutputPathAsMatroska)
{
    const auto media = clip(30);
    sim.set_recordings({{"rec1", "SD_DISK", at(2026, 1, 1, 0), at(2026, 12, 1, 0), "1", media}});
    auto nvr = connected();
    std::vector<double> progress;
    // The requested name ends in .MP4, but the camera delivers Matroska, so the adapter must
    // replace the extension and leave no file under the requested name.
    const auto request =
        export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9), "clip.MP4");
    const auto result =
        nvr->export_video_detailed(request, [&](double f) { progress.push_back(f); }, {});
    ASSERT_TRUE(result.ok) << result.error;
    const fs::path written = dir / "exports" / "clip.mkv";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_FALSE(fs::exists(dir / "exports" / "clip.MP4"));
    // A single recording is stored exactly as received. That is why the size and hash in the
    // result can be compared with the source clip.
    EXPECT_EQ(*read_file(written), *media);
    EXPECT_EQ(result.bytes, media->size());
    EXPECT_EQ(result.sha256, vtcore::crypto::Sha256::of(*media));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    // Reports before the last one stay at 0.99 or below, so 1.0 is seen only at the end.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_LE(progress[i], 0.99);
    EXPECT_EQ(opencv_frames(written), 30);
}

TEST_F(AxisTest, TwoRecordingsAreJoinedInTimeOrderIntoTheOutputThatOpensInBothReaders)
{
    // Listed newest first by the camera; the older one is the 1 s clip, the newer the 2 s clip.
    const auto older = clip(30);
    const auto newer = clip(60);
    sim.set_timezone(ANGLE_RULE);
    // The recordings meet at 08:10Z, inside the requested 07:30Z to 08:30Z, so both are needed.
    // The second has no stop time because it is still in progress.
    sim.set_recordings(
        {{"recA", "SD_DISK", at(2026, 3, 8, 7, 0), at(2026, 3, 8, 8, 10), "1", older},
         {"recB", "SD_DISK", at(2026, 3, 8, 8, 10), std::nullopt, "1", newer}});
    auto nvr = connected();
    // The last hour of the camera's wall clock across its spring change: 01:30 to 03:30 local.
    const auto request =
        export_request(*nvr, wall(2026, 3, 8, 1, 30), wall(2026, 3, 8, 3, 30), "hour.mkv");
    const auto result = nvr->export_video_detailed(request, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    const fs::path out = request.output_path;
    ASSERT_TRUE(fs::exists(out));
    // One file: the camera's recordings are not left beside it, nor a partial file.
    for (const auto &entry : fs::directory_iterator(dir / "exports"))
        EXPECT_EQ(entry.path(), out);
    // Size and hash must describe the joined file, so they are compared with the file read back
    // from disk and not with the source clips.
    EXPECT_EQ(result.bytes, fs::file_size(out));
    EXPECT_EQ(result.sha256, vtcore::crypto::Sha256::of(*read_file(out)));
    // The older recording first: 1 s, then the 2 s one.
    EXPECT_NEAR(probe_duration(out), 3.0, 0.15);
    // 30 frames from the older clip and 60 from the newer one: none may be lost where they join.
    EXPECT_EQ(opencv_frames(out), 90);
    // The segment files are gone by now, so the log is the place left to see their names and their
    // individual hashes.
    for (const char *segment : {"hour_seg1.mkv", "hour_seg2.mkv"})
        EXPECT_TRUE(logs.contains(segment)) << segment;
    EXPECT_TRUE(logs.contains("SHA-256 " + vtcore::crypto::Sha256::of(*older)));
    EXPECT_TRUE(logs.contains("SHA-256 " + vtcore::crypto::Sha256::of(*newer)));
    const auto queries = sim.export_queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_NE(queries[0].find("recordingid=recA"), std::string::npos);
    EXPECT_NE(queries[1].find("recordingid=recB"), std::string::npos);
    // Each recording is asked for the whole range, not for its own share: recA ends at 08:10Z, yet
    // its request still runs to 08:30Z.
    EXPECT_NE(queries[0].find("starttime=2026-03-08T07%3A30%3A00Z"), std::string::npos);
    EXPECT_NE(queries[0].find("stoptime=2026-03-08T08%3A30%3A00Z"), std::string::npos);
}

struct ExportFaultCase
{
    const char *name;
    AxisSimulator::ExportFault fault;
    const char *message;
};

class AxisExportFaults : public AxisTest, public ::testing::WithParamInterface<ExportFaultCase>
{
};

TEST_P(AxisExportFaults, FailsAndLeavesNoFile)
{
    const auto media = clip(30);
    // 08:00 to 09:00 in Chicago is 14:00Z to 15:00Z, and the recordings meet at 14:30Z. The export
    // therefore works with several segments, and none of them may remain after a failure.
    sim.set_recordings(
        {{"recA", "SD_DISK", at(2026, 1, 15, 13), at(2026, 1, 15, 14, 30), "1", media},
         {"recB", "SD_DISK", at(2026, 1, 15, 14, 30), at(2026, 1, 15, 16), "1", media}});
    auto nvr = connected();
    // Set once the adapter is connected, so that only the export meets the fault.
    sim.export_fault = GetParam().fault;
    sim.truncate_at = static_cast<std::int64_t>(media->size() / 2);
    const auto result = nvr->export_video_detailed(
        export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9)), {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(GetParam().message), std::string::npos) << result.error;
    // Neither the output, nor a segment, nor a partial file.
    EXPECT_TRUE(fs::is_empty(dir / "exports"));
    EXPECT_TRUE(logs.contains("Axis video export failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AxisExportFaults,
    ::testing::Values(
        ExportFaultCase{"GeneralError", AxisSimulator::ExportFault::GeneralError,
                        "The camera refused the export: Recording is locked by another export"},
        ExportFaultCase{"Empty", AxisSimulator::ExportFault::Empty, "empty export"},
        ExportFaultCase{"CutWithLength", AxisSimulator::ExportFault::TruncatedLength, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AxisTest, CutExportWithoutLengthIsWrittenShortForTheProbe)
{
    // Exports end with the connection, so a cut one looks complete to the adapter; its covered
    // time is what the export worker's probe checks.
    const auto media = clip(60);
    // One recording is used, so its bytes go straight to the output and the file's size shows
    // exactly where the transfer was cut.
    sim.set_recordings({{"rec1", "SD_DISK", at(2026, 1, 1, 0), at(2026, 12, 1, 0), "1", media}});
    auto nvr = connected();
    sim.export_fault = AxisSimulator::ExportFault::Truncated;
    sim.truncate_at = static_cast<std::int64_t>(media->size() / 3);
    const auto request = export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9));
    // The export reports success although two thirds of the bytes are missing. Callers therefore
    // cannot take true as proof that the requested time is covered.
    ASSERT_TRUE(nvr->export_video(request));
    EXPECT_EQ(fs::file_size(request.output_path), media->size() / 3);
    EXPECT_LT(opencv_frames(request.output_path), 60);
}

TEST_F(AxisTest, NoRecordingsInRangeFailsWithoutFile)
{
    sim.set_recordings({});
    auto nvr = connected();
    EXPECT_FALSE(
        nvr->export_video(export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9))));
    // With nothing to fetch, the export ends before it creates the output directory. In the
    // failing and cancelled exports the directory does exist and is merely empty.
    EXPECT_FALSE(fs::exists(dir / "exports"));
    EXPECT_TRUE(logs.contains("Axis export: no recordings found between 2026-01-15T14:00:00Z and "
                              "2026-01-15T15:00:00Z"));
}

TEST_F(AxisTest, CancelledExportLeavesNoFile)
{
    sim.set_recordings({{"rec1", "SD_DISK", at(2026, 1, 1, 0), at(2026, 12, 1, 0), "1", clip(30)}});
    auto nvr = connected();
    std::stop_source stop;
    // The stop is requested before the export starts, which makes the outcome independent of
    // timing.
    stop.request_stop();
    const auto result = nvr->export_video_detailed(
        export_request(*nvr, wall(2026, 1, 15, 8), wall(2026, 1, 15, 9)), {}, stop.get_token());
    EXPECT_FALSE(result.ok);
    // Cancelling sets its own flag besides ok being false, so a caller can tell it from a failure.
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(fs::is_empty(dir / "exports"));
}

TEST_F(AxisTest, ClockFromWhicheverInterfaceTheFirmwareHas)
{
    using DateText = AxisSimulator::DateText;
    // The simulated camera runs 90 seconds ahead of this machine. Both the client's reading and
    // the adapter's offset have to show that.
    sim.clock_offset_ms = 90'000;
    const struct
    {
        Fw firmware;
        DateText date_text;
        const char *source;
    } cases[] = {
        // AXIS OS 12: only /config/rest/time/v2 tells the time (time.cgi and date.cgi are gone).
        {Fw::Os12, DateText::MonthDayYear, "time v2"},
        {Fw::Current, DateText::MonthDayYear, "time.cgi"},
        {Fw::Old, DateText::MonthDayYear, "date.cgi"},
        // AXIS OS 10 and older: the "date" command's text.
        {Fw::Old, DateText::Unix, "date.cgi"},
    };
    // Two of the four cases use old firmware and each asks date.cgi three times, which gives the 2
    // * 3 = 6 requests expected after the loop.
    for (const auto &c : cases) {
        sim.firmware = c.firmware;
        sim.date_text = c.date_text;
        vtcore::axis::AxisClient client("127.0.0.1", sim.server().port(), USER, PASSWORD);
        // Durations are taken from the steady clock, since an adjustment of the system clock
        // during the call would distort them.
        const auto before = steady_clock::now();
        const auto clock = client.get_device_clock();
        const auto call = duration_cast<milliseconds>(steady_clock::now() - before);
        EXPECT_EQ(clock.source, c.source);
        // The camera's zone is America/Chicago: its wall clock is six or five hours behind UTC.
        const auto chicago = vtcore::axis::CameraTimeZone::from_text("America/Chicago");
        // Taken after the call, so the camera's reading may be older by as much as the call
        // lasted. That duration, plus the resolution of the interface, is the allowed difference.
        const auto expected = time_point_cast<milliseconds>(system_clock::now()) + seconds(90);
        // date.cgi shows whole seconds; the time APIs microseconds.
        const auto resolution = c.firmware == Fw::Old ? milliseconds(1000) : milliseconds(1);
        // date.cgi gives the wall clock only, time.cgi the instant only, time v2 both.
        ASSERT_EQ(clock.local.has_value(), c.firmware != Fw::Current) << c.source;
        ASSERT_EQ(clock.utc.has_value(), c.firmware != Fw::Old) << c.source;
        // A wall clock reading cannot be compared with an instant directly, so it goes through the
        // camera's zone first.
        if (clock.local)
            EXPECT_LE(abs(chicago.to_utc(*clock.local) - expected), call + resolution) << c.source;
        if (clock.utc)
            EXPECT_LE(abs(*clock.utc - expected), call + resolution) << c.source;
        EXPECT_EQ(clock.zone, c.firmware == Fw::Os12 ? "America/Chicago" : "") << c.source;
        // And the adapter's offset from it.
        auto nvr = connected();
        // The offset is measured in a new exchange, so its tolerance comes from the duration of
        // this call and not from the client's call above.
        const auto asked = steady_clock::now();
        const auto offset = nvr->clock_offset();
        const auto took = duration_cast<milliseconds>(steady_clock::now() - asked);
        ASSERT_TRUE(offset) << c.source;
        EXPECT_LE(abs(*offset - milliseconds(90'000)), took + resolution) << c.source;
    }
    // Only old firmware is asked date.cgi (by the client, the adapter's connect and its
    // clock_offset: three times per case), after the newer interfaces refused.
    EXPECT_EQ(requests_to("/axis-cgi/date.cgi").size(), 6u);
}

// The wall clock time is returned as it stands: the zone abbreviation may be present or absent
// without changing the result. Days padded with a zero or a blank are both read. An unknown month,
// a date such as 30 February, hour 25 or an ISO timestamp gives an empty result, not an exception.
TEST(AxisDateCgi, BothTextsOfOldFirmware)
{
    using vtcore::axis::parse_date_cgi;
    const auto jan4 = vtcore::axis::LocalTime(local_days(year(2027) / January / 4) + hours(10) +
                                              minutes(46) + seconds(29));
    EXPECT_EQ(parse_date_cgi("Mon Jan 04 10:46:29 CST 2027"), jan4);
    EXPECT_EQ(parse_date_cgi("Mon Jan  4 10:46:29 CST 2027\n"), jan4);
    EXPECT_EQ(parse_date_cgi("Mon Jan 04 10:46:29 2027"), jan4);
    EXPECT_EQ(parse_date_cgi("Jan 04, 2027 10:46:29"), jan4);
    for (const char *bad : {"", "Mon Foo 04 10:46:29 CST 2027", "Mon Feb 30 10:46:29 CST 2027",
                            "Jan 04, 2027 25:46:29", "2027-01-04T10:46:29Z"})
        EXPECT_FALSE(parse_date_cgi(bad)) << bad;
}

TEST_F(AxisTest, ClockWithNeitherInterfaceIsAnError)
{
    auto nvr = connected();
    // The adapter has to be connected first, otherwise the error could come from connect() and not
    // from the failed clock requests.
    sim.fail_status = 404;
    EXPECT_THROW(nvr->clock_offset(), vtcore::Error);
}

TEST_F(AxisTest, SoapCallsAndFaultLogging)
{
    AxisClient client("127.0.0.1", sim.server().port(), USER, PASSWORD);
    const std::string rules = client.get_action_rules_xml();
    const auto root = vtcore::xml::parse(rules, "rules");
    const auto *rule = root.find("ActionRule");
    ASSERT_NE(rule, nullptr);
    const auto parsed = vtcore::axis::AxisRule::from_xml_element(*rule);
    EXPECT_EQ(parsed.rule_id, "3");
    EXPECT_EQ(parsed.name, "Record");
    EXPECT_TRUE(parsed.enabled);

    try {
        // The simulator has no such rule and answers with a SOAP fault. The exception carries the
        // HTTP status, while the fault's own text goes to the log.
        client.remove_action_rule_xml("missing");
        ADD_FAILURE() << "no error";
    } catch (const vtcore::axis::AxisHttpError &e) {
        EXPECT_EQ(e.status(), 400);
    }
    EXPECT_TRUE(
        logs.contains("VAPIX SOAP 400 Bad Request \u2014 Text: The action rule does not exist"));

    // The name holds all three characters that must be escaped in XML text. Inserted as it is, it
    // would break the envelope, which is parsed again at the end to prove that it is well-formed.
    client.add_scheduled_event_xml("Night <&> shift", "DTSTART:19700101T220000");
    const auto soap = requests_to("/vapix/services");
    const auto &last = soap.back();
    EXPECT_EQ(last.header("content-type"), "application/soap+xml; charset=utf-8");
    EXPECT_NE(last.body.find("<aev:Name>Night &lt;&amp;&gt; shift</aev:Name>"), std::string::npos);
    // rfind() with position 0 can match only at the very start, so this checks that the body
    // begins with the declaration and the envelope.
    EXPECT_EQ(last.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope", 0), 0u);
    EXPECT_NO_THROW(vtcore::xml::parse(last.body, "envelope"));
}

// A body that is not XML is returned as text, cut to 500 characters, here from 800. From a SOAP
// fault the trimmed text is taken and labelled with its element's name, and XML without a fault
// comes back unchanged.
TEST(AxisClientStatic, SoapFaultDetails)
{
    EXPECT_EQ(AxisClient::soap_fault_detail(""), "(empty body)");
    const std::string text(800, 'x');
    EXPECT_EQ(AxisClient::soap_fault_detail(text), text.substr(0, 500));
    EXPECT_EQ(
        AxisClient::soap_fault_detail(
            "<Envelope><Body><Fault><faultstring> broken </faultstring></Fault></Body></Envelope>"),
        "faultstring: broken");
    EXPECT_EQ(AxisClient::soap_fault_detail("<a><b/></a>"), "<a><b/></a>");
}

// A single recording keeps the requested name and gets the Matroska extension, unless it already
// has one in either case. With several, each gets a number counted from 1 before the extension.
TEST(AxisAdapterStatic, SegmentPaths)
{
    EXPECT_EQ(AxisCameraNVR::segment_paths("/x/out.mp4", 1),
              std::vector<std::string>{"/x/out.mkv"});
    EXPECT_EQ(AxisCameraNVR::segment_paths("/x/out.MKV", 1),
              std::vector<std::string>{"/x/out.MKV"});
    EXPECT_EQ(AxisCameraNVR::segment_paths("/x/out.avi", 3),
              (std::vector<std::string>{"/x/out_seg1.mkv", "/x/out_seg2.mkv", "/x/out_seg3.mkv"}));
}

} // namespace

namespace {

// The client's reading of JSON CGI and REST answers, against a bare loopback server.
class AxisClientAnswers : public ::testing::Test
{
protected:
    void answer(int status, std::string body)
    {
        // Status and body are captured by value because the handler runs later, when this
        // function's parameters no longer exist.
        server.set_handler([status, body](Exchange &ex) {
            ex.respond(status, body, {{"Content-Type", "application/json"}});
        });
    }
    // Declared before the client because the client's initialiser asks it for the port. It answers
    // 404 until a test calls answer().
    casemire::test::fake_http::Server server{[](Exchange &ex) { ex.respond(404); }};
    AxisClient client{"127.0.0.1", server.port(), USER, PASSWORD};
};

TEST_F(AxisClientAnswers, JsonErrorWithoutMessageFailsWithTheErrorMember)
{
    // The status is 200, so the failure has to be recognised from the body. With no message in it,
    // the whole error member is shown as JSON.
    answer(200, R"({"apiVersion":"1.0","error":{"code":2003}})");
    try {
        client.json_request("schedule.cgi", "listSchedules");
        ADD_FAILURE() << "no error";
    } catch (const vtcore::axis::AxisApiError &e) {
        EXPECT_STREQ(e.what(), R"(VAPIX JSON API error: {"code":2003})");
    }
    const auto sent = nlohmann::json::parse(server.requests().back().body);
    // The whole object is compared, so a call without parameters must not send an extra key for
    // them.
    EXPECT_EQ(sent, (nlohmann::json{{"apiVersion", "1.0"}, {"method", "listSchedules"}}));
}

TEST_F(AxisClientAnswers, RestErrorCarriesItsMessageAndEmptyBodyIsEmptyMap)
{
    answer(200, R"({"status":"error","error":{"code":7,"message":"Schedule name taken"}})");
    try {
        client.create_schedule_rest("Night", nlohmann::json::object());
        ADD_FAILURE() << "no error";
    } catch (const vtcore::axis::AxisApiError &e) {
        EXPECT_STREQ(e.what(), "VAPIX REST API error: Schedule name taken");
    }
    // An empty body with a successful status counts as an empty object, while the same body with
    // status 503 is an HTTP error. The two kinds of failure have separate exception types.
    answer(200, "");
    EXPECT_EQ(client.rest_request("GET", "/config/rest/time/v2"), nlohmann::json::object());
    answer(503, "");
    EXPECT_THROW(client.get_time_settings(), vtcore::axis::AxisHttpError);
}

TEST_F(AxisClientAnswers, ExportWithoutTimesSendsNoTimeKeys)
{
    // The target is built without any request being made. Empty times leave out both keys
    // entirely, rather than sending them without a value.
    EXPECT_EQ(AxisClient::export_target("20261214_1", "SD_DISK", "matroska", {}, {}),
              "/axis-cgi/record/export/exportrecording.cgi?schemaversion=1&recordingid=20261214_1&"
              "diskid=SD_DISK&exportformat=matroska");
}

TEST_F(AxisClientAnswers, VideoSourcesFallBackToOneCameraWhenUnreadable)
{
    // A failed query does not throw here. The caller gets a single source standing for the first
    // camera, so a device whose list cannot be read still has one to offer.
    answer(500, "");
    const auto sources = client.list_video_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].id, "0"); // camera=1
    EXPECT_EQ(sources[0].name, "Camera");
}

} // namespace
