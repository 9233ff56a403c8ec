// The image enhancement dialog under the offscreen platform: frames read from a generated clip
// around the current one by the worker, off the interface thread, a region drawn on the preview, a
// run on the worker thread (stack, upscale), export with its sidecar and case-log record,
// cancellation (from the worker and with the Cancel button), and the window's command with the case
// log's fingerprint of the video.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QThread>
#include <QtTest>

#include "core/custody_log.h"
#include "core/json_format.h"
#include "core/project.h"
#include "enhancement/enhancement_worker.h"
#include "modal_driver.h"
#include "redaction/redaction_exporter.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "test_main_window_videos_support.h"
#include "ui/custody_controller.h"
#include "ui/dialogs/enhance_dialog.h"
#include "ui/dialogs/enhance_preview_label.h"
#include "ui/dialogs/redaction_dialog.h"
#include "ui/dialogs/redaction_preview.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

using namespace casemire;
using namespace casemire::test;
using casemire::ui::ImageEnhancementDialog;
using casemire::ui::InteractivePreviewLabel;
namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// The player's picture for the preview, with its number burned in; remembers which were asked for
// (the interface thread's reads).
struct FrameSource
{
    std::vector<int> asked;
    int missing = -1; // a frame the source cannot supply

    FrameGetter getter()
    {
        return [this](int n) -> std::optional<cv::Mat> {
            asked.push_back(n);
            if (n == missing)
                return std::nullopt;
            return make_test_frame(WIDTH, HEIGHT, n, 8);
        };
    }
};

template<typename T>
T *child(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no child %s", name);
    return w;
}

// A generated clip of `frames` pictures with their numbers burned in, B-frames and a keyframe
// every 12 pictures, so that a run's frames need a seek and reordering to come out right.
fs::path numbered_clip(int frames, int width = WIDTH, int height = HEIGHT)
{
    ClipSpec spec;
    spec.width = width;
    spec.height = height;
    spec.frame_count = frames;
    spec.gop = 12;
    spec.b_frames = 3;
    std::string error;
    const fs::path clip = make_clip(clip_cache_dir(), spec, &error);
    if (clip.empty())
        qFatal("cannot make a clip: %s", error.c_str());
    return clip;
}

QString q_path(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

bool wait_idle(ImageEnhancementDialog &d)
{
    return QTest::qWaitFor([&] { return !d.is_processing(); }, 60000);
}

std::vector<int> range(int first, int end)
{
    std::vector<int> out;
    for (int i = first; i < end; ++i)
        out.push_back(i);
    return out;
}

std::string sha256sum_of(const fs::path &file)
{
    std::string out;
    if (run_command("sha256sum " + shell_quote(file.string()), &out) != 0)
        qFatal("sha256sum failed on %s", file.c_str());
    return out.substr(0, 64);
}

// Holds a run's worker thread inside the first progress report that starts with `prefix`, until
// the test opens it: the run is then under way at a known point, whatever the machine's speed.
// Remembers every report the worker made.
class WorkerGate
{
public:
    explicit WorkerGate(QString prefix)
        : prefix_(std::move(prefix))
    {
    }

    // Called on the worker's thread, from the report itself.
    void on_report(const QString &message)
    {
        std::unique_lock lock(mutex_);
        reports_.push_back(message);
        if (held_ || !message.startsWith(prefix_))
            return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool is_holding() const
    {
        std::lock_guard lock(mutex_);
        return held_ && !open_;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    QStringList reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    const QString prefix_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    QStringList reports_;
};

// Opens the gate when a test leaves early, so that the dialog's destructor can end the run.
struct OpenOnExit
{
    WorkerGate &gate;
    ~OpenOnExit() { gate.open(); }
};

// Answers dialogs as they are shown: each handler runs, from inside the dialog's own event loop,
// against the next dialog window that appears. ModalDriver looks for the modal on top instead,
// and an export from the modal enhancement dialog goes straight from its file dialog to its
// message box: the enhancement dialog is on top for a moment between the two, and a look taken
// then would hand it the message box's answer. A dialog that comes back on top is not shown
// again, so here it never takes an answer meant for another. Dialogs without a handler are
// rejected and listed, so that a wrong path fails the test instead of hanging it.
class ShownDialogs : public QObject
{
public:
    using Handler = std::function<void(QDialog *dialog)>;

    ShownDialogs() { qApp->installEventFilter(this); }
    ~ShownDialogs() override { qApp->removeEventFilter(this); }

    ShownDialogs &then(Handler handler)
    {
        handlers_.push_back(std::move(handler));
        return *this;
    }
    // Types `path` into the file dialog's name field, as a user would, and accepts it.
    ShownDialogs &choose_file(const QString &path)
    {
        return then([this, path](QDialog *dialog) {
            auto *name = qobject_cast<QFileDialog *>(dialog)
                             ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))
                             : nullptr;
            if (!name) {
                unexpected_ << QStringLiteral("expected a file dialog, got '%1'")
                                   .arg(dialog->windowTitle());
                dialog->reject();
                return;
            }
            name->setText(path);
            dialog->accept();
        });
    }
    ShownDialogs &answer_ok()
    {
        return then([this](QDialog *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            if (!box || !box->button(QMessageBox::Ok)) {
                unexpected_ << QStringLiteral("expected a message box, got '%1'")
                                   .arg(dialog->windowTitle());
                dialog->reject();
                return;
            }
            box->button(QMessageBox::Ok)->click();
        });
    }

    bool done() const { return handlers_.empty(); }
    const QStringList &unexpected() const { return unexpected_; }
    // "title|text" of each message box shown.
    const QStringList &message_boxes() const { return message_boxes_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (event->type() != QEvent::Show || event->spontaneous() || !dialog || !dialog->isWindow())
            return false;
        if (auto *box = qobject_cast<QMessageBox *>(dialog))
            message_boxes_ << box->windowTitle() + QLatin1Char('|') + box->text();
        QPointer<QDialog> target(dialog);
        if (handlers_.empty()) {
            unexpected_ << QStringLiteral("unexpected dialog '%1'").arg(dialog->windowTitle());
            QTimer::singleShot(0, dialog, &QDialog::reject);
            return false;
        }
        Handler handler = std::move(handlers_.front());
        handlers_.pop_front();
        QTimer::singleShot(0, this, [target, handler = std::move(handler)] {
            if (target)
                handler(target);
        });
        return false;
    }

private:
    std::deque<Handler> handlers_;
    QStringList unexpected_;
    QStringList message_boxes_;
};

} // namespace

class EnhanceDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void frames_are_collected_around_the_current_one_data();
    void frames_are_collected_around_the_current_one();
    void a_region_drawn_on_the_preview_is_what_gets_stacked();
    void stack_upscale_and_export_end_to_end();
    void a_cancelled_run_reports_cancelled();
    void redact_hides_the_stills_targets_with_a_log_of_its_frames();
    void a_moving_picture_is_warned_of_and_can_be_aligned();
    void the_cancel_button_stops_a_run_and_keeps_the_result_data();
    void the_cancel_button_stops_a_run_and_keeps_the_result();
    void closing_during_a_run_waits_for_it();
    void no_frames_is_an_error_the_dialog_survives();
    void quality_follows_the_format();
    void the_dialog_fits_a_small_screen_without_overlaps();
    void window_command_without_video_says_so();
    void window_command_opens_the_dialog_on_the_players_frame();
    void window_gives_the_sidecar_the_fingerprint_in_the_case_log();
};

void EnhanceDialogTest::frames_are_collected_around_the_current_one_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("count");
    QTest::newRow("near the start") << 3 << 500 << 0 << 11 << 11;
    QTest::newRow("near the end") << 498 << 500 << 489 << 500 << 11;
    QTest::newRow("middle") << 100 << 500 << 95 << 106 << 11;
    // One picture: the result is that picture, so its burned number shows which one was read.
    QTest::newRow("one picture, after a seek") << 137 << 500 << 137 << 138 << 1;
    QTest::newRow("one picture, the last") << 499 << 500 << 499 << 500 << 1;
}

void EnhanceDialogTest::frames_are_collected_around_the_current_one()
{
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(int, first);
    QFETCH(int, end);
    QFETCH(int, count);
    FrameSource source;
    ImageEnhancementDialog dialog(current, total, q_path(numbered_clip(total)), source.getter());
    // Where each of the worker's collection reports was made.
    std::mutex mutex;
    QStringList collecting;
    bool on_interface_thread = false;
    connect(&dialog, &ImageEnhancementDialog::processing_started, this,
            [&](EnhancementWorker *worker) {
                connect(
                    worker, &EnhancementWorker::progress, worker,
                    [&](int, int, const QString &message) {
                        if (!message.startsWith(QStringLiteral("Collecting frames")))
                            return;
                        std::lock_guard lock(mutex);
                        collecting << message;
                        on_interface_thread |= QThread::currentThread() == qApp->thread();
                    },
                    Qt::DirectConnection);
            });
    child<QSpinBox>(&dialog, "frame_count")->setValue(count);
    dialog.show();
    QCOMPARE(source.asked, std::vector<int>{current}); // the preview frame
    dialog.generate_preview();
    QCOMPARE(dialog.status_text(), QStringLiteral("Collecting frames..."));
    QVERIFY(wait_idle(dialog));
    // The interface thread read no frame for the run: the worker read them from the file.
    QCOMPARE(source.asked, std::vector<int>{current});
    {
        std::lock_guard lock(mutex);
        QVERIFY(!on_interface_thread);
        QCOMPARE(collecting.size(), end - first + 1);
        QCOMPARE(collecting.last(),
                 QStringLiteral("Collecting frames... (%1 of %1)").arg(end - first));
    }
    QCOMPARE(dialog.last_frame_numbers(), range(first, end));
    QVERIFY(dialog.result());
    if (count == 1)
        QCOMPARE(burned_frame_number(*dialog.result()), first);
    QCOMPARE(dialog.status_text(), QStringLiteral("Enhanced: 160 × 120 pixels"));
    QVERIFY(child<QPushButton>(&dialog, "export")->isEnabled());
}

