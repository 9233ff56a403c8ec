// The redaction dialog under the offscreen platform, driven by real clicks, drags and keys on a
// generated clip of shapes on known paths: a box drawn and followed across the range, the preview
// stepping both ways, a correction carried forward, targets switched off and their method
// changed, the copy written with its log; and the window's Tools > Redact... on the video in the
// player, with its case-log record and the plan kept in the case.

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QtTest>

#include "core/case_integrity.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/project.h"
#include "modal_driver.h"
#include "redaction/stored_plans.h"
#include "support/media_fixtures.h"
#include "support/redaction_scene.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/redaction_dialog.h"
#include "ui/dialogs/redaction_preview.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/redaction_tool.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::RedactionDialog;
using casemire::ui::RedactionPreview;
namespace fs = std::filesystem;

namespace {

template<typename T>
T *child(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no child %s", name);
    return w;
}

fs::path scene_clip(const RedactionScene &scene)
{
    std::string error;
    const fs::path clip = make_scene_clip(clip_cache_dir(), scene, &error);
    if (clip.empty())
        qFatal("could not make the scene: %s", error.c_str());
    return clip;
}

// Drags a rectangle of source pixels on the preview with the left button.
void drag_box(RedactionPreview *preview, const cv::Rect &box)
{
    const QPoint a = preview->to_widget(QPointF(box.x, box.y)).toPoint();
    const QPoint b = preview->to_widget(QPointF(box.x + box.width, box.y + box.height)).toPoint();
    QTest::mousePress(preview, Qt::LeftButton, {}, a);
    QTest::mouseMove(preview, b);
    QTest::mouseRelease(preview, Qt::LeftButton, {}, b);
}

bool wait_idle(const RedactionDialog &dialog)
{
    return QTest::qWaitFor([&] { return !dialog.is_busy() && dialog.is_showing_current(); },
                           120000);
}

// The preview's outline of a target, in source pixels.
std::optional<QRectF> outline_of(const RedactionPreview *preview, const QString &id)
{
    for (const auto &b : preview->boxes())
        if (b.id == id)
            return b.region;
    return std::nullopt;
}

bool covers(const QRectF &outline, const cv::Rect &shape)
{
    return outline.contains(
        QRectF(shape.x, shape.y, shape.width, shape.height).adjusted(2, 2, -2, -2));
}

} // namespace

class RedactionDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void a_drawn_box_is_followed_corrected_and_exported();
    void what_the_detector_finds_becomes_targets_with_heads();
    void over_the_range_each_object_found_is_one_target();
    void the_window_redacts_the_video_in_the_player_and_keeps_the_plan();
};

