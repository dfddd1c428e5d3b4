#include "ui/window_util.h"

#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QResource>
#include <QScreen>

namespace mv::ui {

void CenterOnScreen(QWidget* window) {
  if (window->layout()) window->layout()->activate();
  const QScreen* screen = window->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QRect frame = window->frameGeometry();
  frame.moveCenter(area.center());
  window->move(frame.topLeft());
}

QIcon AppIcon() {
  // Raw premultiplied ARGB words, little-endian, as tools/app_icon writes
  // them; the pixels are used where the resource lies, not decoded.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
  QIcon icon;
  for (int size : {16, 24, 32, 44, 48, 64, 88, 128}) {
    const QResource rendition(QStringLiteral(":/icons/marevo_%1.argb").arg(size));
    if (rendition.compressionAlgorithm() != QResource::NoCompression || rendition.size() != qint64(size) * size * 4) continue;
    icon.addPixmap(QPixmap::fromImage(
        QImage(rendition.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied)));
  }
  return icon;
}

}  // namespace mv::ui
