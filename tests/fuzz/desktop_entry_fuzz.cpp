// Text the windows read from outside: desktop entries and mimeapps.list
// files (to find the web handler), and command lines from the local socket.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "ui/hyperlink.h"
#include "ui/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  const QString exec = mv::ui::DesktopFileValue(text, QStringLiteral("Desktop Entry"), QStringLiteral("Exec"));
  if (exec.size() > text.size()) std::abort();
  (void)mv::ui::DesktopFileValue(text, QStringLiteral("Default Applications"), QStringLiteral("text/html"));
  const QStringList command = mv::ui::CHyperLink::HandlerCommand(exec, QStringLiteral("http://h/"));
  if (command.isEmpty() || command.last() != QStringLiteral("http://h/")) std::abort();
  const auto c = mv::ui::SingleInstance::ParseCommand(bytes);
  if (c.kind != mv::ui::SingleInstance::Command::kLanguage && c.language != 2) std::abort();
  return 0;
}
