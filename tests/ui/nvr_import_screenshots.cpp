// Not a test: pictures of the recorder import dialog's three pages in both themes, taken against
// the loopback Nx simulator (scripts/screenshots.sh runs it under Xvfb).
//
//   nvr_import_screenshots <output folder>

#include <chrono>

#include <QApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "support/fake_http/nx_simulator.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/dialogs/nvr_import.h"
#include "utils/resources.h"

using casemire::ui::NVRImportDialog;

namespace {

// Sets the style sheet on the whole application, so a QApplication must exist first and a dialog
// built afterwards takes it on. When the theme's file cannot be opened, the previous sheet stays
// in force.
void apply_style(const QString &theme)
{
    QFile style(QString::fromStdString(
        casemire::get_resource_path(("styles/" + theme + ".qss").toStdString())));
    if (style.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
}

// Warns on failure instead of stopping, so one unwritten picture doesn't cost the others; the
// caller folds the result into its exit code.
bool save(QWidget *widget, const QString &path)
{
    // Lets queued layout and paint events run first, otherwise the grab could show the widget
    // before its last change.
    QCoreApplication::processEvents();
    const bool ok = widget->grab().save(path);
    if (!ok)
        qWarning("could not save %s", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Built before the argument count is checked, because QApplication takes Qt's own options,
    // such as -platform, out of argc and argv.
    QApplication app(argc, argv);
    if (argc < 2) {
        qWarning("usage: nvr_import_screenshots <output folder>");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    casemire::test::TempDir tmp;

    casemire::test::ClipSpec spec;
    spec.container = "mkv";
    spec.fps_num = 10;
    spec.frame_count = 100;
    spec.streamed = true;
    std::string error;
    const auto clip = casemire::test::make_clip(casemire::test::clip_cache_dir(), spec, &error);
    if (clip.empty()) {
        qWarning("could not make the clip: %s", error.c_str());
        return 1;
    }
    // The clip is read into memory once and the same bytes are shared by all four cameras.
    const auto media = std::make_shared<const std::string>(casemire::test::read_file(clip));

    casemire::test::fake_http::NxSimulator sim("operator", "screenshot-only");
    // A recorder in Berlin whose clock runs 7 min 30 s ahead of this computer's.
    sim.set_time_zone("Europe/Berlin", 3'600'000);
    // Must be set before now_ms is worked out, since the periods below are placed on the
    // recorder's shifted clock.
    sim.clock_offset_ms = 450'000;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        sim.clock_offset_ms.load();
    const char *names[] = {"Lobby", "Loading Bay", "Car Park North", "Reception"};
    const char *models[] = {"P3245-V", "Q1656-LE", "", "M3086-V"};
    nlohmann::json cameras = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        // The id ties a camera's entry to its media and its periods. The loop index supplies the
        // last digit, which keeps the final group at twelve digits only while i is below 10.
        const std::string id = "{c1d2e3f4-0000-4000-8000-00000000000" + std::to_string(i) + "}";
        cameras.push_back({{"id", id},
                           {"name", names[i]},
                           {"model", models[i]},
                           {"vendor", "Axis"},
                           {"status", "Recording"},
                           {"parentId", "{5e2a1c37-0000-4000-8000-00000000a001}"},
                           {"physicalId", "AC:CC:8E:00:00:0" + std::to_string(i)},
                           {"mac", ""},
                           {"url", ""}});
        sim.set_media(id, {media});
        // Three days of recording ending now, one camera with a gap in the last hour (motion
        // only), one that reports none.
        if (i == 3)
            continue;
        nlohmann::json periods = nlohmann::json::array();
        // The first period ends 3,590 s before now_ms and the second starts 3,580 s before it, a
        // gap of 10 s. A request starting 3,600 s before now_ms therefore meets footage for 10 s,
        // the gap for 10 s, then footage again.
        if (i == 2) {
            periods.push_back({{"startTimeMs", std::to_string(now_ms - 3 * 86'400'000LL)},
                               {"durationMs", std::to_string(3 * 86'400'000LL - 3'590'000)}});
            periods.push_back(
                {{"startTimeMs", std::to_string(now_ms - 3'580'000)}, {"durationMs", "-1"}});
        } else {
            periods.push_back(
                {{"startTimeMs", std::to_string(now_ms - 3 * 86'400'000LL)}, {"durationMs", "-1"}});
        }
        sim.set_periods(id, periods);
    }
    sim.set_cameras(cameras);

    // Failures gather here through &=, which doesn't short-circuit, so later pictures are still
    // attempted after one fails.
    bool ok = true;
    for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        apply_style(theme);
        // A fresh project for each theme, so the second dialog doesn't start with what the first
        // one imported.
        auto project = std::make_shared<casemire::Project>();
        NVRImportDialog dialog(nullptr, QString::fromStdString(tmp.str()), project);
        dialog.resize(760, 640);
        dialog.show();
        dialog.url_edit()->setText(QString::fromStdString(sim.base_url()));
        dialog.username_edit()->setText("operator");
        dialog.password_edit()->setText("screenshot-only");
        ok &= save(&dialog, out.filePath(QStringLiteral("nvr-import-connect-%1.png").arg(theme)));

        dialog.main_button()->click();
        // qWaitFor keeps the event loop turning while it waits, so the dialog can go on working; a
        // timeout of 30 s clears ok.
        ok &= QTest::qWaitFor([&] { return !dialog.is_connecting(); }, 30000);
        // In the order the cameras were added, rows 0 and 2 are Lobby, with unbroken recording,
        // and Car Park North, with the gap.
        dialog.camera_list()->item(0)->setCheckState(Qt::Checked);
        dialog.camera_list()->item(2)->setCheckState(Qt::Checked);
        // The last hour on the recorder's clock, as the dialog offers it.
        ok &= save(&dialog, out.filePath(QStringLiteral("nvr-import-cameras-%1.png").arg(theme)));

        // Ten seconds of footage asked as thirty, across the second camera's gap: partial
        // downloads, kept, with their reasons in the log.
        const QDateTime start = dialog.end_edit()->dateTime().addSecs(-3600);
        // The start is taken from the offered end before that field is overwritten: an offered end
        // of 15:00:00 gives 14:00:00 to 14:00:30.
        dialog.start_edit()->setDateTime(start);
        dialog.end_edit()->setDateTime(start.addSecs(30));
        dialog.main_button()->click();
        ok &= QTest::qWaitFor([&] { return dialog.export_finished(); }, 60000);
        ok &= save(&dialog, out.filePath(QStringLiteral("nvr-import-export-%1.png").arg(theme)));
        dialog.main_button()->click();
    }
    return ok ? 0 : 1;
}