void EnhanceDialogTest::a_region_drawn_on_the_preview_is_what_gets_stacked()
{
    FrameSource source;
    ImageEnhancementDialog dialog(50, 100, q_path(numbered_clip(100)), source.getter());
    dialog.resize(800, 700);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    InteractivePreviewLabel *preview = dialog.preview_label();
    auto *region_line = child<QLabel>(&dialog, "region_label");
    const QString before = region_line->text();

    auto *draw = child<QPushButton>(&dialog, "draw_region");
    draw->click();
    QVERIFY(preview->is_draw_mode());
    QCOMPARE(draw->text(), QStringLiteral("Drawing..."));

    const QRect visible = preview->visible_rect();
    QVERIFY(!visible.isEmpty());
    // A drag of a few display pixels: under 10 x 10 source pixels, not stored.
    const QPoint a = visible.topLeft() + QPoint(20, 20);
    QTest::mousePress(preview, Qt::LeftButton, {}, a);
    QTest::mouseMove(preview, a + QPoint(2, 2));
    QTest::mouseRelease(preview, Qt::LeftButton, {}, a + QPoint(2, 2));
    QCOMPARE(region_line->text(), before);
    QVERIFY(!dialog.region());

    // A real drag from a quarter to three quarters of the picture.
    const QPoint p1 = visible.topLeft() + QPoint(visible.width() / 4, visible.height() / 4);
    const QPoint p2 = visible.topLeft() + QPoint(visible.width() * 3 / 4, visible.height() * 3 / 4);
    QTest::mousePress(preview, Qt::LeftButton, {}, p1);
    QTest::mouseMove(preview, p2);
    QTest::mouseRelease(preview, Qt::LeftButton, {}, p2);
    QVERIFY(dialog.region());
    const cv::Rect r = *dialog.region();
    const QPoint s1 = preview->display_to_source(p1);
    const QPoint s2 = preview->display_to_source(p2);
    QCOMPARE(r, cv::Rect(s1.x(), s1.y(), s2.x() - s1.x(), s2.y() - s1.y()));
    QVERIFY(std::abs(r.x - WIDTH / 4) <= 1 && std::abs(r.width - WIDTH / 2) <= 2);
    QCOMPARE(
        region_line->text(),
        QStringLiteral("Region: %1 × %2 at (%3, %4)").arg(r.width).arg(r.height).arg(r.x).arg(r.y));
    QVERIFY(!preview->is_draw_mode()); // drawing ends with the selection
    QVERIFY(!draw->isChecked());
    QVERIFY(child<QPushButton>(&dialog, "clear_region")->isEnabled());

    child<QSpinBox>(&dialog, "frame_count")->setValue(3);
    child<QPushButton>(&dialog, "generate")->click();
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.result());
    QCOMPARE(dialog.result()->size(), r.size());

    child<QPushButton>(&dialog, "clear_region")->click();
    QVERIFY(!dialog.region());
    QCOMPARE(region_line->text(), QStringLiteral("No region selected (full frame will be used)"));
}

