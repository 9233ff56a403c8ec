// The case-wide list of incidents, tracks and events through the real window under the offscreen
// platform: every video's rows with their cameras and wall-clock times, the filters driven by
// clicks and keys, a track opened in the player with its path only over the pictures it covers,
// the incident settings made again and logged, and a track still and a clip exported with their
// records.

#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "core/custody_log.h"
#include "core/json_format.h"
#include "core/project.h"
#include "core/wall_clock.h"
#include "modal_driver.h"
#include "support/case_log_records.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/case_events_model.h"
#include "ui/case_events_review.h"
#include "ui/case_events_window.h"
#include "ui/main_window.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::ui;
using casemire::test::ModalDriver;
using casemire::test::TempDir;
namespace fs = std::filesystem;

using casemire::test::records_of;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// VT_SOURCE_DIR must be set in the environment of the run. If it is not, the result is the
// relative path "resources", looked up from the working directory.
fs::path source_resources()
{
    return fs::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

// Has to agree with the fps_num of the clip made in init, because frame numbers are turned into
// seconds with it throughout: frame 10 is 0.4 s.
constexpr double FPS = 25.0;
constexpr double T0 = 1740837900000.0; // 2025-03-01 14:05:00 UTC

// A person seen every fifth picture from `first` to `last`, walking from left to right.
Track walker(const std::string &id, int number, std::int64_t first, std::int64_t last,
             const std::string &upper)
{
    Track t;
    t.id = id;
    t.number = number;
    t.class_name = "person";
    t.direction = track_direction::LEFT_TO_RIGHT;
    t.upper_colour = upper;
    t.lower_colour = "blue";
    // Both ends are included: 10 to 60 gives 11 points, and so does 40 to 90. The span must be a
    // multiple of 5 for the last point to fall on `last`, and must not be zero, as it is the
    // divisor below.
    for (std::int64_t f = first; f <= last; f += 5) {
        const float x =
            0.1f + 0.8f * static_cast<float>(f - first) / static_cast<float>(last - first);
        // The box is 0.1 wide around x, in fractions of the picture. For 10 to 60, frame 35 gives
        // x = 0.1 + 0.8 * 25 / 50 = 0.5 and a box from 0.45 to 0.55.
        t.points.push_back({f, f / FPS, {x - 0.05f, 0.3f, x + 0.05f, 0.8f}, 0.7f});
    }
    return t;
}

} // namespace

// init writes a case with two videos to disk, one with tracks, an incident and a clock, the other
// with a single event. Each test then opens it through open_list and works on the loaded copy, so
// the ids and the file path kept here are the link between what was written and what is shown.
class CaseEventsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void the_list_holds_every_video_and_filters_follow_clicks_and_keys();
    void a_track_opens_in_the_player_with_its_path_over_its_own_pictures();
    void incident_settings_make_the_incidents_again_and_are_logged();
    void a_track_still_and_a_clip_are_exported_with_their_records();

private:
    MainWindow &open_list();
    // May be null until the list has been opened; open_list checks this before any test goes on.
    CaseEventsWindow *list_window() const { return window_->case_events()->events_window(); }
    // The view's row showing the list's row of `kind` at `frame` (-1: none).
    int view_row(CaseRowKind kind, std::int64_t frame) const;

    // The window is declared last and so destroyed first, before HOME is restored and the
    // directory is removed.
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<casemire::test::ScopedEnv> home_env_;
    std::unique_ptr<MainWindow> window_;
    fs::path case_file_;
    std::string door_id_;
    std::string yard_id_;
};

void CaseEventsTest::initTestCase()
{
    // One application serves the tests in turn, and each closes its windows at the end; that must
    // not ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
}

