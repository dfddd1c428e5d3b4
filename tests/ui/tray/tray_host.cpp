// A stand-in notification area for the tray tests: a StatusNotifierWatcher
// with a host, a notification server, and a control object through which a
// test reads what the desktop would show (icon, tooltip, balloons, menu) and
// clicks like a user. Prints "ready" once its names are on the session bus.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cstdio>

namespace {

QDBusConnection Bus() { return QDBusConnection::sessionBus(); }

struct Item {
  QString service;  // the sender's bus name
  QString path;     // object path of the item
};

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
  Q_PROPERTY(int ProtocolVersion READ Version)

 public:
  QStringList Items() const {
    QStringList out;
    for (const Item& i : items) out << i.service + i.path;
    return out;
  }
  bool HostRegistered() const { return true; }
  int Version() const { return 0; }

  QList<Item> items;

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath) {
    Item item;
    item.service = message().service();
    item.path = serviceOrPath.startsWith('/') ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
    items << item;
    emit StatusNotifierItemRegistered(item.service + item.path);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();
};

// A notification server as the desktop's: a note replaced by id keeps its
// id, CloseNotification takes it down and says so. Every call is recorded;
// `open` is what the desktop shows now.
class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QJsonArray shown;          // Notify calls, and {"closed": id} for each close
  QMap<uint, QJsonObject> open;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)app;
    (void)icon;
    (void)actions;
    (void)hints;
    const uint id = replaces != 0 && open.contains(replaces) ? replaces : ++lastId_;
    const QJsonObject note{{"title", summary}, {"text", body}, {"timeout", timeout},
                           {"id", static_cast<int>(id)}, {"replaces", static_cast<int>(replaces)}};
    shown.append(note);
    open[id] = note;
    return id;
  }
  void CloseNotification(uint id) {
    shown.append(QJsonObject{{"closed", static_cast<int>(id)}});
    if (open.remove(id)) emit NotificationClosed(id, 3);
  }
  // Bodies are read as markup, as most desktops' servers do.
  QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("body-markup")}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("tray-host");
  }

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action);

 private:
  uint lastId_ = 0;
};

