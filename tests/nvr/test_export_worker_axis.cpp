/*
 * Runs one export job against a simulated Axis camera whose asked range is split over two
 * recordings, and checks that a single file results, with the hash and size the job reports. The
 * queue runs on its own thread, which signals the end through an atomic flag; the events and the
 * job are read after that thread has been joined. The job must also carry the camera's model and
 * serial, and the log lines must not contain the password.
 */
#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QTest>

#include "nvr/acquisition.h"
#include "nvr/export_worker.h"
#include "support/fake_http/axis_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/crypto/sha256.h"

// An Axis camera whose range holds several recordings, through the worker and its file check.
namespace {

using namespace casemire::nvr;
using namespace std::chrono;
using casemire::test::fake_http::AxisSimulator;
namespace fs = std::filesystem;

const std::string USER = "root";
const std::string PASSWORD = "Axis-Worker-Pa55";

// Makes a streamed Matroska clip of the given length and reads it into memory on each call. 6 s
// means 60 frames, with a keyframe asked for every tenth.
std::shared_ptr<const std::string> recording(int seconds)
{
    casemire::test::ClipSpec spec;
    spec.container = "mkv";
    spec.fps_num = 10;
    spec.frame_count = seconds * 10;
    spec.gop = 10;
    spec.streamed = true;
    std::string error;
    const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    if (path.empty())
        throw std::runtime_error("could not make the clip: " + error);
    return std::make_shared<const std::string>(casemire::test::read_file(path));
}

TEST(ExportWorkerAxis, SeveralRecordingsBecomeTheOneFileAskedWithItsHash)
{
    casemire::test::LogCapture logs;
    casemire::test::TempDir tmp;
    AxisSimulator sim(USER, PASSWORD);
    // With the camera on UTC, t0 can serve for the recordings and for the job's range without a
    // shift between them.
    sim.set_timezone("UTC");
    const auto t0 = sys_days(year{2026} / 3 / 2) + hours(10);
    using Micro = sys_time<microseconds>;
    // The later recording is listed first. recA covers 0 to 6 s and recB 6 to 12 s, so they touch
    // and leave no gap in the range.
    sim.set_recordings(
        {{"recB", "SD_DISK", Micro(t0 + seconds(6)), Micro(t0 + seconds(12)), "1", recording(6)},
         {"recA", "SD_DISK", Micro(t0), Micro(t0 + seconds(6)), "1", recording(6)}});

    NVRConnection c;
    c.nvr_type = NVRType::AXIS_CAMERA;
    c.server_url = sim.base_url();
    c.username = USER;
    c.password = PASSWORD;
    c.timeout = 10;
    ExportWorker worker(c);
    ExportJob job;
    job.id = "axis-1";
    job.camera.id = "0";
    job.camera.name = "Entrance";
    // The same instant as t0, so the 12 s asked span exactly the two recordings.
    job.start_time = DeviceTime(sys_days(year{2026} / 3 / 2) + hours(10));
    job.end_time = job.start_time + seconds(12);
    job.output_path = (tmp / "out" / "Entrance.mkv").string();
    worker.add_job(job);

    // Set on the worker's thread while this one polls it; the events are read after it ended.
    std::atomic<bool> done{false};
    std::vector<std::string> events;
    QObject::connect(
        &worker, &ExportWorker::job_completed,
        [&](const QString &id, const QString &) { events.push_back("ok:" + id.toStdString()); });
    // The message is kept with the event, so a failed export shows its reason when the lists are
    // compared.
    QObject::connect(&worker, &ExportWorker::job_failed, [&](const QString &id, const QString &e) {
        events.push_back("failed:" + id.toStdString() + ":" + e.toStdString());
    });
    QObject::connect(&worker, &ExportWorker::all_completed, [&](int, int, int) { done = true; });
    ExportThread thread(&worker);
    thread.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 120'000));
    thread.wait();
    QCoreApplication::processEvents();

    EXPECT_EQ(events, std::vector<std::string>{"ok:axis-1"});
    const auto j = worker.job("axis-1");
    ASSERT_TRUE(j);
    ASSERT_TRUE(fs::exists(j->output_path));
    // Only the asked file is left: neither the camera's recordings nor a partial file.
    int files = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(tmp / "out"))
        ++files;
    EXPECT_EQ(files, 1);
    // Hashed again from the file on disk, so the job's value has to describe the finished file,
    // not a recording as the camera sent it.
    EXPECT_EQ(j->sha256, vtcore::crypto::Sha256::of(casemire::test::read_file(j->output_path)));
    EXPECT_EQ(j->bytes, fs::file_size(j->output_path));
    // Two recordings of 6 s make 12 s; a file holding just one of them would fall far outside the
    // tolerance.
    EXPECT_NEAR(j->covered_seconds, 12.0, 0.5);
    // The camera's two recordings, whole, each as the camera listed it.
    EXPECT_EQ(j->stream_end, StreamEnd::Whole);
    // The ranges come back in time order although recB was listed first, and stay separate
    // although they meet at 6 s.
    EXPECT_EQ(j->recorded, (std::vector<DeviceRange>{
                               {DeviceTime(t0), DeviceTime(t0 + seconds(6))},
                               {DeviceTime(t0 + seconds(6)), DeviceTime(t0 + seconds(12))}}));
    // The camera names itself in the record of the download.
    EXPECT_EQ(j->device_model, "P3245-LVE");
    EXPECT_EQ(j->device_serial, "ACCC8E123456");
    const auto details = acquisition_details(*j, "axis_camera");
    EXPECT_EQ(details["device"]["serial"], "ACCC8E123456");
    EXPECT_EQ(details["outcome"], "complete");
    for (const auto &line : logs.lines())
        EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
}

} // namespace
