// Not a test: pictures of the image enhancement dialog in the dark and the light theme, with a
// region drawn and a result generated, for looking at the layout. Run under Xvfb:
//   xvfb-run -a enhance_dialog_screenshots <video> <output folder> [<networks folder>]

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "playback/video_reader.h"
#include "ui/dialogs/enhance_dialog.h"
#include "ui/dialogs/enhance_preview_label.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <video> <output folder> [<networks folder>]\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    QDir().mkpath(out.path());
    auto reader = std::make_shared<VideoReader>();
    if (!reader->open(argv[1], false)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const int total = reader->metadata()->total_frames;
    bool ok = true;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        QFile style(
            QString::fromStdString(get_resource_path(("styles/" + theme + ".qss").toStdString())));
        if (style.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
        ImageEnhancementDialog dialog(300, total, QString::fromLocal8Bit(argv[1]),
                                      [reader](int n) { return reader->read_frame(n); });
        if (argc > 3)
            dialog.set_models_dir(std::string(argv[3]));
        dialog.resize(900, std::max(900, dialog.sizeHint().height()));
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return 1;
        InteractivePreviewLabel *preview = dialog.preview_label();
        dialog.findChild<QPushButton *>(QStringLiteral("draw_region"))->click();
        const QRect v = preview->visible_rect();
        const QPoint a = v.topLeft() + QPoint(v.width() * 40 / 100, v.height() * 30 / 100);
        const QPoint b = v.topLeft() + QPoint(v.width() * 65 / 100, v.height() * 55 / 100);
        QTest::mousePress(preview, Qt::LeftButton, {}, a);
        QTest::mouseMove(preview, b);
        QTest::mouseRelease(preview, Qt::LeftButton, {}, b);
        QTest::qWait(100);
        ok &= dialog.grab().save(out.filePath(QStringLiteral("enhance-region-%1.png").arg(theme)));
        dialog.findChild<QCheckBox *>(QStringLiteral("super_resolution"))->setChecked(true);
        dialog.findChild<QComboBox *>(QStringLiteral("model"))
            ->setCurrentText(QStringLiteral("ESPCN (AI, fast)"));
        dialog.findChild<QPushButton *>(QStringLiteral("generate"))->click();
        QTest::qWaitFor([&] { return !dialog.is_processing(); }, 120000);
        QTest::qWait(100);
        ok &= dialog.grab().save(out.filePath(QStringLiteral("enhance-result-%1.png").arg(theme)));
        std::printf("%s: %s\n", qPrintable(theme), qPrintable(dialog.status_text()));
    }
    return ok ? 0 : 1;
}
