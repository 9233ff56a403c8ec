// Hikvision ISAPI client and recorder adapter against a loopback ISAPI device.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "support/fake_http/hikvision_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/adapters/hikvision_nvr.h"
#include "vtcore/adapters/registry.h"
#include "vtcore/crypto/sha256.h"
#include "vtcore/hikvision/client.h"
#include "vtcore/hikvision/device_time.h"
#include "vtcore/hikvision/media.h"
#include "vtcore/hikvision/models.h"
#include "vtcore_log_capture.h"

namespace {

using namespace vtcore::adapters;
using casemire::test::fake_http::HikvisionSimulator;
using testing::HasSubstr;
using testing::Not;
using vtcore::hikvision::DownloadForm;
using vtcore::hikvision::HikvisionClient;
using vtcore::hikvision::parse_xml_text;
namespace fs = std::filesystem;

const char *const USER = "admin";
// Characters that need care in an address, a query and XML.
const char *const PASSWORD = "S3cret&Pass:w0rd";
// The device's clock digits where the test recordings start.
const char *const DAY = "2026-12-14";

// A wall-clock reading without any zone, on the date that DAY spells as text. The date is written
// out a second time here, so the two have to change together.
LocalDateTime at(int h, int m, int s)
{
    using namespace std::chrono;
    return LocalDateTime{local_days(year(2026) / December / 14) + hours(h) + minutes(m) +
                         seconds(s)};
}

// Counts the device's wall-clock digits as if they were UTC, which is how the simulator's "Z"
// strings are read. at(9, 0, 5) on the face is midnight of DAY plus 32405, directly comparable
// with the start and end of a window the simulator recorded.
std::int64_t sim_seconds(int h, int m, int s)
{
    return HikvisionSimulator::seconds_of(std::string(DAY) + "T00:00:00Z") + h * 3600 + m * 60 + s;
}

// The device's form of a time: local digits followed by a "Z" that does not mean UTC. iso(9, 0, 5)
// gives "2026-12-14T09:00:05Z", 20 characters, which fits the buffer with its terminator.
std::string iso(int h, int m, int s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02dZ", DAY, h, m, s);
    return buf;
}

// The password is a parameter so that login tests can pass a wrong one; the simulator itself is
// built with PASSWORD.
NVRConnection connection_to(const HikvisionSimulator &sim, std::string password = PASSWORD)
{
    NVRConnection c;
    c.nvr_type = NVRType::HIKVISION;
    c.server_url = sim.base_url();
    c.username = USER;
    c.password = std::move(password);
    c.timeout = 10;
    return c;
}

// Sets just what an export needs. The id becomes the track ("1" is asked for as track 101) and the
// name turns up in error texts such as "No recordings of Front Door between".
NVRCamera channel(std::string id, std::string name = "Front Door")
{
    NVRCamera c;
    c.id = std::move(id);
    c.name = std::move(name);
    return c;
}

// The test footage: 20 s at 10 frames/s with the frame number burned into every picture, one
// keyframe a second. The recorder's two recording files are its two halves (09:00:00-09:00:10
// and 09:00:10-09:00:20); a window is cut from it and encoded as an MPEG program stream, as the
// recorder sends footage.
class Footage
{
public:
    // Expected picture numbers are seconds times this rate, so 09:00:05 is picture 50. The "-g 10"
    // in window() and the literal numbers in the tests repeat the value and have to follow it.
    static constexpr int FPS = 10;

    // A clip that can't be made is recorded as a test failure but does not stop the constructor;
    // later cuts then fail too, with ffmpeg's output in the message.
    Footage()
    {
        casemire::test::ClipSpec spec;
        spec.frame_count = 20 * FPS;
        spec.fps_num = FPS;
        spec.gop = FPS;
        // Without B-frames pictures are stored in the order they are shown, so a cut at a second
        // holds exactly that second's numbers.
        spec.b_frames = 0;
        std::string error;
        full_ = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
        EXPECT_FALSE(full_.empty()) << error;
    }

    // Frames [start, end) seconds after 09:00:00.
    std::string window(std::int64_t start, std::int64_t end)
    {
        // The lock is held through the whole ffmpeg run, not just the cache lookup, so two
        // requests for the same window can't write the same output file at once.
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(start, end);
        if (const auto it = cache_.find(key); it != cache_.end())
            return it->second;
        const fs::path out =
            dir_ / ("w" + std::to_string(start) + "_" + std::to_string(end) + ".mpg");
        // "-ss" stands after "-i", so ffmpeg decodes from the beginning and drops pictures up to
        // the exact start. Encoding anew gives the cut its own opening keyframe. "-t" is a length,
        // not an end: window(5, 10) runs with "-ss 5 -t 5" and yields pictures 50 to 99. "2>&1"
        // brings ffmpeg's complaints into the failure message.
        const std::string command = "ffmpeg -v error -y -i " +
                                    casemire::test::shell_quote(full_.string()) + " -ss " +
                                    std::to_string(start) + " -t " + std::to_string(end - start) +
                                    " -c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p -f mpeg " +
                                    casemire::test::shell_quote(out.string()) + " 2>&1";
        std::string output;
        EXPECT_EQ(casemire::test::run_command(command, &output), 0) << output;
        std::string data = casemire::test::read_file(out);
        // An empty cut is never kept: it would fail every later test that asks for this window,
        // and it says here what ffmpeg reported.
        EXPECT_FALSE(data.empty())
            << "no footage cut for seconds " << start << "-" << end << ": " << output;
        if (!data.empty())
            cache_[key] = data;
        // An empty cut is still returned to the caller, after the failure has been recorded, so
        // the next request for the window tries again.
        return data;
    }

