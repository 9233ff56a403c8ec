// The case report of a case with 5,000 events of which 500 are flagged, each with its thumbnail:
//   1. written through the window (File > "Export Case Report..."): how long it takes, and the
//      longest the interface thread was held meanwhile;
//   2. its stages on their own (the log read and the page composed, the PDF laid out and printed,
//      the files written) against the reference: Qt printing the same page to PDF by itself
//      (QTextDocument::print), which neither keeps tables whole nor heads and numbers the pages.
//   build/bench/bench_report [events] [flagged]
// Pin it to cores with taskset to see a small machine: taskset -c 0,1 build/bench/bench_report

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMessageBox>
#include <QPageLayout>
#include <QPdfWriter>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include "disclosure/case_report.h"
#include "event_loop_gaps.h"
#include "process_memory.h"
#include "report/report_writer.h"
#include "report_case_fixture.h"
#include "support/test_support.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double FRAME_INTERVAL_MS = 1000.0 / 60.0;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Qt's own printing of the same page, the reference: one layout, no page heads or numbers, tables
// split wherever the page ends.
double qt_print_seconds(const casemire::disclosure::ReportDocument &doc, int *pages)
{
    const auto start = Clock::now();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(300);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(14, 14, 14, 14), QPageLayout::Millimeter);
    QTextDocument text;
    for (const auto &image : doc.images) {
        QImage picture;
        picture.loadFromData(reinterpret_cast<const uchar *>(image.bytes.data()),
                             static_cast<int>(image.bytes.size()));
        text.addResource(QTextDocument::ImageResource, QUrl(QString::fromStdString(image.name)),
                         picture);
    }
    text.setHtml(QString::fromStdString(doc.html));
    text.print(&writer);
    const double seconds = seconds_since(start);
    // The pages of the PDF it wrote (print lays out a copy of the document).
    const QByteArray pdf = buffer.data();
    *pages = 0;
    for (qsizetype at = 0; (at = pdf.indexOf("/Type /Page", at)) >= 0; at += 11)
        *pages += pdf.mid(at + 11, 1) != "s";
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int flagged = argc > 2 ? std::atoi(argv[2]) : 500;
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    casemire::test::TempDir home;
    casemire::test::ScopedEnv home_env("HOME", home.str().c_str());

    casemire::test::ReportCaseSpec spec;
    spec.events = events;
    spec.flagged = flagged;
    spec.reviewed = 0;
    const auto made_at = Clock::now();
    const casemire::test::ReportCase made = casemire::test::make_report_case(home.path(), spec);
    if (made.case_file.empty())
        return 1;
    std::printf("Case: %d events, %d flagged (each with a 160x90 thumbnail), %zu videos; made in "
                "%.1f s\n",
                events, flagged, made.videos.size(), seconds_since(made_at));

    // 1. Through the window.
    casemire::ui::MainWindow window;
    window.show();
    if (!window.open_project_file(QString::fromStdString(made.case_file)))
        return 1;
    measure_event_loop(static_cast<QObject *>(nullptr), &QObject::destroyed, 1000);
    bool written = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            written = box->text().contains("recorded in the case log");
            box->accept();
        }
    });
    answer.start(20);
    reset_peak_rss();
    const double rss_before = status_mb("VmRSS");
    const auto start = Clock::now();
    EventLoopProbe probe;
    probe.start();
    window.menu_actions().export_report->trigger();
    QEventLoop loop;
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (written || seconds_since(start) > 600)
            loop.quit();
    });
    done.start(10);
    loop.exec();
    const EventLoopGaps gaps = probe.stop();
    const double window_seconds = seconds_since(start);
    answer.stop();
    if (!written) {
        std::printf("the report was not written\n");
        return 1;
    }
    std::printf("\nThrough the window (File > Export Case Report...)\n");
    std::printf("  report written in %8.2f s   (limit 30 s: %s)\n", window_seconds,
                window_seconds < 30 ? "within" : "OVER");
    std::printf("  interface thread: longest gap %.1f ms (%.1f ms of it its own work), 99th "
                "percentile %.2f ms, frame interval %.1f ms: %s\n",
                gaps.longest_ms, gaps.longest_cpu_ms, gaps.p99_ms, FRAME_INTERVAL_MS,
                gaps.longest_ms <= FRAME_INTERVAL_MS ? "never held a frame" : "HELD");
    std::printf("  memory: %.0f MB before, peak %.0f MB\n", rss_before, status_mb("VmHWM"));

    // 2. The stages on their own, and the reference.
    casemire::report::ReportRequest request;
    request.facts = casemire::disclosure::case_facts(*window.current_project());
    request.output_dir = (home.path() / "stages").string();
    std::map<std::string, double> stage_start;
    const auto stages_start = Clock::now();
    const auto outcome =
        casemire::report::write_case_report(request, {}, [&](double, const std::string &stage) {
            const std::string key = stage.rfind("Event", 0) == 0 ? "Composing the events" : stage;
            stage_start.emplace(key, seconds_since(stages_start));
        });
    const double ours = seconds_since(stages_start);
    if (!outcome.ok())
        return 1;
    std::printf("\nOn its own: %.2f s, %d pages, %lld bytes of PDF, %lld of HTML\n", ours,
                outcome.pages, static_cast<long long>(outcome.pdf.size),
                static_cast<long long>(outcome.html.size));
    std::vector<std::pair<double, std::string>> ordered;
    for (const auto &[stage, at] : stage_start)
        ordered.emplace_back(at, stage);
    std::sort(ordered.begin(), ordered.end());
    for (const auto &[at, stage] : ordered)
        std::printf("  %7.2f s  %s\n", at, stage.c_str());

    casemire::disclosure::ReportInput input;
    input.facts = request.facts;
    input.records = casemire::CustodyLog::for_project(made.case_file).read();
    const auto doc = casemire::disclosure::compose_case_report(input);
    int qt_pages = 0;
    const double reference = qt_print_seconds(doc, &qt_pages);
    std::printf("\nReference: Qt printing the same page by itself: %.2f s, %d pages\n", reference,
                qt_pages);
    std::printf("Ratio (ours on its own / reference): %.2f\n", ours / reference);
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("Machine load average (1, 5, 15 min): %s\n", load_text.c_str());
    return 0;
}
