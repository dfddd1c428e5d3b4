#pragma once
// The program's icon as shipped: rendered at each size it is shown, one file
// of raw pixels per size (premultiplied 32-bit ARGB words, little-endian, row
// after row), so that no window parses, renders or decodes anything for it on
// the way to its first frame. tools/app_icon makes them from the picture.
#include <QString>
#include <array>

namespace mv::ui {

// Window icons (16 to 128) and the log-in banner (44 at one and two device
// pixels per point).
inline constexpr std::array<int, 8> kAppIconSizes = {16, 24, 32, 44, 48, 64, 88, 128};

inline QString AppIconFileName(int size) { return QStringLiteral("marevo_%1.argb").arg(size); }

}  // namespace mv::ui
