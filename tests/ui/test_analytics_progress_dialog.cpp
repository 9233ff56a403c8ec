// The batch progress dialog: one row per video with its state, progress and events, the overall
// count of finished videos, completion, and cancelling by button, by closing and by Escape. The
// time left of a single run, from its reading rate.

#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "core/project.h"
#include "ui/dialogs/analysis_progress.h"
#include "ui/run_progress.h"

using casemire::VideoFile;
using casemire::ui::AnalysisProgressDialog;
using casemire::ui::TimeLeftEstimate;
using casemire::ui::VideoJobItem;
using State = VideoJobItem::State;
using Reports = std::vector<std::pair<int, double>>;
// Plays the part of a batch by hand: each dialog test builds its own dialog from the same three
// records, calls its report methods in the order a batch would, and reads the rows, bars and
// labels back. Reports find their row by the video's id, while the checks find it by its position
// in the list. The estimate test needs no dialog: it feeds timed reports from a data table to
// TimeLeftEstimate and compares the text. That table has a column of type Reports, which Qt Test
// can hold only as a registered metatype.
Q_DECLARE_METATYPE(Reports)

namespace {

// The id is not set here. Tests read it from the record later, so they rely on a new VideoFile
// having an id of its own.
VideoFile video(const std::string &name, const std::string &path)
{
    VideoFile v;
    v.name = name;
    v.path = path;
    return v;
}

// The order matters: tests address the rows as items()[0] to items()[2]. A test that reports by id
// keeps this vector and takes the ids from the one it gave the dialog.
std::vector<VideoFile> batch()
{
    return {video("north.avi", "/footage/north.avi"), video("", "C:\\footage\\south.mp4"),
            video("", "/footage/east.mkv")};
}

} // namespace

// Qt Test runs each private slot as a test on this one object, so a test must leave nothing behind
// for the next. The dialogs are locals for that reason.
class AnalysisProgressDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void rows_start_pending();
    void a_batch_runs_to_completion();
    void a_failed_video_says_so();
    void cancel_button_cancels_once();
    void closing_or_escape_while_running_cancels();
    void closing_after_completion_does_not_cancel();
    // Not a test itself: Qt Test pairs it with the slot of the same name without "_data" and runs
    // that slot once per row. Rename both together.
    void time_left_follows_the_reading_rate_data();
    void time_left_follows_the_reading_rate();
};

void AnalysisProgressDialogTest::rows_start_pending()
{
    const auto videos = batch();
    AnalysisProgressDialog dialog(videos);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Analysis Progress"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.items().size(), std::size_t(3));
    QCOMPARE(dialog.items()[0]->video_name(), QStringLiteral("north.avi"));
    // Without a name, the last part of the path, whichever separator it uses.
    QCOMPARE(dialog.items()[1]->video_name(), QStringLiteral("south.mp4"));
    QCOMPARE(dialog.items()[2]->video_name(), QStringLiteral("east.mkv"));
    for (VideoJobItem *row : dialog.items()) {
        QCOMPARE(row->state(), State::pending);
        QCOMPARE(row->icon_label()->text(), QStringLiteral("\u23F3"));
        QCOMPARE(row->events_label()->text(), QStringLiteral("0 events"));
        QCOMPARE(row->progress_bar()->value(), 0);
    }
    // The overall bar counts videos, not percent, so its maximum is the size of the batch.
    QCOMPARE(dialog.overall_bar()->maximum(), 3);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Waiting to start..."));
    // Until the batch ends only Cancel can be pressed; set_all_complete() swaps the two buttons.
    QVERIFY(dialog.cancel_button()->isEnabled());
    QVERIFY(!dialog.close_button()->isEnabled());
    // Without an object name, findChild() returns the first label it meets, so this check depends
    // on the heading being that label.
    QVERIFY(
        dialog.findChild<QLabel *>()->text().startsWith(QStringLiteral("Analyzing 3 video(s)...")));
}

