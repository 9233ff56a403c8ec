/*
 * Drives an export queue against a simulated Nx Witness recorder and checks the signals, the job
 * records and the files left on disk. A test queues jobs on a worker, attaches a SignalLog, then
 * lets run_threaded run the queue on its own thread; the empty queue is run directly instead. Jobs
 * are added and the log attached before the queue starts, and results are read once it has ended.
 * After each test body the fixture searches the recorded requests and log lines for the password.
 */
#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>

#include "nvr/acquisition.h"
#include "nvr/export_worker.h"
#include "support/fake_http/nx_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "vtcore/crypto/sha256.h"
#include "vtcore/nx/client.h"

namespace {

using namespace casemire::nvr;
using casemire::test::fake_http::NxSimulator;
namespace fs = std::filesystem;

const std::string USER = "admin";
const std::string PASSWORD = "Export-Pa55!";
const std::string CLIP_CAM = "{c1d2e3f4-0000-4000-8000-000000000001}";
const std::string NOISE_CAM = "{c1d2e3f4-0000-4000-8000-000000000002}";
// Start of the range of the jobs made by job(), in epoch milliseconds. It is a whole second, and
// the recorded periods further down are written as offsets from it.
const std::int64_t START_MS = 1'700'000'000'000;
constexpr int CLIP_SECONDS = 10;

// A 10 s Matroska clip written through a pipe, as a recorder streams it: no duration, no index.
std::shared_ptr<const std::string> recorder_clip()
{
    // Built on the first call and shared by later ones, so a test can compare an exported file
    // with the very bytes the simulator serves. If the lambda throws, the static stays
    // uninitialised and the next call tries again.
    static const auto clip = [] {
        casemire::test::ClipSpec spec;
        spec.container = "mkv";
        spec.fps_num = 10;
        // 10 s at 10 frames a second is 100 frames, and a group of 10 asks for a keyframe at each
        // second.
        spec.frame_count = CLIP_SECONDS * 10;
        spec.gop = 10;
        spec.streamed = true;
        std::string error;
        const auto path = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
        if (path.empty())
            throw std::runtime_error("could not make the clip: " + error);
        return std::make_shared<const std::string>(casemire::test::read_file(path));
    }();
    return clip;
}

std::shared_ptr<const std::string> random_bytes(std::size_t size)
{
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::string s(size, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return std::make_shared<const std::string>(std::move(s));
}

// Every signal of a worker in the order it arrived, as "signal:args".
struct SignalLog
{
    // The connections name no receiver, so the lambdas run directly on the thread that emits. They
    // capture this: the log must stay at its address and must not be destroyed while the worker
    // can still emit.
    explicit SignalLog(ExportWorker &w)
    {
        QObject::connect(&w, &ExportWorker::job_started, [this](const QString &id) {
            events.push_back("started:" + id.toStdString());
        });
        // Kept apart from events, so the exact event lists that the tests compare do not depend on
        // how many progress reports a download makes.
        QObject::connect(&w, &ExportWorker::job_progress, [this](const QString &id, int p) {
            progress[id.toStdString()].push_back(p);
        });
        QObject::connect(
            &w, &ExportWorker::job_completed, [this](const QString &id, const QString &path) {
                events.push_back("completed:" + id.toStdString() + ":" + path.toStdString());
            });
        QObject::connect(&w, &ExportWorker::job_failed,
                         [this](const QString &id, const QString &e) {
                             events.push_back("failed:" + id.toStdString() + ":" + e.toStdString());
                         });
        QObject::connect(&w, &ExportWorker::job_cancelled, [this](const QString &id) {
            events.push_back("cancelled:" + id.toStdString());
        });
        QObject::connect(&w, &ExportWorker::all_completed, [this](int t, int s, int f) {
            events.push_back("all:" + std::to_string(t) + "," + std::to_string(s) + "," +
                             std::to_string(f));
            // Set after the summary is stored, so a thread that sees true also finds the summary
            // in events.
            done = true;
        });
    }
    // Filled on the worker's thread; read by the test only after that thread has ended.
    std::vector<std::string> events;
    // Percentages by job id, in the order they were reported.
    std::map<std::string, std::vector<int>> progress;
    // Set on the worker's thread while the test's thread polls it.
    std::atomic<bool> done{false};
};

class ExportWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // CLIP_CAM is ready for every test; a test that downloads from NOISE_CAM sets that
        // camera's media itself.
        sim.set_media(CLIP_CAM, {recorder_clip()});
        // The completed-export test expects this same offset back in the job's clock reading.
        sim.clock_offset_ms = -5000;
    }