void EnhanceDialogTest::stack_upscale_and_export_end_to_end()
{
    TempDir dir;
    TempDir no_networks;
    FrameSource source;
    // A name with a space, in a folder of its own, as the sidecar names the source by it.
    const fs::path video = dir / "cam 1.mp4";
    fs::copy_file(numbered_clip(60), video);
    ImageEnhancementDialog dialog(20, 60, q_path(video), source.getter());
    // An EDSR file for 2x that cannot be read: offered, but a run falls back to bicubic.
    write_file(no_networks / "EDSR_x2.pb", "not a network");
    dialog.set_models_dir(no_networks.str());
    dialog.set_frame_time_func([](int n) -> std::optional<double> { return n * 0.04; });
    dialog.set_source_sha256(std::string(64, 'c'));
    std::vector<Json> recorded;
    dialog.set_export_recorder([&](const Json &d) { recorded.push_back(d); });
    // Shown without its modality, so that the driver sees only the boxes the export opens.
    dialog.setModal(false);
    dialog.show();

    child<QSpinBox>(&dialog, "frame_count")->setValue(5);
    auto *sr = child<QCheckBox>(&dialog, "super_resolution");
    auto *model = child<QComboBox>(&dialog, "model");
    QVERIFY(!model->isEnabled());
    sr->setChecked(true);
    QVERIFY(model->isEnabled());
    // Networks without a file at the chosen scale are marked and cannot be chosen; the dialog
    // says what is used in their place.
    auto *scale = child<QComboBox>(&dialog, "scale");
    scale->setCurrentText(QStringLiteral("3x"));
    const int edsr = model->findData(static_cast<int>(SuperResolutionModel::EDSR));
    QCOMPARE(model->itemText(edsr), QStringLiteral("EDSR (AI, best) \u2014 not installed"));
    QVERIFY(!qobject_cast<QStandardItemModel *>(model->model())->item(edsr)->isEnabled());
    QLabel *availability = dialog.model_availability_label();
    QVERIFY(availability->isVisibleTo(&dialog));
    QCOMPARE(availability->text(),
             QStringLiteral("Not installed for 3x: ESPCN, FSRCNN, ESRGAN, EDSR. Bicubic "
                            "interpolation is used in their place."));
    scale->setCurrentText(QStringLiteral("2x"));
    QCOMPARE(model->itemText(edsr), QStringLiteral("EDSR (AI, best)"));
    QVERIFY(qobject_cast<QStandardItemModel *>(model->model())->item(edsr)->isEnabled());
    model->setCurrentIndex(edsr);
    QVERIFY(child<QLabel>(&dialog, "rendering_notice")->isVisibleTo(&dialog));
    child<QPushButton>(&dialog, "generate")->click();
    QVERIFY(!child<QPushButton>(&dialog, "generate")->isEnabled());
    QVERIFY(wait_idle(dialog));
    // No EDSR file: still an upscaled result, bicubic.
    QVERIFY(dialog.result());
    QCOMPARE(dialog.result()->size(), cv::Size(2 * WIDTH, 2 * HEIGHT));
    QCOMPARE(dialog.status_text(), QStringLiteral("Enhanced: 320 × 240 pixels"));

    // Settings changed after the run do not change what the export records.
    sr->setChecked(false);
    const QString typed = QString::fromStdString((dir / "still.jpg").string());
    ModalDriver driver;
    driver.choose_file(typed).answer(QMessageBox::Ok);
    child<QPushButton>(&dialog, "export")->click();
    // The still is written on a thread of its own: the click returns with the export under way
    // (its end is a queued report), and the dialog's buttons wait for it.
    QVERIFY(dialog.is_exporting());
    QVERIFY(!child<QPushButton>(&dialog, "export")->isEnabled());
    QVERIFY(!child<QPushButton>(&dialog, "generate")->isEnabled());
    QTRY_VERIFY(driver.done());
    QVERIFY(!dialog.is_exporting());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join(QLatin1Char('|'))));
    // The file written takes the format's extension, and the messages name it, not the name
    // typed (no still.jpg exists).
    const fs::path written = dir / "still.png";
    QCOMPARE(driver.message_boxes(),
             QStringList{QStringLiteral("Export Complete|Image saved to:\n%1")
                             .arg(QString::fromStdString(written.string()))});
    QCOMPARE(dialog.status_text(), QStringLiteral("Saved: still.png"));
    QVERIFY(!fs::exists(typed.toStdString()));

    QVERIFY(fs::is_regular_file(written));
    const Json doc = Json::parse(read_file(written.string() + ".json"));
    QCOMPARE(doc["source_video"].get<std::string>(), std::string("cam 1.mp4"));
    QCOMPARE(doc["frame_number"].get<int>(), 20);
    QCOMPARE(doc["stacking_method"].get<std::string>(), std::string("Median (best for noise)"));
    QCOMPARE(doc["stacked_frames"].get<int>(), 5);
    QCOMPARE(doc["enhancement"].get<std::string>(),
             std::string("EDSR (AI, best) 2x (bicubic: network unavailable)"));
    QCOMPARE(doc["source_sha256"].get<std::string>(), std::string(64, 'c'));
    QCOMPARE(doc["frames_used"].size(), std::size_t(5));
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(doc["frames_used"][i]["frame_number"].get<int>(), 18 + i);
        QCOMPARE(doc["frames_used"][i]["time_seconds"].get<double>(), (18 + i) * 0.04);
    }
    const Json &steps = doc["processing_steps"];
    QCOMPARE(steps[0]["step"].get<std::string>(), std::string("stack"));
    QCOMPARE(steps[1]["step"].get<std::string>(), std::string("upscale"));
    QCOMPARE(steps[2]["step"].get<std::string>(), std::string("encode"));
    QCOMPARE(recorded.size(), std::size_t(1));
    QCOMPARE(recorded[0]["path"].get<std::string>(), written.string());
    QCOMPARE(recorded[0]["sha256"].get<std::string>(), doc["image_sha256"].get<std::string>());
    QCOMPARE(recorded[0]["frame_range"], Json::array({18, 22}));
}