// One node of a dbusmenu layout: (ia{sv}av).
QJsonObject ReadLayout(const QDBusArgument& arg) {
  QJsonObject node;
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  node["id"] = id;
  node["label"] = props.value("label").toString().remove('&');
  node["enabled"] = props.value("enabled", true).toBool();
  node["visible"] = props.value("visible", true).toBool();
  node["checked"] = props.value("toggle-state", 0).toInt() == 1;
  node["type"] = props.value("type").toString();
  QJsonArray children;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    children.append(ReadLayout(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  if (!children.isEmpty()) node["children"] = children;
  return node;
}

// Reads an array of (width, height, bytes) pixmaps; the count of non-empty ones.
int ReadPixmaps(const QDBusArgument& arg) {
  int images = 0;
  arg.beginArray();
  while (!arg.atEnd()) {
    arg.beginStructure();
    int w = 0, h = 0;
    QByteArray bytes;
    arg >> w >> h >> bytes;
    arg.endStructure();
    if (w > 0 && h > 0 && !bytes.isEmpty()) ++images;
  }
  arg.endArray();
  return images;
}

class Control : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.marevo.TrayTestHost")

 public:
  Control(Watcher* watcher, Notifications* notes) : watcher_(watcher), notes_(notes) {}

 public slots:
  // Everything the desktop shows now, as JSON.
  QString Dump() {
    QJsonObject out;
    out["notifications"] = notes_->shown;
    QJsonArray open;
    for (const QJsonObject& note : std::as_const(notes_->open)) open.append(note);
    out["open"] = open;
    QJsonArray items;
    for (const Item& item : watcher_->items) {
      if (!Bus().interface()->isServiceRegistered(item.service)) continue;
      QJsonObject o;
      const QVariant tip = Property(item, "ToolTip");
      if (tip.canConvert<QDBusArgument>()) {
        const auto arg = tip.value<QDBusArgument>();
        QString iconName, title, subTitle;
        arg.beginStructure();
        arg >> iconName;
        (void)ReadPixmaps(arg);
        arg >> title >> subTitle;
        arg.endStructure();
        o["tooltip"] = title;
        o["tooltipText"] = subTitle;
      }
      const QVariant pixmaps = Property(item, "IconPixmap");
      int images = 0;
      if (pixmaps.canConvert<QDBusArgument>()) images = ReadPixmaps(pixmaps.value<QDBusArgument>());
      o["iconImages"] = images;
      o["iconName"] = Property(item, "IconName").toString();
      o["status"] = Property(item, "Status").toString();
      const QString menu = Property(item, "Menu").value<QDBusObjectPath>().path();
      o["menuPath"] = menu;
      if (!menu.isEmpty()) {
        CallMenu(item, menu, "AboutToShow", {0});
        const QDBusMessage reply = CallMenu(item, menu, "GetLayout", {0, -1, QStringList()});
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
          o["menu"] = ReadLayout(reply.arguments().at(1).value<QDBusArgument>());
      }
      items.append(o);
    }
    out["items"] = items;
    return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
  }

  // A click on the menu item with that id.
  bool Click(int id) {
    for (const Item& item : watcher_->items) {
      const QString menu = Property(item, "Menu").value<QDBusObjectPath>().path();
      if (menu.isEmpty()) continue;
      CallMenu(item, menu, "AboutToShow", {0});
      const QDBusMessage reply = CallMenu(item, menu, "Event",
                                          {id, QStringLiteral("clicked"),
                                           QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
      return reply.type() == QDBusMessage::ReplyMessage;
    }
    return false;
  }

  // The user's activation of the icon (a click on it): the newest icon
  // that still answers (a program that was killed leaves its entry).
  bool Activate() {
    for (auto it = watcher_->items.rbegin(); it != watcher_->items.rend(); ++it) {
      QDBusMessage m = QDBusMessage::createMethodCall(it->service, it->path,
                                                      QStringLiteral("org.kde.StatusNotifierItem"),
                                                      QStringLiteral("Activate"));
      m << 0 << 0;
      if (Bus().call(m).type() == QDBusMessage::ReplyMessage) return true;
    }
    return false;
  }

  void ClearNotifications() { notes_->shown = QJsonArray(); }

  // Takes the notification server off the bus (a desktop without one) or
  // puts it back; what it showed is gone either way.
  bool SetNotificationServer(bool present) {
    notes_->open.clear();
    const QString name = QStringLiteral("org.freedesktop.Notifications");
    return present ? Bus().registerService(name) : Bus().unregisterService(name);
  }

 private:
  static QVariant Property(const Item& item, const char* name) {
    QDBusMessage m = QDBusMessage::createMethodCall(item.service, item.path,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
    m << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
    const QDBusMessage reply = Bus().call(m, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
  }
  static QDBusMessage CallMenu(const Item& item, const QString& path, const char* method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(item.service, path, QStringLiteral("com.canonical.dbusmenu"),
                                                    QString::fromLatin1(method));
    m.setArguments(args);
    return Bus().call(m, QDBus::Block, 5000);
  }

  Watcher* watcher_;
  Notifications* notes_;
};

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  Watcher watcher;
  Notifications notes;
  Control control(&watcher, &notes);
  const auto all = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                   QDBusConnection::ExportAllProperties;
  if (!Bus().registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, all) ||
      !Bus().registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notes, all) ||
      !Bus().registerObject(QStringLiteral("/Host"), &control, all) ||
      !Bus().registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) ||
      !Bus().registerService(QStringLiteral("org.freedesktop.Notifications")) ||
      !Bus().registerService(QStringLiteral("org.marevo.TrayTestHost"))) {
    std::fprintf(stderr, "tray_host: cannot take the bus names\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "tray_host.moc"
