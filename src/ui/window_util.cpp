/*
 * Helpers for top-level windows: centring on the screen, building the program's icon from raw
 * pixel renditions in the resources, and fixing a control's text colour.
 */
#include "ui/window_util.h"

#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QResource>
#include <QScreen>

#include "ui/app_icon_files.h"

namespace mv::ui {

void CenterOnScreen(QWidget* window) {
  // Activating the layout first gives the window its final size, so the frame that is centred is
  // the one that will show.
  if (window->layout()) window->layout()->activate();
  const QScreen* screen = window->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QRect frame = window->frameGeometry();
  frame.moveCenter(area.center());
  window->move(frame.topLeft());
}

QIcon AppIcon() {
  // The pixels are used where the resource lies, not decoded.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
  QIcon icon;
  for (int size : kAppIconSizes) {
    const QResource rendition(QStringLiteral(":/icons/") + AppIconFileName(size));
    // A rendition is used only when stored uncompressed and exactly size×size×4 bytes, e.g. 32
    // gives 4096; others are skipped, so the icon can end with fewer sizes or none.
    if (rendition.compressionAlgorithm() != QResource::NoCompression || rendition.size() != qint64(size) * size * 4) continue;
    icon.addPixmap(QPixmap::fromImage(
        QImage(rendition.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied)));
  }
  return icon;
}

void SetTextColour(QWidget* control, const QColor& colour) {
  QPalette palette = control->palette();
  palette.setColor(QPalette::WindowText, colour);
  control->setPalette(palette);
  // A style sheet of its own outranks the skin's rules, however specific.
  control->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
}

}  // namespace mv::ui
