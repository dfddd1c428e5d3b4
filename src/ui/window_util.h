#pragma once
#include <QColor>
#include <QIcon>
#include <QWidget>

namespace mv::ui {

// Puts a top-level window in the middle of its screen's free area.
void CenterOnScreen(QWidget* window);

// The program's icon, from its renditions at the sizes it is shown (no
// vector picture to parse and render on the way to a first frame).
QIcon AppIcon();

// Draws the control's text in `colour` in every state, whatever the skin's
// rules for text: the colour is part of what the control says.
void SetTextColour(QWidget* control, const QColor& colour);

}  // namespace mv::ui