    // Serves windows of the footage for track 101 of a simulator.
    void serve(HikvisionSimulator &sim)
    {
        // The simulator asks in seconds of its own clock, while window() counts from 09:00:00,
        // hence the subtraction. A request for 09:00:05 to 09:00:10 becomes window(5, 10).
        const std::int64_t base = sim_seconds(9, 0, 0);
        // The callback keeps a pointer to this object, which therefore has to outlive the
        // simulator; the static in footage() ensures that. The track argument is ignored.
        sim.set_media_source([this, base](const std::string &, std::int64_t s, std::int64_t e) {
            return window(s - base, e - base);
        });
        // The two files meet at 09:00:10 with neither gap nor overlap, so a range across that
        // second needs two downloads and any picture lost or repeated at the seam shows in the
        // numbers.
        sim.set_recordings({{"101", iso(9, 0, 0), iso(9, 0, 10), "00000000540000000"},
                            {"101", iso(9, 0, 10), iso(9, 0, 20), "00000000541000000"}});
    }

private:
    fs::path full_;
    casemire::test::TempDir dir_;
    std::mutex mutex_;
    // Keyed by start and end in seconds after 09:00:00, and guarded by mutex_. Windows that
    // overlap but differ in either value are separate entries.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> cache_;
};

// Built on first use and shared by the tests of one process, so the clip is prepared once and a
// window that several tests want is cut once.
Footage &footage()
{
    static Footage f;
    return f;
}

// Burned frame numbers of every picture of a file, read with OpenCV's FFmpeg backend.
std::vector<int> frame_numbers(const fs::path &file)
{
    // A file that can't be opened gives an empty list instead of an exception. Callers therefore
    // check the size with ASSERT before they index or call front().
    cv::VideoCapture cap(file.string(), cv::CAP_FFMPEG);
    std::vector<int> numbers;
    cv::Mat frame;
    while (cap.isOpened() && cap.read(frame))
        numbers.push_back(casemire::test::burned_frame_number(frame));
    return numbers;
}

// Gives every test a fresh simulator, log capture and temporary folder. The parameterised suites
// that derive from it inherit the TearDown checks, so a password leak in any of their cases fails
// that case.
class HikvisionTest : public ::testing::Test
{
protected:
    // Nothing that went on the wire and nothing logged holds the password, and every request
    // declared an XML body.
    void TearDown() override
    {
        for (const auto &r : sim.server().requests()) {
            EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos) << r.raw;
            // Looks for the first part of the password alone because escaping changes the rest:
            // "S3cret%26Pass%3Aw0rd" or "S3cret&amp;Pass:w0rd" would slip past a search for the
            // full text.
            EXPECT_EQ(r.raw.find("S3cret"), std::string::npos) << r.raw;
            // A missing header becomes the empty string and so fails like a wrong one.
            EXPECT_EQ(r.header("content-type").value_or(""), "application/xml") << r.target;
        }
        for (const auto &line : logs.lines())
            EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    }

    // Goes through the registry, as an application would. Connecting already causes traffic, so
    // tests that count requests filter them by path or take a difference instead of using the
    // total.
    std::unique_ptr<NVRBase> connected()
    {
        auto nvr = create_nvr(connection_to(sim));
        nvr->connect();
        return nvr;
    }

    // A range given in the device's wall clock, which the simulator keeps at UTC+1
    // ("CST-1:00:00") unless a test sets its clock.
    ExportRequest request(int h0, int m0, int s0, int h1, int m1, int s1,
                          const std::string &name = "export.mkv")
    {
        // Only the zone is set, which is enough to turn a wall reading into an instant: 09:00:05
        // at UTC+1 becomes 08:00:05 UTC. The adapter has to undo this with the zone the device
        // reports, so a mistake there shows as a search shifted by hours.
        RecorderClock clock;
        clock.zone = vtcore::hikvision::parse_zone_text("CST-1:00:00");
        ExportRequest r;
        r.camera = channel("1");
        r.start_time = clock.from_local(at(h0, m0, s0));
        r.end_time = clock.from_local(at(h1, m1, s1));
        // Nothing here creates "case/exports", so the export has to make the folder itself.
        r.output_path = (tmp / "case" / "exports" / name).string();
        return r;
    }

    // The path is compared without its query, so a download counts whether its address travels in
    // the query or in a body. The result is a copy and does not grow with later requests.
    std::vector<casemire::test::fake_http::Request> requests_to(const std::string &path)
    {
        std::vector<casemire::test::fake_http::Request> out;
        // Each request is a Digest challenge and its answer: count the answers.
        for (auto &r : sim.server().requests())
            if (r.path == path && r.header("authorization"))
                out.push_back(r);
        return out;
    }

    // No file and no temporary file of the export is left in its folder.
    void expect_nothing_left(const ExportRequest &r) const
    {
        // A folder that was never created passes too, as an export may fail before it gets as far
        // as writing.
        const fs::path dir = fs::path(r.output_path).parent_path();
        if (!fs::exists(dir))
            return;
        for (const auto &entry : fs::directory_iterator(dir))
            ADD_FAILURE() << "left behind: " << entry.path();
    }

    // Declared before the simulator, so it is constructed first and destroyed last and can catch
    // what is logged during the simulator's whole life.
    VtcoreLogCapture logs;
    // TearDown inspects the requests of this simulator. A test that builds a second one for
    // another kind of device gets just the log check for that one.
    HikvisionSimulator sim{USER, PASSWORD, HikvisionSimulator::Profile::Nvr};
    casemire::test::TempDir tmp;
};

// ---- XML reading ----

TEST(HikvisionXml, ChildTextIgnoresTheNamespaceAndOnlyLooksAtDirectChildren)
{
    const auto with_ns = vtcore::xml::parse(
        R"(<DeviceInfo xmlns="http://www.hikvision.com/ver20/XMLSchema"><model>DS-7608NI-K2</model><extra><serialNumber>X</serialNumber></extra><deviceName></deviceName></DeviceInfo>)",
        "test");
    const auto without_ns =
        vtcore::xml::parse("<DeviceInfo><model>DS-7608NI-K2</model></DeviceInfo>", "test");
    EXPECT_EQ(parse_xml_text(with_ns, "model"), "DS-7608NI-K2");
    EXPECT_EQ(parse_xml_text(without_ns, "model"), "DS-7608NI-K2");
    // serialNumber sits inside "extra", one level down, so the default comes back; a search of the
    // whole tree would return "X".
    EXPECT_EQ(parse_xml_text(with_ns, "serialNumber", "none"), "none");
    // An element that is present but empty counts as missing and gives the default. Without a
    // default the answer is empty text, as the next check shows.
    EXPECT_EQ(parse_xml_text(with_ns, "deviceName", "Unknown"), "Unknown");
    EXPECT_EQ(parse_xml_text(without_ns, "deviceName"), "");
}

TEST(HikvisionXml, SearchDocumentIsTheFormEveryFirmwareTakes)
{
    // The pattern is a random (version 4) UUID in capitals and braces: the third group starts with
    // 4 and the fourth with 8, 9, A or B.
    const std::string id = HikvisionClient::new_search_id();
    EXPECT_THAT(id,
                testing::MatchesRegex(
                    R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})"));
    EXPECT_NE(id, HikvisionClient::new_search_id());
    const std::string doc = HikvisionClient::search_document("1201", "2026-12-14T09:00:00Z",
                                                             "2026-12-14T09:30:00Z", id);
    // rfind with position 0 is a "starts with" test. It pins down that neither an XML declaration
    // nor a namespace comes before the search id.
    EXPECT_EQ(doc.rfind("<CMSearchDescription version=\"1.0\"><searchID>" + id, 0), 0u) << doc;
    EXPECT_THAT(doc, HasSubstr("<trackList><trackID>1201</trackID></trackList>"));
    EXPECT_THAT(doc, HasSubstr("<startTime>2026-12-14T09:00:00Z</startTime><endTime>"
                               "2026-12-14T09:30:00Z</endTime>"));
    // The element name is matched exactly as the client writes it, "Postion" included; correcting
    // the spelling on one side would break the match.
    EXPECT_THAT(doc, HasSubstr("<maxResults>100</maxResults><searchResultPostion>0<"));
    // The hand-written document in StrictSearchAnswerIsReadAsSent does carry a metadataList, and
    // the strict simulator refuses it with status 400.
    EXPECT_THAT(doc, Not(HasSubstr("metadataList")));
    EXPECT_NO_THROW(vtcore::xml::parse(doc, "search"));
}

