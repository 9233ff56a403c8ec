#include <string>

#include <gtest/gtest.h>

#include "core/wall_clock.h"
#include "nvr/acquisition.h"
#include "nvr/import_errors.h"
#include "vtcore/hikvision/client.h"
#include "vtcore/http/http_client.h"
#include "vtcore/nx/client.h"

namespace {

using namespace casemire::nvr;
using namespace std::chrono;

// A recorder in Berlin (UTC+1 in December) whose clock is 1.5 s behind this computer's.
RecorderClock berlin()
{
    RecorderClock c;
    c.zone = vtcore::axis::CameraTimeZone::from_text("Europe/Berlin");
    c.zone_source = "/ISAPI/System/time timeZone";
    c.offset = milliseconds(-1500);
    c.offset_source = "/ISAPI/System/time localTime";
    c.measured_at = ComputerTime(sys_days(year{2026} / 12 / 14) + hours(9));
    return c;
}

// 2026-12-14 h:m:s on the recorder's wall clock.
DeviceTime at(int h, int m = 0, int s = 0)
{
    return berlin().from_local(
        LocalDateTime(local_days(year{2026} / 12 / 14) + hours(h) + minutes(m) + seconds(s)));
}

ExportJob finished_job(const std::string &name, double covered, const std::string &status)
{
    ExportJob j;
    j.id = name;
    j.camera.id = "1";
    j.camera.name = name;
    j.camera.server_id = "NVR-SERIAL";
    j.camera.url = "http://admin:cam-secret@10.0.0.5/";
    j.start_time = at(9);
    j.end_time = at(9, 30);
    j.output_path = "/cases/x/" + name + ".mkv";
    j.status = status;
    j.device = "https://admin:s3cret@192.168.1.10:443";
    j.device_model = "DS-7608NI";
    j.device_serial = "NVR-SERIAL";
    j.clock = berlin();
    if (status == "complete") {
        j.covered_seconds = covered;
        j.covered_start = j.start_time;
        j.covered_end = j.start_time + milliseconds(static_cast<long long>(covered * 1000));
        j.bytes = 1234;
        j.sha256 = std::string(64, 'a');
    } else {
        j.error = "No recordings found";
    }
    return j;
}

struct AddressCase
{
    const char *given;
    const char *shown;
};

class Addresses : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(Addresses, CarryNoCredentials)
{
    EXPECT_EQ(address_without_credentials(GetParam().given), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Addresses,
    ::testing::Values(AddressCase{"https://admin:pw@10.0.0.1:7001/x", "https://10.0.0.1:7001/x"},
                      AddressCase{"https://user@host", "https://host"},
                      AddressCase{"http://10.0.0.1/a@b", "http://10.0.0.1/a@b"},
                      AddressCase{"a:b@c:d@host:80", "host:80"},
                      AddressCase{"https://10.0.0.1", "https://10.0.0.1"}));

TEST(Acquisition, DetailsOfACompletedDownload)
{
    const auto d = acquisition_details(finished_job("Front", 1800, "complete"), "hikvision");
    EXPECT_EQ(d["device"]["kind"], "hikvision");
    EXPECT_EQ(d["device"]["address"], "https://192.168.1.10:443");
    EXPECT_EQ(d["device"]["model"], "DS-7608NI");
    EXPECT_EQ(d["device"]["serial"], "NVR-SERIAL");
    EXPECT_EQ(d["camera"]["server_id"], "NVR-SERIAL");
    EXPECT_EQ(d["camera"]["url"], "http://10.0.0.5/");
    // Every range in the recorder's wall clock with its zone, in UTC on its clock, and on this
    // computer's clock.
    EXPECT_EQ(d["asked"]["start"], "2026-12-14 09:00:00");
    EXPECT_EQ(d["asked"]["end"], "2026-12-14 09:30:00");
    EXPECT_EQ(d["asked"]["zone"], "Europe/Berlin");
    EXPECT_EQ(d["asked"]["utc_offset"], "UTC+01:00");
    EXPECT_EQ(d["asked"]["start_utc"], "2026-12-14T08:00:00Z");
    EXPECT_EQ(d["asked"]["end_utc"], "2026-12-14T08:30:00Z");
    EXPECT_EQ(d["asked"]["computer_start_utc"], "2026-12-14T08:00:01.500Z");
    EXPECT_EQ(d["covered"]["end"], "2026-12-14 09:30:00");
    EXPECT_EQ(d["covered"]["seconds"], 1800.0);
    EXPECT_EQ(d["clock"]["zone"], "Europe/Berlin");
    EXPECT_EQ(d["clock"]["offset_ms"], -1500);
    EXPECT_EQ(d["clock"]["offset_source"], "/ISAPI/System/time localTime");
    EXPECT_EQ(d["clock"]["measured_utc"], "2026-12-14T09:00:00Z");
    EXPECT_EQ(d["clock_offset_ms"], -1500);
    EXPECT_EQ(d["stream_end"], "unchecked");
    EXPECT_EQ(d["bytes"], 1234);
    EXPECT_EQ(d["sha256"], std::string(64, 'a'));
    EXPECT_EQ(d["outcome"], "complete");
    EXPECT_FALSE(d.contains("error"));
    const std::string text = d.dump();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("cam-secret"), std::string::npos);
}

TEST(Acquisition, FailedDownloadHasNoCoverageAndItsError)
{
    auto job = finished_job("Back", 0, "failed");
    job.clock.offset.reset();
    const auto d = acquisition_details(job, "nx_witness");
    EXPECT_FALSE(d.contains("covered"));
    EXPECT_TRUE(d["clock_offset_ms"].is_null());
    EXPECT_TRUE(d["clock"]["offset_ms"].is_null());
    // Without the offset the range is not put on this computer's clock.
    EXPECT_TRUE(d["asked"]["computer_start_utc"].is_null());
    EXPECT_EQ(d["asked"]["start_utc"], "2026-12-14T08:00:00Z");
    EXPECT_EQ(d["outcome"], "failed");
    EXPECT_EQ(d["error"], "No recordings found");
}

TEST(Acquisition, WithoutTheRecordersZoneNoTimeIsCalledUtc)
{
    auto job = finished_job("Front", 1800, "complete");
    job.clock.zone.reset();
    job.clock.zone_source = "the device reports no readable zone";
    const auto d = acquisition_details(job, "hikvision");
    EXPECT_EQ(d["asked"]["zone"], "unknown");
    EXPECT_TRUE(d["asked"]["start_utc"].is_null());
    EXPECT_TRUE(d["asked"]["computer_start_utc"].is_null());
    EXPECT_TRUE(d["clock"]["zone"].is_null());
}

TEST(Acquisition, TheCasesClockReadsTheRecord)
{
    // The synchronised review puts a recorded video on the reference clock from its record: the
    // first picture at 08:00:00 UTC on the recorder's clock, which ran 1.5 s behind.
    const auto d = acquisition_details(finished_job("Front", 1800, "complete"), "hikvision");
    const auto reading = casemire::clock_from_recorder_record("v1", casemire::Json(d));
    ASSERT_TRUE(reading.clock) << reading.problem;
    const double eight = 1'797'235'200'000.0; // 2026-12-14T08:00:00Z
    EXPECT_EQ(reading.clock->camera_start_utc_ms, eight);
    EXPECT_EQ(reading.clock->start_utc_ms, eight + 1500.0);
    EXPECT_EQ(reading.clock->camera_zone, "Europe/Berlin");
}

TEST(Acquisition, CameraRecordCarriesNoCredentials)
{
    casemire::nvr::NVRCamera c;
    c.id = "2";
    c.name = "Yard";
    c.url = "rtsp://admin:cam-secret@192.168.1.30:554/stream1";
    c.physical_id = "rtsp://viewer:other-secret@192.168.1.30/s";
    const auto r = camera_record(c);
    EXPECT_EQ(r["url"], "rtsp://192.168.1.30:554/stream1");
    EXPECT_EQ(r["physical_id"], "rtsp://192.168.1.30/s");
    EXPECT_EQ(r.dump().find("secret"), std::string::npos);
    EXPECT_EQ(r.size(), 9u);
}

TEST(Acquisition, GapsAreFailedRangesAndShortFiles)
{
    const std::vector<ExportJob> jobs = {finished_job("Whole", 1800, "complete"),
                                         finished_job("Short", 1200, "complete"),
                                         finished_job("Lost", 0, "cancelled")};
    const auto gaps = coverage_gaps(jobs);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].camera, "Short");
    EXPECT_EQ(gaps[0].start, at(9, 20));
    EXPECT_EQ(gaps[0].end, at(9, 30));
    EXPECT_EQ(gaps[1].camera, "Lost");
    EXPECT_EQ(gaps[1].start, at(9));
    EXPECT_NE(gaps[1].reason.find("cancelled"), std::string::npos);
}