// Redact... opens the still in the redaction dialog: a person the detector finds there (with the
// head) and a box drawn by hand are hidden in the PNG written, nothing else changes, and its log
// names the frames the still was made from and the source's SHA-256; the window's recorder gets
// the case-log details.
void EnhanceDialogTest::redact_hides_the_stills_targets_with_a_log_of_its_frames()
{
    FrameSource source;
    ImageEnhancementDialog dialog(20, 40, q_path(numbered_clip(40)), source.getter());
    dialog.set_source_sha256(std::string(64, 'c'));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!child<QPushButton>(&dialog, "redact")->isEnabled());
    dialog.generate_preview();
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.result());
    const cv::Mat still = dialog.result()->clone();
    QVERIFY(child<QPushButton>(&dialog, "redact")->isEnabled());

    TempDir dir;
    const std::string out = (dir / "still_redacted.png").string();
    const cv::Rect2d person(40, 20, 30, 60);
    const cv::Rect drawn(100, 70, 40, 30);
    std::vector<Json> recorded;
    int looks = 0;
    dialog.set_redaction_setup([&](ui::RedactionDialog &redaction) {
        redaction.set_export_recorder([&](const Json &details) { recorded.push_back(details); });
        redaction.set_detector([&](const cv::Mat &picture, const DetectionOptions &) {
            ++looks;
            PictureDetection found;
            found.success = picture.size() == still.size();
            found.objects = {{"person", 0.9, person}};
            return found;
        });
    });
    ModalDriver driver;
    driver.then([&](QWidget *modal) {
        auto *redaction = qobject_cast<ui::RedactionDialog *>(modal);
        QVERIFY(redaction && redaction->is_still());
        child<QPushButton>(redaction, "find_objects")->click();
        QVERIFY(QTest::qWaitFor([&] { return !redaction->is_busy(); }, 60000));
        QCOMPARE(redaction->plan().targets.size(), std::size_t(2));
        child<QPushButton>(redaction, "add_box")->click();
        ui::RedactionPreview *preview = redaction->preview();
        const QPoint a = preview->to_widget(QPointF(drawn.x, drawn.y)).toPoint();
        const QPoint b =
            preview->to_widget(QPointF(drawn.x + drawn.width, drawn.y + drawn.height)).toPoint();
        QTest::mousePress(preview, Qt::LeftButton, {}, a);
        QTest::mouseMove(preview, b);
        QTest::mouseRelease(preview, Qt::LeftButton, {}, b);
        QCOMPARE(redaction->plan().targets.size(), std::size_t(3));
        redaction->export_to(QString::fromStdString(out));
        QVERIFY(QTest::qWaitFor([&] { return !redaction->is_busy(); }, 60000));
        QVERIFY(redaction->last_export() && redaction->last_export()->success);
        redaction->accept();
    });
    child<QPushButton>(&dialog, "redact")->click();
    QTRY_VERIFY(driver.done());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join(QLatin1Char('|'))));
    QCOMPARE(looks, 1);

    const cv::Mat written = cv::imread(out, cv::IMREAD_COLOR);
    QCOMPARE(written.cols, still.cols);
    QCOMPARE(written.rows, still.rows);
    const Json log = Json::parse(read_file(out + REDACTION_LOG_SUFFIX));
    QCOMPARE(log["targets"].size(), std::size_t(3));
    cv::Mat inside(still.size(), CV_8U, cv::Scalar(0));
    for (const Json &t : log["targets"]) {
        const Json &r = t["regions"][0];
        const cv::Rect region(r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>());
        inside(region).setTo(255);
    }
    // The person, the head inside it and the drawn box are covered; all else is as it was.
    QCOMPARE(cv::countNonZero(inside(cv::Rect(person))), int(person.area()));
    QCOMPARE(cv::countNonZero(inside(drawn)), drawn.area());
    cv::Mat diff;
    cv::absdiff(written, still, diff);
    cv::Mat outside;
    cv::bitwise_not(inside, outside);
    QCOMPARE(cv::norm(diff, cv::NORM_INF, outside), 0.0);
    QVERIFY(cv::norm(diff, cv::NORM_INF, inside) > 0.0);

    QCOMPARE(log["source"]["source_sha256"].get<std::string>(), std::string(64, 'c'));
    QCOMPARE(log["source"]["frames_used"].size(), dialog.last_frame_numbers().size());
    QCOMPARE(log["source"]["frames_used"][0]["frame_number"].get<int>(),
             dialog.last_frame_numbers().front());
    QCOMPARE(recorded.size(), std::size_t(1));
    QCOMPARE(recorded[0]["sha256"], log["output"]["sha256"]);
    QCOMPARE(recorded[0]["targets_hidden"].get<int>(), 3);
}

void EnhanceDialogTest::a_cancelled_run_reports_cancelled()
{
    FrameSource source;
    ImageEnhancementDialog dialog(10, 40, q_path(numbered_clip(40)), source.getter());
    // Cancel from inside the worker's first report: the run stops at its next check.
    connect(&dialog, &ImageEnhancementDialog::processing_started, this,
            [](EnhancementWorker *worker) {
                connect(
                    worker, &EnhancementWorker::progress, worker,
                    [worker](int current, int, const QString &) {
                        if (current == 0)
                            worker->cancel();
                    },
                    Qt::DirectConnection);
            });
    dialog.show();
    dialog.generate_preview();
    QVERIFY(wait_idle(dialog));
    QCOMPARE(dialog.status_text(), QStringLiteral("Preview cancelled"));
    QVERIFY(!dialog.result());
    QVERIFY(child<QPushButton>(&dialog, "generate")->isEnabled());
    QVERIFY(!child<QPushButton>(&dialog, "export")->isEnabled());
}

void EnhanceDialogTest::a_moving_picture_is_warned_of_and_can_be_aligned()
{
    // A camera panning over a scene of sharp-edged blocks, a few pixels a frame.
    cv::Mat blocks(60, 80, CV_8UC3);
    cv::randu(blocks, cv::Scalar::all(40), cv::Scalar::all(255));
    cv::Mat scene;
    cv::resize(blocks, scene, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    TempDir dir;
    const fs::path clip = dir / "pan.avi";
    {
        cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                               cv::Size(240, 180));
        QVERIFY(writer.isOpened());
        for (int n = 0; n < 40; ++n)
            writer.write(scene(
                cv::Rect(std::clamp(2 * (n - 15), 0, 70), std::clamp(n - 15, 0, 50), 240, 180)));
    }
    FrameSource source;
    ImageEnhancementDialog dialog(20, 40, q_path(clip), source.getter());
    dialog.setModal(false);
    dialog.show();
    child<QSpinBox>(&dialog, "frame_count")->setValue(5);
    QLabel *warning = dialog.motion_warning_label();
    QVERIFY(!warning->isVisibleTo(&dialog));

    child<QPushButton>(&dialog, "generate")->click();
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.result());
    QVERIFY(warning->isVisibleTo(&dialog));
    QVERIFY2(warning->text().contains("tick Align frames"), qPrintable(warning->text()));

    child<QCheckBox>(&dialog, "align")->setChecked(true);
    child<QPushButton>(&dialog, "generate")->click();
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.result());
    QVERIFY(!warning->isVisibleTo(&dialog));
}

void EnhanceDialogTest::the_cancel_button_stops_a_run_and_keeps_the_result_data()
{
    // The report the second run is held at, and whether it needs the networks.
    QTest::addColumn<QString>("held_at");
    QTest::addColumn<bool>("network");
    // Mid-collection: two of the five pictures read, the worker waiting inside its report.
    QTest::newRow("while collecting frames")
        << QStringLiteral("Collecting frames... (2 of 5)") << false;
    QTest::newRow("as stacking starts") << QStringLiteral("Stacking frames...") << false;
    QTest::newRow("between network tiles")
        << QStringLiteral("Applying super resolution... (1 of ") << true;
    // Past the last check: the run's result arrives after the cancel and must not replace the
    // one shown.
    QTest::newRow("as the run completes") << QStringLiteral("Complete") << false;
}

