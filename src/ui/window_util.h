#pragma once
#include <QWidget>

namespace mv::ui {

// Puts a top-level window in the middle of its screen's free area.
void CenterOnScreen(QWidget* window);

}  // namespace mv::ui