TEST(Acquisition, ReportStatesWhatWasAskedAndWhatCameBackEscaped)
{
    AcquisitionSession s;
    s.nvr_type_value = "hikvision";
    s.address = "https://admin:s3cret@192.168.1.10";
    s.username = "admin";
    s.start_time = at(9);
    s.end_time = at(9, 30);
    s.format = "mkv";
    s.output_dir = "/cases/x";
    auto odd = finished_job("<script>alert(1)</script>", 1800, "complete");
    s.jobs = {odd, finished_job("Lost", 0, "failed")};
    const std::string html = acquisition_report_html(s);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("s3cret"), std::string::npos);
    EXPECT_NE(html.find("https://192.168.1.10"), std::string::npos);
    EXPECT_NE(html.find(std::string(64, 'a')), std::string::npos);
    EXPECT_NE(html.find("DS-7608NI"), std::string::npos);
    EXPECT_NE(html.find("-1.500 s"), std::string::npos);
    // The failed download is a gap.
    EXPECT_NE(html.find("download failed: No recordings found"), std::string::npos);
}

struct ErrorCase
{
    const char *name;
    std::function<void()> raise;
    ConnectionProblem::Kind kind;
    const char *words;
};

class ConnectionErrors : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ConnectionErrors, AreToldInWordsWithoutThePassword)
{
    NVRConnection c;
    c.server_url = "https://admin:typed-secret@10.1.1.1:8443";
    c.username = "operator";
    c.password = "typed-secret";
    c.timeout = 30;
    try {
        GetParam().raise();
        FAIL() << "nothing raised";
    } catch (const std::exception &e) {
        const auto problem = describe_connection_error(e, c);
        EXPECT_EQ(problem.kind, GetParam().kind);
        EXPECT_NE(problem.message.find(GetParam().words), std::string::npos) << problem.message;
        EXPECT_EQ(problem.message.find("typed-secret"), std::string::npos) << problem.message;
    }
}

