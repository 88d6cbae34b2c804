// The workspace's visual vocabulary: named colours with a light and a dark value, the fonts by text
// style (sizes in points are pixels at scale 1, so a rendering does not depend on the screen's
// DPI), the palette standard widgets draw with, and the two images of the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>

class QWidget;

namespace WorkspaceTheme {

enum class Appearance : std::uint8_t { light, dark };

// A colour that resolves by appearance. Values are sRGB 0xRRGGBB.
struct DynamicColor {
    std::string_view name;
    std::uint32_t dark = 0;
    std::uint32_t light = 0;
    double darkAlpha = 1.0;
    double lightAlpha = 1.0;

    QColor resolve(Appearance appearance) const;
    QColor current() const; // for the appearance in force
};

inline constexpr DynamicColor accent{"WorkspaceAccent", 0xFF7A1A, 0xB54700};
inline constexpr DynamicColor accentHover{"WorkspaceAccentHover", 0xFF934D, 0x963A00};
inline constexpr DynamicColor onAccent{"WorkspaceOnAccent", 0x111111, 0xFFFFFF};
inline constexpr DynamicColor text{"WorkspaceText", 0xF4F5F7, 0x15171C};
inline constexpr DynamicColor secondary{"WorkspaceSecondary", 0x9CA3AF, 0x5F6672};
inline constexpr DynamicColor muted{"WorkspaceMuted", 0x8A919D, 0x68707D};
inline constexpr DynamicColor success{"WorkspaceSuccess", 0x50C878, 0x298F52};
inline constexpr DynamicColor warning{"WorkspaceWarning", 0xF4B942, 0xA86800};
inline constexpr DynamicColor error{"WorkspaceError", 0xE85D5D, 0xC33D3D};
inline constexpr DynamicColor background{"WorkspaceBackground", 0x0E1014, 0xF5F6F8};
inline constexpr DynamicColor surface{"WorkspaceSurface", 0x171A21, 0xFFFFFF};
inline constexpr DynamicColor border{"WorkspaceBorder", 0x2A2F39, 0xDDE1E7};
inline constexpr DynamicColor inset{"WorkspaceInset", 0x1D2129, 0xECEFF3};
inline constexpr DynamicColor accentSubtle{"WorkspaceAccentSubtle", 0xFF7A1A, 0xFF7A1A, 0.12, 0.10};
// The same colour objects under a second name.
inline constexpr const DynamicColor& sidebar = surface;
inline constexpr const DynamicColor& peer = secondary;
// The system's neutral gray (tiles of unavailable displays).
inline constexpr DynamicColor systemGray{"SystemGray", 0x8E8E93, 0x8E8E93};

// Follows the desktop (the lightness of the application palette's window colour) unless forced.
Appearance appearance();
void forceAppearance(std::optional<Appearance> forced);

// Standard widgets (fields, labels) drawn in the theme's colours for an appearance.
QPalette palette(Appearance appearance);
// Gives a window the palette and base font of the appearance in force, and the palette again
// whenever the desktop changes between light and dark.
void apply(QWidget* window);

enum class TextStyle : std::uint8_t { largeTitle, title2, headline, body, callout, caption };
enum class FontDesign : std::uint8_t { standard, monospaced };
QFont font(TextStyle style);
QFont font(int pixelSize, QFont::Weight weight, FontDesign design = FontDesign::standard);

// The artwork of the application: the square logo of the dashboard sidebar, and the small
// monochrome status item of the menu bar (44 x 18 points).
QImage korvanLogo(int side, Appearance appearance);
QImage korvanStatus(Appearance appearance);

} // namespace WorkspaceTheme