void AnalysisProgressDialogTest::a_batch_runs_to_completion()
{
    const auto videos = batch();
    AnalysisProgressDialog dialog(videos);
    const QString first = QString::fromStdString(videos[0].id);
    const QString second = QString::fromStdString(videos[1].id);

    dialog.set_current_video(first);
    QCOMPARE(dialog.items()[0]->state(), State::running);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Analyzing: north.avi"));
    dialog.update_video_progress(first, 42.9, 3);
    // The percentage is cut, not rounded: 42.9 shows as 42.
    QCOMPARE(dialog.items()[0]->progress_bar()->value(), 42);
    QCOMPARE(dialog.items()[0]->events_label()->text(), QStringLiteral("3 events"));
    // The second starts while the first runs: each in its own process.
    dialog.set_current_video(second);
    QCOMPARE(dialog.items()[1]->state(), State::running);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Analyzing 2 videos at once"));
    dialog.set_video_complete(first, 4);
    QCOMPARE(dialog.items()[0]->state(), State::complete);
    // Completion fills the bar itself, although the last report stood at 42.9. Its count of 4
    // replaces the 3 reported on the way and is not added to it.
    QCOMPARE(dialog.items()[0]->progress_bar()->value(), 100);
    QCOMPARE(dialog.items()[0]->events_label()->text(), QStringLiteral("4 events"));
    QCOMPARE(dialog.overall_bar()->value(), 1);
    // One video is still running, so the status goes back from the count to that video's name.
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Analyzing: south.mp4"));

    // A run that completed over a damaged file: its events stand, the row says to look closer.
    const QString damage = QStringLiteral("the pictures end at 2.0 s of the 5.0 s the container "
                                          "promises (60 pictures read of 150 promised)");
    dialog.set_video_complete(second, 2, damage);
    QCOMPARE(dialog.items()[1]->state(), State::complete);
    QCOMPARE(dialog.items()[1]->events_label()->text(), QStringLiteral("2 events, see notes"));
    QCOMPARE(dialog.items()[1]->toolTip(), damage);
    QCOMPARE(dialog.items()[0]->toolTip(), QString());
    QCOMPARE(dialog.overall_bar()->value(), 2);
    // A report for a video the batch does not hold changes nothing.
    dialog.set_video_complete(QStringLiteral("elsewhere"), 9);
    // 4 from the first and 2 from the second; the 9 of the unknown id would have made it 15.
    QCOMPARE(dialog.total_events(), 6);

    // The third row never started, so it is this call that ends the batch, not the overall bar
    // reaching its maximum.
    dialog.set_all_complete(2, 0, 0);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Complete! 6 total events found."));
    QVERIFY(!dialog.cancel_button()->isEnabled());
    QVERIFY(dialog.close_button()->isEnabled());
}

void AnalysisProgressDialogTest::a_failed_video_says_so()
{
    const auto videos = batch();
    AnalysisProgressDialog dialog(videos);
    const QString id = QString::fromStdString(videos[2].id);
    dialog.set_current_video(id);
    dialog.update_video_progress(id, 10, 1);
    dialog.set_video_error(id, QStringLiteral("Cannot open video"));
    QCOMPARE(dialog.items()[2]->state(), State::error);
    QCOMPARE(dialog.items()[2]->icon_label()->text(), QStringLiteral("\u274C"));
    QCOMPARE(dialog.items()[2]->events_label()->text(), QStringLiteral("Error"));
    // The row's bar stays where the run broke off, and the overall bar below does not move for a
    // failed video.
    QCOMPARE(dialog.items()[2]->progress_bar()->value(), 10);
    QCOMPARE(dialog.overall_bar()->value(), 0);
    // A video that left the case during the batch ends skipped, not complete.
    const QString removed = QString::fromStdString(videos[1].id);
    dialog.set_current_video(removed);
    dialog.set_video_skipped(removed, QStringLiteral("Removed from the case"));
    QCOMPARE(dialog.items()[1]->state(), State::skipped);
    QCOMPARE(dialog.items()[1]->events_label()->text(), QStringLiteral("Skipped"));
    // The end of the batch counts each outcome and says that a video failed.
    dialog.set_video_complete(QString::fromStdString(videos[0].id), 3);
    dialog.set_all_complete(1, 1, 1);
    // The total is 3 and not 4: the one event reported by the failed video before its error is not
    // counted.
    QCOMPARE(dialog.status_label()->text(),
             QStringLiteral(
                 "Finished with errors: 1 succeeded, 1 failed, 1 skipped. 3 total events found."));
    QVERIFY(dialog.close_button()->isEnabled());
}