void CaseEventsTest::init()
{
    home_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<casemire::test::ScopedEnv>("HOME", home_->str().c_str());
    casemire::test::ClipSpec spec;
    spec.fps_num = 25;
    // 100 pictures at 25 a second make 4 s, enough for the highest frame used below, 90.
    spec.frame_count = 100;
    spec.gop = 10;
    std::string error;
    const fs::path clip = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    // make_clip reports failure by an empty path and puts the reason in error. A failure here
    // keeps the test itself from running.
    QVERIFY2(!clip.empty(), error.c_str());

    Project project;
    project.name = "Walkway";
    auto door = std::make_shared<VideoFile>();
    door->path = clip.string();
    door->name = "door.mp4";
    // A copy of door with the same media file. It carries door's id as well, so it needs an id of
    // its own before both go into the project.
    auto yard = std::make_shared<VideoFile>(*door);
    yard->id = "yard-video";
    yard->name = "yard.mp4";
    project.add_video(door);
    project.add_video(yard);
    door_id_ = door->id;
    yard_id_ = yard->id;
    auto view = std::make_shared<View>();
    view->name = "Door camera";
    // Only door belongs to the view, and the list shows the view's name as its camera. The yard
    // video stays without one.
    view->video_ids = {door->id};
    project.add_view(view);
    VideoClock clock;
    // Only door gets a clock. The yard's event thus has no wall-clock time, which the list and the
    // time filter have to cope with.
    clock.video_id = door->id;
    clock.source = ClockSource::Typed;
    clock.start_utc_ms = T0;
    set_video_clock(project, clock);
    set_case_clock_zone(project, "UTC");

    auto tracks = std::make_shared<VideoTracks>();
    tracks->video_id = door->id;
    tracks->detector_ran = true;
    // Two bursts, frames 10 to 40 and 60 to 90. The fifth value is the end of the last picture,
    // one frame later, so the gap between them is (60 - 41) / 25 = 0.76 s, the figure the incident
    // settings test turns on.
    tracks->firing = {{10, 10 / FPS, 40, 40 / FPS, 41 / FPS, {"rfdetr"}, {"person"}},
                      {60, 60 / FPS, 90, 90 / FPS, 91 / FPS, {"rfdetr"}, {"person"}}};
    // The walkers overlap from frame 40 to 60, so a picture there belongs to both tracks and the
    // tests can tell whether only the chosen one is used.
    tracks->tracks = {walker("red-walker", 1, 10, 60, "red"),
                      walker("green-walker", 2, 40, 90, "green")};
    Incident incident;
    incident.id = "walk";
    incident.number = 1;
    incident.start_frame = 10;
    incident.start_s = 10 / FPS;
    incident.end_frame = 90;
    // Ends with the last picture and not at its start: frame 90 is shown until 91 / 25 = 3.64 s.
    incident.end_s = 91 / FPS;
    // The frame of door's only event, added further down.
    incident.key_frames = {20};
    incident.classes = {"person"};
    incident.track_ids = {"red-walker", "green-walker"};
    tracks->incidents = {incident};
    project.tracks[door->id] = tracks;
    // Each event holds one detection. Its confidence of 0.6 is what the list later shows as 60%,
    // and its box is given in the 320 by 240 of the scale entry.
    const auto event = [&](const std::string &video, std::int64_t frame, const char *cls) {
        auto e = std::make_shared<Event>();
        e->video_id = video;
        e->frame = frame;
        e->timestamp = frame / FPS;
        e->type = "rfdetr";
        e->metadata = {{"type", "detections"},
                       {"scale", Json::array({320, 240})},
                       {"items", Json::array({{{"class_name", cls},
                                               {"confidence", 0.6},
                                               {"xyxy", Json::array({10, 10, 50, 80})}}})}};
        project.add_event(e);
    };
    // Frame 20 lies within the red walker's 10 to 60 and before the green walker begins at 40, so
    // the colour filter can link this event to red alone.
    event(door->id, 20, "person");
    event(yard->id, 30, "car");
    fs::create_directories(home_->path() / "Walkway");
    case_file_ = home_->path() / "Walkway" / "Walkway.vtvproj";
    QVERIFY(project.save(case_file_.string()));
}

void CaseEventsTest::cleanup()
{
    // The window may still use the case file and HOME, so it is destroyed before either is taken
    // away.
    window_.reset();
    home_env_.reset();
    home_.reset();
}

MainWindow &CaseEventsTest::open_list()
{
    window_ = std::make_unique<MainWindow>(nullptr, q(source_resources()));
    window_->show();
    // qFatal in place of QVERIFY, which returns without a value and would not compile in a
    // function returning a reference.
    if (!window_->open_project_file(q(case_file_)))
        qFatal("cannot open the case");
    // The list is opened through its action, and has to be visible as soon as trigger returns.
    window_->case_events()->action()->trigger();
    if (!list_window() || !list_window()->isVisible())
        qFatal("the list did not open");
    return *window_;
}

