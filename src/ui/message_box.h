#pragma once
// Every message box of the program goes through DoMessageBox: no owner
// window, the caption is the translation of "msg_title". Tests install a hook
// that answers the boxes instead of showing them.
#include <QMessageBox>
#include <QString>

#include <functional>

namespace mv::ui {

struct MessageBoxRequest {
  QString text;
  QString caption;
  QMessageBox::StandardButtons buttons;
  QMessageBox::Icon icon;
};

using MessageBoxHook = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;

// An empty hook restores the real boxes. UI thread only.
void SetMessageBoxHook(MessageBoxHook hook);

QMessageBox::StandardButton DoMessageBox(const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::Icon icon = QMessageBox::NoIcon);

}  // namespace mv::ui