TEST(HikvisionXml, DownloadRequestEscapesTheAddress)
{
    // The "&" before endtime would make the document unreadable if it were copied in raw. Parsing
    // the result and getting the same address back proves that it was escaped exactly once.
    const std::string doc = HikvisionClient::download_request_document(
        "rtsp://10.0.0.5/Streaming/tracks/101/?starttime=20261214T090000Z&endtime=x");
    const auto root = vtcore::xml::parse(doc, "download");
    EXPECT_EQ(root.name, "downloadRequest");
    EXPECT_EQ(root.attribute("version").value_or(""), "1.0");
    EXPECT_EQ(parse_xml_text(root, "playbackURI"),
              "rtsp://10.0.0.5/Streaming/tracks/101/?starttime=20261214T090000Z&endtime=x");
}

// ---- times and addresses ----

TEST(HikvisionTimes, WallClockDigitsAreSentUnchanged)
{
    // No zone is applied: the digits of the wall clock go out as they are and "Z" is appended. Any
    // conversion to the device's clock has to happen before this call.
    EXPECT_EQ(HikvisionNVR::search_time(at(9, 0, 0)), "2026-12-14T09:00:00Z");
    EXPECT_EQ(HikvisionNVR::search_time(at(9, 30, 0)), "2026-12-14T09:30:00Z");
    EXPECT_EQ(HikvisionNVR::search_time(at(23, 59, 59)), "2026-12-14T23:59:59Z");
}

TEST(HikvisionTimes, PlaybackAddressTakesTheAskedWindowAndKeepsTheRest)
{
    // The file found runs from 08:00 to 10:00 and the export wants 09:00 to 09:30. Both times are
    // replaced in place, while name and size stay as the device sent them.
    const std::string uri = "rtsp://10.0.0.5/Streaming/tracks/101/?starttime=20261214T080000Z"
                            "&endtime=20261214T100000Z&name=00000000540000000&size=262144000";
    EXPECT_EQ(HikvisionNVR::windowed_uri(uri, at(9, 0, 0), at(9, 30, 0)),
              "rtsp://10.0.0.5/Streaming/tracks/101/?starttime=20261214T090000Z"
              "&endtime=20261214T093000Z&name=00000000540000000&size=262144000");
    // With no query to replace anything in, the two times are appended after a "?".
    EXPECT_EQ(HikvisionNVR::windowed_uri("rtsp://10.0.0.5/Streaming/tracks/201", at(9, 0, 0),
                                         at(9, 0, 5)),
              "rtsp://10.0.0.5/Streaming/tracks/201?starttime=20261214T090000Z"
              "&endtime=20261214T090005Z");
}

// ---- device clock ----

TEST(HikvisionClock, LocalTimeFormsDevicesSend)
{
    using namespace std::chrono;
    using vtcore::hikvision::parse_local_time;
    const vtcore::axis::LocalTime six_pm{local_days(year(2026) / July / 5) + hours(18)};
    // The texts show the same face time, so they differ in the offset alone; nullopt means that
    // the device stated none. The sign covers the minutes as well: "-05:30" is -19800 seconds, not
    // five hours back and thirty minutes forward (-16200).
    const struct
    {
        const char *text;
        std::optional<seconds> offset;
    } readable[] = {
        {"2026-07-05T18:00:00+02:00", hours(2)},
        {"2026-07-05T18:00:00+0200", hours(2)},
        {" 2026-07-05T18:00:00-05:30 ", -(hours(5) + minutes(30))},
        {"2026-07-05T18:00:00", std::nullopt},
        // Local digits with a "Z" that states nothing.
        {"2026-07-05T18:00:00Z", std::nullopt},
    };
    for (const auto &c : readable) {
        const auto parsed = parse_local_time(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->first, six_pm) << c.text;
        EXPECT_EQ(parsed->second, c.offset) << c.text;
    }
    // A fraction of a second is kept, to the millisecond here, and does not disturb the offset
    // behind it.
    EXPECT_EQ(parse_local_time("2026-07-05T18:00:00.250+02:00")->first, six_pm + milliseconds(250));
    // Refused are a missing time, a day or hour that doesn't exist, an offset cut short and
    // trailing text. None of them is repaired into a nearby time.
    for (const char *bad : {"", "2026-07-05", "2026-02-30T18:00:00", "2026-07-05T25:00:00",
                            "2026-07-05T18:00:00+2", "2026-07-05T18:00:00 CEST"})
        EXPECT_FALSE(parse_local_time(bad)) << bad;
}

TEST(HikvisionClock, WithoutAStatedOffsetTheZoneGivesTheInstant)
{
    using namespace std::chrono;
    const auto time = vtcore::xml::parse(
        "<Time xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><localTime>2026-07-05T18:00:00"
        "</localTime><timeZone>CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00"
        "</timeZone></Time>",
        "test");
    const auto clock = vtcore::hikvision::read_device_clock(time);
    ASSERT_TRUE(clock.zone);
    // 5 July falls between the last Sundays of March and October, so the rule gives UTC+2 and
    // 18:00 on the face is 16:00 UTC. Ignoring the summer part would give 17:00.
    EXPECT_EQ(clock.utc(), vtcore::axis::SysTime(sys_days(year(2026) / July / 5) + hours(16)));
    EXPECT_EQ(clock.utc_offset(), hours(2));
    // A local time that can't be read is an error, not a clock with an empty time.
    EXPECT_THROW(vtcore::hikvision::read_device_clock(
                     vtcore::xml::parse("<Time><localTime>soon</localTime></Time>", "test")),
                 vtcore::ParseError);
}

