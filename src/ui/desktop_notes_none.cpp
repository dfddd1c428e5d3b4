// Where the toolkit has no D-Bus (Windows builds), there is no notification
// service to talk to: the tray icon shows its balloons itself.
#include "ui/desktop_notes.h"

namespace mv::ui {

struct DesktopNotes::Bus {};

DesktopNotes::DesktopNotes(QObject* parent) : QObject(parent) {}
DesktopNotes::~DesktopNotes() = default;

QString DesktopNotes::BodyText(const QString& text, bool serviceReadsMarkup) {
  return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

void DesktopNotes::Show(const QString&, const QString&, int) {}
void DesktopNotes::Close() {}
void DesktopNotes::Send(const Note&) {}
void DesktopNotes::SendNotify(const Note&) {}
void DesktopNotes::Answered() {}
void DesktopNotes::CloseNow() {}
void DesktopNotes::OnClosed(uint, uint) {}

}  // namespace mv::ui