int CaseEventsTest::view_row(CaseRowKind kind, std::int64_t frame) const
{
    // Searches the rows the filters let through, so -1 can also mean filtered out, and a row
    // number holds only until the filters change.
    CaseEventsModel *model = list_window()->model();
    for (int r = 0; r < model->rowCount(); ++r) {
        const CaseRow *row = model->row_at(r);
        // The frame alone is not enough: the red walker and the incident both begin at frame 10,
        // and the kind tells them apart.
        if (row->kind == kind && row->frame == frame)
            return r;
    }
    return -1;
}

void CaseEventsTest::the_list_holds_every_video_and_filters_follow_clicks_and_keys()
{
    open_list();
    CaseEventsWindow *w = list_window();
    CaseEventsModel *model = w->model();
    // Two tracks, the incident and the event of the door camera, on its clock; the yard's event
    // without a clock last.
    QCOMPARE(model->rowCount(), 5);
    QCOMPARE(model->text(*model->row_at(0), CaseEventsModel::CAMERA),
             QStringLiteral("Door camera"));
    // The red walker and the incident both start at frame 10, so whichever comes first, the time
    // is T0 plus 10 / 25 s, that is 14:05:00.4.
    QCOMPARE(model->text(*model->row_at(0), CaseEventsModel::WALL_CLOCK),
             QString::fromStdString(format_wall_ms(T0 + 400.0, "UTC")));
    QCOMPARE(model->text(*model->row_at(4), CaseEventsModel::WALL_CLOCK),
             QStringLiteral("no clock"));
    QCOMPARE(model->text(*model->row_at(4), CaseEventsModel::WHAT), QStringLiteral("car 60%"));
    QVERIFY(w->count_label()->text().startsWith(QStringLiteral("5 of 5")));

    // Clicks near the left edge, on the box itself. A check box can be wider than its text, and a
    // click in the empty part would not toggle it.
    QTest::mouseClick(w->events_box(), Qt::LeftButton, {},
                      QPoint(4, w->events_box()->height() / 2));
    // The two events, door's and yard's, are gone; two tracks and the incident are left.
    QCOMPARE(model->rowCount(), 3);
    QTest::mouseClick(w->events_box(), Qt::LeftButton, {},
                      QPoint(4, w->events_box()->height() / 2));
    QCOMPARE(model->rowCount(), 5);

    // Red upper body: the red walker, the incident it belongs to, the event on its way.
    w->colour_box()->setFocus();
    // The entry is found by its data and not by its visible label, so the wording of the list can
    // change freely.
    w->colour_box()->setCurrentIndex(w->colour_box()->findData(QStringLiteral("red")));
    QCOMPARE(model->rowCount(), 3);
    for (int r = 0; r < model->rowCount(); ++r)
        QVERIFY(model->text(*model->row_at(r), CaseEventsModel::COLOURS).contains("red / blue"));
    // The first entry stands for no colour filter; the checks on time below need the green walker
    // back.
    w->colour_box()->setCurrentIndex(0);

    // From 14:05:02.5 on: the green walker (40 to 90, 1.6 s to 3.6 s) and the incident, not the
    // red walker (to 2.4 s); the yard's event has no clock.
    QTest::keyClicks(w->from_field(), "2025-03-01 14:05:02.5");
    // Typing alone is not relied on: Return makes the field take effect.
    QTest::keyClick(w->from_field(), Qt::Key_Return);
    QCOMPARE(model->rowCount(), 2);
    QVERIFY(view_row(CaseRowKind::Track, 40) >= 0);
    QVERIFY(view_row(CaseRowKind::Incident, 10) >= 0);
    // Clearing needs no Return, and the five rows are back at once.
    w->from_field()->clear();
    QCOMPARE(model->rowCount(), 5);
    QTest::keyClicks(w->to_field(), "yesterday");
    QTest::keyClick(w->to_field(), Qt::Key_Return);
    // Text that is not a time is reported in the count label and filters nothing, so the five rows
    // stay.
    QVERIFY(w->count_label()->text().contains(QStringLiteral("cannot be read")));
    QCOMPARE(model->rowCount(), 5);
}