TEST_F(HikvisionTest, DeviceClockInAnotherZoneAndOffByMinutes)
{
    using namespace std::chrono;
    const char *const BERLIN = "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00";
    // The device sends the first text, while the simulator takes its true local time from the
    // database zone, so a misread text can't agree with itself. The last value is the clock error
    // in milliseconds, 450000 here.
    sim.set_clock(BERLIN, "Europe/Berlin", 7 * 60'000 + 30'000);
    HikvisionClient client(sim.base_url(), USER, PASSWORD);
    const auto before = system_clock::now();
    const auto clock = client.get_device_clock();
    const auto after = system_clock::now();
    EXPECT_EQ(clock.zone_text, BERLIN);
    ASSERT_TRUE(clock.zone && clock.utc() && clock.stated_offset);
    // The zone read from the text agrees with what the device stated for now.
    EXPECT_EQ(clock.zone->to_utc(clock.local), *clock.utc());
    const auto berlin = vtcore::axis::CameraTimeZone::from_text("Europe/Berlin");
    // The expected offset is worked out from the database for the instant just read, so the test
    // holds in summer and winter alike.
    EXPECT_EQ(*clock.utc_offset(),
              duration_cast<seconds>(berlin.to_local(*clock.utc()).time_since_epoch() -
                                     clock.utc()->time_since_epoch()));
    // Seven and a half minutes ahead, read somewhere inside the call (whole seconds).
    const auto offset = *clock.utc() - time_point_cast<milliseconds>(before);
    // The device drops fractions of a second, so the reading may lie up to a second low: the lower
    // bound is 449000 ms. The upper bound grows with the length of the call, since the device may
    // have read its clock at the very end of it.
    EXPECT_GE(offset, milliseconds(7 * 60'000 + 30'000 - 1000));
    EXPECT_LE(offset,
              milliseconds(7 * 60'000 + 30'000) + duration_cast<milliseconds>(after - before));
}

TEST(HikvisionMedia, ImkhHeaderIsFoundAtEitherLength)
{
    // The length is given because the text begins with a zero byte; without it the string would be
    // empty.
    const std::string pack("\x00\x00\x01\xBA", 4);
    // 52 is tried as well, which shows that the end of the header is found by the pack start code
    // 00 00 01 BA that follows it and not by a short list of lengths.
    for (const std::size_t n : {std::size_t{40}, std::size_t{64}, std::size_t{52}}) {
        std::string head = "IMKH";
        head.resize(n, '\x01');
        EXPECT_EQ(vtcore::hikvision::imkh_header_size(head + pack + std::string(100, 'x')), n);
    }
    // The mark counts only at the very start of the data; further in it may be part of the
    // footage, and the size is 0.
    EXPECT_EQ(vtcore::hikvision::imkh_header_size(pack + "IMKH"), 0u);
    EXPECT_EQ(vtcore::hikvision::imkh_header_size("\x00\x00\x00\x20"
                                                  "ftypisom"),
              0u);
}

// ---- client ----

TEST_F(HikvisionTest, EveryRequestIsDigestWithAnXmlContentType)
{
    // Trailing slashes are taken off the address, as they would otherwise double up with the
    // leading slash of each path.
    HikvisionClient client(sim.base_url() + "//", USER, PASSWORD);
    EXPECT_EQ(client.server(), sim.base_url());
    EXPECT_EQ(parse_xml_text(client.get_device_info(), "serialNumber"), sim.serial_number());
    EXPECT_EQ(client.get_input_channels().size(), 3u);
    const auto requests = sim.server().requests();
    ASSERT_FALSE(requests.empty());
    // The challenge comes first and its answer last, so the last request is the one that has to
    // carry the Digest header.
    EXPECT_THAT(requests.back().header("authorization").value_or(""), HasSubstr("Digest "));
    // TearDown checks the content type of every one of them.
}

TEST_F(HikvisionTest, AnswerThatIsNotXmlFails)
{
    HikvisionClient client(sim.base_url(), USER, PASSWORD);
    // Broken XML and an HTML page, such as a login page, end in the same ParseError with the same
    // wording, so a caller need not tell them apart.
    for (const auto body : {HikvisionSimulator::Body::Malformed, HikvisionSimulator::Body::Html}) {
        sim.body = body;
        try {
            client.get_device_info();
            ADD_FAILURE() << "no error";
        } catch (const vtcore::ParseError &e) {
            EXPECT_THAT(e.what(), HasSubstr("Failed to parse XML response"));
        }
    }
}

struct StatusCase
{
    int status;
    const char *message;
};

// HikvisionTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class HikvisionStatus : public HikvisionTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(HikvisionStatus, XmlRequestsNameTheStatus)
{
    HikvisionClient client(sim.base_url(), USER, PASSWORD);
    // Set after the client is built and before its first request, so the failure hits the request
    // itself.
    sim.fail_status = GetParam().status;
    try {
        client.get_device_info();
        ADD_FAILURE() << "no error";
    } catch (const vtcore::hikvision::HikvisionError &e) {
        EXPECT_EQ(e.status(), GetParam().status);
        EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    }
}

// 403 has a wording of its own because it points at the account's rights; the others fall under
// the general text with the number.
INSTANTIATE_TEST_SUITE_P(Statuses, HikvisionStatus,
                         testing::Values(StatusCase{403, "Forbidden: Insufficient permissions"},
                                         StatusCase{404, "Request failed with status 404"},
                                         StatusCase{500, "Request failed with status 500"},
                                         StatusCase{503, "Request failed with status 503"}));

TEST_F(HikvisionTest, ForbiddenDownloadNamesItsStatus)
{
    HikvisionClient client(sim.base_url(), USER, PASSWORD);
    sim.fail_status = 403;
    try {
        // Downloads report 403 in the general wording, unlike the XML requests above, and the
        // check against "Forbidden" keeps the two apart.
        client.download_video(DownloadForm::EncodedQuery, "rtsp://x/Streaming/tracks/101",
                              [](std::string_view) { return true; });
        ADD_FAILURE() << "no error";
    } catch (const vtcore::hikvision::HikvisionError &e) {
        EXPECT_THAT(e.what(), HasSubstr("Request failed with status 403"));
        EXPECT_THAT(e.what(), Not(HasSubstr("Forbidden")));
    }
}

TEST_F(HikvisionTest, WrongPasswordIsAnsweredOnceAndNeverRetried)
{
    auto nvr = create_nvr(connection_to(sim, "wrong"));
    // The inner catch checks the text and throws again, so the outer macro still sees the error;
    // EXPECT_THROW alone gives no access to the message.
    EXPECT_THROW(
        {
            try {
                nvr->connect();
            } catch (const vtcore::Error &e) {
                EXPECT_THAT(e.what(), HasSubstr("Unauthorized: Invalid username or password"));
                throw;
            }
        },
        vtcore::Error);
    EXPECT_FALSE(nvr->is_connected());
    // Each wrong answer counts towards the device's lock, so a silent retry would bring the
    // account closer to being shut out.
    EXPECT_EQ(sim.bad_logins(), 1);
    // The challenge and one answer to it.
    EXPECT_EQ(sim.server().request_count(), 2u);
}

