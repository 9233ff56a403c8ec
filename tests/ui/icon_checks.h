#pragma once

#include <cstdlib>

#include <QColor>
#include <QIcon>
#include <QImage>

namespace casemire::test {

// Every fairly opaque pixel of the icon (drawn at 24 x 24) is within 2 of `colour`, and there is
// at least one: how the tests tell a tinted theme icon from the untinted one.
inline bool opaque_pixels_are(const QIcon &icon, const QColor &colour)
{
    const QImage image =
        icon.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 128)
                continue;
            ++opaque;
            if (std::abs(c.red() - colour.red()) > 2 || std::abs(c.green() - colour.green()) > 2 ||
                std::abs(c.blue() - colour.blue()) > 2)
                return false;
        }
    }
    return opaque > 0;
}

} // namespace casemire::test
