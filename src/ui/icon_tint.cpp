/*
 * Recolours icons picture by picture and tells which platform the build is for.
 */
#include "ui/icon_tint.h"

#include <QPainter>
#include <QPixmap>

namespace casemire::ui {

IconPlatform current_icon_platform()
{
#if defined(Q_OS_WIN)
    return IconPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return IconPlatform::MacOS;
#else
    return IconPlatform::Other;
#endif
}

QIcon tint_icon(const QIcon &icon, const QColor &color)
{
    QIcon tinted;
    for (const int size : TINT_ICON_SIZES) {
        QPixmap picture = icon.pixmap(QSize(size, size));
        if (picture.isNull())
            continue;
        QPainter painter(&picture);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // Fills the picture's own rectangle, since an icon may return a smaller pixmap than asked
        // for.
        painter.fillRect(picture.rect(), color);
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        tinted.addPixmap(picture);
    }
    return tinted.availableSizes().isEmpty() ? icon : tinted;
}

} // namespace casemire::ui