TEST_F(HikvisionTest, LockedAccountIsNamedWithItsUnlockTime)
{
    sim.lock_after = 3;
    sim.unlock_seconds = 1790;
    std::string last;
    // A new adapter each time, as each makes exactly one attempt. The third reaches lock_after, so
    // the text kept from the last round is the one that names the lock.
    for (int i = 0; i < 3; ++i) {
        auto nvr = create_nvr(connection_to(sim, "wrong"));
        try {
            nvr->connect();
        } catch (const vtcore::Error &e) {
            last = e.what();
        }
    }
    EXPECT_TRUE(sim.locked());
    EXPECT_EQ(sim.bad_logins(), 3);
    EXPECT_THAT(last, HasSubstr("locked"));
    // 1790 seconds are 29.8 minutes; the text gives the next whole minute, so nobody is told to
    // come back too early.
    EXPECT_THAT(last, HasSubstr("30 min"));
    // The right password is refused too while the lock lasts: said so, not repeated.
    const std::size_t before = sim.server().request_count();
    auto nvr = create_nvr(connection_to(sim));
    try {
        nvr->connect();
        ADD_FAILURE() << "connected to a locked account";
    } catch (const vtcore::Error &e) {
        EXPECT_THAT(e.what(), HasSubstr("locked"));
    }
    // The challenge and one answer, as with a wrong password. Counted as a difference because the
    // three failed logins are already in the total.
    EXPECT_EQ(sim.server().request_count() - before, 2u);
}

TEST_F(HikvisionTest, NetworkFaultsPropagateFromConnect)
{
    sim.drop = true;
    // The network error arrives with its own type, not rewrapped, so callers can tell a dead
    // connection from a refused login.
    EXPECT_THROW(create_nvr(connection_to(sim))->connect(), vtcore::http::HttpError);
    sim.drop = false;
    sim.stall = true;
    auto c = connection_to(sim);
    // Shortened from the 10 of connection_to so that the stalled request gives up soon.
    c.timeout = 1;
    try {
        create_nvr(c)->connect();
        ADD_FAILURE() << "no error";
    } catch (const vtcore::http::HttpError &e) {
        EXPECT_EQ(e.kind(), vtcore::http::HttpError::Kind::Timeout);
    }
    // Lets the held request go before the fixture is torn down.
    sim.server().release_stalls();
    sim.stall = false;
}

// ---- adapter: contract ----

TEST_F(HikvisionTest, RegistryBuildsADisconnectedAdapter)
{
    auto nvr = create_nvr(connection_to(sim));
    // The factory chooses by nvr_type; the cast shows that it chose this adapter and not another
    // NVRBase.
    ASSERT_NE(dynamic_cast<HikvisionNVR *>(nvr.get()), nullptr);
    EXPECT_FALSE(nvr->is_connected());
    EXPECT_TRUE(nvr->cameras().empty());
    const auto cam = channel("1");
    EXPECT_THROW(nvr->load_cameras(), vtcore::NotConnectedError);
    EXPECT_THROW(nvr->get_archive_range(cam), vtcore::NotConnectedError);
    EXPECT_THROW(nvr->get_stream_url(cam), vtcore::NotConnectedError);
    EXPECT_THROW(nvr->get_snapshot(cam), vtcore::NotConnectedError);
    try {
        // Most export failures below come back in the result. Exporting without a connection is
        // thrown instead, so it can't be mistaken for a failed export.
        nvr->export_video(request(9, 0, 0, 9, 0, 5));
        ADD_FAILURE() << "exported while not connected";
    } catch (const vtcore::NotConnectedError &e) {
        EXPECT_STREQ(e.what(), "Not connected to NVR");
    }
    // Every one of the calls above is turned down before anything goes on the wire.
    EXPECT_EQ(sim.server().request_count(), 0u);
}

TEST_F(HikvisionTest, StreamAddressAndSnapshot)
{
    auto nvr = connected();
    const std::string host = "127.0.0.1";
    // The stream number is the channel followed by 01 for the main stream or 02 for the secondary:
    // channel 12 gives 1201, channel 1 gives 102. "&" and ":" in the password become %26 and %3A,
    // since a raw ":" or "&" could be taken for part of the address. The address is returned, not
    // requested, so the password check in TearDown still holds.
    EXPECT_EQ(nvr->get_stream_url(channel("12")),
              "rtsp://admin:S3cret%26Pass%3Aw0rd@" + host + ":554/Streaming/Channels/1201");
    EXPECT_EQ(nvr->get_stream_url(channel("1"), "secondary"),
              "rtsp://admin:S3cret%26Pass%3Aw0rd@" + host + ":554/Streaming/Channels/102");
    const std::string jpeg = nvr->get_snapshot(channel("2"), 640, 480);
    // FF D8 are the two bytes that open every JPEG file.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(requests_to("/ISAPI/Streaming/channels/201/picture").size(), 1u);
}

TEST_F(HikvisionTest, ArchiveRangeIsAnEstimateOnTheDevicesClock)
{
    using namespace std::chrono;
    // A Berlin recorder six hours ahead of this computer.
    sim.set_clock("CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", "Europe/Berlin",
                  6 * 3600'000);
    const auto before = time_point_cast<milliseconds>(system_clock::now());
    auto nvr = connected();
    const auto [start, end] = nvr->get_archive_range(channel("1"));
    const auto after = time_point_cast<milliseconds>(system_clock::now());
    ASSERT_TRUE(start && end);
    // It ends at the device's now, not this computer's: the device shows whole seconds, and the
    // offset was measured inside these calls, so it is known to within a second and their length.
    const auto slack = seconds(1) + (after - before);
    // With a six-hour error the slack of little more than a second leaves no doubt about whose
    // clock was used.
    EXPECT_GE(*end, DeviceTime((before + hours(6) - slack).time_since_epoch()));
    EXPECT_LE(*end, DeviceTime((after + hours(6) + slack).time_since_epoch()));
    // And starts on the first of the device's month at midnight, Berlin time.
    const auto clock = *nvr->last_clock();
    EXPECT_EQ(clock.zone_source, "/ISAPI/System/time timeZone");
    const auto first = clock.to_local(*start);
    const year_month_day ymd(floor<days>(first));
    EXPECT_EQ(static_cast<unsigned>(ymd.day()), 1u);
    EXPECT_EQ(first - floor<days>(first), milliseconds(0));
    // Compared with the month of the range's own end: six hours ahead, the device may already be
    // in the next month while this computer is not.
    EXPECT_EQ(ymd.month(), year_month_day(floor<days>(clock.to_local(*end))).month());
    EXPECT_EQ(requests_to("/ISAPI/ContentMgmt/record/tracks/101").size(), 1u);
    // With the track unreadable the range falls back to thirty days instead of failing.
    sim.fail_status = 404;
    const auto [s2, e2] = nvr->get_archive_range(channel("1"));
    ASSERT_TRUE(s2 && e2);
    // Rounding to hours first removes the odd milliseconds; 720 hours divided by 24 gives 30.
    EXPECT_EQ(std::chrono::round<std::chrono::hours>(*e2 - *s2).count() / 24, 30);
}

// ---- adapter: cameras ----

TEST_F(HikvisionTest, RecorderCamerasAreItsProxyChannels)
{
    sim.namespaces = true;
    auto nvr = connected();
    const auto cams = nvr->load_cameras();
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].id, "1");
    EXPECT_EQ(cams[0].name, "Front Door");
    EXPECT_EQ(cams[0].model, "DS-2CD2143G0-I");
    EXPECT_EQ(cams[0].mac, "bc:ba:c2:00:00:01");
    EXPECT_EQ(cams[0].physical_id, "192.168.254.2");
    EXPECT_EQ(cams[0].url, "192.168.254.2");
    // The "&" has to travel escaped in the device's XML; the name holds the plain character again.
    EXPECT_EQ(cams[1].name, "Back & Side");
    EXPECT_EQ(cams[1].model, "DS-2CD2387G2-LU");
    EXPECT_EQ(cams[1].mac, "");
    EXPECT_EQ(cams[2].name, "Channel 3");
    for (const auto &c : cams) {
        EXPECT_EQ(c.vendor, "Hikvision");
        EXPECT_EQ(c.status, "online");
        // Channel "1" of two recorders is never the same camera.
        EXPECT_EQ(c.server_id, sim.serial_number());
    }
    // The list is kept by the adapter after loading and emptied by disconnect(), so a caller that
    // needs it longer has to take a copy.
    EXPECT_EQ(nvr->cameras(), cams);
    nvr->disconnect();
    EXPECT_TRUE(nvr->cameras().empty());
    EXPECT_FALSE(nvr->is_connected());
}

