// Analysis runs through the real window with the real detector library: a single run on a clip
// made at test time, a view's members run as a batch under the progress dialog (the real footage
// and a generated clip), a run stopped half-way, a batch cancelled from its dialog, the refusals
// before a run, and the controls disabled during a run and restored after it; results of the
// headless analyzer imported into a case (and one made from another file refused).

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include <QAction>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidgetItem>
#include <QtTest>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "analysis/analyzer.h"
#include "analysis/motion_requery.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/motion_index.h"
#include "core/project.h"
#include "core/settings.h"
#include "modal_driver.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/analytics_pane.h"
#include "ui/dialogs/analysis_progress.h"
#include "ui/dialogs/requery_dialog.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/live_preview.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/project_pane.h"
#include "ui/properties_panel.h"
#include "ui/run_progress.h"
#include "ui/video_player.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::AnalysisProgressDialog;
using casemire::ui::LivePreview;
using casemire::ui::MainWindow;
using casemire::ui::RunProgressBar;
using casemire::ui::VideoJobItem;
namespace fs = std::filesystem;

namespace {

AnalyticsConfigMap motion_config()
{
    AnalyticConfig motion;
    motion.enabled = true;
    motion.properties = Json{{"threshold", 50}};
    return {{"motion", motion}};
}

} // namespace

class AnalyticsRunsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refusals_before_a_run();
    void a_single_run_stores_its_events();
    void a_damaged_file_and_an_out_of_reach_area_are_said_when_the_run_ends();
    void a_view_runs_as_a_batch();
    void a_stopped_run_keeps_nothing_and_restores_the_controls();
    void a_batch_cancelled_from_its_dialog_keeps_nothing();
    void results_of_the_headless_analyzer_are_imported();
    void a_failed_run_says_so_and_keeps_the_earlier_results();
    void a_batch_ends_each_row_in_its_own_outcome();
    void a_video_never_shown_gives_the_headless_analyzers_results();
    void results_go_to_the_video_the_run_was_started_for();
    void the_motion_index_answers_a_new_area_without_the_footage();

private:
    MainWindow &open_case(const std::vector<fs::path> &clips, int members,
                          const AnalyticsConfigMap &config);
    bool idle() const
    {
        return window_->toolbar_actions().run->isEnabled() &&
               !window_->toolbar_actions().stop->isEnabled();
    }
    const std::vector<VideoPtr> &videos() const { return window_->current_project()->videos; }

    std::unique_ptr<TempDir> home_;
    std::unique_ptr<ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
};

void AnalyticsRunsTest::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
}

void AnalyticsRunsTest::init()
{
    home_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_->str().c_str());
}

void AnalyticsRunsTest::cleanup()
{
    window_.reset();
    home_env_.reset();
    home_.reset();
}

MainWindow &AnalyticsRunsTest::open_case(const std::vector<fs::path> &clips, int members,
                                         const AnalyticsConfigMap &config)
{
    Project project;
    project.name = "Depot";
    auto view = std::make_shared<View>();
    view->name = "Gate";
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto video = std::make_shared<VideoFile>();
        video->path = clips[i].string();
        video->name = clips[i].filename().string();
        video->analytics_config = config;
        project.add_video(video);
        if (int(i) < members)
            view->video_ids.push_back(video->id);
    }
    view->analytics_config = config;
    project.add_view(view);
    const fs::path file = home_->path() / "case" / "depot.vtvproj";
    fs::create_directories(file.parent_path());
    if (!project.save(file.string()))
        qFatal("could not write the test case");
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    // A batch runs this build's headless analyzer, a process per video.
    window_->job_queue()->set_program(VT_ANALYZE_CLI);
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_.get()) || !window_->open_project_file(q(file)))
        qFatal("could not open the test case");
    return *window_;
}

void AnalyticsRunsTest::refusals_before_a_run()
{
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        window_->menu_actions().run_analysis->trigger();
        QTRY_VERIFY(driver.done());
        QCOMPARE(driver.message_boxes(),
                 QStringList{"No Project|Please create or open a project first."});
    }
    const fs::path clip = place_clip(mjpeg_clip(160, 120, 20, 10), home_->path() / "a.avi");
    MainWindow &w = open_case({clip}, 0, {});
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        w.menu_actions().run_analysis->trigger();
        QTRY_VERIFY(driver.done());
        QCOMPARE(driver.message_boxes(), QStringList{"No Video|Please select a video to analyze."});
    }
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    // Shown in the player first (it is opened on the playback thread), as a user sees it.
    QTRY_VERIFY(w.video_player()->is_video_loaded());
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        w.menu_actions().run_analysis->trigger();
        QTRY_VERIFY(driver.done());
        QCOMPARE(driver.message_boxes(),
                 QStringList{"No Analytics|Please configure at least one analytic for 'a.avi'."});
    }
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        emit w.project_pane()->run_analysis_requested({});
        QTRY_VERIFY(driver.done());
        QCOMPARE(driver.message_boxes(), QStringList{"No Videos|No videos to analyze."});
    }
    QVERIFY(idle());
}

