#pragma once
// Helpers shared by the window tests.
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVector>

#include <filesystem>
#include <string>

#include "app/language.h"
#include "app/log.h"
#include "ui/message_box.h"

namespace mv::test {

// A fresh program folder that is the current directory while it lives:
// "config", the shipped language tables and the skin, the log inside it.
class ProgramFolder {
 public:
  explicit ProgramFolder(const char* language = "eng") : old_(QDir::currentPath()) {
    QDir::setCurrent(dir_.path());
    QDir().mkpath(QStringLiteral("config"));
    std::filesystem::copy(MV_RES_DIR "/language", "language", std::filesystem::copy_options::recursive);
    QFile::copy(QStringLiteral(MV_RES_DIR "/skin.sk"), QStringLiteral("skin.sk"));
    log::SetLogPath(Path("err.log").toStdString());
    log::ResetLog();
    lang::SetLanguage(language);
    lang::LoadStringTable();
  }
  ~ProgramFolder() { QDir::setCurrent(old_); }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  QString Path(const QString& name = {}) const { return name.isEmpty() ? dir_.path() : dir_.filePath(name); }
  QString Path(const char* name) const { return Path(QString::fromUtf8(name)); }

 private:
  QTemporaryDir dir_;
  QString old_;
};

// Answers every message box with `answer` and keeps what was asked.
class BoxRecorder {
 public:
  explicit BoxRecorder(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    ui::SetMessageBoxHook([this, answer](const ui::MessageBoxRequest& r) {
      boxes.push_back(r);
      return answer;
    });
  }
  ~BoxRecorder() { ui::SetMessageBoxHook({}); }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  QStringList Texts() const {
    QStringList out;
    for (const auto& b : boxes) out << b.text;
    return out;
  }

  QVector<ui::MessageBoxRequest> boxes;
};

inline QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

// A private runtime folder (0700), as the desktop gives each user. Its path
// is short, as socket paths are limited to 107 bytes.
class RuntimeFolder {
 public:
  RuntimeFolder() : dir_(QStringLiteral("/tmp/mvrt-XXXXXX")) {
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString Path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

}  // namespace mv::test