void EnhanceDialogTest::the_cancel_button_stops_a_run_and_keeps_the_result()
{
    QFETCH(QString, held_at);
    QFETCH(bool, network);
    const fs::path networks = superres_model_dir();
    if (network && !fs::is_regular_file(networks / "ESPCN_x2.pb"))
        QSKIP("no super-resolution networks (../shared/models/superres)");
    // Full HD: a network pass over it needs more than one tile within the memory budget.
    constexpr int W = 1920;
    constexpr int H = 1080;
    TempDir dir;
    TempDir no_networks;
    WorkerGate gate(held_at);
    ImageEnhancementDialog dialog(
        30, 60, q_path(numbered_clip(60, W, H)),
        [](int n) -> std::optional<cv::Mat> { return make_test_frame(W, H, n, 8); });
    OpenOnExit open_on_exit{gate};
    dialog.set_models_dir(network ? networks.string() : no_networks.str());
    dialog.setModal(false); // the export's boxes are the only modals
    dialog.resize(800, 800);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *cancel = child<QPushButton>(&dialog, "cancel");
    auto *generate = child<QPushButton>(&dialog, "generate");
    auto *exporting = child<QPushButton>(&dialog, "export");
    auto *sr = child<QCheckBox>(&dialog, "super_resolution");
    auto *model = child<QComboBox>(&dialog, "model");
    auto *count = child<QSpinBox>(&dialog, "frame_count");
    QVERIFY(cancel->isVisible());
    QVERIFY(!cancel->isEnabled());

    // A first run, to the end: three frames, upscaled twice by interpolation.
    count->setValue(3);
    sr->setChecked(true);
    model->setCurrentText(QStringLiteral("Bicubic (fast)"));
    child<QComboBox>(&dialog, "scale")->setCurrentText(QStringLiteral("2x"));
    QTest::mouseClick(generate, Qt::LeftButton);
    QVERIFY(wait_idle(dialog));
    QVERIFY(dialog.result());
    QCOMPARE(dialog.result()->size(), cv::Size(2 * W, 2 * H));
    QVERIFY(!cancel->isEnabled());
    const cv::Mat kept = dialog.result()->clone();

    // A second run with other settings, held at a known point and cancelled from the dialog.
    connect(&dialog, &ImageEnhancementDialog::processing_started, this,
            [&gate](EnhancementWorker *worker) {
                connect(
                    worker, &EnhancementWorker::progress, worker,
                    [&gate](int, int, const QString &message) { gate.on_report(message); },
                    Qt::DirectConnection);
            });
    count->setValue(5);
    if (network)
        model->setCurrentText(QStringLiteral("ESPCN (AI, fast)"));
    else
        sr->setChecked(false);
    QTest::mouseClick(generate, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return gate.is_holding(); }, 60000));
    QVERIFY(dialog.is_processing());
    QVERIFY(cancel->isEnabled());
    QVERIFY(!generate->isEnabled());
    QVERIFY(!exporting->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(!cancel->isEnabled());
    QCOMPARE(dialog.status_text(), QStringLiteral("Cancelling..."));
    gate.open();
    QVERIFY(wait_idle(dialog));

    // The run stopped where it was held: nothing was reported after it.
    const QStringList reports = gate.reports();
    QVERIFY2(reports.last().startsWith(held_at), qPrintable(reports.join(QLatin1Char('|'))));
    QCOMPARE(reports.count(reports.last()), 1);
    // Cancelled while the pictures were being read: nothing was stacked.
    if (held_at.startsWith(QStringLiteral("Collecting")))
        QVERIFY2(!reports.contains(QStringLiteral("Stacking frames...")),
                 qPrintable(reports.join(QLatin1Char('|'))));
    QCOMPARE(dialog.status_text(),
             QStringLiteral("Preview cancelled: the previous result is kept"));
    QVERIFY(dialog.isVisible());
    QVERIFY(!cancel->isEnabled());
    QVERIFY(generate->isEnabled());
    QVERIFY(exporting->isEnabled());
    // The first run's result, still the one shown.
    QVERIFY(dialog.result());
    QCOMPARE(cv::norm(*dialog.result(), kept, cv::NORM_INF), 0.0);
    QCOMPARE(dialog.preview_label()->source_size(), QSize(2 * W, 2 * H));
    QCOMPARE(dialog.last_frame_numbers(), range(29, 32));

    // Exported, it carries the first run's provenance, not the cancelled run's settings.
    const QString typed = QString::fromStdString((dir / "kept.png").string());
    ModalDriver driver;
    driver.choose_file(typed).answer(QMessageBox::Ok);
    exporting->click();
    // Closed while the still is written: it closes once the export has ended and said so.
    dialog.reject();
    QVERIFY(dialog.isVisible());
    QTRY_VERIFY(driver.done());
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join(QLatin1Char('|'))));
    const Json doc = Json::parse(read_file((dir / "kept.png.json").string()));
    QCOMPARE(doc["stacked_frames"].get<int>(), 3);
    QCOMPARE(doc["frames_used"].size(), std::size_t(3));
    QCOMPARE(doc["frames_used"][0]["frame_number"].get<int>(), 29);
    QCOMPARE(doc.value("enhancement", std::string()), std::string("Bicubic (fast) 2x"));
    QCOMPARE(doc["processing_steps"][1]["step"].get<std::string>(), std::string("upscale"));
    QCOMPARE(doc["processing_steps"][1]["model"].get<std::string>(), std::string("BICUBIC"));
}

