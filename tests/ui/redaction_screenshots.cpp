// Not a test: the README's pictures of the redaction dialog (redaction-dark.png,
// redaction-light.png) and a picture of the footage before and after (redaction-before-after.jpg):
// the walkers the object detector finds over the range of a real video (one of them with only
// the head hidden) and the van's front drawn by hand, followed across the range by the tracker,
// shown a second on; and the same dialog on a still of that picture (redaction-still-dark.png,
// redaction-still-light.png). Run under Xvfb (scripts/screenshots.sh):
//   xvfb-run -a redaction_screenshots <video> <output folder>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QtTest>

#include "playback/video_reader.h"
#include "redaction/redaction_render.h"
#include "screenshot_support.h"
#include "ui/dialogs/redaction_dialog.h"
#include "ui/dialogs/redaction_preview.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

namespace {

void drag(RedactionPreview *preview, QRectF source)
{
    const QPoint a = preview->to_widget(source.topLeft()).toPoint();
    const QPoint b = preview->to_widget(source.bottomRight()).toPoint();
    QTest::mousePress(preview, Qt::LeftButton, {}, a);
    QTest::mouseMove(preview, b);
    QTest::mouseRelease(preview, Qt::LeftButton, {}, b);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <video> <output folder>\n", argv[0]);
        return 2;
    }
    const QString video = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));
    QDir().mkpath(out.path());
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    // vtest.avi: picture 120, people walking and the van parked at the top right.
    const QRectF van_front(655, 62, 68, 34);
    bool ok = true;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        QFile style(
            QString::fromStdString(get_resource_path(("styles/" + theme + ".qss").toStdString())));
        if (style.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
        RedactionDialog dialog(video, QFileInfo(video).fileName(), 120, 100, 220);
        dialog.set_theme(theme);
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return 1;
        casemire::test::wait_or_quit(
            [&] { return !dialog.is_busy() && dialog.is_showing_current(); }, 60000);
        RedactionPreview *preview = dialog.preview();
        // People only, over the range: the parked car and van stay, but for the van's front.
        dialog.findChild<QCheckBox *>(QStringLiteral("find_vehicles"))->setChecked(false);
        dialog.findChild<QPushButton *>(QStringLiteral("find_over_range"))->click();
        casemire::test::wait_or_quit([&] { return !dialog.is_busy(); }, 300000);
        std::printf("%s: %s\n", qPrintable(theme), qPrintable(dialog.status_text()));
        dialog.findChild<QPushButton *>(QStringLiteral("add_box"))->click();
        drag(preview, van_front);
        auto *method = dialog.findChild<QComboBox *>(QStringLiteral("method"));
        method->setCurrentIndex(method->findData(static_cast<int>(RedactionMethod::Fill)));
        dialog.findChild<QCheckBox *>(QStringLiteral("follow"))->setChecked(false);
        // The second person found may be seen, but not their face: the body is left visible,
        // the head pixelated.
        const RedactionPlan &plan = dialog.plan();
        // Each edit lists the targets again: the rows are looked up afresh every time.
        const auto row_of = [&](const QString &label) -> QTreeWidgetItem * {
            for (int row = 0; row < dialog.target_list()->topLevelItemCount(); ++row)
                if (dialog.target_list()->topLevelItem(row)->text(0) == label)
                    return dialog.target_list()->topLevelItem(row);
            return nullptr;
        };
        if (QTreeWidgetItem *body = row_of(QStringLiteral("person 2")))
            body->setCheckState(0, Qt::Unchecked);
        if (QTreeWidgetItem *head = row_of(QStringLiteral("head of person 2"))) {
            dialog.select_target(head->data(0, Qt::UserRole).toString());
            method->setCurrentIndex(method->findData(static_cast<int>(RedactionMethod::Pixelate)));
        }
        casemire::test::wait_or_quit([&] { return !dialog.is_busy(); }, 300000);
        dialog.show_picture(130);
        dialog.select_target(QString());
        casemire::test::wait_or_quit(
            [&] { return !dialog.is_busy() && dialog.is_showing_current(); }, 60000);
        std::printf("%s: %zu targets\n", qPrintable(theme), plan.targets.size());
        QTest::qWait(200);
        ok &= dialog.grab().save(out.filePath(QStringLiteral("redaction-%1.png").arg(theme)));
        std::printf("%s: %s\n", qPrintable(theme), qPrintable(dialog.status_text()));
        {
            // The still: what the enhancement dialog's Redact... opens.
            VideoReader reader;
            if (!reader.open(argv[1], false))
                return 1;
            const auto picture = reader.read_frame(120);
            if (!picture)
                return 1;
            RedactionDialog still(*picture, QStringLiteral("vtest_frame120_enhanced"), video);
            still.set_theme(theme);
            still.show();
            if (!QTest::qWaitForWindowExposed(&still))
                return 1;
            still.findChild<QCheckBox *>(QStringLiteral("find_vehicles"))->setChecked(false);
            still.findChild<QPushButton *>(QStringLiteral("find_objects"))->click();
            casemire::test::wait_or_quit([&] { return !still.is_busy(); }, 300000);
            still.findChild<QPushButton *>(QStringLiteral("add_box"))->click();
            drag(still.preview(), van_front);
            QTest::qWait(200);
            ok &= still.grab().save(
                out.filePath(QStringLiteral("redaction-still-%1.png").arg(theme)));
            std::printf("%s still: %s\n", qPrintable(theme), qPrintable(still.status_text()));
        }
        if (theme == QLatin1String("dark")) {
            VideoReader reader;
            if (!reader.open(argv[1], false))
                return 1;
            const auto picture = reader.read_frame(130);
            if (!picture)
                return 1;
            cv::Mat after = picture->clone();
            redact_picture(after, dialog.plan().hidden_regions(130), dialog.plan().fill_color);
            cv::Mat both;
            cv::hconcat(*picture, after, both);
            ok &= cv::imwrite(
                out.filePath(QStringLiteral("redaction-before-after.jpg")).toStdString(), both,
                {cv::IMWRITE_JPEG_QUALITY, 88});
        }
    }
    return ok ? 0 : 1;
}
