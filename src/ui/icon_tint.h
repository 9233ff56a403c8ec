#pragma once

#include <QColor>
#include <QIcon>

namespace casemire::ui {

// Near-white used for icons drawn on the dark theme's backgrounds.
inline const QColor DARK_THEME_ICON_COLOR(245, 245, 245);

// Pixel sizes the tinted icons carry; Qt picks the nearest for toolbars and buttons.
inline constexpr int TINT_ICON_SIZES[] = {16, 20, 24, 32};

enum class IconPlatform { Windows, MacOS, Other };

// The platform this build runs on, for the icon rules that differ between platforms.
IconPlatform current_icon_platform();

// Paints `color` over every picture of `icon` at the tint sizes with "source in" composition, so
// each picture keeps its shape and transparency but takes the colour. Returns `icon` itself when
// it yields no picture at any of those sizes.
QIcon tint_icon(const QIcon &icon, const QColor &color = DARK_THEME_ICON_COLOR);

} // namespace casemire::ui
