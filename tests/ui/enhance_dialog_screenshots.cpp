// Not a test: the README's pictures of the image enhancement dialog (enhance-dark.png,
// enhance-light.png): a region drawn on a real frame, stacked and upscaled, with the result
// shown. Upscaled by a network when the networks folder holds one (so the picture shows how such
// a result is labelled), else by Lanczos interpolation. Run under Xvfb (scripts/screenshots.sh):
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

#include "enhancement/super_resolution.h"
#include "playback/video_reader.h"
#include "screenshot_support.h"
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
    // Frame 300 of the real footage; the middle of a shorter generated clip.
    const int frame = std::min(300, total / 2);
    const std::optional<std::string> networks =
        argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
    const bool network =
        networks && SuperResolution(*networks).is_model_available(SuperResolutionModel::ESPCN, 2);
    bool ok = true;
    for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        QFile style(
            QString::fromStdString(get_resource_path(("styles/" + theme + ".qss").toStdString())));
        if (style.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
        ImageEnhancementDialog dialog(frame, total, QString::fromLocal8Bit(argv[1]),
                                      [reader](int n) { return reader->read_frame(n); });
        dialog.set_models_dir(networks);
        // At the size it opens with, as a user first sees it.
        dialog.resize(dialog.size());
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return 1;
        InteractivePreviewLabel *preview = dialog.preview_label();
        dialog.findChild<QPushButton *>(QStringLiteral("draw_region"))->click();
        // In vtest.avi: the building front with its signs and the parked van and car, which
        // stand still over the stacked frames (walkers would be stacked into smears), drawn about
        // as wide as the preview so that the result fills it.
        const QRect v = preview->visible_rect();
        const QPoint a = v.topLeft() + QPoint(v.width() * 625 / 1000, v.height() * 3 / 100);
        const QPoint b = v.topLeft() + QPoint(v.width() * 995 / 1000, v.height() * 205 / 1000);
        QTest::mousePress(preview, Qt::LeftButton, {}, a);
        QTest::mouseMove(preview, b);
        QTest::mouseRelease(preview, Qt::LeftButton, {}, b);
        dialog.findChild<QCheckBox *>(QStringLiteral("super_resolution"))->setChecked(true);
        dialog.findChild<QComboBox *>(QStringLiteral("model"))
            ->setCurrentText(network ? QStringLiteral("ESPCN (AI, fast)")
                                     : QStringLiteral("Lanczos (quality)"));
        dialog.findChild<QPushButton *>(QStringLiteral("generate"))->click();
        casemire::test::wait_or_quit([&] { return !dialog.is_processing(); }, 120000);
        QTest::qWait(100);
        const bool made = dialog.result().has_value();
        ok &= made && dialog.grab().save(out.filePath(QStringLiteral("enhance-%1.png").arg(theme)));
        std::printf("%s: %s\n", qPrintable(theme), qPrintable(dialog.status_text()));
    }
    return ok ? 0 : 1;
}