// A device and the cameras it should yield. camera_proxy_status is what it answers when asked for
// its proxy channels; streaming_proxy_only selects a recorder whose cameras are found by another
// list.
struct ProfileCase
{
    HikvisionSimulator::Profile profile;
    bool namespaces;
    int camera_proxy_status;
    bool streaming_proxy_only;
    std::vector<std::pair<std::string, std::string>> cameras; // id, name
};

// Does not build on HikvisionTest because the kind of device is a constructor argument of the
// simulator; each case builds its own, and the TearDown checks do not run here.
class HikvisionProfiles : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(HikvisionProfiles, CamerasOfEachKindOfDevice)
{
    const auto &p = GetParam();
    HikvisionSimulator sim{USER, PASSWORD, p.profile};
    sim.namespaces = p.namespaces;
    sim.camera_proxy_status = p.camera_proxy_status;
    sim.streaming_proxy_only = p.streaming_proxy_only;
    auto nvr = create_nvr(connection_to(sim));
    nvr->connect();
    const auto cams = nvr->load_cameras();
    ASSERT_EQ(cams.size(), p.cameras.size());
    for (std::size_t i = 0; i < cams.size(); ++i) {
        EXPECT_EQ(cams[i].id, p.cameras[i].first);
        EXPECT_EQ(cams[i].name, p.cameras[i].second);
        // Whichever list the cameras came from, they carry the device's serial number.
        EXPECT_EQ(cams[i].server_id, sim.serial_number());
    }
}

using Profile = HikvisionSimulator::Profile;
// 403 and 404 both stand for "no proxy channels here" and lead on to another list. Recorders with
// analog inputs and single cameras run with and without XML namespaces, so no lookup may depend on
// them.
INSTANTIATE_TEST_SUITE_P(
    Devices, HikvisionProfiles,
    testing::Values(
        ProfileCase{Profile::Dvr, true, 403, false, {{"1", "Analog 1"}, {"2", "Analog 2"}}},
        ProfileCase{Profile::Dvr, false, 403, false, {{"1", "Analog 1"}, {"2", "Analog 2"}}},
        ProfileCase{Profile::Camera, true, 403, false, {{"1", "Camera 01"}}},
        ProfileCase{Profile::Camera, false, 404, false, {{"1", "Camera 01"}}},
        ProfileCase{Profile::Nvr, true, 403, true, {{"1", "Gate"}, {"2", "Yard"}}}));

TEST_F(HikvisionTest, UnreadableStreamingChannelsGiveChannelOne)
{
    HikvisionSimulator camera{USER, PASSWORD, Profile::Camera};
    auto nvr = create_nvr(connection_to(camera));
    nvr->connect();
    // Broken only after connecting, so that the login still gets readable answers and just the
    // camera list fails.
    camera.body = HikvisionSimulator::Body::Malformed;
    const auto cams = nvr->load_cameras();
    ASSERT_EQ(cams.size(), 1u);
    // A single camera has one channel in any case, so an unreadable list gives channel 1 with a
    // made-up name and a line in the log, and the device stays usable.
    EXPECT_EQ(cams[0].id, "1");
    EXPECT_EQ(cams[0].name, "Channel 1");
    EXPECT_TRUE(logs.contains("Could not load streaming channels"));
}

TEST_F(HikvisionTest, ProxyChannelFailureOtherThanNotSupportedPropagates)
{
    auto nvr = connected();
    // 403 or 404 would be read as a device without proxy channels. A 500 says nothing about that,
    // and falling back would show a wrong or incomplete camera list as if it were right.
    sim.fail_status = 500;
    EXPECT_THROW(nvr->load_cameras(), vtcore::hikvision::HikvisionError);
    EXPECT_TRUE(logs.contains("Failed to load cameras"));
}

// ---- adapter: export ----

TEST_F(HikvisionTest, ExportOverTwoRecordingFilesCoversTheRangeAndNothingElse)
{
    footage().serve(sim);
    sim.strict_search = true;
    sim.braced_search_id = true;
    auto nvr = connected();
    // Five seconds on each side of the file boundary at 09:00:10.
    const auto r = request(9, 0, 5, 9, 0, 15);
    std::vector<double> fractions;
    ASSERT_TRUE(nvr->export_video(r, [&](double f) { fractions.push_back(f); }));

    // The windows asked for are the export's range, split at the file boundary.
    const auto windows = sim.windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].start, sim_seconds(9, 0, 5));
    EXPECT_EQ(windows[0].end, sim_seconds(9, 0, 10));
    EXPECT_EQ(windows[1].start, sim_seconds(9, 0, 10));
    EXPECT_EQ(windows[1].end, sim_seconds(9, 0, 15));

    // Frames 50 to 149 of the footage (09:00:05 to 09:00:15), each once, in order.
    const auto numbers = frame_numbers(r.output_path);
    ASSERT_EQ(numbers.size(), 100u) << testing::PrintToString(numbers);
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], 50 + static_cast<int>(i)) << "picture " << i;
    // A second count that does not go through OpenCV, so a reader that skips or repeats pictures
    // can't hide a wrong file.
    EXPECT_EQ(casemire::test::probed_frame_count(r.output_path), 100);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Progress runs over the export as a whole: it must not drop back when the second download
    // starts, and it ends at exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    // Only the output itself is left.
    const fs::path dir = fs::path(r.output_path).parent_path();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    const auto searches = requests_to("/ISAPI/ContentMgmt/search");
    // One search covers the range; the split into two windows comes from its answer.
    ASSERT_EQ(searches.size(), 1u);
    // The request holds 08:00:05 UTC. Seeing 09:00:05 here means that it was put back on the
    // device's face at UTC+1.
    EXPECT_THAT(searches[0].body, HasSubstr("<startTime>2026-12-14T09:00:05Z</startTime>"));
    EXPECT_THAT(searches[0].body, HasSubstr("<endTime>2026-12-14T09:00:15Z</endTime>"));
    EXPECT_THAT(searches[0].body, HasSubstr("<trackID>101</trackID>"));
}