void AnalyticsRunsTest::a_single_run_stores_its_events()
{
    const fs::path clip =
        place_clip(mjpeg_clip(160, 120, 60, 10), home_->path() / "case" / "a.avi");
    MainWindow &w = open_case({clip}, 0, motion_config());
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    // Shown in the player first (it is opened on the playback thread), as a user sees it.
    QTRY_VERIFY(w.video_player()->is_video_loaded());

    // Each event shows in the pane and on the graph as it is found, before the run ends: looked
    // at when the controller's report reaches this test, just after the window's own handler.
    int seen_live = 0;
    bool shown_live = true;
    std::vector<std::pair<std::int64_t, Json>> with_detections;
    bool drawn_too_early = false;
    bool overlay_mismatch = false;
    int overlays_seen = 0;
    connect(w.analysis_controller(), &AnalysisController::analysis_event, this,
            [&](const Event &event) {
                ++seen_live;
                const auto &listed = w.events_pane()->model()->events();
                const bool listed_here = std::any_of(
                    listed.begin(), listed.end(), [&](const auto &e) { return e->id == event.id; });
                const auto &marked = w.hotframes_graph()->events();
                const bool marked_here = std::any_of(
                    marked.begin(), marked.end(), [&](const auto &e) { return e->id == event.id; });
                // Before the run's end reaches the window (its worker may already have
                // finished: the reports queued before its end still arrive first).
                shown_live = shown_live && listed_here && marked_here &&
                             w.analysis_controller()->current_video().has_value();
                if (!event.metadata.empty())
                    with_detections.emplace_back(event.frame, event.metadata);
                drawn_too_early =
                    drawn_too_early || (!event.metadata.empty() &&
                                        w.video_player()->detection_overlay() == event.metadata &&
                                        w.analysis_preview_frame() < event.frame);
            });
    // Whenever the live preview draws detections, they are those of an event found on the very
    // picture shown: looked at on every turn of the event loop during the run.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        const Json drawn = w.video_player()->detection_overlay();
        if (drawn.empty() || !w.analysis_controller()->current_video())
            return;
        ++overlays_seen;
        const std::int64_t shown = w.analysis_preview_frame();
        const auto owner = std::find_if(with_detections.rbegin(), with_detections.rend(),
                                        [&](const auto &e) { return e.second == drawn; });
        overlay_mismatch =
            overlay_mismatch || owner == with_detections.rend() || shown != owner->first;
    });
    watch.start(0);

    // The properties form shown before the run stays through it, and the tree keeps its items.
    QTest::mouseClick(w.analytics_pane()->rows()[0]->edit_button(), Qt::LeftButton);
    QCOMPARE(w.properties_panel()->header()->text(),
             QStringLiteral("Properties: Motion Detection"));
    QTreeWidgetItem *const item = w.project_pane()->find_video_item(videos()[0]->id);

    // The box at the end is answered by a driver made once the run is under way.
    w.menu_actions().run_analysis->trigger();
    QCOMPARE(videos()[0]->total_frames, std::int64_t(60));
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    QVERIFY(!w.toolbar_actions().run->isEnabled());
    QVERIFY(w.toolbar_actions().stop->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    QVERIFY(driver.message_boxes().value(0).startsWith(
        "Analysis Complete|Analysis completed successfully.\n\nEvents detected: "));
    QVERIFY(idle());
    const VideoPtr video = videos()[0];
    QVERIFY(video->analyzed);
    QCOMPARE(video->total_frames, std::int64_t(60));
    const auto events = w.current_project()->get_events_for_video(video->id);
    QVERIFY(!events.empty());
    QCOMPARE(driver.message_boxes().value(0),
             QStringLiteral("Analysis Complete|Analysis completed successfully.\n\nEvents "
                            "detected: %1")
                 .arg(events.size()));
    QCOMPARE(status_of(w), QStringLiteral("Analysis complete: %1 events found").arg(events.size()));
    QCOMPARE(w.properties_panel()->header()->text(),
             QStringLiteral("Properties: Motion Detection"));
    QCOMPARE(w.project_pane()->find_video_item(video->id), item);
    QVERIFY(item->text(0).endsWith(QStringLiteral("a.avi")));
    QCOMPARE(item->text(0), ui::ProjectPane::video_item_text(*video));
    QTreeWidgetItem *folder = w.project_pane()->find_folder_item(QStringLiteral("events"));
    QVERIFY(folder && folder->text(0).contains(QStringLiteral("(%1)").arg(events.size())));
    QCOMPARE(seen_live, int(events.size()));
    QVERIFY(shown_live);
    QVERIFY(!with_detections.empty());
    QVERIFY(!drawn_too_early);
    QVERIFY2(!overlay_mismatch, qPrintable(QString::number(overlays_seen)));
    // The run's end takes the detections off the picture, and the last preview picture does not
    // stay under the position's frame number.
    QVERIFY(w.video_player()->detection_overlay().empty());
    QVERIFY(!w.video_player()->shows_analysis_picture());
    QTRY_COMPARE(
        burned_frame_number(w.video_player()->get_current_frame_image().value_or(cv::Mat())),
        w.video_player()->current_frame());
    // Each event found is listed once, and the graph (which draws the same list) marks it once.
    QCOMPARE(w.events_pane()->model()->rowCount(), int(events.size()));
    QCOMPARE(w.events_pane()->model()->events().size(), events.size());
}

