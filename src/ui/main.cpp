// The client's entry point. For now it runs the start-up steps that need no
// window and reports how they went.
#include <QApplication>
#include <QMessageBox>

#include <clocale>
#include <cstdio>

#include "app/language.h"
#include "app/startup.h"

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  QApplication app(argc, argv);
  const bool ok = mv::startup::LoadStartupConfiguration([](const std::string& text) {
    // No language table is loaded yet when the config folder is missing.
    const QString shown = text.empty()
        ? QStringLiteral("The folder \"config\" is missing. Start the program from its installation folder.")
        : QString::fromStdString(text);
    QMessageBox::critical(nullptr, QString::fromStdString(mv::lang::Translate("msg_title")), shown);
  });
  if (!ok) return 1;
  std::printf("language %s loaded\n", mv::lang::CurrentLanguage().c_str());
  return 0;
}
