#include "ui/window_util.h"

#include <QLayout>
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
  QIcon icon;
  for (int size : {16, 24, 32, 44, 48, 64, 88, 128})
    icon.addFile(QStringLiteral(":/icons/marevo_%1.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace mv::ui