// A file cut short halfway, with its index at the front still promising every picture, and an
// area of interest far smaller than the motion threshold can reach: the run completes over what
// is there, and its end says both.
void AnalyticsRunsTest::a_damaged_file_and_an_out_of_reach_area_are_said_when_the_run_ends()
{
    const fs::path placed = place_clip(index_first_mp4(), home_->path() / "clips" / "whole.mp4");
    fs::create_directories(home_->path() / "case");
    const fs::path cut = truncated_copy(placed, home_->path() / "case", 0.5);
    AnalyticConfig motion;
    motion.enabled = true;
    motion.properties = Json{{"threshold", 500}};
    MainWindow &w = open_case({cut}, 0, {{"motion", motion}});
    Polygon corner;
    corner.name = "Corner";
    corner.points = {{0.0, 0.5}, {0.2, 0.5}, {0.2, 0.7}, {0.0, 0.7}};
    videos()[0]->polygons = {corner};
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));

    w.menu_actions().run_analysis->trigger();
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    QVERIFY(idle());
    const QString box = driver.message_boxes().value(0);
    QVERIFY2(box.startsWith("Analysis Complete|Analysis completed.\n\nEvents detected: "),
             qPrintable(box));
    QVERIFY2(box.contains("The file is damaged: its pictures stop at"), qPrintable(box));
    QVERIFY2(box.contains("of the 150 its container lists"), qPrintable(box));
    QVERIFY2(box.contains("Warning: motion: the threshold of 500 changed pixels is"),
             qPrintable(box));
    QVERIFY(status_of(w).endsWith(QStringLiteral("; the file is damaged")));
    // What was read was analysed: the run's events are the case's.
    QVERIFY(videos()[0]->analyzed);
}

void AnalyticsRunsTest::a_view_runs_as_a_batch()
{
    const fs::path media = media_dir();
    if (media.empty() || !fs::exists(media / "vtest.avi"))
        QSKIP("the real footage is not available");
    const fs::path real = home_->path() / "case" / "vtest.avi";
    fs::create_directories(real.parent_path());
    fs::copy_file(media / "vtest.avi", real);
    const fs::path clip =
        place_clip(mjpeg_clip(160, 120, 40, 10), home_->path() / "case" / "b.avi");
    MainWindow &w = open_case({real, clip}, 2, motion_config());
    click_item(w.project_pane(),
               w.project_pane()->find_view_item(w.current_project()->views[0]->id));

    QPointer<AnalysisProgressDialog> dialog;
    emit w.project_pane()->run_analysis_requested(videos());
    dialog = w.analysis_progress_dialog();
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->close_button()->isEnabled(), 300000);
    for (VideoJobItem *row : dialog->items())
        QCOMPARE(row->state(), VideoJobItem::State::complete);
    int stored = 0;
    for (const VideoPtr &video : videos()) {
        QVERIFY(video->analyzed);
        stored += int(w.current_project()->get_events_for_video(video->id).size());
    }
    QVERIFY(stored > 0);
    QCOMPARE(dialog->total_events(), stored);
    QCOMPARE(status_of(w), QStringLiteral("Analysis complete: %1 total events found").arg(stored));
    QVERIFY(idle());
    QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
    QTRY_VERIFY(dialog.isNull());
    QCOMPARE(int(w.current_project()->events.size()), stored);
}