TEST_F(HikvisionTest, BerlinDeviceIsAskedInItsOwnWallClockAllSummer)
{
    using namespace std::chrono;
    // A Berlin recorder in July (UTC+2), its clock six hours ahead of this computer's: the
    // recording files are named by its wall clock, 18:00:00 to 18:00:20 on 5 July.
    sim.set_clock("CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", "Europe/Berlin",
                  6 * 3600'000);
    const std::int64_t base = HikvisionSimulator::seconds_of("2026-07-05T18:00:00Z");
    // The same footage is served as if it began at 18:00:00 on 5 July, so the picture numbers
    // again count from the start of the first file.
    sim.set_media_source([base](const std::string &, std::int64_t s, std::int64_t e) {
        return footage().window(s - base, e - base);
    });
    sim.set_recordings({{"101", "2026-07-05T18:00:00Z", "2026-07-05T18:00:10Z", "a"},
                        {"101", "2026-07-05T18:00:10Z", "2026-07-05T18:00:20Z", "b"}});
    auto nvr = connected();
    // 16:00:05 to 16:00:15 UTC on the device's clock: 18:00:05 to 18:00:15 on its face.
    ExportRequest r;
    r.camera = channel("1");
    // UTC, not wall time: with Berlin's summer offset the device has to be asked for 18:00:05.
    // Asking with the winter offset would give 17:00:05, where nothing is recorded.
    r.start_time = DeviceTime(sys_days(year(2026) / July / 5) + hours(16) + seconds(5));
    r.end_time = r.start_time + seconds(10);
    r.output_path = (tmp / "case" / "exports" / "july.mkv").string();
    const auto result = nvr->export_video_detailed(r, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    const auto searches = requests_to("/ISAPI/ContentMgmt/search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_THAT(searches[0].body, HasSubstr("<startTime>2026-07-05T18:00:05Z</startTime>"));
    EXPECT_THAT(searches[0].body, HasSubstr("<endTime>2026-07-05T18:00:15Z</endTime>"));
    // The files found are read back through the same zone.
    EXPECT_EQ(result.recorded, (std::vector<DeviceRange>{{r.start_time, r.start_time + seconds(5)},
                                                         {r.start_time + seconds(5), r.end_time}}));
    const auto numbers = frame_numbers(r.output_path);
    ASSERT_EQ(numbers.size(), 100u);
    EXPECT_EQ(numbers.front(), 50);
    // Program streams declare no sizes: how the download ended is not judged.
    EXPECT_EQ(result.stream_end, StreamEnd::Unchecked);
}

// header is the length of the vendor header the simulator puts before the footage, 0 for none. The
// extension of file decides which container the export writes.
struct ImkhCase
{
    int header;
    std::string file;
    bool namespaces;
};

class HikvisionImkh : public HikvisionTest, public ::testing::WithParamInterface<ImkhCase>
{
};

TEST_P(HikvisionImkh, VendorHeaderIsLeftOutAndTheFileOpensInItsContainer)
{
    footage().serve(sim);
    sim.imkh_header = GetParam().header;
    sim.namespaces = GetParam().namespaces;
    auto nvr = connected();
    // Seconds 2 to 6 lie within the first recording file, so one download gives 40 pictures,
    // numbers 20 to 59.
    const auto r = request(9, 0, 2, 9, 0, 6, GetParam().file);
    const auto result = nvr->export_video_detailed(r, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    const std::string head = casemire::test::read_file(r.output_path).substr(0, 4);
    // The header must not get into the output, not even for "d.mpg", where the container is close
    // to what the device sends.
    EXPECT_NE(head, "IMKH");
    const auto numbers = frame_numbers(r.output_path);
    ASSERT_EQ(numbers.size(), 40u);
    EXPECT_EQ(numbers.front(), 20);
    EXPECT_EQ(numbers.back(), 59);
    EXPECT_EQ(casemire::test::probed_frame_count(r.output_path), 40);
}

INSTANTIATE_TEST_SUITE_P(Headers, HikvisionImkh,
                         testing::Values(ImkhCase{40, "a.mkv", true}, ImkhCase{64, "b.mp4", false},
                                         ImkhCase{0, "c.avi", true}, ImkhCase{40, "d.mpg", false}));

// Which of the three ways to ask for a download the device accepts, how it refuses the others, and
// the way the simulator should have noted in the end.
struct FormCase
{
    bool query;
    bool get_body;
    bool post_body;
    HikvisionSimulator::Refusal refusal;
    const char *form;
};

class HikvisionDownloadForms : public HikvisionTest, public ::testing::WithParamInterface<FormCase>
{
};

TEST_P(HikvisionDownloadForms, TheFormTheFirmwareTakesIsFoundAndRemembered)
{
    footage().serve(sim);
    const auto &p = GetParam();
    sim.accept_query = p.query;
    sim.accept_get_body = p.get_body;
    sim.accept_post_body = p.post_body;
    sim.refusal = p.refusal;
    auto nvr = connected();
    // Both exports stay within the first recording file, so each needs a single download. Any
    // further request to that path is a form that was tried and refused.
    ASSERT_TRUE(nvr->export_video(request(9, 0, 1, 9, 0, 3, "first.mkv")));
    const std::size_t first = requests_to("/ISAPI/ContentMgmt/download").size();
    ASSERT_TRUE(nvr->export_video(request(9, 0, 4, 9, 0, 6, "second.mkv")));
    // The second export goes straight to the form that worked.
    EXPECT_EQ(requests_to("/ISAPI/ContentMgmt/download").size() - first, 1u);
    for (const auto &w : sim.windows())
        EXPECT_EQ(w.form, p.form);
    // The address in the query is percent-encoded, so its "&" do not split the query.
    for (const auto &d : requests_to("/ISAPI/ContentMgmt/download"))
        if (d.method == "GET" && d.body.empty())
            EXPECT_THAT(d.target, Not(HasSubstr("&endtime")));
}

using Refusal = HikvisionSimulator::Refusal;
// When a device takes every form the query is used. StatusWith200 is the awkward refusal: HTTP
// reports success, so the refusal has to be recognised from the answer itself before it is written
// out as footage.
INSTANTIATE_TEST_SUITE_P(
    Firmware, HikvisionDownloadForms,
    testing::Values(FormCase{true, true, true, Refusal::InvalidContent, "query"},
                    FormCase{false, true, false, Refusal::InvalidOperation, "get_body"},
                    FormCase{false, false, true, Refusal::InvalidContent, "post_body"},
                    FormCase{false, false, true, Refusal::StatusWith200, "post_body"}));

TEST_F(HikvisionTest, DownloadRefusedInEveryFormFailsWithTheDevicesReason)
{
    footage().serve(sim);
    sim.accept_query = false;
    sim.accept_get_body = false;
    sim.accept_post_body = false;
    sim.refusal = Refusal::InvalidOperation;
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 3);
    const auto result = nvr->export_video_detailed(r, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("Invalid Operation"));
    // One request for each form and then an end; the text of the refusal reaches the caller in
    // place of a general failure.
    EXPECT_EQ(requests_to("/ISAPI/ContentMgmt/download").size(), 3u);
    expect_nothing_left(r);
}

class HikvisionNoMatches : public HikvisionTest,
                           public ::testing::WithParamInterface<HikvisionSimulator::NoMatches>
{
};

// Devices word an empty search in two ways, with a status of true or of false, and both have to
// end as "no recordings" and not as a device error.
TEST_P(HikvisionNoMatches, NoRecordingsIsAClearMessageWithoutAnyDownload)
{
    footage().serve(sim);
    sim.no_matches = GetParam();
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 3);
    const auto result = nvr->export_video_detailed(r, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("No recordings of Front Door between"));
    EXPECT_TRUE(requests_to("/ISAPI/ContentMgmt/download").empty());
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Answers, HikvisionNoMatches,
                         testing::Values(HikvisionSimulator::NoMatches::StatusTrue,
                                         HikvisionSimulator::NoMatches::StatusFalse));

// A failing disk must not read like an empty archive, or the user would conclude that nothing was
// recorded.
TEST_F(HikvisionTest, DeviceErrorDuringTheSearchIsReportedWithTheDevicesStatus)
{
    footage().serve(sim);
    sim.no_matches = HikvisionSimulator::NoMatches::DeviceError;
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 3);
    const auto result = nvr->export_video_detailed(r, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "The recorder could not search its recordings of Front Door (Device "
                            "Error, status code 3, hdiskError)");
    EXPECT_THAT(result.error, Not(HasSubstr("No recordings")));
    EXPECT_TRUE(requests_to("/ISAPI/ContentMgmt/download").empty());
    expect_nothing_left(r);
}

TEST_F(HikvisionTest, RangeOutsideEveryRecordingIsNoRecordings)
{
    footage().serve(sim);
    auto nvr = connected();
    // The footage ends at 09:00:20, so the search finds nothing and the export stops before any
    // download.
    const auto r = request(10, 0, 0, 10, 5, 0);
    const auto result = nvr->export_video_detailed(r, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("No recordings"));
    EXPECT_TRUE(requests_to("/ISAPI/ContentMgmt/download").empty());
}

TEST_F(HikvisionTest, MatchesOnSeveralPagesAreAllCovered)
{
    footage().serve(sim);
    // Each answer holds one match, so the second file appears only if the adapter asks again.
    // Stopping after the first page would end the export at picture 99 instead of 119.
    sim.page_size = 1;
    auto nvr = connected();
    const auto r = request(9, 0, 8, 9, 0, 12);
    ASSERT_TRUE(nvr->export_video(r));
    EXPECT_EQ(requests_to("/ISAPI/ContentMgmt/search").size(), 2u);
    const auto numbers = frame_numbers(r.output_path);
    ASSERT_EQ(numbers.size(), 40u);
    EXPECT_EQ(numbers.front(), 80);
    EXPECT_EQ(numbers.back(), 119);
}

TEST_F(HikvisionTest, StrictSearchAnswerIsReadAsSent)
{
    // A device that refuses the search document names it in its failure.
    footage().serve(sim);
    auto nvr = connected();
    // A client of its own, so that a document the adapter would not write can be sent as it
    // stands.
    vtcore::hikvision::HikvisionClient client(sim.base_url(), USER, PASSWORD);
    sim.strict_search = true;
    const std::string legacy =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CMSearchDescription><searchID>1</searchID>"
        "<trackList><trackID>101</trackID></trackList><timeSpanList><timeSpan><startTime>"
        "2026-12-14T09:00:00Z</startTime><endTime>2026-12-14T09:00:05Z</endTime></timeSpan>"
        "</timeSpanList><maxResults>100</maxResults><searchResultPostion>0</searchResultPostion>"
        "<metadataList><metadataDescriptor>//recordType.meta.std-cgi.com</metadataDescriptor>"
        "</metadataList></CMSearchDescription>";
    try {
        client.search_recordings(legacy);
        ADD_FAILURE() << "legacy search accepted";
    } catch (const vtcore::hikvision::HikvisionError &e) {
        // The message carries the device's own reason along with the HTTP status.
        EXPECT_EQ(e.status(), 400);
        EXPECT_THAT(e.what(), HasSubstr("Invalid XML Content"));
    }
    // The adapter's own search document passes the same strict check that refused the one above.
    EXPECT_TRUE(nvr->export_video(request(9, 0, 1, 9, 0, 2)));
}

TEST_F(HikvisionTest, DownloadCutHalfWayLeavesNoFile)
{
    footage().serve(sim);
    // The download breaks off after 3000 bytes, when part of the footage has already arrived. That
    // part must not be left behind as a short but playable file.
    sim.truncate_download_at = 3000;
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 5);
    const auto result = nvr->export_video_detailed(r, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    expect_nothing_left(r);
    EXPECT_TRUE(logs.contains("Export failed"));
}

TEST_F(HikvisionTest, CancelledExportLeavesNoFile)
{
    footage().serve(sim);
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 5);
    std::stop_source stop;
    // Stopped before the export begins, so the outcome does not depend on timing. cancelled sets
    // it apart from a failure, though ok is false in both cases.
    stop.request_stop();
    const auto result = nvr->export_video_detailed(r, {}, stop.get_token());
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cancelled);
    expect_nothing_left(r);
}

TEST_F(HikvisionTest, ExportResultCarriesTheHashOfTheFile)
{
    footage().serve(sim);
    auto nvr = connected();
    const auto r = request(9, 0, 1, 9, 0, 3);
    const auto result = nvr->export_video_detailed(r, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    // Size and hash are checked against the file as read back from disk, so they have to describe
    // the finished output and not the bytes downloaded from the device.
    const std::string data = casemire::test::read_file(r.output_path);
    EXPECT_EQ(result.bytes, data.size());
    EXPECT_EQ(result.sha256, vtcore::crypto::Sha256::of(data));
}

} // namespace
