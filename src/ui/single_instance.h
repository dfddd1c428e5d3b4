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
#include <QLockFile>
#include <QObject>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mv::platform {
class LocalListener;
}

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
  [[nodiscard]] static bool Send(const QByteArray& command);

 signals:
  void raiseRequested();
  void languageRequested(int which);

 private:
  // Takes the lines the listener's thread left (queued from that thread).
  Q_INVOKABLE void DrainInbox();
  void Take(std::string line);  // on the listener's thread

  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<platform::LocalListener> listener_;
  // Lines wait here under their own lock; one queued call at a time tells
  // the UI thread to take them.
  std::mutex inboxMutex_;
  std::vector<std::string> inbox_;
  bool wakePosted_ = false;
};

}  // namespace mv::ui
