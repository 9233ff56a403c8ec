// Not a test: pictures of the disclosure package's dialog, the progress of a case report and the
// message when it is written, in both themes, from a generated case (report-*.png, package-*.png).
// Run under Xvfb (scripts/screenshots.sh):
//   xvfb-run -a report_screenshots <output folder>

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "report/disclosure_package.h"
#include "report_case_fixture.h"
#include "screenshot_support.h"
#include "support/test_support.h"
#include "ui/dialogs/disclosure_package.h"
#include "ui/main_window.h"

using namespace casemire;
using namespace casemire::ui;
namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.str().c_str());
    // Enough flagged events that the report takes a moment, so its progress can be seen.
    test::ReportCaseSpec spec;
    spec.events = 4000;
    spec.flagged = 600;
    spec.redacted = 1;
    spec.mosaics = 1;
    const test::ReportCase made = test::make_report_case(home.path(), spec);
    if (made.case_file.empty())
        return 1;
    bool ok = true;
    for (const QString &theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        test::apply_style_sheet(theme);
        MainWindow window;
        window.set_theme(theme);
        window.resize(1280, 800);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window) ||
            !window.open_project_file(QString::fromStdString(made.case_file)))
            return 1;

        // The package's dialog, as File > "Export Disclosure Package..." opens it.
        std::vector<DisclosurePackageDialog::Candidate> candidates;
        for (const auto &x : report::package_candidates(made.case_file))
            candidates.push_back({x, fs::exists(x.path)});
        candidates.back().present = false; // how a file that is gone is shown
        DisclosurePackageDialog dialog(
            &window, candidates, 3, 98765432,
            QString::fromStdString((made.dir / "disclosure").string()),
            QStringLiteral("Harbour_Street_disclosure_20270104T201500Z"));
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return 1;
        ok &= test::save_screenshot(&dialog, out.filePath("package-dialog-" + theme + ".png"));
        dialog.close();

        // The report under way, and the message when it is written.
        bool progress_shot = false;
        bool message_shot = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!progress_shot && window.disclosure_progress() &&
                window.disclosure_progress()->isVisible()) {
                QTest::qWait(300);
                if (window.disclosure_progress())
                    progress_shot =
                        test::save_screenshot(window.disclosure_progress(),
                                              out.filePath("report-progress-" + theme + ".png"));
            }
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                message_shot =
                    test::save_screenshot(box, out.filePath("report-written-" + theme + ".png"));
                box->accept();
            }
        });
        poll.start(50);
        window.menu_actions().export_report->trigger();
        if (!QTest::qWaitFor([&] { return message_shot; }, 120000))
            return 1;
        poll.stop();
        ok &= progress_shot && message_shot;
    }
    return ok ? 0 : 1;
}