void CaseEventsTest::a_track_opens_in_the_player_with_its_path_over_its_own_pictures()
{
    MainWindow &window = open_list();
    CaseEventsWindow *w = list_window();
    // Frame 40 picks the green walker, the only track that starts there.
    const int row = view_row(CaseRowKind::Track, 40);
    QVERIFY(row >= 0);
    const QModelIndex index = w->model()->index(row, CaseEventsModel::WHAT);
    // visualRect gives viewport coordinates, so the clicks below go to the viewport and not to the
    // table.
    const QPoint at = w->table()->visualRect(index).center();
    // A double click is a click and then a second press (as a view receives them).
    QTest::mouseClick(w->table()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(w->table()->viewport(), Qt::LeftButton, {}, at);
    VideoPlayerWidget *player = window.video_player();
    // The video opens in its own time, and none is current until then, so the pointer is tested
    // before its id is read.
    QTRY_VERIFY_WITH_TIMEOUT(
        window.get_current_video() && window.get_current_video()->id == door_id_, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 40, 10000);
    // Only the opened track is laid over the video, although the red walker is also in the picture
    // at frame 40.
    QCOMPARE(player->track_overlay().size(), 1u);
    // On its first picture: the whole path and its box.
    QTRY_COMPARE_WITH_TIMEOUT(player->track_marks_shown().size(), 1u, 10000);
    auto shown = player->track_marks_shown();
    QCOMPARE(shown[0].first, std::string("green-walker"));
    QVERIFY(shown[0].second.box.has_value());
    // The 11 sightings from 40 to 90, including those still to come at this picture.
    QCOMPARE(shown[0].second.path.size(), 11u);
    // A picture between two sightings: the path, no box.
    QTest::keyClick(player, Qt::Key_Right);
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 41, 10000);
    // Frame 41 lies between the sightings at 40 and 45 but inside the track's range, so the mark
    // remains and only its box is missing.
    shown = player->track_marks_shown();
    QCOMPARE(shown.size(), 1u);
    QVERIFY(!shown[0].second.box.has_value());
    // Before its first picture nothing of it is drawn.
    player->seek_to_frame(39);
    QTRY_COMPARE_WITH_TIMEOUT(player->current_frame(), 39, 10000);
    QVERIFY(player->track_marks_shown().empty());
    // Another video takes it away.
    QVERIFY(window.show_video_at(yard_id_, 5));
    QTRY_VERIFY_WITH_TIMEOUT(window.get_current_video()->id == yard_id_, 10000);
    // The track itself is removed, not merely left undrawn. Both videos play the same file, so its
    // frames would otherwise fit the yard as well.
    QVERIFY(player->track_overlay().empty());
}

void CaseEventsTest::incident_settings_make_the_incidents_again_and_are_logged()
{
    MainWindow &window = open_list();
    CaseEventsWindow *w = list_window();
    // init stored no settings with the tracks, so the box starts at the default.
    QCOMPARE(w->merge_gap_box()->value(), IncidentSettings::DEFAULT_MERGE_GAP_S);
    // 0.76 s lie between the two bursts: a gap of half a second makes them two incidents.
    w->merge_gap_box()->selectAll();
    // The old value is selected, so the typed text replaces it and is not added to it.
    QTest::keyClicks(w->merge_gap_box(), "0.5");
    QTest::mouseClick(w->apply_incidents_button(), Qt::LeftButton);
    // Read after the click, since applying the settings makes the incidents anew in the project.
    const auto &made = window.current_project()->tracks.at(door_id_)->incidents;
    QCOMPARE(made.size(), 2u);
    QCOMPARE(made[1].start_frame, std::int64_t(60));
    // The second has no event: its first picture is its key frame.
    QCOMPARE(made[1].key_frames, std::vector<std::int64_t>{60});
    QVERIFY(view_row(CaseRowKind::Incident, 60) >= 0);
    QVERIFY(window.current_project()->is_modified);
    // The record is polled for, and is expected before the case is saved: the log does not wait
    // for save_project.
    QTRY_COMPARE_WITH_TIMEOUT(records_of(case_file_, custody_action::INCIDENT_SETTINGS_SET).size(),
                              1u, 10000);
    const Json details = records_of(case_file_, custody_action::INCIDENT_SETTINGS_SET)[0].details;
    QCOMPARE(details["merge_gap_s"].get<double>(), 0.5);
    QCOMPARE(details["incidents"].get<int>(), 2);
    // Saved, the settings and the incidents are the case's.
    window.save_project();
    // Loaded again from disk, independent of the window's objects, so this shows what was really
    // written.
    const auto loaded = Project::load(case_file_.string());
    QVERIFY(loaded);
    QCOMPARE(loaded->tracks.at(door_id_)->incidents.size(), 2u);
    QCOMPARE(loaded->tracks.at(door_id_)->settings.merge_gap_s, 0.5);
}