void AnalyticsRunsTest::a_stopped_run_keeps_nothing_and_restores_the_controls()
{
    const fs::path clip =
        place_clip(mjpeg_clip(160, 120, 600, 25), home_->path() / "case" / "long.avi");
    MainWindow &w = open_case({clip}, 0, motion_config());
    // An earlier run's event, which the stop discards with the rest: the video was analysed.
    auto earlier = std::make_shared<Event>();
    earlier->video_id = videos()[0]->id;
    earlier->frame = 3;
    earlier->type = "motion";
    w.current_project()->add_event(earlier);
    videos()[0]->analyzed = true;
    w.project_pane()->update_video_status(*videos()[0]);
    w.project_pane()->update_event_count();
    QVERIFY(w.project_pane()->find_folder_item(QStringLiteral("events")));
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    QTRY_COMPARE(w.events_pane()->model()->rowCount(), 1);
    // Shown in the player first (it is opened on the playback thread), as a user sees it.
    QTRY_VERIFY(w.video_player()->is_video_loaded());
    RunProgressBar *bar = w.run_progress();
    QVERIFY(!bar->isVisible());
    // Stopped with the status bar's Stop button from the first report past picture 20 once an
    // event was listed: half-way whatever the machine's speed. The bar follows the reports.
    bool stopped = false;
    bool bar_followed = false;
    connect(w.analysis_controller(), &AnalysisController::analysis_progress, &w,
            [&](const AnalysisProgress &progress) {
                if (stopped || progress.current_frame < 20 || progress.is_complete ||
                    w.events_pane()->model()->rowCount() == 0)
                    return;
                stopped = true;
                bar_followed =
                    bar->isVisible() && bar->bar()->value() == int(progress.percent_complete) &&
                    !bar->time_left_label()->text().isEmpty() && bar->stop_button()->isEnabled();
                QTest::mouseClick(bar->stop_button(), Qt::LeftButton);
            });
    w.menu_actions().run_analysis->trigger();
    // No box is expected; one left open fails the test instead of hanging it.
    ModalDriver driver;
    QVERIFY(w.analysis_controller()->is_running());
    QVERIFY(!idle());
    QVERIFY(bar->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
    QVERIFY(bar_followed);
    QVERIFY(!w.analysis_controller()->is_running());
    QTRY_COMPARE(status_of(w), QStringLiteral("Analysis stopped - partial results discarded"));
    QVERIFY(idle());
    QVERIFY(!bar->isVisible());
    // Nothing of the discarded run is listed, not even what its worker had queued before it
    // saw the stop, nor once its end has arrived; the tree counts no events.
    QTRY_VERIFY(w.analysis_controller()->current_video() == std::nullopt);
    QTest::qWait(0);
    QCOMPARE(w.events_pane()->model()->rowCount(), 0);
    QVERIFY(w.hotframes_graph()->events().empty());
    QVERIFY(!w.project_pane()->find_folder_item(QStringLiteral("events")));
    QVERIFY(w.current_project()->get_events_for_video(videos()[0]->id).empty());
    // Nor does anything say it was analysed (and found nothing): no tick, no shading.
    QVERIFY(!videos()[0]->analyzed);
    QCOMPARE(w.project_pane()->find_video_item(videos()[0]->id)->text(0),
             casemire::ui::ProjectPane::video_item_text(*videos()[0]));
    QCOMPARE(w.hotframes_graph()->processed_frame(), std::int64_t(0));
    QVERIFY(w.current_project()->is_modified);
    QVERIFY(driver.unexpected().isEmpty());
}

void AnalyticsRunsTest::a_batch_cancelled_from_its_dialog_keeps_nothing()
{
    const fs::path first =
        place_clip(mjpeg_clip(160, 120, 40, 10), home_->path() / "case" / "a.avi");
    const fs::path second =
        place_clip(mjpeg_clip(160, 120, 600, 25), home_->path() / "case" / "long.avi");
    // One video at a time (the setting), so that the first has finished when the second runs.
    Settings settings;
    settings.batch_processes = 1;
    QVERIFY(settings.save());
    MainWindow &w = open_case({first, second}, 0, motion_config());
    emit w.project_pane()->run_analysis_requested(videos());
    QPointer<AnalysisProgressDialog> dialog = w.analysis_progress_dialog();
    QVERIFY(dialog);
    QCOMPARE(w.job_queue()->processes(), 1);
    // The first video finishes; the batch is cancelled during the second.
    bool cancelled = false;
    bool first_done_then = false;
    connect(w.job_queue(), &AnalysisJobQueue::job_progress, &w,
            [&](const QString &video_id, double percent) {
                if (cancelled || !dialog || video_id.toStdString() != videos()[1]->id ||
                    dialog->items()[1]->state() != VideoJobItem::State::running || percent < 3)
                    return;
                cancelled = true;
                first_done_then = videos()[0]->analyzed &&
                                  dialog->items()[0]->state() == VideoJobItem::State::complete;
                QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
            });
    QTRY_VERIFY_WITH_TIMEOUT(cancelled, 120000);
    QVERIFY(first_done_then);
    QTRY_VERIFY(dialog.isNull());
    // The second video's process ends its run on SIGTERM; nothing of the batch stays.
    QTRY_COMPARE_WITH_TIMEOUT(
        status_of(w), QStringLiteral("Analysis cancelled - partial results discarded"), 60000);
    QVERIFY(!w.job_queue()->is_running());
    QVERIFY(idle());
    for (const VideoPtr &video : videos()) {
        QVERIFY(w.current_project()->get_events_for_video(video->id).empty());
        QVERIFY(!video->analyzed);
    }
    // Its run is in the case log as cancelled, beside the first's completed run.
    QStringList outcomes;
    for (const auto &r : CustodyLog::for_project(*w.current_project()->file_path).read())
        if (r.action == custody_action::ANALYSIS_RUN)
            outcomes << q(r.details["video_id"].get<std::string>() + " " +
                          r.details["outcome"].get<std::string>());
    QCOMPARE(outcomes,
             (QStringList{q(videos()[0]->id + " completed"), q(videos()[1]->id + " cancelled")}));
}

namespace {

// Runs the headless analyzer over `video` with motion; the result goes to `out` and its
// thumbnails beside it, as a job on another machine would leave them.
void analyze_headless(const fs::path &video, const fs::path &out)
{
    fs::create_directories(out.parent_path());
    const fs::path config = out.parent_path() / "analytics.json";
    write_file(config,
               Json{{"motion", {{"enabled", true}, {"properties", {{"threshold", 50}}}}}}.dump());
    const fs::path thumbs = out.parent_path() / (out.stem().string() + "-thumbnails");
    const int status =
        run_command(shell_quote(VT_ANALYZE_CLI) + " " + shell_quote(video.string()) + " --config " +
                    shell_quote(config.string()) + " --out " + shell_quote(out.string()) +
                    " --thumbnails " + shell_quote(thumbs.string()) + " 2>/dev/null");
    if (status != 0)
        qFatal("the headless analyzer failed on %s", video.c_str());
}

} // namespace

// A run leaves its motion index in the case; an area drawn afterwards is asked of the index from
// the window, without the footage: the derived events are those a run over that area finds (and
// at most one more), marked in the events list, and the case log names the index by its hash.
void AnalyticsRunsTest::the_motion_index_answers_a_new_area_without_the_footage()
{
    const fs::path clip =
        place_clip(mjpeg_clip(160, 120, 60, 10), home_->path() / "case" / "a.avi");
    MainWindow &w = open_case({clip}, 0, motion_config());
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        w.menu_actions().run_analysis->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    }
    const VideoPtr video = videos()[0];
    const std::string case_file = (home_->path() / "case" / "depot.vtvproj").string();
    const std::string index_path = case_motion_index_path(case_file, video->id, "motion");
    QTRY_VERIFY(fs::exists(index_path));
    const std::size_t run_events = w.current_project()->get_events_for_video(video->id).size();

    Polygon gate;
    gate.name = "Side gate";
    gate.points = {{0.5, 0.2}, {0.95, 0.2}, {0.95, 0.9}, {0.5, 0.9}};
    video->polygons = {gate};
    w.menu_actions().requery->trigger();
    auto *dialog = w.findChild<ui::RequeryDialog *>();
    QVERIFY(dialog);
    QVERIFY2(dialog->index_label()->text().contains("'motion' run"),
             qPrintable(dialog->index_label()->text()));
    QCOMPARE(dialog->areas()->count(), 1);
    dialog->areas()->setFocus();
    dialog->areas()->setCurrentRow(0);
    QTest::keyClick(dialog->areas(), Qt::Key_Space);
    QCOMPARE(dialog->areas()->item(0)->checkState(), Qt::Checked);
    dialog->threshold()->selectAll();
    QTest::keyClicks(dialog->threshold(), "40");
    QCOMPARE(dialog->threshold()->value(), 40);
    QSignalSpy answered(dialog, &ui::RequeryDialog::finished_requery);
    QTest::mouseClick(dialog->find_button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 60000);

    std::vector<EventPtr> derived;
    for (const auto &e : w.current_project()->get_events_for_video(video->id))
        if (e->subtype == DERIVED_EVENT_SUBTYPE)
            derived.push_back(e);
    QVERIFY2(!derived.empty(), qPrintable(dialog->result_label()->text()));
    QCOMPARE(w.current_project()->get_events_for_video(video->id).size(),
             run_events + derived.size()); // the run's own events stay
    QVERIFY2(dialog->result_label()->text().startsWith(
                 QStringLiteral("%1 event(s) derived from the motion index").arg(derived.size())),
             qPrintable(dialog->result_label()->text()));
    const MotionIndex index = MotionIndex::read(index_path);
    for (const auto &e : derived)
        QCOMPARE(e->metadata["derived"]["index_sha256"].get<std::string>(), index.sha256);
    int marked = 0;
    for (int row = 0; row < w.events_pane()->model()->rowCount(); ++row)
        marked += w.events_pane()->model()->index(row, 0).data().toString().contains(
            "motion (from motion index)");
    QCOMPARE(marked, int(derived.size()));

    // A run over the new area at the same threshold: each of its events is found.
    Analyzer analyzer;
    analyzer.generate_thumbnails = false;
    std::vector<Event> full;
    std::atomic<bool> done{false}; // set on the run's worker after `full`
    analyzer.on_complete = [&](const std::vector<Event> &events) {
        full = events;
        done = true;
    };
    AnalyticsConfigMap config = motion_config();
    config[0].second.threshold = 40;
    config[0].second.properties = Json::object();
    analyzer.start_analysis(*video, config, std::vector<Polygon>{gate});
    QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
    QVERIFY(!full.empty());
    for (const Event &f : full) {
        const bool found = std::any_of(derived.begin(), derived.end(), [&](const EventPtr &d) {
            return d->frame <= f.frame && f.frame - d->frame < 30;
        });
        QVERIFY2(found, qPrintable(QString::number(f.frame)));
    }
    QVERIFY(derived.size() <= full.size() + 1);

    QTRY_VERIFY([&] {
        for (const auto &r : CustodyLog::for_project(case_file).read())
            if (r.action == custody_action::ANALYSIS_REQUERY)
                return true;
        return false;
    }());
    for (const auto &r : CustodyLog::for_project(case_file).read()) {
        if (r.action != custody_action::ANALYSIS_REQUERY)
            continue;
        QCOMPARE(r.details["index_sha256"].get<std::string>(), sha256_hex(read_file(index_path)));
        QCOMPARE(r.details["video_id"].get<std::string>(), video->id);
        QCOMPARE(r.details["threshold_pixels"].get<int>(), 40);
        QCOMPARE(r.details["events"].get<std::size_t>(), derived.size());
        QCOMPARE(r.details["areas"][0]["name"].get<std::string>(), std::string("Side gate"));
    }
    dialog->close();
}

