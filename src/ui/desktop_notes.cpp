#include "ui/desktop_notes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QVariantMap>

namespace mv::ui {
namespace {

constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// A service that does not answer in this time is taken as having failed,
// so the next note is not held up for long.
constexpr int kCallTimeoutMs = 5000;

QString Service() { return QString::fromLatin1(DesktopNotes::kService); }

QDBusMessage Call(const char* method) {
  return QDBusMessage::createMethodCall(Service(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                        QString::fromLatin1(method));
}

}  // namespace

struct DesktopNotes::Bus {
  QDBusConnection connection = QDBusConnection::sessionBus();
  QDBusServiceWatcher watcher;
  bool activatable = false;  // started by the bus when first called
  std::optional<QDBusPendingCall> notify;  // the last Notify sent
};

DesktopNotes::DesktopNotes(QObject* parent) : QObject(parent), bus_(std::make_unique<Bus>()) {
  QDBusConnection& bus = bus_->connection;
  if (!bus.isConnected() || !bus.interface()) return;
  const QDBusReply<bool> running = bus.interface()->isServiceRegistered(Service());
  const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
  bus_->activatable = activatable.isValid() && activatable.value().contains(Service());
  available_ = (running.isValid() && running.value()) || bus_->activatable;

  // A notification daemon may come and go with the desktop's session.
  bus_->watcher.setConnection(bus);
  bus_->watcher.setWatchMode(QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
  bus_->watcher.addWatchedService(Service());
  connect(&bus_->watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    available_ = true;
    markup_.reset();
  });
  connect(&bus_->watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    available_ = bus_->activatable;
    id_ = 0;  // its notes went with it
    markup_.reset();
  });
  bus.connect(Service(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
              QStringLiteral("NotificationClosed"), this, SLOT(OnClosed(uint, uint)));
}

DesktopNotes::~DesktopNotes() {
  // The note does not outlive the program's icon: one still on its way is
  // waited for (briefly), so that it can be closed too.
  if (waiting_ && bus_->notify) {
    bus_->notify->waitForFinished();
    const QDBusPendingReply<uint> reply = *bus_->notify;
    if (!reply.isError()) id_ = reply.value();
  }
  if (id_ != 0 && available_) {
    QDBusMessage m = Call("CloseNotification");
    m << id_;
    bus_->connection.call(m, QDBus::NoBlock);
  }
}

QString DesktopNotes::BodyText(const QString& text, bool serviceReadsMarkup) {
  return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

void DesktopNotes::Show(const QString& title, const QString& text, int timeoutMs) {
  closeQueued_ = false;
  const Note note{title, text, timeoutMs};
  if (waiting_) {
    queued_ = note;
    return;
  }
  Send(note);
}

void DesktopNotes::Close() {
  queued_.reset();
  if (waiting_) {
    closeQueued_ = true;
    return;
  }
  CloseNow();
}

void DesktopNotes::Send(const Note& note) {
  waiting_ = true;
  if (markup_) {
    SendNotify(note);
    return;
  }
  // Whether bodies are read as markup decides how texts from the service
  // (server names) are put in them.
  auto* watcher = new QDBusPendingCallWatcher(bus_->connection.asyncCall(Call("GetCapabilities"), kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, note](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QStringList> reply = *w;
    w->deleteLater();
    markup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
    SendNotify(note);
  });
}

void DesktopNotes::SendNotify(const Note& note) {
  QDBusMessage m = Call("Notify");
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName().isEmpty()
                                                    ? QStringLiteral("marevo")
                                                    : QGuiApplication::desktopFileName());
  m << QGuiApplication::applicationDisplayName() << id_ << QString() << note.title
    << BodyText(note.text, markup_.value_or(true)) << QStringList() << hints << note.timeoutMs;
  bus_->notify = bus_->connection.asyncCall(m, kCallTimeoutMs);
  auto* watcher = new QDBusPendingCallWatcher(*bus_->notify, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (!reply.isError()) id_ = reply.value();
    Answered();
  });
}

void DesktopNotes::Answered() {
  waiting_ = false;
  if (queued_) {
    const Note next = *queued_;
    queued_.reset();
    Send(next);
  } else if (closeQueued_) {
    closeQueued_ = false;
    CloseNow();
  }
}

void DesktopNotes::CloseNow() {
  if (id_ == 0) return;
  QDBusMessage m = Call("CloseNotification");
  m << id_;
  id_ = 0;
  bus_->connection.asyncCall(m, kCallTimeoutMs);
}

void DesktopNotes::OnClosed(uint id, uint) {
  // Expired or dismissed: the next note is a new one.
  if (id == id_ && !waiting_) id_ = 0;
}

}  // namespace mv::ui
