// The main window's tray icon on a desktop with a notification area (the
// stand-in host of tray_host.cpp on the session bus, under a virtual X
// server): icon, tip, balloons, the menu and its commands, the double click.
#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QAbstractItemView>

#include "app/exit_flag.h"
#include "app/language.h"
#include "mainwin/fake_engine.h"
#include "test_support.h"
#include "ui/desktop_notes.h"
#include "ui/dialog_texts.h"
#include "ui/main_dialog.h"
#include "ui/tray_icon.h"
#include "ui_test_support.h"

using namespace mv;

namespace {

// Calls the host without blocking this thread: the host calls back into our
// icon while it answers.
QDBusMessage CallHost(const char* method, const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.marevo.TrayTestHost"), QStringLiteral("/Host"),
                                                  QStringLiteral("org.marevo.TrayTestHost"),
                                                  QString::fromLatin1(method));
  m.setArguments(args);
  QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(m, 10000);
  QDBusPendingCallWatcher watcher(call);
  QSignalSpy done(&watcher, &QDBusPendingCallWatcher::finished);
  if (!watcher.isFinished()) done.wait(10000);
  return watcher.reply();
}

QJsonObject Dump() {
  const QDBusMessage reply = CallHost("Dump");
  if (reply.arguments().isEmpty()) return {};
  return QJsonDocument::fromJson(reply.arguments().front().toString().toUtf8()).object();
}

QJsonObject OnlyItem(const QJsonObject& dump) {
  const QJsonArray items = dump["items"].toArray();
  return items.size() == 1 ? items.first().toObject() : QJsonObject{};
}

QStringList Balloons(const QJsonObject& dump) {
  QStringList out;
  for (const auto& n : dump["notifications"].toArray()) {
    const QJsonObject o = n.toObject();
    if (o.contains("text")) out << o["title"].toString() + "|" + o["text"].toString();
  }
  return out;
}

// Menu entries by label: enabled, checked; sub-menus flattened.
void Flatten(const QJsonObject& node, QMap<QString, QJsonObject>& out) {
  for (const auto& c : node["children"].toArray()) {
    const QJsonObject child = c.toObject();
    if (!child["label"].toString().isEmpty()) out[child["label"].toString()] = child;
    Flatten(child, out);
  }
}

QMap<QString, QJsonObject> Menu(const QJsonObject& item) {
  QMap<QString, QJsonObject> out;
  Flatten(item["menu"].toObject(), out);
  return out;
}

QString Ids(const char* key) { return QString::fromStdString(lang::LookupIds(key)); }

// The notes the desktop shows now, as "id|text".
QStringList OpenNotes(const QJsonObject& dump) {
  QStringList out;
  for (const auto& n : dump["open"].toArray())
    out << QString::number(n.toObject()["id"].toInt()) + "|" + n.toObject()["text"].toString();
  return out;
}

// The Notify calls as "replaces>id", and the closes as "close id".
QStringList NoteCalls(const QJsonObject& dump) {
  QStringList out;
  for (const auto& n : dump["notifications"].toArray()) {
    const QJsonObject o = n.toObject();
    if (o.contains("closed")) out << "close " + QString::number(o["closed"].toInt());
    else out << QString::number(o["replaces"].toInt()) + ">" + QString::number(o["id"].toInt());
  }
  return out;
}

