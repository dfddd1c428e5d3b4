/*
 * Builds a request with the translated caption, then either returns the installed hook's answer or
 * shows a modal plain-text box and returns the button pressed.
 */
#include "ui/message_box.h"

#include "app/language.h"

namespace mv::ui {
namespace {

// A function-local static exists on first use, whatever the order of static initialisation.
MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

QMessageBox::StandardButton DoMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                         QMessageBox::Icon icon) {
  const MessageBoxRequest request{text, QString::fromStdString(lang::Translate("msg_title")), buttons, icon};
  if (Hook()) return Hook()(request);
  QMessageBox box(request.icon, request.caption, request.text, request.buttons);
  // Markup in the message text is shown as written, not rendered.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace mv::ui
