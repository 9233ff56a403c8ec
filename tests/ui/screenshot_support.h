#pragma once

// What the programs that make the README's screenshots share: the application's style sheet of a
// theme, and a widget's picture saved with a line saying so.

#include <cstdio>

#include <QApplication>
#include <QFile>
#include <QString>
#include <QWidget>

#include "utils/resources.h"

namespace casemire::test {

inline bool save_screenshot(QWidget *widget, const QString &path)
{
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Applies styles/<theme>.qss to the whole application, as the window's theme choice does.
inline void apply_style_sheet(const QString &theme)
{
    QFile style(
        QString::fromStdString(get_resource_path(("styles/" + theme + ".qss").toStdString())));
    if (style.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
}

} // namespace casemire::test