// A window over a scripted engine with one server, shown (its started note
// asked for).
struct TrayWindow {
  explicit TrayWindow(const char* entry) {
    test::WriteBytes("config/config.ini", "[Setting]\nlanguage=eng\nauto_ping=0\n");
    test::WriteBytes("config/version.ini", "[URL]\n");
    app::ExitPending().store(0);
    ui::MainDialogServices services;
    services.engine = engine;
    services.updaterRunning = [] { return false; };
    dlg = std::make_unique<ui::CTesvorClientDlg>(services);
    dlg->show();
    QVERIFY(dlg->Servers().AddServerEntry(entry));
    const QRect rect = dlg->ServerList()->visualRect(dlg->ServerList()->model()->index(0, 0));
    QTest::mouseClick(dlg->ServerList()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTRY_COMPARE(dlg->CurrentIndex(), 0);
  }
  ~TrayWindow() {
    if (engine->connected.load()) engine->ReportDisconnected();
    dlg->CloseSession();
  }
  void Connect() {
    qobject_cast<QAbstractButton*>(ui::FindControl(dlg.get(), 1019))->click();
    engine->ReportConnected();
    QTRY_VERIFY(engine->connected.load() && !dlg->isVisible());
  }
  void Disconnect() {
    qobject_cast<QAbstractButton*>(ui::FindControl(dlg.get(), 1019))->click();
    engine->ReportDisconnected();
    QTRY_VERIFY(dlg->isVisible());
  }

  test::ProgramFolder folder;
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  std::unique_ptr<ui::CTesvorClientDlg> dlg;
};

constexpr const char* kEntry = "a,日本|n,jp-1|i,127.0.0.12|d,desc|s,1|c,1|m,4|u,1194|t,443";

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

 private slots:
  void fieldsAreCutToTheirSize_data();
  void fieldsAreCutToTheirSize();
  void trayThroughASession();
  void notesAreOneReplacedAndClosed();
  void withoutANotificationServerTheIconShowsThem();
};

void TrayTest::fieldsAreCutToTheirSize_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("units");
  QTest::addColumn<QString>("expected");
  QTest::newRow("short") << "abc" << 127 << "abc";
  QTest::newRow("exact") << QString(63, 'x') << 63 << QString(63, 'x');
  QTest::newRow("long") << QString(300, 'y') << 255 << QString(255, 'y');
  // A character outside the basic plane is never split.
  QTest::newRow("pair at the edge") << QString(62, 'z') + QString::fromUtf8("😀") << 63 << QString(62, 'z');
  QTest::newRow("format marks kept") << "%s %d" << 127 << "%s %d";
}

void TrayTest::fieldsAreCutToTheirSize() {
  QFETCH(QString, text);
  QFETCH(int, units);
  QFETCH(QString, expected);
  QCOMPARE(ui::CutToField(text, units), expected);
}

