#pragma once

#include <QIcon>
#include <QString>

namespace casemire::ui {

// The icon named `name` in the freedesktop naming scheme ("document-open", "media-playback-start")
// from the desktop's icon theme, or our own drawing of it (bundled, ":/icons/<name>.svg") on a
// machine without a theme that has it. Never an empty icon for the names we bundle.
QIcon app_icon(const QString &name);

// Makes sure Qt looks in a real icon theme: a bare desktop (or Xvfb) leaves Qt with the empty
// "hicolor" theme, so Breeze, else Adwaita, is chosen when installed. A theme the desktop set
// stays. Returns the theme in use (empty when none is installed).
QString choose_icon_theme();

} // namespace casemire::ui
