#pragma once
// The program's icon is drawn once, as a vector picture; the program ships
// it rendered at the sizes it shows, as raw pixels (premultiplied 32-bit
// ARGB words, little-endian, row after row), so that no window has to parse,
// render or decode anything for it on the way to its first frame.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <array>

namespace mv::tools {

// The sizes shipped: window icons (16 to 128), the log-in banner (44 at one
// and two device pixels per point).
inline constexpr std::array<int, 8> kAppIconSizes = {16, 24, 32, 44, 48, 64, 88, 128};

inline QImage RenderAppIcon(const QString& svgPath, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(svgPath);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return image;
}

inline QString AppIconFileName(int size) { return QStringLiteral("marevo_%1.argb").arg(size); }

}  // namespace mv::tools