void TrayTest::trayThroughASession() {
  QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
  test::ProgramFolder folder;
  test::WriteBytes("config/config.ini", "[Setting]\nlanguage=eng\nauto_ping=0\n");
  test::WriteBytes("config/version.ini", "[URL]\n");
  test::BoxRecorder boxes;
  app::ExitPending().store(0);
  auto engine = std::make_shared<test::FakeEngine>();
  ui::MainDialogServices services;
  services.engine = engine;
  services.updaterRunning = [] { return false; };
  ui::CTesvorClientDlg dlg(services);
  dlg.show();
  QVERIFY(dlg.Servers().AddServerEntry(kEntry));

  // The icon with its fixed tip and the started balloon.
  QVERIFY(dlg.Tray().Enabled());
  QJsonObject dump;
  QTRY_VERIFY((dump = Dump(), !OnlyItem(dump).isEmpty()));
  QJsonObject item = OnlyItem(dump);
  // The desktop shows the balloon's text while it asks for attention, then
  // the tip.
  QCOMPARE(dlg.Tray().Icon()->toolTip(), test::Tr("msg_dclick_tip"));
  QTRY_COMPARE_WITH_TIMEOUT(OnlyItem(Dump())["tooltip"].toString(), test::Tr("msg_dclick_tip"), 6000);
  QVERIFY(item["iconImages"].toInt() > 0 || !item["iconName"].toString().isEmpty());
  QCOMPARE(Balloons(dump), QStringList{test::Tr("msg_tooltip_title") + "|" + test::Tr("msg_tes_started")});
  QCOMPARE(dump["notifications"].toArray().first().toObject()["timeout"].toInt(), 2000);

  // The menu: resource texts replaced by the table's, About the default,
  // the language sub-menu with the current language checked.
  auto menu = Menu(item);
  for (const char* key : {"IDM_ABOUTBOX", "ID_MENU_SETTING", "ID_MENU_AUTO_SWITCH", "IDM_EXIT"})
    QVERIFY2(menu.contains(Ids(key)), key);
  QVERIFY(menu.contains(Ids("ID_MENU_LANGUAGE")));
  QVERIFY(menu[Ids("ID_MENU_AUTO_SWITCH")]["enabled"].toBool());
  QVERIFY(menu["English"]["checked"].toBool());
  QVERIFY(!menu["简体中文"]["checked"].toBool());
  QCOMPARE(dlg.Tray().Menu()->defaultAction()->text(), Ids("IDM_ABOUTBOX"));

  // Connected: the server's balloon, the window in the tray, the settings
  // items greyed.
  CallHost("ClearNotifications");
  const QRect rect = dlg.ServerList()->visualRect(dlg.ServerList()->model()->index(0, 0));
  QTest::mouseClick(dlg.ServerList()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
  QTRY_COMPARE(dlg.CurrentIndex(), 0);
  qobject_cast<QAbstractButton*>(ui::FindControl(&dlg, 1019))->click();
  engine->ReportConnected();
  QTRY_VERIFY(!dlg.isVisible());
  QVERIFY(!dlg.isMinimized());
  dump = Dump();
  item = OnlyItem(dump);
  QCOMPARE(Balloons(dump), QStringList{test::Tr("msg_tooltip_title") + "|[jp-1]" + test::Tr("str_connect_ok")});
  menu = Menu(item);
  QVERIFY(!menu[Ids("ID_MENU_AUTO_SWITCH")]["enabled"].toBool());
  QVERIFY(!menu[Ids("ID_MENU_SETTING")]["enabled"].toBool());
  QVERIFY(menu[Ids("IDM_ABOUTBOX")]["enabled"].toBool());

  // A click on the icon brings the window back.
  QVERIFY(CallHost("Activate").type() == QDBusMessage::ReplyMessage);
  QTRY_VERIFY(dlg.isVisible());

  // Disconnect: two balloons, in order; the items usable again.
  CallHost("ClearNotifications");
  qobject_cast<QAbstractButton*>(ui::FindControl(&dlg, 1019))->click();
  engine->ReportDisconnected();
  QTRY_COMPARE(Balloons(Dump()).size(), 2);
  dump = Dump();
  QCOMPARE(Balloons(dump), (QStringList{test::Tr("msg_tooltip_title") + "|" + test::Tr("str_disconnecing"),
                                        test::Tr("msg_tooltip_title") + "|" + test::Tr("str_disconnected")}));
  QVERIFY(Menu(OnlyItem(dump))[Ids("ID_MENU_AUTO_SWITCH")]["enabled"].toBool());

  // The language sub-menu: the window, the tip and the menu switch over,
  // and the choice is saved.
  {
    const int chs = Menu(OnlyItem(dump))["简体中文"]["id"].toInt();
    QVERIFY(CallHost("Click", {chs}).type() == QDBusMessage::ReplyMessage);
  }
  QTRY_COMPARE(lang::CurrentLanguage(), std::string("chs"));
  QCOMPARE(settings::ReadSetting("language"), std::string("chs"));
  item = OnlyItem(Dump());
  QCOMPARE(dlg.Tray().Icon()->toolTip(), test::Tr("msg_dclick_tip"));
  menu = Menu(item);
  QVERIFY(menu.contains(Ids("IDM_EXIT")));
  QVERIFY(menu["简体中文"]["checked"].toBool());
  QVERIFY(!menu["English"]["checked"].toBool());

  // Minimising sends the window to the tray.
  dlg.showMinimized();
  QTRY_VERIFY(!dlg.isVisible());
  QVERIFY(CallHost("Activate").type() == QDBusMessage::ReplyMessage);
  QTRY_VERIFY(dlg.isVisible());

  // Exit from the menu: the question, then the icon goes.
  QSignalSpy closed(&dlg, &ui::CTesvorClientDlg::sessionClosed);
  QVERIFY(CallHost("Click", {menu[Ids("IDM_EXIT")]["id"].toInt()}).type() == QDBusMessage::ReplyMessage);
  QTRY_COMPARE(closed.count(), 1);
  QCOMPARE(boxes.Texts(), QStringList{test::Tr("msg_sure_exit")});
  QVERIFY(!dlg.Tray().Enabled());
  QTRY_VERIFY(Dump()["items"].toArray().isEmpty());
  lang::SetLanguage("eng");
}

// The balloons go to the desktop's notification server as one note: each
// text replaces it under its id (a link going up and down shows one note,
// not a stream), and the window's taking it down (minimising, the balloon
// timer) closes it. Texts from the service go in as text, not markup.
void TrayTest::notesAreOneReplacedAndClosed() {
  CallHost("SetNotificationServer", {true});
  CallHost("ClearNotifications");
  TrayWindow w("a,日本|n,<b>jp</b>&1|i,127.0.0.12|d,desc|s,1|c,1|m,4|u,1194|t,443");
  QVERIFY(w.dlg->Tray().Notes() && w.dlg->Tray().Notes()->Available());
  QTRY_COMPARE(OpenNotes(Dump()).size(), 1);
  const int id = Dump()["open"].toArray().first().toObject()["id"].toInt();
  QTRY_COMPARE(int(w.dlg->Tray().Notes()->CurrentId()), id);

  // The server's name is text in a body the server reads as markup.
  w.Connect();
  QTRY_VERIFY(Balloons(Dump()).contains(test::Tr("msg_tooltip_title") + "|[&lt;b&gt;jp&lt;/b&gt;&amp;1]" +
                                        test::Tr("str_connect_ok")));
  // The link goes down and up, three times over, faster than notes are
  // answered: notes waiting for an answer give way to newer ones.
  w.Disconnect();
  for (int i = 0; i < 2; ++i) {
    w.Connect();
    w.Disconnect();
  }
  const QString last = QString::number(id) + "|" + test::Tr("str_disconnected");
  QJsonObject dump;
  QTRY_VERIFY((dump = Dump(), OpenNotes(dump) == QStringList{last}));
  const QStringList calls = NoteCalls(dump);
  QVERIFY(calls.size() >= 3);
  QCOMPARE(calls.first(), "0>" + QString::number(id));
  for (const QString& c : calls.mid(1)) QCOMPARE(c, QString::number(id) + ">" + QString::number(id));

  // Minimising takes the note down.
  w.dlg->showMinimized();
  QTRY_VERIFY(OpenNotes(Dump()).isEmpty());
  QVERIFY(NoteCalls(Dump()).contains("close " + QString::number(id)));
  QCOMPARE(int(w.dlg->Tray().Notes()->CurrentId()), 0);

  // The next note is a new one; the balloon timer (1030) takes it down.
  w.Connect();
  QTRY_COMPARE(OpenNotes(Dump()).size(), 1);
  const int second = Dump()["open"].toArray().first().toObject()["id"].toInt();
  QVERIFY(second != id);
  QVERIFY(w.dlg->BalloonTimer().isActive());
  QCOMPARE(w.dlg->BalloonTimer().interval(), 6000);
  QTRY_VERIFY_WITH_TIMEOUT(OpenNotes(Dump()).isEmpty(), 9000);
  QCOMPARE(NoteCalls(Dump()).last(), "close " + QString::number(second));
}

// A desktop whose notification server is gone: the notes do not go to a
// service that is not there; once it is back they do again.
void TrayTest::withoutANotificationServerTheIconShowsThem() {
  CallHost("SetNotificationServer", {true});
  TrayWindow w("a,日本|n,jp-1|i,127.0.0.12|d,desc|s,1|c,1|m,4|u,1194|t,443");
  QTRY_COMPARE(OpenNotes(Dump()).size(), 1);
  QVERIFY(CallHost("SetNotificationServer", {false}).arguments().value(0).toBool());
  QTRY_VERIFY(!w.dlg->Tray().Notes()->Available());
  CallHost("ClearNotifications");
  w.Connect();
  w.Disconnect();
  QTest::qWait(300);
  QCOMPARE(Balloons(Dump()), QStringList{});
  QVERIFY(CallHost("SetNotificationServer", {true}).arguments().value(0).toBool());
  QTRY_VERIFY(w.dlg->Tray().Notes()->Available());
  w.Connect();
  QTRY_COMPARE(OpenNotes(Dump()).size(), 1);
  QCOMPARE(NoteCalls(Dump()).first(), QString("0>") + QString::number(Dump()["open"].toArray().first().toObject()["id"].toInt()));
}

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
