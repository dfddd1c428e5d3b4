#include "ui/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>

namespace mv::ui {
namespace {

constexpr qsizetype kMaxLine = 256;

}  // namespace

QString SingleInstance::InstanceName() {
  return QStringLiteral("0x9bf663eb, 0x6a98, 0x4aee, 0xae, 0xaf, 0xa1, 0x2d, 0x69, 0x87, 0x93, 0xe7");
}

QString SingleInstance::LockPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + InstanceName() +
         QStringLiteral(".lock");
}

QString SingleInstance::SocketPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + InstanceName();
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

SingleInstance::Outcome SingleInstance::Acquire() {
  lock_ = std::make_unique<QLockFile>(LockPath());
  // Only a lock whose holder is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() != QLockFile::LockFailedError) return Outcome::kFailed;
    // The running copy may still be setting up its socket.
    const QDeadlineTimer deadline(3000);
    while (!Send("raise") && !deadline.hasExpired()) QThread::msleep(100);
    return Outcome::kSecond;
  }
  // We hold the lock: a socket left by a crashed run is ours to replace.
  QLocalServer::removeServer(SocketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(SocketPath()))
    std::fprintf(stderr, "marevo: cannot listen on %s\n", qPrintable(SocketPath()));
  return Outcome::kFirst;
}

bool SingleInstance::Send(const QByteArray& command, int waitMs) {
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(waitMs)) return false;
  socket.write(command + '\n');
  const bool ok = socket.waitForBytesWritten(waitMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(waitMs);
  return ok;
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        const Command c = ParseCommand(socket->readLine(kMaxLine + 2));
        if (c.kind == Command::kRaise) emit raiseRequested();
        if (c.kind == Command::kLanguage) emit languageRequested(c.language);
      }
      // A peer that sends an endless line is dropped.
      if (socket->bytesAvailable() > kMaxLine) socket->abort();
    });
  }
}

SingleInstance::Command SingleInstance::ParseCommand(const QByteArray& raw) {
  const QByteArray line = raw.trimmed();
  if (line == "raise") return {Command::kRaise, 2};
  const QByteArray prefix = "language ";
  if (!line.startsWith(prefix)) return {};
  bool ok = false;
  const int which = line.mid(prefix.size()).trimmed().toInt(&ok);
  return {Command::kLanguage, ok ? which : 2};
}

}  // namespace mv::ui
