/*
 * Lets one process per user run. Acquire takes a lock file and, while holding it, listens on a
 * local socket; a later start that finds the lock held sends "raise" to that socket. Lines arrive
 * on the listener's thread through Take, which queues them under inboxMutex_ and posts at most one
 * queued DrainInbox call. DrainInbox runs on this object's thread, swaps the batch out and emits
 * one signal per recognised command.
 */
#include "ui/single_instance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/local_listener.h"
#include "platform/local_socket.h"

namespace mv::ui {
namespace {

// The longest command line the listener is given as a limit.
constexpr std::size_t kMaxLine = 256;

}  // namespace

QString SingleInstance::InstanceName() {
  return QStringLiteral("0x9bf663eb, 0x6a98, 0x4aee, 0xae, 0xaf, 0xa1, 0x2d, 0x69, 0x87, 0x93, 0xe7");
}

// The lock and the socket share the runtime folder and the name; they differ only by the ".lock"
// suffix.
QString SingleInstance::LockPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + InstanceName() +
         QStringLiteral(".lock");
}

QString SingleInstance::SocketPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + InstanceName();
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  // The listener's thread has ended once it is gone; a wake-up still queued
  // goes with this object.
  listener_.reset();
  // The listener goes before the lock, so no new line reaches Take once the lock is released.
  if (lock_) lock_->unlock();
}

SingleInstance::Outcome SingleInstance::Acquire() {
  lock_ = std::make_unique<QLockFile>(LockPath());
  // Only a lock whose holder is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  // tryLock(0) does not wait. Any error other than LockFailedError means the lock cannot be made
  // at all.
  if (!lock_->tryLock(0)) {
    if (lock_->error() != QLockFile::LockFailedError) return Outcome::kFailed;
    // The running copy may still be setting up its socket.
    const QDeadlineTimer deadline(3000);
    while (!Send("raise") && !deadline.hasExpired()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Outcome::kSecond;
  }
  // We hold the lock: a socket left by a crashed run is ours to replace.
  int error = 0;
  listener_ = platform::LocalListener::Listen(
      QFile::encodeName(SocketPath()).toStdString(), [this](std::string line) { Take(std::move(line)); },
      {kMaxLine, 16}, &error);
  // A failed listen is only reported: the process still runs as the first instance, just without
  // taking commands.
  if (!listener_)
    std::fprintf(stderr, "marevo: cannot listen on %s: %s\n", qPrintable(SocketPath()), std::strerror(error));
  return Outcome::kFirst;
}

bool SingleInstance::Send(const QByteArray& command) {
  auto socket = platform::LocalSocket::Connect(QFile::encodeName(SocketPath()).toStdString());
  // The newline ends the line, so the listener sees one complete command.
  return socket && socket->Send((command + '\n').toStdString());
}

void SingleInstance::Take(std::string line) {
  std::lock_guard lock(inboxMutex_);
  inbox_.push_back(std::move(line));
  // A wake-up that is already queued will drain this line too, so only the first line after a
  // drain posts one.
  if (wakePosted_) return;
  wakePosted_ = true;
  // Invoked by name across threads, which is why DrainInbox is Q_INVOKABLE.
  QMetaObject::invokeMethod(this, "DrainInbox", Qt::QueuedConnection);
}

void SingleInstance::DrainInbox() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(inboxMutex_);
    // Swapping under the lock and handling the lines outside it keeps Take from waiting while
    // signals run. Clearing wakePosted_ under the same lock makes any later line post a new call.
    lines.swap(inbox_);
    wakePosted_ = false;
  }
  for (const auto& line : lines) {
    const Command c = ParseCommand(QByteArray::fromStdString(line));
    if (c.kind == Command::kRaise) emit raiseRequested();
    if (c.kind == Command::kLanguage) emit languageRequested(c.language);
  }
}

SingleInstance::Command SingleInstance::ParseCommand(const QByteArray& raw) {
  const QByteArray line = raw.trimmed();
  if (line == "raise") return {Command::kRaise, 2};
  const QByteArray prefix = "language ";
  // Any other line gives kNone, which DrainInbox ignores.
  if (!line.startsWith(prefix)) return {};
  bool ok = false;
  // Text after the prefix that is not a number gives 2; for example, "language 1" gives 1.
  const int which = line.mid(prefix.size()).trimmed().toInt(&ok);
  return {Command::kLanguage, ok ? which : 2};
}

}  // namespace mv::ui