void RedactionDialogTest::a_drawn_box_is_followed_corrected_and_exported()
{
    RedactionScene scene;
    const fs::path clip = scene_clip(scene);
    RedactionDialog dialog(q(clip), QStringLiteral("scene.mp4"), 20, 0, 59);
    std::vector<Json> recorded;
    dialog.set_export_recorder([&](const Json &details) { recorded.push_back(details); });
    dialog.set_video_id("video-7");
    dialog.setModal(false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(wait_idle(dialog));
    RedactionPreview *preview = dialog.preview();
    QCOMPARE(preview->source_size(), QSize(320, 240));

    // A box drawn around the square on picture 20 becomes a target followed across the range.
    child<QPushButton>(&dialog, "add_box")->click();
    QVERIFY(preview->is_draw_mode());
    drag_box(preview, scene_shape(scene, 0, 20));
    QVERIFY(!preview->is_draw_mode());
    QCOMPARE(dialog.plan().targets.size(), std::size_t(1));
    QCOMPARE(dialog.selected_target(), QStringLiteral("T1"));
    QCOMPARE(dialog.target_list()->topLevelItemCount(), 1);
    QVERIFY(wait_idle(dialog));
    const RedactionTarget &t = dialog.plan().targets[0];
    QVERIFY(t.has_path());
    QCOMPARE(t.path.size(), std::size_t(60));

    // Right and Left step the preview; the outline on each picture is the target's box there.
    preview->setFocus();
    for (int k = 0; k < 3; ++k)
        QTest::keyClick(preview, Qt::Key_Right);
    QVERIFY(wait_idle(dialog));
    QCOMPARE(dialog.current_frame(), std::int64_t(23));
    auto outline = outline_of(preview, QStringLiteral("T1"));
    QVERIFY(outline && covers(*outline, scene_shape(scene, 0, 23)));
    QTest::keyClick(preview, Qt::Key_Left);
    QTest::keyClick(preview, Qt::Key_Home);
    QVERIFY(wait_idle(dialog));
    QCOMPARE(dialog.current_frame(), std::int64_t(0));
    outline = outline_of(preview, QStringLiteral("T1"));
    QVERIFY(outline && covers(*outline, scene_shape(scene, 0, 0)));

    // A correction on picture 40, larger than the shape, is carried forward from there.
    dialog.show_picture(40);
    QVERIFY(wait_idle(dialog));
    child<QPushButton>(&dialog, "correct_box")->click();
    const cv::Rect shape = scene_shape(scene, 0, 40);
    const cv::Rect larger(shape.x - 10, shape.y - 10, shape.width + 20, shape.height + 20);
    drag_box(preview, larger);
    QVERIFY(dialog.plan().targets[0].anchor_at(40));
    QCOMPARE(dialog.plan().targets[0].anchor_at(40)->kind, AnchorKind::Correction);
    QVERIFY(wait_idle(dialog));
    const auto later = dialog.plan().targets[0].box_at(50);
    QVERIFY(later && later->box.width > shape.width + 12);
    QVERIFY(child<QPushButton>(&dialog, "remove_box")->isEnabled());

    // Switched to pixelation in the list's target; a second target left visible.
    auto *method = child<QComboBox>(&dialog, "method");
    method->setCurrentIndex(method->findData(static_cast<int>(RedactionMethod::Pixelate)));
    QCOMPARE(dialog.plan().targets[0].method, RedactionMethod::Pixelate);
    child<QPushButton>(&dialog, "add_box")->click();
    drag_box(preview, scene_shape(scene, 1, 40));
    QVERIFY(wait_idle(dialog));
    QTreeWidgetItem *second = dialog.target_list()->topLevelItem(1);
    QVERIFY(second);
    second->setCheckState(0, Qt::Unchecked);
    QVERIFY(!dialog.plan().targets[1].enabled);
    QVERIFY(dialog.plan().hidden_regions(40).size() == 1);

    // The copy: every picture, the case-log details handed to the window.
    TempDir dir;
    const QString out = q(dir / "copy.mp4");
    dialog.export_to(out);
    QVERIFY(dialog.is_exporting());
    QVERIFY(!child<QPushButton>(&dialog, "export")->isEnabled());
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.last_export());
    QVERIFY2(dialog.last_export()->success, dialog.last_export()->error.c_str());
    QCOMPARE(recorded.size(), std::size_t(1));
    QCOMPARE(recorded[0]["sha256"].get<std::string>(),
             fingerprint_file(out.toStdString()).fingerprint.sha256);
    QCOMPARE(recorded[0]["video_id"].get<std::string>(), std::string("video-7"));
    QCOMPARE(recorded[0]["pictures"].get<int>(), 60);
    QCOMPARE(recorded[0]["targets_shown"].get<int>(), 1);
    const Json log = parse_json(read_text_file(out.toStdString() + REDACTION_LOG_SUFFIX));
    QCOMPARE(log["targets"][0]["anchors"].size(), std::size_t(2));
    QCOMPARE(log["targets"][0]["anchors"][1]["kind"].get<std::string>(), std::string("correction"));

    // The copy cannot replace its source.
    dialog.export_to(q(clip));
    QVERIFY(!dialog.is_exporting());
    QCOMPARE(dialog.status_text(),
             QStringLiteral("The redacted copy cannot replace the original video."));
}