void AnalyticsRunsTest::results_of_the_headless_analyzer_are_imported()
{
    // The results were made elsewhere: under other paths, from the case's own footage and from a
    // file that only shares a name with one of the case's videos.
    const fs::path a = place_clip(mjpeg_clip(160, 120, 60, 10), home_->path() / "case" / "a.avi");
    const fs::path b = place_clip(mjpeg_clip(160, 120, 40, 10), home_->path() / "case" / "b.avi");
    const fs::path remote = home_->path() / "cluster";
    fs::create_directories(remote / "evidence");
    fs::copy_file(a, remote / "evidence" / "a.avi");
    place_clip(mjpeg_clip(160, 120, 30, 10), remote / "evidence" / "b.avi");
    const fs::path result_a = remote / "results" / "a.json";
    const fs::path result_b = remote / "results" / "b.json";
    analyze_headless(remote / "evidence" / "a.avi", result_a);
    analyze_headless(remote / "evidence" / "b.avi", result_b);
    const Json expected = Json::parse(read_file(result_a));
    QVERIFY(!expected["events"].empty());
    // Moved, as results are, to the investigator's machine: the recorded thumbnail paths are gone.
    const fs::path arrived = home_->path() / "arrived";
    fs::rename(remote / "results", arrived);

    MainWindow &w = open_case({a, b}, 0, {});
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    // Shown in the player first (it is opened on the playback thread), as a user sees it.
    QTRY_VERIFY(w.video_player()->is_video_loaded());
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    w.import_analysis_results_from(
        {q((arrived / "a.json").string()), q((arrived / "b.json").string())});
    QTRY_VERIFY_WITH_TIMEOUT(!w.is_importing_results(), 60000);
    QTRY_VERIFY2(driver.done(), qPrintable(driver.unexpected().join("; ")));
    // b.json is refused, naming both files; a.json is stored as a run of a.avi.
    const QString refusal = driver.message_boxes().value(0);
    QVERIFY2(refusal.contains("b.json") && refusal.contains("b.avi") &&
                 refusal.contains("different file"),
             qPrintable(refusal));
    const VideoPtr video_a = videos()[0];
    const VideoPtr video_b = videos()[1];
    QVERIFY(video_a->analyzed);
    QVERIFY(!video_b->analyzed);
    const auto events = w.current_project()->get_events_for_video(video_a->id);
    QCOMPARE(events.size(), expected["events"].size());
    QVERIFY(w.current_project()->get_events_for_video(video_b->id).empty());
    const fs::path thumbs = home_->path() / "case" / "thumbnails";
    for (std::size_t i = 0; i < events.size(); ++i) {
        QCOMPARE(events[i]->frame, expected["events"][i]["frame"].get<std::int64_t>());
        QVERIFY2(fs::path(events[i]->thumbnail).parent_path() == thumbs &&
                     fs::exists(events[i]->thumbnail),
                 events[i]->thumbnail.c_str());
    }
    QCOMPARE(w.events_pane()->model()->rowCount(), int(events.size()));
    QVERIFY(w.current_project()->is_modified);
    QCOMPARE(status_of(w),
             QStringLiteral("Imported %1 events from 1 of 2 result files").arg(events.size()));

    // One record in the case log, naming the case's file by its content and the result file.
    const fs::path case_file = home_->path() / "case" / "depot.vtvproj";
    QTRY_VERIFY([&] {
        for (const auto &r : CustodyLog::for_project(case_file.string()).read())
            if (r.action == custody_action::ANALYSIS_IMPORTED)
                return true;
        return false;
    }());
    for (const auto &r : CustodyLog::for_project(case_file.string()).read()) {
        if (r.action != custody_action::ANALYSIS_IMPORTED)
            continue;
        QCOMPARE(r.details["sha256"], expected["video"]["sha256"]);
        QCOMPARE(r.details["path"].get<std::string>(), a.string());
        QCOMPARE(r.details["events"].get<std::size_t>(), events.size());
    }
}