    // Runs after success, failure and cancel alike. Digest sign-in sends a hash in place of the
    // password, so a match in a raw request would mean that it went out in clear.
    void TearDown() override
    {
        for (const auto &r : sim.server().requests())
            EXPECT_EQ(r.raw.find(PASSWORD), std::string::npos) << r.raw;
        for (const auto &line : logs.lines())
            EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }

    // The password is a parameter so that a test can have the same simulator refuse it.
    NVRConnection connection(std::string password = PASSWORD) const
    {
        NVRConnection c;
        c.nvr_type = NVRType::NX_WITNESS;
        c.server_url = sim.base_url();
        c.username = USER;
        c.password = std::move(password);
        c.timeout = 10;
        return c;
    }

    // The id also names the output, so j1 is written to exports/j1.mkv in the temporary directory.
    // That directory is not made here: a test that needs something in it beforehand creates it,
    // otherwise it is left to the worker.
    ExportJob job(const std::string &id, const std::string &camera_id,
                  int seconds = CLIP_SECONDS) const
    {
        ExportJob j;
        j.id = id;
        j.camera.id = camera_id;
        j.camera.name = "Camera " + id;
        j.start_time = vtcore::adapters::from_epoch_ms(START_MS);
        // The LL suffix makes the product 64 bits wide before it is added to the start.
        j.end_time = vtcore::adapters::from_epoch_ms(START_MS + seconds * 1000LL);
        j.output_path = (tmp / "exports" / (id + ".mkv")).string();
        return j;
    }