// A second request is ruled out in two ways: the button is disabled after the first click, and a
// later close() emits nothing more.
void AnalysisProgressDialogTest::cancel_button_cancels_once()
{
    AnalysisProgressDialog dialog(batch());
    dialog.show();
    QSignalSpy cancelled(&dialog, &AnalysisProgressDialog::cancelled);
    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(dialog.status_label()->text(), QStringLiteral("Cancelling..."));
    QVERIFY(!dialog.cancel_button()->isEnabled());
    // Closing afterwards is no second request.
    dialog.close();
    QCOMPARE(cancelled.count(), 1);
}

void AnalysisProgressDialogTest::closing_or_escape_while_running_cancels()
{
    {
        // Each way out gets a fresh dialog, since one that has already cancelled would not emit
        // again.
        AnalysisProgressDialog dialog(batch());
        dialog.show();
        QSignalSpy cancelled(&dialog, &AnalysisProgressDialog::cancelled);
        dialog.close();
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(!dialog.isVisible());
    }
    {
        AnalysisProgressDialog dialog(batch());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy cancelled(&dialog, &AnalysisProgressDialog::cancelled);
        // QDialog turns Escape into reject(), a different way in from close(); both must emit once
        // and hide the dialog.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(!dialog.isVisible());
    }
}

void AnalysisProgressDialogTest::closing_after_completion_does_not_cancel()
{
    AnalysisProgressDialog dialog(batch());
    dialog.show();
    QSignalSpy cancelled(&dialog, &AnalysisProgressDialog::cancelled);
    // No row was reported complete, so this call alone must turn a later close from a cancel into
    // a plain accept.
    dialog.set_all_complete(3, 0, 0);
    QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(cancelled.count(), 0);
}

// The first row reads 200 pictures in the 4 s after its first report, 50 a second. The 790 left
// need 15.8 s, rounded up to 20 s. Counted from the start, 210 pictures in 24 s would give about
// 90 s.
void AnalysisProgressDialogTest::time_left_follows_the_reading_rate_data()
{
    // Reports as (pictures read, seconds since the start), of 1000 pictures.
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<QString>("text");
    // The detectors took 20 s to load: the first report starts the measure, not the start.
    QTest::newRow("rate from the first report on")
        << Reports{{10, 20.0}, {110, 22.0}, {210, 24.0}} << QStringLiteral("About 20 s left");
    // Only 1 s lies between the reports, too short for a rate; the next row shows that 3 s is
    // enough, even with fewer pictures.
    QTest::newRow("not before it has read for a while")
        << Reports{{10, 20.0}, {60, 21.0}} << QStringLiteral("Estimating time left...");
    // 10 pictures in 3 s leave 990 pictures, or 297 s, which rounds up to 300 s.
    QTest::newRow("minutes, rounded up to 5 s")
        << Reports{{0, 1.0}, {10, 4.0}} << QStringLiteral("About 5 min 00 s left");
    // 999 pictures at 10 s each are 9990 s, or 2 h 46.5 min; the half minute is dropped.
    QTest::newRow("hours") << Reports{{0, 0.0}, {1, 10.0}}
                           << QStringLiteral("About 2 h 46 min left");
    // One picture is left, about 0.01 s of work, and gets its own wording instead of being rounded
    // up to 5 s.
    QTest::newRow("the end") << Reports{{0, 0.0}, {999, 9.0}}
                             << QStringLiteral("Less than 5 s left");
    // 8 s pass but the count stays at 500: a rate of zero gives no finite time left.
    QTest::newRow("no rate while nothing is read")
        << Reports{{500, 1.0}, {500, 9.0}} << QStringLiteral("Estimating time left...");
}

void AnalysisProgressDialogTest::time_left_follows_the_reading_rate()
{
    QFETCH(Reports, reports);
    QFETCH(QString, text);
    TimeLeftEstimate estimate;
    for (const auto &[done, seconds] : reports)
        estimate.report(done, 1000, seconds);
    // text() is given the result as it comes, so it also has to word the case without an estimate.
    QCOMPARE(TimeLeftEstimate::text(estimate.seconds_left()), text);
    estimate.reset();
    // After a reset the old rate must be gone, or the next run would start with the time left of
    // the last one.
    QVERIFY(!estimate.seconds_left());
}

QTEST_MAIN(AnalysisProgressDialogTest)
#include "test_analytics_progress_dialog.moc"