void AnalyticsRunsTest::a_failed_run_says_so_and_keeps_the_earlier_results()
{
    // The file is there (the run is accepted) and holds no video: the run fails once started.
    const fs::path broken = home_->path() / "case" / "broken.mp4";
    write_file(broken, "");
    MainWindow &w = open_case({broken}, 0, motion_config());
    const VideoPtr video = videos()[0];
    auto earlier = std::make_shared<Event>();
    earlier->video_id = video->id;
    earlier->frame = 12;
    earlier->type = "motion";
    w.current_project()->add_event(earlier);
    click_item(w.project_pane(), w.project_pane()->find_video_item(video->id));
    const QString tree_text = w.project_pane()->find_video_item(video->id)->text(0);

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    w.menu_actions().run_analysis->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 60000);
    QCOMPARE(driver.message_boxes(),
             QStringList{QStringLiteral("Analysis Failed|The analysis of 'broken.mp4' failed:\n\n"
                                        "Cannot open video: %1\n\nNothing was stored: the video "
                                        "keeps its earlier results.")
                             .arg(q(broken))});
    QCOMPARE(status_of(w), QStringLiteral("Analysis failed: Cannot open video: %1").arg(q(broken)));
    QVERIFY(idle());
    QVERIFY(!video->analyzed);
    QCOMPARE(w.project_pane()->find_video_item(video->id)->text(0), tree_text);
    const auto kept = w.current_project()->get_events_for_video(video->id);
    QCOMPARE(kept.size(), std::size_t(1));
    QCOMPARE(kept[0], earlier);
    QCOMPARE(w.events_pane()->model()->rowCount(), 1);
}

