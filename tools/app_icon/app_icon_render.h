#pragma once
// The program's icon is drawn once, as a vector picture, and rendered here to
// the pixels shipped at each size (ui/app_icon_files.h).
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include "ui/app_icon_files.h"

namespace mv::tools {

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

}  // namespace mv::tools