void EnhanceDialogTest::closing_during_a_run_waits_for_it()
{
    FrameSource source;
    auto dialog = std::make_unique<ImageEnhancementDialog>(10, 40, q_path(numbered_clip(40)),
                                                           source.getter());
    bool seen_running = false;
    connect(dialog.get(), &ImageEnhancementDialog::processing_started, this,
            [&](EnhancementWorker *) { seen_running = true; });
    dialog->show();
    child<QSpinBox>(dialog.get(), "frame_count")->setValue(30);
    dialog->generate_preview();
    QVERIFY(seen_running);
    QVERIFY(dialog->is_processing());
    dialog->reject(); // the Close button and Escape end here too
    QVERIFY(!dialog->is_processing());
    QVERIFY(!dialog->isVisible());
    dialog.reset();
    QCoreApplication::processEvents(); // signals still queued for the dialog go nowhere
}

void EnhanceDialogTest::no_frames_is_an_error_the_dialog_survives()
{
    FrameSource source;
    ImageEnhancementDialog dialog(0, 0, QStringLiteral("/c/cam.avi"), source.getter());
    dialog.show();
    dialog.generate_preview();
    QVERIFY(!dialog.is_processing());
    QCOMPARE(dialog.status_text(), QStringLiteral("Error: No frames available"));
    QVERIFY(child<QPushButton>(&dialog, "generate")->isEnabled());
}

void EnhanceDialogTest::the_dialog_fits_a_small_screen_without_overlaps()
{
    FrameSource source;
    ImageEnhancementDialog dialog(10, 40, q_path(numbered_clip(40)), source.getter());
    // Never smaller than its layout needs (a fixed minimum below it made the controls overlap
    // the preview), and that fits a 1280 x 720 screen less its title bar and panel.
    QVERIFY(dialog.width() >= dialog.minimumSizeHint().width());
    QVERIFY(dialog.height() >= dialog.minimumSizeHint().height());
    QVERIFY2(dialog.minimumSizeHint().height() <= 720 - 70 &&
                 dialog.minimumSizeHint().width() <= 1280,
             qPrintable(QStringLiteral("%1 x %2")
                            .arg(dialog.minimumSizeHint().width())
                            .arg(dialog.minimumSizeHint().height())));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The preview's controls lie below the preview, not over it.
    const QWidget *preview = dialog.preview_label();
    const QWidget *draw = child<QPushButton>(&dialog, "draw_region");
    QVERIFY(draw->mapTo(&dialog, QPoint(0, 0)).y() >=
            preview->mapTo(&dialog, QPoint(0, preview->height())).y());
}

void EnhanceDialogTest::quality_follows_the_format()
{
    ImageEnhancementDialog dialog;
    auto *format = child<QComboBox>(&dialog, "format");
    auto *quality = child<QSpinBox>(&dialog, "quality");
    const std::map<QString, bool> expected = {{"JPEG (smaller)", true},
                                              {"PNG (lossless)", false},
                                              {"TIFF (metadata)", false},
                                              {"WebP (modern)", true}};
    for (const auto &[text, enabled] : expected) {
        format->setCurrentText(text);
        QCOMPARE(quality->isEnabled(), enabled);
    }
}

void EnhanceDialogTest::window_command_without_video_says_so()
{
    TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    ui::MainWindow window;
    ModalDriver driver;
    driver.answer(QMessageBox::Ok);
    window.toolbar_actions().enhance->trigger();
    QVERIFY(driver.done());
    QCOMPARE(driver.message_boxes(),
             QStringList{QStringLiteral(
                 "No Video|Please open a video first to use the image enhancement feature.")});
}

void EnhanceDialogTest::window_command_opens_the_dialog_on_the_players_frame()
{
    TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.width = WIDTH;
    spec.height = HEIGHT;
    spec.frame_count = 30;
    spec.fps_num = 25;
    std::string error;
    const fs::path clip = make_clip(clip_cache_dir(), spec, &error);
    QVERIFY2(!clip.empty(), error.c_str());
    ui::MainWindow window;
    window.show();
    ui::VideoPlayerWidget *player = window.video_player();
    player->load_video(QString::fromStdString(clip.string()));
    QVERIFY(QTest::qWaitFor(
        [&] { return player->is_video_loaded() && player->total_frames() == 30; }, 30000));
    player->seek_to_frame(12);
    QVERIFY(QTest::qWaitFor([&] { return player->current_frame() == 12; }, 30000));

    QString status_while_open;
    std::vector<int> frames_used;
    cv::Size result_size;
    ModalDriver driver;
    driver.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<ImageEnhancementDialog *>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Enhanced Image Generation"));
        status_while_open = window.statusBar()->currentMessage();
        child<QSpinBox>(dialog, "frame_count")->setValue(5);
        dialog->generate_preview();
        QVERIFY(QTest::qWaitFor([&] { return !dialog->is_processing(); }, 60000));
        frames_used = dialog->last_frame_numbers();
        if (dialog->result())
            result_size = dialog->result()->size();
        child<QPushButton>(dialog, "close")->click();
    });
    window.menu_actions().enhance->trigger();
    QVERIFY(driver.done());
    QVERIFY2(driver.unexpected().isEmpty(), qPrintable(driver.unexpected().join(QLatin1Char('|'))));
    QCOMPARE(status_while_open,
             QStringLiteral("Image Enhancement: Draw on preview to select region"));
    QCOMPARE(frames_used, range(10, 15));
    QCOMPARE(result_size, cv::Size(WIDTH, HEIGHT));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
}

