#pragma once

#include <QString>
#include <QWidget>

namespace casemire::ui {

// The transport bar under the picture.
//
// Placeholder: an empty titled frame that remembers the theme it is given. The slider, the
// transport buttons with their themed icons and the speed selector replace this file.
class PlaybackControls : public QWidget
{
    Q_OBJECT

public:
    explicit PlaybackControls(QWidget *parent = nullptr);

    // "dark" or "light" in any letter case; anything else means "dark".
    void set_theme(const QString &theme);
    const QString &theme() const { return theme_; }

private:
    QString theme_ = QStringLiteral("dark");
};

} // namespace casemire::ui