using vtcore::http::HttpError;
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectionErrors,
    ::testing::Values(
        ErrorCase{
            "WrongPassword",
            [] { throw vtcore::nx::NxRequestError("Unauthorized: Bad username or password"); },
            ConnectionProblem::Kind::WrongPassword, "Wrong user name or password"},
        ErrorCase{"NeedsHttps", [] { throw vtcore::nx::NxNeedsHttpsError(); },
                  ConnectionProblem::Kind::NeedsHttps, "needs HTTPS for the account \"operator\""},
        ErrorCase{"Locked",
                  [] {
                      throw vtcore::hikvision::HikvisionError(
                          "Unauthorized: Invalid username or password. The account is locked "
                          "after repeated failed logins; the device unlocks it in about 30 minutes",
                          401);
                  },
                  ConnectionProblem::Kind::AccountLocked, "opens again in about 30 minutes"},
        ErrorCase{"Certificate",
                  [] { throw HttpError(HttpError::Kind::Tls, "certificate verify failed"); },
                  ConnectionProblem::Kind::CertificateNotTrusted, "certificate is not trusted"},
        ErrorCase{"Unreachable",
                  [] { throw HttpError(HttpError::Kind::Connect, "Connection refused"); },
                  ConnectionProblem::Kind::Unreachable, "https://10.1.1.1:8443 cannot be reached"},
        ErrorCase{"Silent", [] { throw HttpError(HttpError::Kind::Timeout, "timed out"); },
                  ConnectionProblem::Kind::NoAnswer, "did not answer within 30 seconds"},
        ErrorCase{"Other", [] { throw std::runtime_error("Unexpected answer"); },
                  ConnectionProblem::Kind::Other, "Unexpected answer"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ExportErrors, NoRecordingsInTheRangeIsSaidSo)
{
    EXPECT_EQ(describe_export_error("No recordings found between a and b")
                  .rfind("No recordings in the range asked", 0),
              0u);
    EXPECT_EQ(describe_export_error("disk full"), "disk full");
    // A search the recorder failed is its error, not an empty archive.
    const std::string device_error =
        "The recorder could not search its recordings of Gate (Device Error, status code 3)";
    EXPECT_EQ(describe_export_error(device_error), device_error);
}

} // namespace