void EnhanceDialogTest::window_gives_the_sidecar_the_fingerprint_in_the_case_log()
{
    TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    // Two videos of other content, both fingerprinted in the case log: the still's source must be
    // the one in the player.
    const fs::path folder = home.path() / "Case";
    const fs::path gate_clip = place_clip(mjpeg_clip(WIDTH, HEIGHT, 30, 25), folder / "gate.avi");
    const fs::path quay_clip = place_clip(mjpeg_clip(WIDTH, HEIGHT, 40, 25), folder / "quay.avi");
    const fs::path file = folder / "Case.vtvproj";
    std::string quay_id;
    {
        Project project;
        project.name = "Case";
        const CustodyLog log = CustodyLog::for_project(file.string());
        for (const fs::path &clip : {gate_clip, quay_clip}) {
            auto video = std::make_shared<VideoFile>();
            video->path = clip.string();
            video->name = clip.filename().string();
            project.add_video(video);
            quay_id = video->id;
            const auto hashed = fingerprint_file(clip.string());
            QVERIFY(hashed.ok());
            QVERIFY(log.append(custody_action::VIDEO_ADDED,
                               fingerprint_details(video_ref(*video), hashed.fingerprint))
                        .ok);
        }
        QVERIFY(project.save(file.string()));
    }
    const std::string quay_sha256 = sha256sum_of(quay_clip);
    QVERIFY(quay_sha256 != sha256sum_of(gate_clip));

    ui::MainWindow window(nullptr, q(source_resources()));
    window.resize(1200, 800);
    window.show();
    QVERIFY(window.open_project_file(q(file)));
    click_item(window.project_pane(), window.project_pane()->find_video_item(quay_id));
    ui::VideoPlayerWidget *player = window.video_player();
    QVERIFY(QTest::qWaitFor(
        [&] { return player->is_video_loaded() && player->total_frames() == 40; }, 30000));
    player->seek_to_frame(20);
    QVERIFY(QTest::qWaitFor([&] { return player->current_frame() == 20; }, 30000));

    const fs::path still = home.path() / "exports" / "quay_20.png";
    fs::create_directories(still.parent_path());
    Json sidecar;
    ShownDialogs dialogs;
    dialogs
        .then([&](QDialog *shown) {
            auto *dialog = qobject_cast<ImageEnhancementDialog *>(shown);
            QVERIFY(dialog);
            // Closed however this ends, or the window's exec() would never return.
            const auto close = qScopeGuard([dialog] { dialog->reject(); });
            child<QSpinBox>(dialog, "frame_count")->setValue(3);
            child<QPushButton>(dialog, "generate")->click();
            QVERIFY(QTest::qWaitFor([&] { return !dialog->is_processing(); }, 60000));
            child<QPushButton>(dialog, "export")->click(); // the next two handlers answer it
            QVERIFY(QTest::qWaitFor([&] { return !dialog->is_exporting(); }, 60000));
            if (fs::is_regular_file(still.string() + ".json"))
                sidecar = Json::parse(read_file(still.string() + ".json"));
        })
        .then([&](QDialog *shown) {
            // Offered in the case's exports folder, named after the video and the frame.
            auto *files = qobject_cast<QFileDialog *>(shown);
            QVERIFY(files);
            QCOMPARE(fs::path(files->directory().absolutePath().toStdString()), folder / "exports");
            auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            QVERIFY2(name->text().startsWith("quay_frame20_enhanced_"), qPrintable(name->text()));
            name->setText(q(still));
            static_cast<QDialog *>(files)->accept();
        })
        .answer_ok();
    window.menu_actions().enhance->trigger();
    QVERIFY(dialogs.done());
    QVERIFY2(dialogs.unexpected().isEmpty(),
             qPrintable(dialogs.unexpected().join(QLatin1Char('|'))));
    QCOMPARE(dialogs.message_boxes(),
             QStringList{QStringLiteral("Export Complete|Image saved to:\n%1").arg(q(still))});
    QVERIFY(sidecar.is_object());
    QCOMPARE(sidecar.value("source_sha256", std::string()), quay_sha256);
    QCOMPARE(sidecar["frame_number"].get<int>(), 20);

    // The case log's line for the still names the same source.
    QVERIFY(QTest::qWaitFor([&] { return !window.custody_controller()->is_busy(); }, 60000));
    std::vector<CustodyRecord> stills;
    for (CustodyRecord &r : CustodyLog::for_project(file.string()).read())
        if (r.action == custody_action::STILL_EXPORTED)
            stills.push_back(std::move(r));
    QCOMPARE(stills.size(), std::size_t(1));
    QCOMPARE(stills[0].details.value("source_sha256", std::string()), quay_sha256);
    QCOMPARE(stills[0].details["path"].get<std::string>(), still.string());
}

QTEST_MAIN(EnhanceDialogTest)
#include "test_enhance_dialog.moc"