void AnalyticsRunsTest::a_batch_ends_each_row_in_its_own_outcome()
{
    const fs::path good =
        place_clip(mjpeg_clip(160, 120, 40, 10), home_->path() / "case" / "a.avi");
    const fs::path broken = home_->path() / "case" / "broken.mp4";
    write_file(broken, "");
    const fs::path gone =
        place_clip(mjpeg_clip(160, 120, 20, 10), home_->path() / "case" / "gone.avi");
    // Every video at once: each in its own process, each row its own outcome.
    Settings settings;
    settings.batch_processes = 3;
    QVERIFY(settings.save());
    MainWindow &w = open_case({good, broken, gone}, 0, motion_config());
    fs::remove(gone);
    emit w.project_pane()->run_analysis_requested(videos());
    QPointer<AnalysisProgressDialog> dialog = w.analysis_progress_dialog();
    QVERIFY(dialog);
    QCOMPARE(w.job_queue()->processes(), 3);
    // Both files that exist are under way together; the missing one failed at once.
    QCOMPARE(dialog->items()[0]->state(), VideoJobItem::State::running);
    QCOMPARE(dialog->items()[1]->state(), VideoJobItem::State::running);
    QCOMPARE(dialog->items()[2]->state(), VideoJobItem::State::error);
    QCOMPARE(dialog->status_label()->text(), QStringLiteral("Analyzing 2 videos at once"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->close_button()->isEnabled(), 120000);
    QCOMPARE(dialog->items()[0]->state(), VideoJobItem::State::complete);
    QCOMPARE(dialog->items()[1]->state(), VideoJobItem::State::error);
    QCOMPARE(dialog->items()[1]->toolTip(), QStringLiteral("Cannot open video: %1").arg(q(broken)));
    QCOMPARE(dialog->items()[2]->state(), VideoJobItem::State::error);
    QCOMPARE(dialog->items()[2]->toolTip(),
             QStringLiteral("Video file not found: %1").arg(q(gone)));
    const int found = int(w.current_project()->get_events_for_video(videos()[0]->id).size());
    QVERIFY(found > 0);
    QCOMPARE(dialog->status_label()->text(),
             QStringLiteral("Finished with errors: 1 succeeded, 2 failed, 0 skipped. %1 total "
                            "events found.")
                 .arg(found));
    QCOMPARE(status_of(w), QStringLiteral("Analysis finished with errors: 2 of 3 video(s) failed, "
                                          "%1 total events found")
                               .arg(found));
    QVERIFY(videos()[0]->analyzed);
    QVERIFY(!videos()[1]->analyzed);
    QVERIFY(!videos()[2]->analyzed);
    QVERIFY(idle());
    QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
    QTRY_VERIFY(dialog.isNull());
}

namespace {

// The headless analyzer over `video` with `config` (a case's analytics map), its thumbnails into
// `thumbs`; the result document.
Json analyze_headless_with(const fs::path &video, const AnalyticsConfigMap &config,
                           const fs::path &thumbs)
{
    const fs::path dir = thumbs.parent_path();
    fs::create_directories(dir);
    Json settings = Json::object();
    for (const auto &[id, cfg] : config)
        settings[id] = cfg.to_dict();
    write_file(dir / "analytics.json", settings.dump());
    const fs::path out = dir / "result.json";
    const int status = run_command(shell_quote(VT_ANALYZE_CLI) + " " + shell_quote(video.string()) +
                                   " --config " + shell_quote((dir / "analytics.json").string()) +
                                   " --out " + shell_quote(out.string()) + " --thumbnails " +
                                   shell_quote(thumbs.string()) + " 2>/dev/null");
    if (status != 0)
        qFatal("the headless analyzer failed on %s", video.c_str());
    return Json::parse(read_file(out));
}

} // namespace

void AnalyticsRunsTest::a_video_never_shown_gives_the_headless_analyzers_results()
{
    // A 10 fps file that the player never opened: its record holds the case's defaults. The
    // mixture model keeps `history` seconds of pictures, so a run at another rate differs.
    AnalyticConfig motion;
    motion.enabled = true;
    motion.threshold = 50;
    AnalyticConfig mog;
    mog.enabled = true;
    mog.threshold = 100;
    mog.properties = Json{{"history", 2}};
    const AnalyticsConfigMap config = {{"motion", motion}, {"adaptivemog", mog}};
    const fs::path shown =
        place_clip(mjpeg_clip(160, 120, 20, 10), home_->path() / "case" / "a.avi");
    const fs::path unseen =
        place_clip(mjpeg_clip(160, 120, 120, 10), home_->path() / "case" / "never.avi");
    MainWindow &w = open_case({shown, unseen}, 0, config);
    click_item(w.project_pane(), w.project_pane()->find_video_item(videos()[0]->id));
    const VideoPtr video = videos()[1];
    QCOMPARE(video->total_frames, std::int64_t(0));

    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    emit w.project_pane()->run_analysis_requested({video});
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    QVERIFY(driver.message_boxes().value(0).startsWith("Analysis Complete|"));
    const auto events = w.current_project()->get_events_for_video(video->id);
    const Json expected = analyze_headless_with(unseen, config, home_->path() / "cli" / "thumbs");
    QCOMPARE(expected["outcome"], Json("completed"));
    QCOMPARE(events.size(), expected["events"].size());
    QVERIFY(!events.empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json &other = expected["events"][i];
        QCOMPARE(events[i]->frame, other["frame"].get<std::int64_t>());
        QCOMPARE(events[i]->timestamp, other["timestamp"].get<double>());
        QCOMPARE(events[i]->type, other["type"].get<std::string>());
        QCOMPARE(events[i]->confidence, other["confidence"].get<double>());
        QVERIFY2(events[i]->metadata == other["metadata"],
                 (std::to_string(i) + ": " + events[i]->metadata.dump() + " vs " +
                  other["metadata"].dump())
                     .c_str());
        QVERIFY(!events[i]->thumbnail.empty());
        QCOMPARE(read_file(events[i]->thumbnail), read_file(other["thumbnail"].get<std::string>()));
    }
    // The record now holds the file's own facts.
    QCOMPARE(video->total_frames, std::int64_t(120));
    QCOMPARE(video->fps, 10.0);
    QCOMPARE(video->duration, 12.0);
}

void AnalyticsRunsTest::results_go_to_the_video_the_run_was_started_for()
{
    const fs::path other =
        place_clip(mjpeg_clip(160, 120, 40, 10), home_->path() / "case" / "a.avi");
    const fs::path run_on =
        place_clip(mjpeg_clip(160, 120, 600, 25), home_->path() / "case" / "long.avi");
    MainWindow &w = open_case({other, run_on}, 0, motion_config());
    const VideoPtr idle_video = videos()[0];
    const VideoPtr running = videos()[1];
    click_item(w.project_pane(), w.project_pane()->find_video_item(running->id));

    // The other video is selected while the run goes on.
    bool switched = false;
    connect(w.analysis_controller(), &AnalysisController::analysis_progress, &w,
            [&](const AnalysisProgress &progress) {
                if (switched || progress.current_frame < 20)
                    return;
                switched = true;
                click_item(w.project_pane(), w.project_pane()->find_video_item(idle_video->id));
            });
    {
        ModalDriver driver;
        driver.answer(QMessageBox::Ok);
        w.menu_actions().run_analysis->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 120000);
    }
    QVERIFY(switched);
    QCOMPARE(w.get_current_video(), idle_video);
    QVERIFY(!idle_video->analyzed);
    QVERIFY(w.current_project()->get_events_for_video(idle_video->id).empty());
    QCOMPARE(w.events_pane()->model()->rowCount(), 0);
    QCOMPARE(w.hotframes_graph()->processed_frame(), std::int64_t(0));
    QVERIFY(running->analyzed);
    const auto stored = w.current_project()->get_events_for_video(running->id);
    QVERIFY(!stored.empty());

    // The run's video removed during its own run: the run stops and leaves nothing.
    click_item(w.project_pane(), w.project_pane()->find_video_item(running->id));
    bool removed = false;
    connect(w.analysis_controller(), &AnalysisController::analysis_progress, &w,
            [&](const AnalysisProgress &progress) {
                if (removed || progress.current_frame < 20 || progress.is_complete)
                    return;
                removed = true;
                ModalDriver confirm;
                confirm.answer(QMessageBox::Yes);
                const auto menu = w.project_pane()->context_menu_for(
                    w.project_pane()->find_video_item(running->id));
                menu_entry(menu.get(), "\U0001F5D1 Remove from Project")->trigger();
            });
    w.menu_actions().run_analysis->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(removed, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 60000);
    QVERIFY(!w.current_project()->get_video(running->id));
    for (const EventPtr &event : w.current_project()->events)
        QVERIFY(event->video_id != running->id);
    const fs::path thumbs = home_->path() / "case" / "thumbnails";
    QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(thumbs) || fs::is_empty(thumbs), 30000);
}

QTEST_MAIN(AnalyticsRunsTest)
#include "test_analytics_runs.moc"
