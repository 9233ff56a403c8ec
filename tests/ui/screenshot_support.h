#pragma once

// What the programs that make the README's screenshots share: the application's style sheet of a
// theme, and a widget's picture saved with a line saying so.

#include <cstdio>
#include <cstdlib>
#include <source_location>

#include <QApplication>
#include <QFile>
#include <QString>
#include <QWidget>
#include <QtTest>

#include "utils/resources.h"

namespace casemire::test {

// Waits until `ready` holds, as QTest::qWaitFor does; when it does not within `timeout_ms` the
// program ends with a line naming the wait, so that no screenshot is taken of a screen that never
// reached the state it is meant to show.
template<typename Ready>
void wait_or_quit(Ready ready, int timeout_ms,
                  std::source_location where = std::source_location::current())
{
    if (QTest::qWaitFor(ready, timeout_ms))
        return;
    std::fprintf(stderr, "FAILED: waited %d ms in vain at %s:%u\n", timeout_ms, where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::exit(1);
}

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
