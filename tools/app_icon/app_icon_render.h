#pragma once
// The program's icon is drawn once, as a vector picture, and rendered here to
// the pixels shipped at each size (ui/app_icon_files.h); so is the arrow of
// the combo boxes.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include "ui/app_icon_files.h"

namespace mv::tools {

inline QImage RenderPicture(const QString& svgPath, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(svgPath);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return image;
}

inline QImage RenderAppIcon(const QString& svgPath, int size) { return RenderPicture(svgPath, QSize(size, size)); }

// The Windows program's icon (res/icons/marevo.ico, compiled into marevo.exe
// for Explorer and the start menu): the renditions of these sizes, each entry
// a PNG image, as Windows takes them since Vista.
inline constexpr std::array<int, 6> kIcoSizes = {16, 24, 32, 48, 64, 128};
inline constexpr const char* kIcoFile = "marevo.ico";

inline QByteArray MakeIco(const QList<QImage>& images) {
  QList<QByteArray> pngs;
  for (const QImage& image : images) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    pngs << png;
  }
  QByteArray ico;
  auto put16 = [&ico](int v) { ico.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
  auto put32 = [&](qsizetype v) { put16(int(v & 0xffff)), put16(int((v >> 16) & 0xffff)); };
  put16(0);  // reserved
  put16(1);  // an icon
  put16(int(images.size()));
  qsizetype offset = 6 + 16 * images.size();
  for (qsizetype i = 0; i < images.size(); ++i) {
    ico.append(char(images[i].width() & 0xff)).append(char(images[i].height() & 0xff));  // 0 means 256
    ico.append(char(0)).append(char(0));  // no palette
    put16(1);   // planes
    put16(32);  // bits per pixel
    put32(pngs[i].size());
    put32(offset);
    offset += pngs[i].size();
  }
  for (const QByteArray& png : pngs) ico += png;
  return ico;
}

// The combo boxes' arrow (skin.sk), shipped as PNG at one and two device
// pixels per point, so that no build needs the SVG module.
struct ArrowRendition {
  const char* file;
  QSize size;
};
inline constexpr const char* kArrowPicture = "arrow_down.svg";
inline const ArrowRendition kArrowRenditions[] = {{"arrow_down.png", QSize(10, 6)},
                                                  {"arrow_down@2x.png", QSize(20, 12)}};

}  // namespace mv::tools