void CaseEventsTest::a_track_still_and_a_clip_are_exported_with_their_records()
{
    MainWindow &window = open_list();
    CaseEventsWindow *w = list_window();
    // Asks for a track: the incident also starts at frame 10 and would export something else.
    const int row = view_row(CaseRowKind::Track, 10);
    QVERIFY(row >= 0);
    w->table()->setCurrentIndex(w->model()->index(row, 0));
    QVERIFY(w->still_button()->isEnabled());

    const fs::path still = home_->path() / "Walkway" / "red-walker.png";
    ModalDriver driver;
    // The file name is set up before the click, because the file dialog opens while the click is
    // being handled.
    driver.choose_file(q(still));
    QTest::mouseClick(w->still_button(), Qt::LeftButton);
    QVERIFY(driver.done());
    // The export goes on after the click returns; the files are looked at only once it is no
    // longer busy.
    QTRY_VERIFY_WITH_TIMEOUT(!window.case_events()->is_busy(), 30000);
    QVERIFY(fs::is_regular_file(still));
    // The record beside the picture adds .json to the full name: red-walker.png.json.
    const Json sidecar = read_json_file(still.string() + ".json");
    const Json &steps = sidecar["processing_steps"];
    QVERIFY2(steps.is_array() && !steps.empty(), sidecar.dump().c_str());
    QCOMPARE(steps[0]["track_id"].get<std::string>(), std::string("red-walker"));
    // One position for each sighting from 10 to 60 in steps of 5, though the picture itself is a
    // single frame.
    QCOMPARE(steps[0]["positions"].size(), 11u);
    QTRY_COMPARE_WITH_TIMEOUT(records_of(case_file_, custody_action::STILL_EXPORTED).size(), 1u,
                              10000);
    const Json still_record = records_of(case_file_, custody_action::STILL_EXPORTED)[0].details;
    QCOMPARE(still_record["kind"].get<std::string>(), std::string("track_still"));
    // The picture is taken from the track's first frame alone.
    QCOMPARE(still_record["frames"], Json::array({10}));

    // The clip of the red walker's pictures: its box only where it was seen.
    const fs::path clip = home_->path() / "Walkway" / "red-walker.mp4";
    bool ok = false;
    // Called directly, without a dialog. The callback writes to a local by reference, so the wait
    // below must end before this function does; ok stays false if the export fails or never
    // reports.
    window.case_events()->export_row_clip(w->selected_row(), q(clip),
                                          [&](bool written, const QString &) { ok = written; });
    QTRY_VERIFY_WITH_TIMEOUT(!window.case_events()->is_busy(), 60000);
    QVERIFY(ok);
    QTRY_COMPARE_WITH_TIMEOUT(records_of(case_file_, custody_action::CLIP_EXPORTED).size(), 1u,
                              10000);
    const Json clip_record = records_of(case_file_, custody_action::CLIP_EXPORTED)[0].details;
    QCOMPARE(clip_record["first_source_frame"].get<int>(), 10);
    QCOMPARE(clip_record["last_source_frame"].get<int>(), 60);
    // The green walker is in these pictures from frame 40 on, but the clip was made from the red
    // walker's row and names only that track.
    QCOMPARE(clip_record["track_ids"], Json::array({"red-walker"}));
    // The clip runs from 10 to 60, yet just the 11 pictures with a sighting are listed, not those
    // between them.
    QCOMPARE(clip_record["track_frames"],
             Json::array({10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
    // Door's own event at 20. The yard's event at 30 is in the same range of the same file and
    // must not appear.
    QCOMPARE(clip_record["detection_frames"], Json::array({20}));
}

// The window and its player are widgets, so the generated main has to make a QApplication before
// the first test runs.
QTEST_MAIN(CaseEventsTest)
#include "test_case_events.moc"
