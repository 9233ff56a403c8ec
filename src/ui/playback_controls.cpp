#include "ui/playback_controls.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

PlaybackControls::PlaybackControls(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Playback"));
    setFixedHeight(64);
}

void PlaybackControls::set_theme(const QString &theme)
{
    theme_ = theme.compare(QStringLiteral("light"), Qt::CaseInsensitive) == 0
                 ? QStringLiteral("light")
                 : QStringLiteral("dark");
}

} // namespace casemire::ui
