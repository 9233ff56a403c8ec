/*
 * Runs motion analysis over a generated clip and checks what reaches the case: events, thumbnails,
 * tracks, motion indexes and custody log records. Single runs go through AnalysisController, whose
 * worker reports back by signals; batches go through AnalysisJobQueue, which gives each running
 * job a process of its own. ControllerRun builds a saved case for each test, signal spies and
 * lambdas watch the run, and spin_until() turns the event loop so that queued reports are
 * delivered. Spies and handlers must be connected before the start call, because the started
 * signals are emitted inside it. Two tests without the fixture cover the process count and the
 * record made from a hand-filled summary.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sched.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "analysis_run_support.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/motion_index.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace casemire;
using namespace casemire::test;

// Turns the event loop until `done` holds; the bound only ends a hung run.
template<typename Pred>
bool spin_until(Pred done, int bound_ms = 120000)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds returns without turning
    // the loop, and one that came true during the last pass still counts even if the bound has
    // passed by then.
    while (!done()) {
        if (clock.elapsed() > bound_ms)
            return false;
        // Reports from the worker and from child processes arrive through this thread's event
        // loop, so sleeping here instead would leave the awaited signals undelivered. The 50 ms
        // limit keeps control coming back to the condition and the clock.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Members are destroyed in reverse order, so dir_ goes last and the folder outlives the project
// and video that refer to files in it. Controllers and queues are locals of the test bodies and
// are gone before project_, whose address they were given.
class ControllerRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes ahead of any analysis so that the library directory is on the search path by the
        // time a run needs it.
        prepend_library_search_dir(VT_VTSTREAM_DIR);
        spec_.frame_count = 100;
        // Ranges are half-open: the square shows in pictures 20 to 25 and 60 to 65. The trigger
        // also fires on the picture after each burst, so the firing ranges are 20 to 26 and 60 to
        // 66, the numbers the track checks use.
        spec_.bursts = {{20, 26}, {60, 66}};
        clip_ = motion_clip(spec_);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests may assume
        // a usable clip and a saved case.
        ASSERT_FALSE(clip_.empty());
        // The path is set before the tests use thumbnails_dir() and the custody log, both of which
        // they dereference or open without a further check. It also puts everything the case
        // writes inside the temporary folder.
        project_.file_path = (dir_.path() / "case.vtvproj").string();
        video_ = std::make_shared<VideoFile>(video_for(clip_));
        video_->polygons = below_number_strip();
        // The project shares this object with the fixture, so what a run writes to the case's
        // video can be read back through video_, such as analyzed, total_frames and fps.
        project_.add_video(video_);
        ASSERT_TRUE(project_.save());
    }

    // An event of an earlier run, with its thumbnail in the case's folder.
    EventPtr old_event()
    {
        auto e = std::make_shared<Event>();
        e->video_id = video_->id;
        // Picture 5 lies outside both bursts, so this event cannot be mistaken for one that a new
        // run finds.
        e->frame = 5;
        fs::create_directories(*project_.thumbnails_dir());
        e->thumbnail = (fs::path(*project_.thumbnails_dir()) / "event_old_5.jpg").string();
        // The content is not a picture. The tests look only at whether the file exists, which
        // shows if the old event's thumbnail was kept or deleted.
        write_file(e->thumbnail, "old");
        project_.add_event(e);
        return e;
    }

    TempDir dir_;
    MotionClipSpec spec_;
    fs::path clip_;
    Project project_;
    VideoPtr video_;
};

// Follows one completed run from start to stored result. The checks fall into three phases: right
// after the start call, before the event loop has turned; at the completed signal; and after the
// worker has had time to delete the old thumbnail.
TEST_F(ControllerRun, StoresTheRunInTheCaseWithThumbnailsAndReplacesTheOldEvents)
{
    const EventPtr old = old_event();
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy started(&controller, &AnalysisController::analysis_started);
    QSignalSpy progress(&controller, &AnalysisController::analysis_progress);
    QSignalSpy frames(&controller, &AnalysisController::analysis_frame);
    QSignalSpy announced(&controller, &AnalysisController::analysis_event);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    QSignalSpy finished(&controller, &AnalysisController::analysis_finished);

    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    // The earlier run's events stay until this run has completed.
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(), 1u);
    EXPECT_TRUE(fs::exists(old->thumbnail));
    // No event loop has run since the start call, so this count shows that the started signal is
    // emitted within start_analysis() itself.
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString().toStdString(), video_->id);
    ASSERT_TRUE(controller.current_video());
    EXPECT_TRUE(controller.is_running());
    // Events reach the case only at the end of the run.
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    EXPECT_FALSE(controller.is_running());
    EXPECT_FALSE(controller.current_video());

    const auto delivered = completed.at(0).at(0).value<std::vector<Event>>();
    const auto expected = expected_event_frames(spec_);
    // The delivered list, the announcements, the previews and the stored events are all compared
    // with the same expected frames, so an event lost or doubled on one of these paths shows up.
    EXPECT_EQ(frames_of(delivered), expected);
    EXPECT_EQ(announced.count(), static_cast<int>(expected.size()));
    // Pictures 0, 10, ... 90, and each event's own picture.
    std::vector<std::int64_t> previewed;
    // The second argument of analysis_frame is the picture number; the first is the image, as the
    // worker signal emitted in the next test shows.
    for (const QList<QVariant> &frame : frames)
        previewed.push_back(frame.at(1).toLongLong());
    std::vector<std::int64_t> expected_previews;
    for (std::int64_t n = 0; n < spec_.frame_count; n += 10)
        expected_previews.push_back(n);
    // Event pictures at a multiple of 10 are already in the regular series. Adding them again
    // would expect two previews of one picture, for instance of picture 20.
    for (const auto frame : expected)
        if (frame % 10 != 0)
            expected_previews.push_back(frame);
    std::sort(expected_previews.begin(), expected_previews.end());
    // The recorded order is compared unsorted, so previews must also arrive in ascending picture
    // order, each number once.
    EXPECT_EQ(previewed, expected_previews);
    EXPECT_TRUE(progress.last().at(0).value<AnalysisProgress>().is_complete);

    const auto stored = project_.get_events_for_video(video_->id);
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(std::none_of(stored.begin(), stored.end(),
                             [&](const EventPtr &e) { return e->id == old->id; }));
    // Its thumbnail goes on a worker.
    EXPECT_TRUE(spin_until([&] { return !fs::exists(old->thumbnail); }));
    EXPECT_TRUE(video_->analyzed);
    EXPECT_TRUE(project_.is_modified);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).value<AnalysisRunSummary>().outcome, "completed");
    // The record takes the file's own facts (it had never been measured).
    EXPECT_EQ(video_->total_frames, spec_.frame_count);
    EXPECT_DOUBLE_EQ(video_->fps, spec_.fps);
    // The time of picture 100, one past the last picture 99, is the end of the clip: 100 pictures
    // at 30 per second give about 3.333 s.
    EXPECT_NEAR(video_->duration, motion_clip_time(spec_, spec_.frame_count), 1e-6);
    EXPECT_EQ(video_->resolution[0], spec_.size.width);
    for (const auto &e : stored) {
        EXPECT_EQ(fs::path(e->thumbnail).parent_path(), fs::path(*project_.thumbnails_dir()));
        const cv::Mat thumb = cv::imread(e->thumbnail);
        ASSERT_FALSE(thumb.empty()) << e->thumbnail;
        // The clip is 320x240, so the thumbnail has a fixed size that does not follow the shape of
        // the source picture.
        EXPECT_EQ(thumb.size(), cv::Size(160, 90));
    }

    // Every picture of both bursts fired (the cooldown left only two events): one span each,
    // each ending at the picture after, and one incident across the 1.1 s between them.
    ASSERT_EQ(project_.tracks.count(video_->id), 1u);
    const VideoTracks &made = *project_.tracks.at(video_->id);
    // Motion is the only analytic in this run, so the result holds firing spans and incidents but
    // no object tracks.
    EXPECT_FALSE(made.detector_ran);
    EXPECT_TRUE(made.tracks.empty());
    const auto t = [&](int n) { return motion_clip_time(spec_, n); };
    // A span holds its first and last firing picture with their times, then the time at which the
    // last one stops being shown. For the first burst these are picture 20 at 0.667 s, picture 26
    // at 0.867 s and the end at t(27) = 0.9 s.
    EXPECT_EQ(made.firing,
              (std::vector<FiringSpan>{{20, t(20), 26, t(26), t(27), {"motion"}, {}},
                                       {60, t(60), 66, t(66), t(67), {"motion"}, {}}}));
    // The gap runs from the end of the first span, t(27) = 0.9 s, to the start of the second,
    // t(60) = 2.0 s, and is short enough for both to join one incident.
    ASSERT_EQ(made.incidents.size(), 1u);
    EXPECT_EQ(made.incidents[0].start_frame, 20);
    EXPECT_EQ(made.incidents[0].end_frame, 66);
    // The end time is that of picture 67 although the end frame is 66, because the incident lasts
    // until its last picture stops being shown.
    EXPECT_DOUBLE_EQ(made.incidents[0].end_s, t(67));
    EXPECT_EQ(made.incidents[0].key_frames, expected);
    EXPECT_EQ(made.source["frames_read"], spec_.frame_count);
}

// A stop is treated differently from a failure: it clears the video's earlier events and tracks,
// where a failed run keeps them. The test also checks that reports already queued at the stop stay
// hidden, and that the same controller can run again afterwards.
TEST_F(ControllerRun, AStoppedRunStoresNothing)
{
    old_event();
    // An empty entry is enough, since the test checks only that the stop removes it from the map.
    project_.tracks[video_->id] = std::make_shared<VideoTracks>();
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy stopped(&controller, &AnalysisController::analysis_stopped);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    std::vector<int> order;
    // Order codes: 1 is the stopped signal and 2 the completed signal. A shared list is needed
    // because the separate spies count signals but do not show which came first.
    QObject::connect(&controller, &AnalysisController::analysis_stopped,
                     [&] { order.push_back(1); });
    QObject::connect(&controller, &AnalysisController::analysis_completed,
                     [&] { order.push_back(2); });
    // Reports of the stopped run that reach the interface after its stop (3: an event, 4: a
    // preview picture, 5: progress) would show what the stop discarded.
    QObject::connect(&controller, &AnalysisController::analysis_event, [&] {
        if (stopped.count() > 0)
            order.push_back(3);
    });
    QObject::connect(&controller, &AnalysisController::analysis_frame, [&] {
        if (stopped.count() > 0)
            order.push_back(4);
    });
    QObject::connect(&controller, &AnalysisController::analysis_progress, [&] {
        if (stopped.count() > 0)
            order.push_back(5);
    });
    // Stopped from the interface thread once events have been announced; the worker had queued
    // more reports by then, as a busy interface thread finds them.
    QObject::connect(&controller, &AnalysisController::analysis_event, [&] {
        // The spy counts earlier stops too, so this guard also lets the second run at the end of
        // the test pass without being stopped.
        if (stopped.count() > 0)
            return;
        Event queued;
        queued.video_id = video_->id;
        queued.frame = 61;
        // These reports must wait in the event queue. Delivered at once, the event would enter
        // this handler again before stop_analysis() is reached, and the stop would never come.
        emit controller._event_from_worker(queued);
        emit controller._frame_from_worker(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), 70);
        emit controller._progress_from_worker(AnalysisProgress{});
        controller.stop_analysis();
    });
    // The run waits at its first event until it is stopped, as a long video would still be
    // running then: on a busy machine this short clip could otherwise end before the interface
    // thread hears of the event.
    controller.set_worker_event_hook([&](const Event &) { controller.pause_analysis(); });
    // The hook pauses the run at its first event, and the stop has to end a paused run. If it did
    // not, the wait below would run into its bound and fail.
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    // The hook has to go before the second run, which would otherwise pause at its first event
    // with nothing left to stop or resume it.
    controller.set_worker_event_hook(nullptr);
    EXPECT_EQ(stopped.count(), 1);
    // Exactly these two codes in this order: the stop is announced before the completion, and no
    // 3, 4 or 5 slipped in behind it.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A stopped run still emits completed, with an empty list, so a listener must not take that
    // signal alone as proof of a full run.
    EXPECT_TRUE(completed.at(0).at(0).value<std::vector<Event>>().empty());
    EXPECT_TRUE(project_.get_events_for_video(video_->id).empty());
    EXPECT_FALSE(video_->analyzed);
    EXPECT_EQ(project_.tracks.count(video_->id), 0u);
    // Thumbnails written before the stop went with the discarded events (on a worker).
    EXPECT_TRUE(spin_until([&] {
        return !fs::exists(*project_.thumbnails_dir()) || fs::is_empty(*project_.thumbnails_dir());
    }));

    // The next run is reported in full.
    QSignalSpy announced(&controller, &AnalysisController::analysis_event);
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    // The spy keeps counting across runs: 1 came from the stopped run, so 2 marks the end of this
    // one.
    ASSERT_TRUE(spin_until([&] { return completed.count() == 2; }));
    EXPECT_EQ(announced.count(), static_cast<int>(expected_event_frames(spec_).size()));
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(),
              expected_event_frames(spec_).size());
}

// Contrast with the stopped run: after a failure the video's earlier events, its tracks and its
// analyzed flag must all be as they were before the start.
TEST_F(ControllerRun, AFailedRunSaysWhyStoresNothingAndKeepsTheEarlierResults)
{
    const EventPtr old = old_event();
    video_->analyzed = true;
    // Accepted (the file is there) and failing once started: it holds no video.
    auto broken = std::make_shared<VideoFile>(video_for(dir_.path() / "empty.mp4"));
    write_file(broken->path, "");
    project_.add_video(broken);
    auto earlier = std::make_shared<Event>(*old);
    // The copy gets its own id and video, and its thumbnail path is cleared so that two events do
    // not refer to one file. The existence check on that file at the end then concerns the other
    // video's event alone.
    earlier->id = "earlier-of-broken";
    earlier->video_id = broken->id;
    earlier->thumbnail.clear();
    project_.add_event(earlier);
    broken->analyzed = true;
    auto earlier_tracks = std::make_shared<VideoTracks>();
    earlier_tracks->video_id = broken->id;
    project_.tracks[broken->id] = earlier_tracks;

    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    QSignalSpy failed(&controller, &AnalysisController::analysis_failed);
    QSignalSpy finished(&controller, &AnalysisController::analysis_finished);
    // The start call returns true here because it checks that the file exists, not that it can be
    // decoded. The failure comes later, through signals.
    ASSERT_TRUE(controller.start_analysis(*broken, motion_only()));
    // Waits for finished rather than completed, since a failed run does not emit completed and
    // that wait would last until the bound.
    ASSERT_TRUE(spin_until([&] { return finished.count() == 1; }));
    EXPECT_EQ(completed.count(), 0);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString().toStdString(), broken->id);
    EXPECT_EQ(failed.at(0).at(1).toString().toStdString(), "Cannot open video: " + broken->path);
    EXPECT_EQ(finished.at(0).at(0).value<AnalysisRunSummary>().outcome, "failed");
    const auto kept = project_.get_events_for_video(broken->id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->id, "earlier-of-broken");
    EXPECT_TRUE(broken->analyzed);
    // Compares the pointers, so the stored object must be the same one. An equal but newly made
    // set of tracks would not pass.
    EXPECT_EQ(project_.tracks.at(broken->id), earlier_tracks);
    EXPECT_EQ(broken->total_frames, 0);
    // The other video is untouched.
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(), 1u);
    EXPECT_TRUE(fs::exists(old->thumbnail));
}

// Results are filed only if they belong to the run under way. The late report is emitted by hand
// in the middle of a real run; it must neither end that run nor add to its events, and the
// thumbnail it brings must be deleted.
TEST_F(ControllerRun, ALateReportOfAnEarlierRunIsNeverFiledUnderTheRunUnderWay)
{
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    QSignalSpy failed(&controller, &AnalysisController::analysis_failed);
    bool reported = false;
    // While the run is under way, the end of an earlier run of another video arrives, as one
    // whose stop outlived its wait does: its events and thumbnail must not enter the case.
    fs::create_directories(*project_.thumbnails_dir());
    Event late;
    late.video_id = "earlier-video";
    late.frame = 7;
    late.thumbnail = (fs::path(*project_.thumbnails_dir()) / "event_late_7.jpg").string();
    write_file(late.thumbnail, "late");
    QObject::connect(&controller, &AnalysisController::analysis_progress, [&] {
        // Progress is reported many times in a run, and one late report is enough. The flag is
        // also checked at the end, so the test cannot pass without the report having been sent.
        if (reported)
            return;
        reported = true;
        AnalysisRunSummary earlier;
        // The run number and the video id both have to differ from those of the run under way, or
        // the report would look like its own end.
        earlier.run = 1000;
        earlier.video_id = late.video_id;
        earlier.outcome = "completed";
        earlier.events = 1;
        emit controller._completed_from_worker({late}, earlier);
    });
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    EXPECT_TRUE(reported);
    // The late report is dropped quietly, without turning the current run into a failed one.
    EXPECT_EQ(failed.count(), 0);
    const auto delivered = completed.at(0).at(0).value<std::vector<Event>>();
    EXPECT_EQ(frames_of(delivered), expected_event_frames(spec_));
    for (const auto &e : project_.events)
        EXPECT_EQ(e->video_id, video_->id);
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(), delivered.size());
    EXPECT_TRUE(spin_until([&] { return !fs::exists(late.thumbnail); }));
}

TEST_F(ControllerRun, RefusedRequestsSayWhyAndLeaveTheCaseAlone)
{
    const EventPtr old = old_event();
    // Cleared after old_event() has changed the case, so a flag found set at the end can come only
    // from one of the refused requests.
    project_.is_modified = false;
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy errors(&controller, &AnalysisController::analysis_error);
    QSignalSpy started(&controller, &AnalysisController::analysis_started);

    // The requests are spoiled on copies, which leaves the case's own video unchanged for the
    // checks below.
    VideoFile no_path = *video_;
    no_path.path.clear();
    EXPECT_FALSE(controller.start_analysis(no_path, motion_only()));
    VideoFile missing = *video_;
    missing.path = (dir_.path() / "gone.mp4").string();
    EXPECT_FALSE(controller.start_analysis(missing, motion_only()));
    // The configuration is an ordered list of name and settings pairs, so index 0 is the motion
    // entry. Switching it off leaves no analytic enabled.
    AnalyticsConfigMap none = motion_only();
    none[0].second.enabled = false;
    EXPECT_FALSE(controller.start_analysis(*video_, none));

    // Each refusal reports exactly one error, within the call, as no event loop has run. The
    // messages can therefore be matched to the requests by position.
    ASSERT_EQ(errors.count(), 3);
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("No video file specified"));
    EXPECT_EQ(errors.at(1).at(0).toString().toStdString(), "Video file not found: " + missing.path);
    EXPECT_EQ(errors.at(2).at(0).toString(), QStringLiteral("Please enable at least one analytic"));
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(), 1u);
    EXPECT_TRUE(fs::exists(old->thumbnail));
    EXPECT_FALSE(project_.is_modified);
}

// The second request is made from inside a progress handler, where a run is certain to be under
// way. Calling it after the first start and a wait would depend on how fast the clip is analysed.
TEST_F(ControllerRun, StartingWhileRunningIsRefusedSilently)
{
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    bool second = true;
    int second_signals = 0;
    QObject::connect(&controller, &AnalysisController::analysis_progress, [&] {
        if (second) {
            // Cleared before the nested call, so that the handler does not repeat the attempt when
            // it is entered again.
            second = false;
            // These spies live only for the nested call, so the first run's own started signal,
            // sent earlier, is not counted.
            QSignalSpy started(&controller, &AnalysisController::analysis_started);
            QSignalSpy errors(&controller, &AnalysisController::analysis_error);
            EXPECT_FALSE(controller.start_analysis(*video_, motion_only()));
            second_signals = started.count() + errors.count();
        }
    });
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    EXPECT_FALSE(second);
    EXPECT_EQ(second_signals, 0);
    EXPECT_EQ(frames_of(completed.at(0).at(0).value<std::vector<Event>>()),
              expected_event_frames(spec_));
}

// A batch queue that runs the headless analyzer of this build.
struct BatchQueue : AnalysisJobQueue
{
    // The project may be null, in which case the results are reported but not stored. The program
    // path points the queue at the analyzer that its child processes run.
    explicit BatchQueue(Project *project, int processes)
    {
        set_program(VT_ANALYZE_CLI);
        set_project(project);
        set_max_processes(processes);
    }
};

// Returns the details of the analysis run records in log order and leaves other actions out. The
// project must have a file path, because the optional is dereferenced unchecked.
std::vector<Json> run_records(const Project &project)
{
    std::vector<Json> out;
    for (const auto &r : CustodyLog::for_project(*project.file_path).read())
        if (r.action == custody_action::ANALYSIS_RUN)
            out.push_back(r.details);
    return out;
}

// What a batch leaves beside the case while it works: gone once it has ended.
bool batch_folders_left(const fs::path &case_dir)
{
    // Looks at the direct children of the case folder only. Searching backwards from position 0
    // can match only at the start, so the comparison is a test for the prefix.
    for (const auto &entry : fs::directory_iterator(case_dir))
        if (entry.path().filename().string().rfind(".vtcasemire-batch-", 0) == 0)
            return true;
    return false;
}

// Several videos at once, each in a process of its own: all start together, each row ends with
// the events an analysis in the window finds, and each run gets its own record in the case log.
TEST_F(ControllerRun, QueueRunsItsVideosAtOnceInProcessesOfTheirOwn)
{
    // The original and two copies, each with its own id and file but the same bytes. One list of
    // expected frames and one fingerprint can therefore serve all three.
    std::vector<VideoPtr> videos{video_};
    for (int i = 1; i < 3; ++i) {
        auto copy = std::make_shared<VideoFile>(*video_);
        copy->id = "copy-" + std::to_string(i);
        copy->path = (dir_.path() / ("copy" + std::to_string(i) + ".mp4")).string();
        fs::copy_file(video_->path, copy->path);
        project_.add_video(copy);
        videos.push_back(copy);
    }
    const EventPtr old = old_event();
    BatchQueue queue(&project_, 3);
    QSignalSpy job_started(&queue, &AnalysisJobQueue::job_started);
    QSignalSpy job_progress(&queue, &AnalysisJobQueue::job_progress);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    for (const auto &v : videos)
        queue.queue_video(*v, motion_only(), video_->polygons);
    queue.start_queue();
    // The event loop has not run yet, so these counts show that start_queue() starts all three
    // jobs itself and that no result can have been taken in.
    EXPECT_EQ(queue.processes(), 3);
    EXPECT_EQ(job_started.count(), 3);
    EXPECT_EQ(job_completed.count(), 0);
    ASSERT_TRUE(spin_until([&] { return all.count() == 1; }));
    EXPECT_FALSE(queue.is_running());
    EXPECT_EQ(queue.succeeded(), 3);

    const std::vector<std::int64_t> expected = expected_event_frames(spec_);
    ASSERT_EQ(job_completed.count(), 3);
    EXPECT_EQ(all.at(0).at(0).toInt(), 3 * int(expected.size()));
    EXPECT_FALSE(fs::exists(old->thumbnail)); // replaced with the earlier events
    for (const auto &v : videos) {
        std::vector<Event> stored;
        for (const auto &e : project_.get_events_for_video(v->id)) {
            stored.push_back(*e);
            // Thumbnails are copied into the case's own folder.
            EXPECT_EQ(fs::path(e->thumbnail).parent_path(), fs::path(*project_.thumbnails_dir()));
            EXPECT_TRUE(fs::is_regular_file(e->thumbnail));
        }
        EXPECT_EQ(frames_of(stored), expected) << v->id;
        EXPECT_TRUE(v->analyzed);
        EXPECT_EQ(v->total_frames, spec_.frame_count);
        // Its incidents, made again with the case's settings, came with it.
        const auto tracks = project_.tracks.find(v->id);
        // The lookup must succeed before the iterator is used on the next line, hence a fatal
        // check.
        ASSERT_NE(tracks, project_.tracks.end()) << v->id;
        EXPECT_FALSE(tracks->second->incidents.empty()) << v->id;
        // Each process's motion index came into the case's folder with its events, and names
        // the footage by its content.
        const std::string index_path = case_motion_index_path(*project_.file_path, v->id, "motion");
        ASSERT_TRUE(fs::is_regular_file(index_path)) << v->id;
        const MotionIndex index = MotionIndex::read(index_path);
        // The hash is computed again from the video file, which ties the index to the footage even
        // though each child process worked in a folder of its own.
        EXPECT_EQ(index.source.video_sha256, fingerprint_file(v->path).fingerprint.sha256);
        // One picture fewer than the clip, 99 of 100, because the first picture only seeds the
        // comparison and has no motion value.
        EXPECT_EQ(index.pictures.size(), static_cast<std::size_t>(spec_.frame_count - 1));
        // Per-video progress came from its own process.
        const bool reported =
            std::any_of(job_progress.begin(), job_progress.end(), [&](const QList<QVariant> &args) {
                return args.at(0).toString().toStdString() == v->id;
            });
        EXPECT_TRUE(reported) << v->id;
    }
    const std::vector<Json> records = run_records(project_);
    ASSERT_EQ(records.size(), 3u);
    const FingerprintResult print = fingerprint_file(video_->path);
    for (const Json &r : records) {
        EXPECT_EQ(r["outcome"], "completed");
        EXPECT_EQ(r["events_stored"], int(expected.size()));
        EXPECT_EQ(r["sha256"], print.fingerprint.sha256);
        EXPECT_EQ(r["analytics"], Json::array({"motion"}));
        EXPECT_EQ(r["polygons"], 1);
        // The range is inclusive at both ends, so 100 pictures give 0 to 99.
        EXPECT_EQ(r["frame_range"], Json::array({0, spec_.frame_count - 1}));
        ASSERT_EQ(r["motion_indexes"].size(), 1u);
        EXPECT_EQ(r["motion_indexes"][0]["analytic"], "motion");
        EXPECT_EQ(r["motion_indexes"][0]["path"],
                  case_motion_index_path(*project_.file_path, r["video_id"].get<std::string>(),
                                         "motion"));
        // Hashes the file as it now lies in the case's folder, so the logged value must describe
        // the copy that was kept.
        EXPECT_EQ(r["motion_indexes"][0]["sha256"],
                  sha256_hex(read_file(r["motion_indexes"][0]["path"].get<std::string>())));
    }
    // The runs end at about the same time and each adds a record, so the log is verified once all
    // three are in.
    EXPECT_TRUE(CustodyLog::for_project(*project_.file_path).verify().intact());
    EXPECT_FALSE(batch_folders_left(dir_.path()));
}

// The missing file sits between two good rows. It must fail by itself, still count towards the
// queue's progress, and not keep the third row from running.
TEST_F(ControllerRun, QueueSkipsAMissingVideoAndTotalsTheOthers)
{
    auto missing = std::make_shared<VideoFile>(video_for(dir_.path() / "gone.mp4"));
    BatchQueue queue(&project_, 2);
    QSignalSpy job_started(&queue, &AnalysisJobQueue::job_started);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy job_failed(&queue, &AnalysisJobQueue::job_failed);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    QSignalSpy progress(&queue, &AnalysisJobQueue::queue_progress);
    queue.queue_video(*video_, motion_only(), video_->polygons);
    // This video was neither written to disk nor added to the project, so the row has to be
    // reported from what the queue itself was given.
    queue.queue_video(*missing, motion_only(), std::nullopt);
    queue.queue_video(*video_, motion_only(), video_->polygons);
    ASSERT_EQ(queue.queued_videos().size(), 3u);
    queue.start_queue();
    EXPECT_TRUE(queue.is_running());
    ASSERT_TRUE(spin_until([&] { return all.count() == 1; }));
    EXPECT_FALSE(queue.is_running());

    const int per_video = static_cast<int>(expected_event_frames(spec_).size());
    ASSERT_EQ(job_started.count(), 3);
    EXPECT_EQ(job_started.at(1).at(0).toString().toStdString(), missing->id);
    // The third started signal carries 3 and 3, the job's position and the number of jobs. The
    // missing video was announced as job 2, so it takes a place in the numbering although nothing
    // ran for it.
    EXPECT_EQ(job_started.at(2).at(1).toInt(), 3);
    EXPECT_EQ(job_started.at(2).at(2).toInt(), 3);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toInt(), 3);
    ASSERT_EQ(job_completed.count(), 2);
    ASSERT_EQ(job_failed.count(), 1);
    EXPECT_EQ(job_failed.at(0).at(0).toString().toStdString(), missing->id);
    EXPECT_EQ(job_failed.at(0).at(1).toString().toStdString(),
              "Video file not found: " + missing->path);
    EXPECT_EQ(queue.succeeded(), 2);
    EXPECT_EQ(queue.failed(), 1);
    EXPECT_EQ(queue.skipped(), 0);
    EXPECT_EQ(job_completed.at(0).at(0).toString().toStdString(), video_->id);
    EXPECT_EQ(job_completed.at(0).at(1).toInt(), per_video);
    // The total adds up what the jobs reported, so the video queued twice counts twice here, while
    // the case keeps a single set of its events.
    EXPECT_EQ(all.at(0).at(0).toInt(), 2 * per_video);
    // The same video twice: the run filed last replaced the other's events.
    EXPECT_EQ(project_.get_events_for_video(video_->id).size(), static_cast<size_t>(per_video));
}

// A batch row of a file cut short says so: the job completes (its events stand) and carries what
// the run found wrong with the file, while a whole file's job carries nothing.
TEST_F(ControllerRun, QueueSaysWhichCompletedJobReadADamagedFile)
{
    std::string error;
    const fs::path whole = make_clip(clip_cache_dir(), index_first_mp4(), &error);
    ASSERT_FALSE(whole.empty()) << error;
    // The job can complete only if the shortened copy still opens. An MP4 allows that when its
    // index comes before the picture data; an index at the end would be lost with the cut.
    const fs::path cut = truncated_copy(whole, dir_.path(), 0.5);
    auto damaged = std::make_shared<VideoFile>(video_for(cut));
    auto intact = std::make_shared<VideoFile>(video_for(whole));
    project_.add_video(damaged);
    project_.add_video(intact);
    BatchQueue queue(&project_, 2);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    queue.queue_video(*damaged, motion_only());
    queue.queue_video(*intact, motion_only());
    queue.start_queue();
    ASSERT_TRUE(spin_until([&] { return all.count() == 1; }));
    ASSERT_EQ(job_completed.count(), 2);
    // Keyed by video id because the two processes may finish in either order.
    std::map<std::string, std::string> notes;
    for (const auto &args : job_completed)
        notes[args.at(0).toString().toStdString()] = args.at(2).toString().toStdString();
    // The presence check has to come before operator[], which would insert an empty string for an
    // absent video. For the intact video that would look just like a job without a note.
    ASSERT_EQ(notes.count(damaged->id), 1u);
    EXPECT_NE(notes[damaged->id].find("pictures read"), std::string::npos) << notes[damaged->id];
    ASSERT_EQ(notes.count(intact->id), 1u);
    EXPECT_TRUE(notes[intact->id].empty()) << notes[intact->id];
}

// Four jobs meet four fates: one fails, one is removed while running, one is removed as it starts,
// and one completes. Each must be counted once, in its own column, and must not disturb the
// others.
TEST_F(ControllerRun, QueueEndsEachJobInItsOwnOutcome)
{
    // A file that fails once started, and a video that leaves the case during its own run.
    auto broken = std::make_shared<VideoFile>(video_for(dir_.path() / "empty.mp4"));
    write_file(broken->path, "");
    project_.add_video(broken);
    auto leaving = std::make_shared<VideoFile>(*video_);
    // A copy with a new id but the same path. The queue and the case tell videos apart by id, so
    // several rows can share one clip.
    leaving->id = "leaving";
    project_.add_video(leaving);
    BatchQueue queue(&project_, 2);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy job_failed(&queue, &AnalysisJobQueue::job_failed);
    QSignalSpy job_skipped(&queue, &AnalysisJobQueue::job_skipped);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    // Removed once its run has reported progress, and then the same again as its job begins.
    bool removed = false;
    QObject::connect(&queue, &AnalysisJobQueue::job_progress, [&](const QString &id) {
        // Acts on the first progress report of this video only. The flag is raised before the
        // removals, so a later report cannot repeat them.
        if (removed || id.toStdString() != leaving->id)
            return;
        removed = true;
        project_.remove_video(leaving->id);
        queue.remove_video(leaving->id);
    });
    auto again = std::make_shared<VideoFile>(*video_);
    again->id = "leaving-at-start";
    project_.add_video(again);
    QObject::connect(&queue, &AnalysisJobQueue::job_started, [&](const QString &id) {
        if (id.toStdString() != again->id)
            return;
        // Removal takes place inside the started signal, before a run exists. The job therefore
        // counts as skipped and leaves no record in the log, unlike the video removed during its
        // run.
        project_.remove_video(again->id);
        queue.remove_video(again->id);
    });
    queue.queue_video(*broken, motion_only());
    queue.queue_video(*leaving, motion_only(), video_->polygons);
    queue.queue_video(*again, motion_only(), video_->polygons);
    queue.queue_video(*video_, motion_only(), video_->polygons);
    queue.start_queue();
    ASSERT_TRUE(spin_until([&] { return all.count() == 1; }));
    EXPECT_TRUE(removed);
    ASSERT_EQ(job_failed.count(), 1);
    EXPECT_EQ(job_failed.at(0).at(0).toString().toStdString(), broken->id);
    EXPECT_FALSE(job_failed.at(0).at(1).toString().isEmpty());
    ASSERT_EQ(job_skipped.count(), 2);
    // A set, because the order in which the two skipped jobs are reported is not part of what is
    // checked.
    std::set<std::string> skipped_ids;
    for (const auto &args : job_skipped)
        skipped_ids.insert(args.at(0).toString().toStdString());
    EXPECT_EQ(skipped_ids, (std::set<std::string>{leaving->id, again->id}));
    ASSERT_EQ(job_completed.count(), 1);
    EXPECT_EQ(job_completed.at(0).at(0).toString().toStdString(), video_->id);
    EXPECT_EQ(queue.succeeded(), 1);
    EXPECT_EQ(queue.failed(), 1);
    EXPECT_EQ(queue.skipped(), 2);
    EXPECT_FALSE(broken->analyzed);
    // The removed video left nothing behind: no event, no thumbnail but the remaining run's.
    for (const auto &e : project_.events)
        EXPECT_EQ(e->video_id, video_->id);
    // Counted afresh on each try, since discarded thumbnails may still be on their way out when
    // the queue ends. The loop ends once there are exactly as many files as stored events.
    std::size_t thumbnails_written = 0;
    EXPECT_TRUE(spin_until([&] {
        thumbnails_written = 0;
        for ([[maybe_unused]] const auto &entry :
             fs::directory_iterator(*project_.thumbnails_dir()))
            ++thumbnails_written;
        return thumbnails_written == project_.get_events_for_video(video_->id).size();
    }));
    // Each run that started has its record: the failed one, the stopped one and the completed.
    std::map<std::string, std::string> outcomes;
    for (const Json &r : run_records(project_))
        outcomes[r["video_id"].get<std::string>()] = r["outcome"].get<std::string>();
    // An absent record reads as an empty string here and fails the comparison, so these lines also
    // prove that the records exist.
    EXPECT_EQ(outcomes[broken->id], "failed");
    EXPECT_EQ(outcomes[leaving->id], "cancelled");
    EXPECT_EQ(outcomes[video_->id], "completed");
    // Uses count() because operator[] would create the very entry whose absence is being checked.
    EXPECT_EQ(outcomes.count(again->id), 0u);
    EXPECT_FALSE(batch_folders_left(dir_.path()));
}

// With a single process the first job is under way and the other two are waiting when the queue is
// cleared. Clearing drops the waiting ones and lets the running one finish.
TEST_F(ControllerRun, ClearingTheQueueDuringTheFirstJobEndsItAfterThatJob)
{
    // No case: the results are only reported.
    BatchQueue queue(nullptr, 1);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    for (int i = 0; i < 3; ++i)
        queue.queue_video(*video_, motion_only(), video_->polygons);
    queue.start_queue();
    queue.clear_queue();
    // The job under way still counts as queued, so one entry remains of the three.
    EXPECT_EQ(queue.queued_videos().size(), 1u);
    ASSERT_TRUE(spin_until([&] { return all.count() == 1; }));
    ASSERT_EQ(job_completed.count(), 1);
    EXPECT_EQ(job_completed.at(0).at(1).toInt(), int(expected_event_frames(spec_).size()));
}

// Stopping sends SIGTERM to the processes under way: their runs end as cancelled, nothing is
// stored, no further job starts, and the queue says when the last process has ended.
TEST_F(ControllerRun, StoppingTheQueueEndsItsProcessesAndStoresNothing)
{
    BatchQueue queue(&project_, 2);
    QSignalSpy job_started(&queue, &AnalysisJobQueue::job_started);
    QSignalSpy job_completed(&queue, &AnalysisJobQueue::job_completed);
    QSignalSpy all(&queue, &AnalysisJobQueue::all_jobs_completed);
    QSignalSpy stopped(&queue, &AnalysisJobQueue::queue_stopped);
    // Three jobs for two processes: the third is still waiting at the stop, and it must neither
    // start nor leave a record.
    for (int i = 0; i < 3; ++i)
        queue.queue_video(*video_, motion_only(), video_->polygons);
    // Stopped once both processes are under way.
    QObject::connect(&queue, &AnalysisJobQueue::job_progress, [&] {
        // The stopped signal comes only after the last process has ended, so further progress
        // reports may call stop_queue() again in the meantime. Repeated calls have to be harmless.
        if (stopped.isEmpty())
            queue.stop_queue();
    });
    queue.start_queue();
    ASSERT_TRUE(spin_until([&] { return stopped.count() == 1; }));
    EXPECT_FALSE(queue.is_running());
    EXPECT_EQ(job_started.count(), 2);
    EXPECT_EQ(job_completed.count(), 0);
    // A stopped queue ends with queue_stopped instead of all_jobs_completed, so a listener waiting
    // for the end must handle both signals.
    EXPECT_EQ(all.count(), 0);
    EXPECT_TRUE(project_.get_events_for_video(video_->id).empty());
    EXPECT_FALSE(video_->analyzed);
    const std::vector<Json> records = run_records(project_);
    ASSERT_EQ(records.size(), 2u);
    for (const Json &r : records) {
        EXPECT_EQ(r["outcome"], "cancelled");
        EXPECT_EQ(r["events_stored"], 0);
    }
    EXPECT_FALSE(batch_folders_left(dir_.path()));
    // The folder need not exist when no thumbnail was stored, and is_empty() throws for a path
    // that is missing.
    if (fs::exists(*project_.thumbnails_dir())) {
        EXPECT_TRUE(fs::is_empty(*project_.thumbnails_dir()));
    }
}

// As many processes as cores and memory allow: never more than the cores this process may use.
TEST(BatchProcesses, AreBoundByTheCoresThisProcessMayUse)
{
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest core out of the saved mask rather than core 0, which this process may not
    // be allowed to use, for instance in a container with a restricted set.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    const int on_one = automatic_batch_processes(false);
    // The old mask is restored before the result is judged, so that a failed expectation cannot
    // leave the remaining tests confined to one core.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(on_one, 1);
    const int all = automatic_batch_processes(false);
    EXPECT_GE(all, 1);
    EXPECT_LE(all, CPU_COUNT(&saved));
    // Passing true may lower the number of processes but must not raise it above the count for
    // false.
    EXPECT_LE(automatic_batch_processes(true), all);
}

} // namespace

namespace {

// Two runs of one video, the first completed and the second stopped, must leave exactly two run
// records. The stopped run must also leave the motion index of the first untouched.
TEST_F(ControllerRun, EachRunAppendsOneRecordToTheCaseLog)
{
    const CustodyLog log = CustodyLog::for_project(*project_.file_path);
    const FingerprintResult print = fingerprint_file(video_->path);
    ASSERT_TRUE(print.ok());
    // Gives the log an entry of another kind, with the video's fingerprint, ahead of the runs. The
    // loop below therefore has to select records by action.
    ASSERT_TRUE(log.append(custody_action::VIDEO_ADDED, {{"video_id", video_->id},
                                                         {"path", video_->path},
                                                         {"size", print.fingerprint.size},
                                                         {"mtime", print.fingerprint.mtime},
                                                         {"sha256", print.fingerprint.sha256}})
                    .ok);
    AnalysisController controller;
    controller.set_project(&project_);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    // A second run, stopped at its first event.
    QObject::connect(&controller, &AnalysisController::analysis_event,
                     [&] { controller.stop_analysis(); });
    // The stopping handler was connected only after the first run had ended, so it affects this
    // run alone.
    ASSERT_TRUE(controller.start_analysis(*video_, motion_only(), video_->polygons));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 2; }));

    std::vector<CustodyRecord> runs;
    for (const auto &r : log.read())
        if (r.action == custody_action::ANALYSIS_RUN)
            runs.push_back(r);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(log.verify().intact());
    const Json &done = runs[0].details;
    EXPECT_EQ(done["video_id"], video_->id);
    EXPECT_EQ(done["sha256"], print.fingerprint.sha256);
    EXPECT_EQ(done["analytics"], Json::array({"motion"}));
    EXPECT_EQ(done["parameters"]["motion"]["threshold"], 300);
    EXPECT_EQ(done["parameters"]["motion"]["scale_x"], 320);
    EXPECT_EQ(done["polygons"], 1);
    EXPECT_EQ(done["frame_range"], Json::array({0, spec_.frame_count - 1}));
    const auto expected = static_cast<int>(expected_event_frames(spec_).size());
    // One number counts the events found and the other those filed in the case. They agree for a
    // completed run, while the stopped run below must show 0 stored.
    EXPECT_EQ(done["events"], expected);
    EXPECT_EQ(done["events_stored"], expected);
    EXPECT_EQ(done["outcome"], "completed");
    EXPECT_EQ(done["damaged"], false);
    EXPECT_EQ(done["frames_promised"], spec_.frame_count);
    // A match at position 0 means that the text starts with this name; what follows it is left
    // open.
    EXPECT_TRUE(done["detector_library"].get<std::string>().find("vtstream") == 0);
    EXPECT_TRUE(done["detector_model_sha256"].is_null());
    // The run's motion index, in the case's folder, names the footage it was made from.
    ASSERT_EQ(done["motion_indexes"].size(), 1u);
    // Refers into runs, which is not changed from here on, so the reference stays valid for the
    // checks after the second record.
    const Json &written = done["motion_indexes"][0];
    EXPECT_EQ(written["analytic"], "motion");
    EXPECT_EQ(written["path"], case_motion_index_path(*project_.file_path, video_->id, "motion"));
    const MotionIndex index = MotionIndex::read(written["path"].get<std::string>());
    EXPECT_EQ(written["sha256"], index.sha256);
    EXPECT_EQ(index.source.video_sha256, print.fingerprint.sha256);
    EXPECT_EQ(index.source.video_id, video_->id);
    EXPECT_EQ(written["pictures"], spec_.frame_count - 1); // all but the one that seeds
    EXPECT_EQ(index.pictures.size(), static_cast<std::size_t>(spec_.frame_count - 1));
    const Json &stopped = runs[1].details;
    EXPECT_FALSE(stopped.contains("motion_indexes")); // a stopped run leaves the index alone
    // The file is read again after the stopped run, and an unchanged hash shows that this run did
    // not rewrite it.
    EXPECT_EQ(MotionIndex::read(written["path"].get<std::string>()).sha256, index.sha256);
    EXPECT_EQ(stopped["outcome"], "cancelled");
    EXPECT_EQ(stopped["events_stored"], 0);
    // The last picture read must come before picture 99, which shows that the stop cut the run
    // short instead of arriving after its end.
    EXPECT_LT(stopped["frame_range"][1].get<int>(), spec_.frame_count - 1);
}

// Builds the record from a summary filled by hand, with no run, case or clip. Values that are not
// known must read as null, so that a reader of the log can tell them from real ones.
TEST(RunRecord, NamesTheModelAndLeavesOutAnUnknownFingerprint)
{
    AnalysisRunSummary s;
    s.video_id = "v";
    s.analytics = {"motion", "rfdetr"};
    // 64 characters, the length of a SHA-256 value written in hexadecimal.
    s.detector_model_sha256 = std::string(64, 'a');
    s.outcome = "failed";
    s.error = "Cannot read first frame";
    const Json r = analysis_run_record(s, std::nullopt);
    EXPECT_TRUE(r["sha256"].is_null());
    // The summary was given no pictures, as when a run fails before its first frame, so there is
    // no range to state.
    EXPECT_TRUE(r["frame_range"].is_null());
    EXPECT_EQ(r["detector_model_sha256"], std::string(64, 'a'));
    EXPECT_EQ(r["error"], "Cannot read first frame");
    EXPECT_EQ(r["outcome"], "failed");
}

} // namespace

// The application object must exist before the tests run and outlive them, since the event loop,
// the queued signals and the child processes of the batch tests depend on it. This is why the
// program has its own main() instead of the one GoogleTest supplies.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
