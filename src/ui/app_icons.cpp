/*
 * Supplies icons by name from an installed desktop theme, with the bundled drawings as the
 * fallback. The first request registers the bundled icons and settles on a theme, and later
 * requests reuse that result.
 */
#include "ui/app_icons.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

// The bundled icons live in this static library; registering them here keeps the linker from
// dropping them from the application.
static void init_bundled_icons()
{
    // The macro must be used outside any namespace, which is why this function sits at global
    // scope.
    Q_INIT_RESOURCE(icons);
}

namespace casemire::ui {

namespace {

bool theme_installed(const QString &theme)
{
    for (const QString &dir : QIcon::themeSearchPaths())
        if (QFileInfo::exists(QDir(dir).filePath(theme + QStringLiteral("/index.theme"))))
            return true;
    return false;
}

} // namespace

QString choose_icon_theme()
{
    QString current = QIcon::themeName();
    if (!current.isEmpty() && current != QLatin1String("hicolor") && theme_installed(current))
        return current;
    for (const QString &theme : {QStringLiteral("breeze"), QStringLiteral("Adwaita")}) {
        if (theme_installed(theme)) {
            QIcon::setThemeName(theme);
            return theme;
        }
    }
    return {};
}

QIcon app_icon(const QString &name)
{
    // Evaluated once: if no theme is found on the first call, the bundled icons are used until the
    // program ends.
    static const bool themed = [] {
        init_bundled_icons();
        return !choose_icon_theme().isEmpty();
    }();
    QIcon bundled(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!themed)
        return bundled;
    return QIcon::fromTheme(name, bundled);
}

} // namespace casemire::ui