// Find hands the detector the picture shown and the kinds ticked; what it finds becomes targets
// (a person with its head) followed across the range; what is already a target is not added
// again; a detector that cannot look, or is busy with an analysis, says so and adds nothing.
void RedactionDialogTest::what_the_detector_finds_becomes_targets_with_heads()
{
    RedactionScene scene;
    const fs::path clip = scene_clip(scene);
    RedactionDialog dialog(q(clip), QStringLiteral("scene.mp4"), 20, 0, 59);
    std::vector<int> looked_at;
    std::vector<std::vector<std::string>> asked;
    bool fails = false;
    dialog.set_detector([&](const cv::Mat &picture, const DetectionOptions &options) {
        looked_at.push_back(burned_frame_number(picture));
        asked.push_back(options.classes);
        PictureDetection found;
        if (fails) {
            found.error = "the detector library cannot be loaded";
            return found;
        }
        found.success = true;
        found.detector = "fake detector";
        const int n = looked_at.back();
        found.objects = {{"person", 0.7, cv::Rect2d(scene_shape(scene, 1, n))},
                         {"car", 0.5, cv::Rect2d(scene_shape(scene, 0, n))}};
        return found;
    });
    QString busy = QStringLiteral("An analysis is running.");
    dialog.set_detector_gate([&] { return busy; });
    dialog.setModal(false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(wait_idle(dialog));
    auto *find = child<QPushButton>(&dialog, "find_objects");

    find->click();
    QCOMPARE(dialog.status_text(), busy);
    QVERIFY(looked_at.empty());
    busy.clear();

    // Nothing ticked: nothing to look for.
    child<QCheckBox>(&dialog, "find_people")->click();
    child<QCheckBox>(&dialog, "find_vehicles")->click();
    find->click();
    QVERIFY(looked_at.empty());
    QVERIFY(dialog.plan().targets.empty());
    child<QCheckBox>(&dialog, "find_people")->click();
    child<QCheckBox>(&dialog, "find_vehicles")->click();

    find->click();
    QVERIFY(wait_idle(dialog));
    QCOMPARE(looked_at, std::vector<int>{20});
    const auto &classes = asked.back();
    QVERIFY(std::find(classes.begin(), classes.end(), "person") != classes.end());
    QVERIFY(std::find(classes.begin(), classes.end(), "car") != classes.end());
    QVERIFY(std::find(classes.begin(), classes.end(), "tv") == classes.end());
    const auto &targets = dialog.plan().targets;
    QCOMPARE(targets.size(), std::size_t(3));
    QCOMPARE(dialog.target_list()->topLevelItemCount(), 3);
    QCOMPARE(dialog.target_list()->topLevelItem(1)->text(0), QStringLiteral("head of person 1"));
    QCOMPARE(targets[1].parent_id, targets[0].id);
    QCOMPARE(targets[2].label, std::string("car 1"));
    for (const RedactionTarget &t : targets)
        QVERIFY(t.has_path());

    // Stepped on: the person, its head and the car are outlined where they are.
    dialog.show_picture(45);
    QVERIFY(wait_idle(dialog));
    const auto person = outline_of(dialog.preview(), q(targets[0].id));
    const auto head = outline_of(dialog.preview(), q(targets[1].id));
    const auto car = outline_of(dialog.preview(), q(targets[2].id));
    QVERIFY(person && covers(*person, scene_shape(scene, 1, 45)));
    QVERIFY(car && covers(*car, scene_shape(scene, 0, 45)));
    // The head: inside the person's outline, at its top.
    QVERIFY(head && person->contains(*head) && head->bottom() < person->center().y());

    // Found again there: already targets.
    find->click();
    QVERIFY(wait_idle(dialog));
    QCOMPARE(looked_at.back(), 45);
    QCOMPARE(dialog.plan().targets.size(), std::size_t(3));
    QVERIFY(dialog.status_text().contains(QStringLiteral("already a target")));

    fails = true;
    find->click();
    QVERIFY(wait_idle(dialog));
    QCOMPARE(dialog.plan().targets.size(), std::size_t(3));
    QVERIFY(dialog.status_text().contains(QStringLiteral("cannot be loaded")));
}

// Over the Range has the detector look at two pictures a second of the range, the first and last
// included; each object it finds there is one target with a detected box on each of them.
void RedactionDialogTest::over_the_range_each_object_found_is_one_target()
{
    RedactionScene scene;
    const fs::path clip = scene_clip(scene);
    RedactionDialog dialog(q(clip), QStringLiteral("scene.mp4"), 20, 0, 59);
    std::vector<int> looked_at;
    dialog.set_detector([&](const cv::Mat &picture, const DetectionOptions &) {
        const int n = burned_frame_number(picture);
        looked_at.push_back(n);
        PictureDetection found;
        found.success = true;
        found.objects = {{"person", 0.7, cv::Rect2d(scene_shape(scene, 1, n))},
                         {"car", 0.5, cv::Rect2d(scene_shape(scene, 0, n))}};
        return found;
    });
    dialog.setModal(false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(wait_idle(dialog));
    child<QPushButton>(&dialog, "find_over_range")->click();
    QVERIFY(dialog.is_finding());
    QVERIFY(wait_idle(dialog));
    QCOMPARE(looked_at, (std::vector<int>{0, 15, 30, 45, 59}));
    const auto &targets = dialog.plan().targets;
    QCOMPARE(targets.size(), std::size_t(3));
    for (const RedactionTarget &t : targets) {
        QVERIFY(t.has_path());
        if (t.origin == TargetOrigin::Detector)
            QCOMPARE(t.anchors.size(), std::size_t(5));
    }
    dialog.show_picture(52);
    QVERIFY(wait_idle(dialog));
    for (const RedactionTarget &t : targets) {
        if (t.origin == TargetOrigin::Head)
            continue;
        const auto outline = outline_of(dialog.preview(), q(t.id));
        QVERIFY(outline && covers(*outline, scene_shape(scene, t.class_name == "car" ? 0 : 1, 52)));
    }
}

void RedactionDialogTest::the_window_redacts_the_video_in_the_player_and_keeps_the_plan()
{
    TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    RedactionScene scene;
    const fs::path folder = home.path() / "Case";
    fs::create_directories(folder);
    const fs::path clip = folder / "yard.mp4";
    fs::copy_file(scene_clip(scene), clip);
    const fs::path file = folder / "Case.vtvproj";
    std::string video_id;
    {
        Project project;
        project.name = "Case";
        auto video = std::make_shared<VideoFile>();
        video->path = clip.string();
        video->name = "yard.mp4";
        project.add_video(video);
        video_id = video->id;
        const auto hashed = fingerprint_file(clip.string());
        QVERIFY(hashed.ok());
        QVERIFY(CustodyLog::for_project(file.string())
                    .append(custody_action::VIDEO_ADDED,
                            fingerprint_details(video_ref(*video), hashed.fingerprint))
                    .ok);
        QVERIFY(project.save(file.string()));
    }
    const std::string source_sha256 = fingerprint_file(clip.string()).fingerprint.sha256;

    ui::MainWindow window(nullptr, q(source_resources()));
    window.resize(1200, 800);
    window.show();
    QVERIFY(window.open_project_file(q(file)));
    click_item(window.project_pane(), window.project_pane()->find_video_item(video_id));
    ui::VideoPlayerWidget *player = window.video_player();
    QVERIFY(QTest::qWaitFor(
        [&] { return player->is_video_loaded() && player->total_frames() == 60; }, 30000));
    player->seek_to_frame(12);
    QVERIFY(QTest::qWaitFor([&] { return player->current_frame() == 12; }, 30000));

    QAction *redact = nullptr;
    for (QAction *menu : window.menuBar()->actions())
        if (menu->text() == QStringLiteral("&Tools"))
            redact = menu_entry(menu->menu(), QStringLiteral("&Redact..."));
    QVERIFY(redact);
    QCOMPARE(redact, window.redaction_tool()->action());
    const fs::path copy = folder / "exports" / "yard_redacted.mp4";
    fs::create_directories(copy.parent_path());
    {
        ModalDriver driver;
        driver.then([&](QWidget *shown) {
            auto *dialog = qobject_cast<RedactionDialog *>(shown);
            QVERIFY(dialog);
            const auto close = qScopeGuard([dialog] { dialog->accept(); });
            QVERIFY(wait_idle(*dialog));
            // From the picture in the player, ten seconds on (the clip ends first).
            QCOMPARE(dialog->current_frame(), std::int64_t(12));
            QCOMPARE(dialog->plan().first_frame, std::int64_t(12));
            QCOMPARE(dialog->plan().last_frame, std::int64_t(59));
            child<QPushButton>(dialog, "add_box")->click();
            drag_box(dialog->preview(), scene_shape(scene, 0, 12));
            QVERIFY(wait_idle(*dialog));
            dialog->export_to(q(copy));
            QVERIFY(wait_idle(*dialog));
            QVERIFY(dialog->last_export() && dialog->last_export()->success);
        });
        redact->trigger();
        QVERIFY(driver.done());
        QVERIFY2(driver.unexpected().isEmpty(),
                 qPrintable(driver.unexpected().join(QLatin1Char('|'))));
    }

    // One case-log record naming the source as it entered the case, the copy and its log.
    QVERIFY(QTest::qWaitFor([&] { return !window.custody_controller()->is_busy(); }, 60000));
    std::vector<CustodyRecord> records;
    for (CustodyRecord &r : CustodyLog::for_project(file.string()).read())
        if (r.action == custody_action::REDACTION_EXPORTED)
            records.push_back(std::move(r));
    QCOMPARE(records.size(), std::size_t(1));
    const Json &details = records[0].details;
    QCOMPARE(details["source_sha256"].get<std::string>(), source_sha256);
    QCOMPARE(details["sha256"].get<std::string>(),
             fingerprint_file(copy.string()).fingerprint.sha256);
    QCOMPARE(details["log_sha256"].get<std::string>(),
             sha256_hex(read_text_file(copy.string() + REDACTION_LOG_SUFFIX)));
    QCOMPARE(details["first_frame"].get<int>(), 12);
    QCOMPARE(details["last_frame"].get<int>(), 59);
    QCOMPARE(fingerprint_file(clip.string()).fingerprint.sha256, source_sha256);

    // The plan stays in the case and comes back the next time.
    QVERIFY(window.current_project()->is_modified);
    QVERIFY(stored_redaction_plan(*window.current_project(), video_id, clip.string(), {320, 240}));
    ModalDriver again;
    std::size_t targets_back = 0;
    again.then([&](QWidget *shown) {
        auto *dialog = qobject_cast<RedactionDialog *>(shown);
        QVERIFY(dialog);
        targets_back = dialog->plan().targets.size();
        dialog->reject();
    });
    redact->trigger();
    QVERIFY2(again.unexpected().isEmpty(), qPrintable(again.unexpected().join(QLatin1Char('|'))));
    QVERIFY(again.done());
    QCOMPARE(targets_back, std::size_t(1));
}

QTEST_MAIN(RedactionDialogTest)
#include "test_redaction_dialog.moc"
