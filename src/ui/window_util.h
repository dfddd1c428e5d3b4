#pragma once
#include <QIcon>
#include <QWidget>

namespace mv::ui {

// Puts a top-level window in the middle of its screen's free area.
void CenterOnScreen(QWidget* window);

// The program's icon, from its renditions at the sizes it is shown (no
// vector picture to parse and render on the way to a first frame).
QIcon AppIcon();

}  // namespace mv::ui
