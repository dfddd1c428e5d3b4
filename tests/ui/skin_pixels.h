#pragma once
// The shipped skin applied as the program applies it, and what a widget
// draws under it.
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>

#include "ui/app.h"

namespace mv::test {

// The skin of the program folder (the current directory) on the whole
// application while this lives; the plain look again afterwards.
class ShippedSkin {
 public:
  ShippedSkin() { ui::CTesvorClientApp::LoadSkin(); }
  ~ShippedSkin() { qApp->setStyleSheet(QString()); }
  ShippedSkin(const ShippedSkin&) = delete;
  ShippedSkin& operator=(const ShippedSkin&) = delete;
};

// How many of the pixels `widget` draws are `colour`, within `tolerance`
// on each channel (text edges blend into the background).
inline int PixelsNear(QWidget* widget, const QColor& colour, int tolerance = 24) {
  const QImage image = widget->grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

}  // namespace mv::test