    // Runs the queue on its own thread and waits for the summary.
    void run_threaded(ExportWorker &worker, SignalLog &log)
    {
        ExportThread thread(&worker);
        thread.start();
        // qWaitFor keeps this thread's event loop running while it polls, for at most 120 s. A
        // timeout only records a failure, so the wait() below is still reached.
        EXPECT_TRUE(QTest::qWaitFor([&] { return log.done.load(); }, 120'000));
        // Once the thread has ended, events, progress and the jobs can be read without a lock.
        thread.wait();
        // Delivers what is still queued for this thread before the caller's objects go away.
        QCoreApplication::processEvents();
    }

    // Declared before the simulator, so it is built first and destroyed after it; lines logged
    // while the simulator starts or stops fall within its life.
    casemire::test::LogCapture logs;
    NxSimulator sim{USER, PASSWORD};
    casemire::test::TempDir tmp;
};

TEST_F(ExportWorkerTest, EmptyQueueConnectsAndReportsZeros)
{
    ExportWorker worker(connection());
    SignalLog log(worker);
    // Called on the test's own thread: the log's direct connections have filled events by the time
    // run() returns.
    worker.run();
    EXPECT_EQ(log.events, std::vector<std::string>{"all:0,0,0"});
    // The request for the server list shows that the worker talked to the recorder although no job
    // needed it.
    bool asked_servers = false;
    for (const auto &r : sim.server().requests())
        asked_servers = asked_servers || r.path == "/ec2/getMediaServersEx";
    EXPECT_TRUE(asked_servers);
}

TEST_F(ExportWorkerTest, ConnectionFailureFailsEveryJobWithItsMessage)
{
    ExportWorker worker(connection("wrong-password"));
    for (const char *id : {"j1", "j2", "j3"})
        worker.add_job(job(id, CLIP_CAM));
    SignalLog log(worker);
    run_threaded(worker, log);
    // Over plain HTTP a refused Digest answer may be a session-only account: the message says
    // HTTPS is needed, or the password is wrong.
    const std::string message = vtcore::nx::NxNeedsHttpsError::MESSAGE;
    // There are no started events, because the sign-in fails before the first job is begun. Each
    // job still gets its own failure, and the summary reads three in total, none succeeded, three
    // failed.
    EXPECT_EQ(log.events, (std::vector<std::string>{"failed:j1:" + message, "failed:j2:" + message,
                                                    "failed:j3:" + message, "all:3,0,3"}));
    for (const auto &j : worker.jobs()) {
        EXPECT_EQ(j.status, "failed");
        EXPECT_EQ(j.error, message);
    }
    // One challenge and one answer: the refused password is not tried again.
    EXPECT_EQ(sim.server().request_count(), 2u);
    EXPECT_TRUE(logs.contains("Export worker error: " + message));
}

TEST_F(ExportWorkerTest, CompletedExportIsTheServedFileWithWhatTheCaseLogNeeds)
{
    ExportWorker worker(connection());
    worker.add_job(job("j1", CLIP_CAM));
    SignalLog log(worker);
    const auto before = std::chrono::steady_clock::now();
    run_threaded(worker, log);
    const auto after = std::chrono::steady_clock::now();
    const auto out = tmp / "exports" / "j1.mkv";
    // An assertion, not an expectation: the file and the job record below mean little unless the
    // export completed.
    ASSERT_EQ(log.events, (std::vector<std::string>{"started:j1", "completed:j1:" + out.string(),
                                                    "all:1,1,0"}));
    EXPECT_EQ(casemire::test::read_file(out), *recorder_clip());
    const auto &progress = log.progress["j1"];
    ASSERT_FALSE(progress.empty());
    // A percentage may be reported twice but may not fall back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);

    const auto j = worker.job("j1");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, "complete");
    EXPECT_EQ(j->progress, 100);
    EXPECT_EQ(j->filename(), "j1.mkv");
    EXPECT_DOUBLE_EQ(j->duration_seconds(), CLIP_SECONDS);
    EXPECT_EQ(j->device, sim.base_url());
    EXPECT_EQ(j->bytes, recorder_clip()->size());
    EXPECT_EQ(j->sha256, vtcore::crypto::Sha256::of(*recorder_clip()));
    // The streamed clip states no duration, so this length cannot simply be read from its header;
    // half a second of slack is allowed.
    EXPECT_NEAR(j->covered_seconds, CLIP_SECONDS, 0.5);
    ASSERT_TRUE(j->covered_start && j->covered_end);
    EXPECT_EQ(*j->covered_start, j->start_time);
    ASSERT_TRUE(j->clock.offset);
    // Measured inside the run: its error is at most the run's length.
    using Ms = std::chrono::duration<double, std::milli>;
    // The extra millisecond leaves room for rounding. A run of 400 ms accepts offsets from -5401
    // to -4599.
    const double bound_ms = Ms(after - before).count() + 1;
    EXPECT_NEAR(static_cast<double>(j->clock.offset->count()), -5000.0, bound_ms);
    EXPECT_EQ(j->clock.zone_name(), "America/Chicago");
    EXPECT_EQ(j->stream_end, StreamEnd::Whole);
    // The device library's lines reach the application's loggers.
    EXPECT_TRUE(logs.contains("Connected to Nx Witness NVR at " + sim.base_url()));
}

TEST_F(ExportWorkerTest, ExportCutByTheConnectionIsKeptAsPartialAndSaysSo)
{
    // The simulator breaks off after a quarter of the clip's bytes.
    sim.truncate_export_at = static_cast<std::int64_t>(recorder_clip()->size() / 4);
    ExportWorker worker(connection());
    worker.add_job(job("j1", CLIP_CAM));
    SignalLog log(worker);
    run_threaded(worker, log);
    const auto out = tmp / "exports" / "j1.mkv";
    // A partial export is still signalled as completed and counted as a success. Only the job's
    // status, stream end and reason tell it from a whole one.
    ASSERT_EQ(log.events, (std::vector<std::string>{"started:j1", "completed:j1:" + out.string(),
                                                    "all:1,1,0"}));
    // What the recorder did send is kept, byte for byte.
    EXPECT_EQ(casemire::test::read_file(out),
              recorder_clip()->substr(0, recorder_clip()->size() / 4));
    const auto j = worker.job("j1");
    EXPECT_EQ(j->status, "partial");
    EXPECT_EQ(j->stream_end, StreamEnd::Cut);
    EXPECT_NE(j->partial_reason.find("the connection was cut"), std::string::npos)
        << j->partial_reason;
    // Its coverage is what its pictures span, as another reader counts them.
    EXPECT_NEAR(j->covered_seconds, casemire::test::probed_frame_count(out) / 10.0, 0.11);
    // One frame lasts 0.1 s here, so the tolerance above lets the two readers differ by one
    // picture. This strict bound makes sure that a cut file is not credited with the full ten
    // seconds.
    EXPECT_LT(j->covered_seconds, CLIP_SECONDS);
}

// Complete downloads as recorders send them, with keyframes far apart: each is kept whole and
// covers its whole length (the check once guessed from the last keyframe).
struct WholeFile
{
    // Becomes the suffix of the test's name, where gtest accepts letters, digits and underscores.
    const char *name;
    // Used three times: as the clip's container, the job's format and the output's extension.
    const char *container;
    bool streamed;
    int seconds;
    // Frames from one keyframe to the next; at 10 frames a second, 120 means one every 12 s.
    int gop;
};

// Adds the parameter to the fixture, so each file gets a fresh simulator and temporary directory
// and the same password check.
class WholeDownloads : public ExportWorkerTest, public ::testing::WithParamInterface<WholeFile>
{
};

TEST_P(WholeDownloads, AreCompleteAndCoverTheirLength)
{
    const auto &c = GetParam();
    casemire::test::ClipSpec spec;
    spec.container = c.container;
    spec.streamed = c.streamed;
    spec.fps_num = 10;
    spec.frame_count = c.seconds * 10;
    spec.gop = c.gop;
    std::string error;
    const auto clip = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    ASSERT_FALSE(clip.empty()) << error;
    sim.set_media(NOISE_CAM,
                  {std::make_shared<const std::string>(casemire::test::read_file(clip))});
    ExportWorker worker(connection());
    auto j = job("j1", NOISE_CAM, c.seconds);
    // job() names a Matroska output, so the format and the path are changed to the container under
    // test before the job is queued.
    j.format = c.container;
    j.output_path = (tmp / "exports" / (std::string("j1.") + c.container)).string();
    worker.add_job(j);
    SignalLog log(worker);
    run_threaded(worker, log);
    ASSERT_EQ(log.events.back(), "all:1,1,0");
    const auto done = worker.job("j1");
    EXPECT_EQ(done->status, "complete") << done->partial_reason;
    // The slack is one frame. In mp4_one_keyframe all 100 frames hang on a keyframe at 0 s, so a
    // length taken from the last keyframe would be far from the 10 s expected.
    EXPECT_NEAR(done->covered_seconds, c.seconds, 0.11);
    EXPECT_EQ(done->stream_end, StreamEnd::Whole);
    ASSERT_TRUE(done->covered_end);
    // The end is the start plus the covered length with any fraction of a millisecond dropped:
    // 9.9996 s gives 9999 ms.
    EXPECT_EQ(*done->covered_end - *done->covered_start,
              std::chrono::milliseconds(static_cast<long long>(done->covered_seconds * 1000)));
}

// With keyframes where gop puts them, the last one lies at 0 of 10 s, 12 of 24 s, 6 of 12 s and 8
// of 16 s. At least half of each clip follows it, far more than the tolerance could hide.
INSTANTIATE_TEST_SUITE_P(Files, WholeDownloads,
                         ::testing::Values(WholeFile{"mp4_one_keyframe", "mp4", true, 10, 100},
                                           WholeFile{"avi_long_gop", "avi", false, 24, 120},
                                           WholeFile{"streamed_avi", "avi", true, 12, 60},
                                           WholeFile{"mkv_long_gop", "mkv", true, 16, 80}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExportWorkerTest, RangeOverARecordingGapKeepsWhatTheRecorderHas)
{
    // Motion-only recording: the recorder holds 0-6 s and 50-54 s of the minute asked, and sends
    // what it has (here the 10 s clip).
    sim.set_periods(
        CLIP_CAM,
        nlohmann::json::array(
            {{{"startTimeMs", std::to_string(START_MS)}, {"durationMs", "6000"}},
             {{"startTimeMs", std::to_string(START_MS + 50'000)}, {"durationMs", "4000"}}}));
    // The two periods add up to 6 + 4 = 10 s, the length of the clip, so the file agrees with the
    // recorder's listing and only the 60 s asked makes the job partial.
    ExportWorker worker(connection());
    worker.add_job(job("j1", CLIP_CAM, 60));
    SignalLog log(worker);
    run_threaded(worker, log);
    EXPECT_EQ(log.events.back(), "all:1,1,0");
    const auto j = worker.job("j1");
    EXPECT_EQ(j->status, "partial");
    EXPECT_TRUE(fs::exists(j->output_path));
    EXPECT_NE(j->partial_reason.find("the recorder holds footage for 10.0 s of the 60.0 s asked"),
              std::string::npos)
        << j->partial_reason;
    EXPECT_EQ(j->recorded.size(), 2u);
    // The record names both ranges and the gaps between them.
    const auto d = acquisition_details(*j, "nx_witness");
    EXPECT_EQ(d["outcome"], "partial");
    EXPECT_EQ(d["recorded"].size(), 2u);
    // The transfer itself ended properly, so the stream is whole while the outcome is partial: the
    // footage is short, not the download.
    EXPECT_EQ(d["stream_end"], "whole");
    const auto gaps = coverage_gaps({*j});
    // Gaps are what the recorded ranges leave of the minute asked. Recording begins at the start
    // of the range, so the first gap is 6 s to 50 s and the second starts at 54 s.
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].start, vtcore::adapters::from_epoch_ms(START_MS + 6'000));
    EXPECT_EQ(gaps[0].end, vtcore::adapters::from_epoch_ms(START_MS + 50'000));
    EXPECT_EQ(gaps[1].start, vtcore::adapters::from_epoch_ms(START_MS + 54'000));
}

// A FIFO at the output's name: the download would end in a rename over it. The job fails before
// the recorder is asked, and the FIFO stays.
TEST_F(ExportWorkerTest, OutputThatIsNotARegularFileFailsItsJob)
{
    // The FIFO has to be in place before the worker runs, so the test makes the directory itself.
    fs::create_directories(tmp / "exports");
    const fs::path fifo = tmp / "exports" / "j1.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ExportWorker worker(connection());
    worker.add_job(job("j1", CLIP_CAM));
    SignalLog log(worker);
    run_threaded(worker, log);
    ASSERT_EQ(log.events.size(), 3u);
    // A search backwards from position 0 can match only at the very start, so this checks a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(log.events[1].rfind("failed:j1:Cannot write the recording there: ", 0), 0u)
        << log.events[1];
    EXPECT_NE(log.events[1].find("is a FIFO"), std::string::npos) << log.events[1];
    for (const auto &r : sim.server().requests())
        EXPECT_EQ(r.path.find("/media/"), std::string::npos) << r.path;
    // This declares a variable with an empty initialiser, not a new type; st starts zeroed.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A response body that cannot serve as a recording, with the text its failure message must
// contain.
struct BadFile
{
    const char *name;
    std::shared_ptr<const std::string> data;
    const char *reason;
};

class UnusableDownloads : public ExportWorkerTest, public ::testing::WithParamInterface<BadFile>
{
};

TEST_P(UnusableDownloads, FailTheirJobAndAreRemoved)
{
    sim.set_media(NOISE_CAM, {GetParam().data, GetParam().data->size()});
    ExportWorker worker(connection());
    worker.add_job(job("j1", NOISE_CAM));
    SignalLog log(worker);
    run_threaded(worker, log);
    // Checked first because the next lines index into events: started, failed, then the summary.
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_NE(log.events[1].find(GetParam().reason), std::string::npos) << log.events[1];
    EXPECT_EQ(log.events[2], "all:1,0,1");
    // The body did arrive here, unlike after a refused request, so rejecting it also means leaving
    // nothing under the output's name.
    EXPECT_FALSE(fs::exists(tmp / "exports" / "j1.mkv"));
}

// An empty body has a message of its own, while noise and a web page sent in place of the video
// share one.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableDownloads,
    ::testing::Values(BadFile{"empty", std::make_shared<const std::string>(), "the file is empty"},
                      BadFile{"noise", random_bytes(300'000), "is not usable"},
                      BadFile{"html",
                              std::make_shared<const std::string>(
                                  "<html><body>Export is not allowed</body></html>"),
                              "is not usable"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExportWorkerTest, ThreeFailingJobsThenTheSummary)
{
    ExportWorker worker(connection());
    // The simulator answers 404 for this camera. The queue must carry on after each failure, not
    // stop at the first.
    for (const char *id : {"j1", "j2", "j3"})
        worker.add_job(job(id, "{00000000-dead-4000-8000-000000000000}"));
    // A file already at an output path is not the failed download's to remove.
    fs::create_directories(tmp / "exports");
    casemire::test::write_file(tmp / "exports" / "j2.mkv", "earlier export");
    SignalLog log(worker);
    run_threaded(worker, log);
    EXPECT_EQ(casemire::test::read_file(tmp / "exports" / "j2.mkv"), "earlier export");
    EXPECT_FALSE(fs::exists(tmp / "exports" / "j1.mkv"));
    // The braces of the camera id are percent-encoded as %7B and %7D. The start is given in
    // milliseconds, but the length in seconds: 10, not 10000.
    const std::string message = "Request to /media/%7B00000000-dead-4000-8000-000000000000%7D.mkv"
                                "?pos=1700000000000&duration=10 failed with status 404";
    // Unlike after a refused sign-in, each failure follows a started event, because the connection
    // worked and each job was tried.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"started:j1", "failed:j1:" + message, "started:j2",
                                        "failed:j2:" + message, "started:j3",
                                        "failed:j3:" + message, "all:3,0,3"}));
    EXPECT_TRUE(logs.contains("Export job j2 failed: " + message));
}

TEST_F(ExportWorkerTest, CancelDuringTheSecondOfFourJobs)
{
    // The second camera's export stops half-way and waits: cancel has to end it.
    sim.set_media(NOISE_CAM, {random_bytes(4'000'000)});
    // The hold below is set for the simulator, not for one camera. The clip must be shorter than
    // 1,500,000 bytes for j1 to get through, while the 4,000,000 bytes of noise stop there.
    ASSERT_LT(recorder_clip()->size(), 1'500'000u);
    sim.hold_export_at = 1'500'000;
    ExportWorker worker(connection());
    worker.add_job(job("j1", CLIP_CAM));
    worker.add_job(job("j2", NOISE_CAM));
    worker.add_job(job("j3", CLIP_CAM));
    worker.add_job(job("j4", CLIP_CAM));
    SignalLog log(worker);
    // Runs on the worker's thread, inside the progress signal and so in the middle of the
    // download. Further reports for j2 would call cancel() again.
    QObject::connect(&worker, &ExportWorker::job_progress, [&](const QString &id, int) {
        if (id == "j2")
            worker.cancel();
    });
    run_threaded(worker, log);
    const auto out1 = (tmp / "exports" / "j1.mkv").string();
    // j3 and j4 give no signal at all and show the cancel only in their status. Cancelled jobs
    // count in the total alone, so 4,1,0 need not add up.
    EXPECT_EQ(log.events, (std::vector<std::string>{"started:j1", "completed:j1:" + out1,
                                                    "started:j2", "cancelled:j2", "all:4,1,0"}));
    const auto jobs = worker.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].status, "complete");
    EXPECT_EQ(jobs[1].status, "cancelled");
    EXPECT_EQ(jobs[2].status, "cancelled");
    EXPECT_EQ(jobs[3].status, "cancelled");
    EXPECT_TRUE(fs::exists(out1));
    EXPECT_FALSE(fs::exists(jobs[1].output_path));
    EXPECT_FALSE(fs::exists(jobs[1].output_path + ".part"));
    // Only j1 and j2 reached the recorder; the jobs behind the cancelled one were never asked for.
    EXPECT_EQ(sim.exports_started(), 2);
}

TEST_F(ExportWorkerTest, SkippingTheDownloadUnderWayGoesOnWithTheNext)
{
    sim.set_media(NOISE_CAM, {random_bytes(4'000'000)});
    // Stops the noise part-way, as in the cancel test; the shorter clip of j2 is not held.
    sim.hold_export_at = 1'500'000;
    ExportWorker worker(connection());
    worker.add_job(job("j1", NOISE_CAM));
    worker.add_job(job("j2", CLIP_CAM));
    SignalLog log(worker);
    // The id matters: without the test for j1, the first progress report of j2 would skip that job
    // too.
    QObject::connect(&worker, &ExportWorker::job_progress, [&](const QString &id, int) {
        if (id == "j1")
            worker.skip_current();
    });
    run_threaded(worker, log);
    const auto jobs = worker.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // The queue goes on after the skip, and the skipped job counts in the total but neither as a
    // success nor as a failure.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"started:j1", "cancelled:j1", "started:j2",
                                        "completed:j2:" + jobs[1].output_path, "all:2,1,0"}));
    EXPECT_EQ(jobs[0].status, "cancelled");
    EXPECT_FALSE(fs::exists(jobs[0].output_path));
    EXPECT_FALSE(fs::exists(jobs[0].output_path + ".part"));
    EXPECT_EQ(casemire::test::read_file(jobs[1].output_path), *recorder_clip());
    // The skipped job still names the recorder it was asked of.
    EXPECT_EQ(jobs[0].device, sim.base_url());
}

// Dropping the fraction means that 0.999 shows 99, so rounding cannot announce 100 early. A
// negative fraction gives 0.
TEST(ExportWorkerPure, ProgressPercentDropsTheFraction)
{
    EXPECT_EQ(ExportWorker::progress_percent(0.999), 99);
    EXPECT_EQ(ExportWorker::progress_percent(1.0), 100);
    EXPECT_EQ(ExportWorker::progress_percent(0.0), 0);
    EXPECT_EQ(ExportWorker::progress_percent(-0.5), 0);
    // In double arithmetic 0.07 times 100 lands just above 7, and dropping the fraction leaves 7.
    EXPECT_EQ(ExportWorker::progress_percent(0.07), 7);
}

} // namespace
