// Not a test: the README's pictures of the redaction dialog (redaction-dark.png,
// redaction-light.png) and a picture of the footage before and after (redaction-before-after.png):
// three walkers and the van's front drawn on a real picture, followed across the range by the
// tracker, shown a few seconds on. Run under Xvfb (scripts/screenshots.sh):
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
#include <QtTest>

#include "playback/video_reader.h"
#include "redaction/redaction_render.h"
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
    // vtest.avi: picture 120, three people walking and the van parked at the top right.
    const struct
    {
        QRectF box;
        RedactionMethod method;
        bool follow;
    } targets[] = {{{506, 211, 38, 88}, RedactionMethod::Blur, true},
                   {{688, 205, 34, 99}, RedactionMethod::Pixelate, true},
                   {{371, 178, 36, 86}, RedactionMethod::Blur, true},
                   {{655, 62, 68, 34}, RedactionMethod::Fill, false}};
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
        QTest::qWaitFor([&] { return !dialog.is_busy() && dialog.is_showing_current(); }, 60000);
        RedactionPreview *preview = dialog.preview();
        for (const auto &t : targets) {
            dialog.findChild<QPushButton *>(QStringLiteral("add_box"))->click();
            drag(preview, t.box);
            auto *method = dialog.findChild<QComboBox *>(QStringLiteral("method"));
            method->setCurrentIndex(method->findData(static_cast<int>(t.method)));
            if (!t.follow)
                dialog.findChild<QCheckBox *>(QStringLiteral("follow"))->setChecked(false);
        }
        QTest::qWaitFor([&] { return !dialog.is_busy(); }, 300000);
        // The first walker leaves the picture at 146: his box ends there.
        dialog.select_target(QStringLiteral("T1"));
        dialog.show_picture(146);
        dialog.findChild<QPushButton *>(QStringLiteral("ends_here"))->click();
        QTest::qWaitFor([&] { return !dialog.is_busy(); }, 300000);
        dialog.show_picture(160);
        dialog.select_target(QString());
        QTest::qWaitFor([&] { return dialog.is_showing_current(); }, 60000);
        QTest::qWait(200);
        ok &= dialog.grab().save(out.filePath(QStringLiteral("redaction-%1.png").arg(theme)));
        std::printf("%s: %s\n", qPrintable(theme), qPrintable(dialog.status_text()));
        if (theme == QLatin1String("dark")) {
            VideoReader reader;
            if (!reader.open(argv[1], false))
                return 1;
            const auto picture = reader.read_frame(160);
            if (!picture)
                return 1;
            cv::Mat after = picture->clone();
            redact_picture(after, dialog.plan().hidden_regions(160), dialog.plan().fill_color);
            cv::Mat both;
            cv::hconcat(*picture, after, both);
            ok &= cv::imwrite(out.filePath(QStringLiteral("redaction-before-after.jpg")).toStdString(),
                              both, {cv::IMWRITE_JPEG_QUALITY, 88});
        }
    }
    return ok ? 0 : 1;
}
