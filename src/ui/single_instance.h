#pragma once
// One running client per user. The first start holds a lock file in the
// user's runtime folder and listens on a local socket of the same name; a
// second start finds the lock, asks the first over the socket to bring its
// window to the front, and ends.
//
// The socket takes one command per line:
//   "raise"        bring the log-in or main window to the front
//   "language <n>" switch the main window's language without saving it
//                  (0 Simplified Chinese, 1 Traditional Chinese, else English)
#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <memory>

namespace mv::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The name of the lock and of the socket.
  static QString InstanceName();
  static QString LockPath();
  static QString SocketPath();

  // One command line from the socket.
  struct Command {
    enum Kind { kNone, kRaise, kLanguage } kind = kNone;
    int language = 2;
  };
  static Command ParseCommand(const QByteArray& line);

  enum class Outcome {
    kFirst,    // this process runs; the socket listens
    kSecond,   // another one runs and was asked to raise its window
    kFailed,   // the lock cannot be made
  };

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  Outcome Acquire();

  // Sends one command line to the running instance; false when none takes it.
  static bool Send(const QByteArray& command, int waitMs = 2000);

 signals:
  void raiseRequested();
  void languageRequested(int which);

 private:
  void OnConnection();

  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace mv::ui
