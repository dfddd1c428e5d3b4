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

}  // namespace mv::ui
