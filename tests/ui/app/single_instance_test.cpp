// Two starts of the real program: the second one hands over to the first
// and ends; once the first has ended, a new start runs at once.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include <QSignalSpy>

#include "test_support.h"
#include "ui/single_instance.h"
#include "ui_test_support.h"

namespace {

// One start of `marevo` in the program folder, with its own runtime folder.
class Run {
 public:
  Run(const QString& folder, const QString& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p_.setProcessEnvironment(env);
    p_.setWorkingDirectory(folder);
    p_.start(MV_MAREVO, {});
  }
  ~Run() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(5000);
    }
  }
  QProcess& process() { return p_; }
  QString Errors() {
    errors_ += QString::fromUtf8(p_.readAllStandardError());
    return errors_;
  }
  bool Running() { return p_.state() == QProcess::Running; }

 private:
  QProcess p_;
  QString errors_;
};

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void secondStartRaisesTheFirst();
  void commandsOverTheSocket();
};

void SingleInstanceTest::secondStartRaisesTheFirst() {
  QTemporaryDir folder;
  mv::test::RuntimeFolder runtimeDir;
  const QString runtime = runtimeDir.Path();
  QDir(folder.path()).mkpath("config");
  std::filesystem::copy(MV_RES_DIR "/language", folder.filePath("language").toStdString(),
                        std::filesystem::copy_options::recursive);
  // The process holding the lock, by the first line of the lock file.
  auto holder = [&runtime] {
    QFile f(runtime + "/" + mv::ui::SingleInstance::InstanceName() + ".lock");
    return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
  };

  for (int round = 0; round < 2; ++round) {
    // Round 1 starts right after round 0's first copy has ended, with its
    // lock file and socket left behind.
    Run first(folder.path(), runtime);
    // Holding the lock is enough: a second start waits for the socket.
    QTRY_VERIFY_WITH_TIMEOUT(holder() == first.process().processId(), 10000);
    QVERIFY(first.Running());

    Run second(folder.path(), runtime);
    QVERIFY2(second.process().waitForFinished(15000), qPrintable(second.Errors() + "|" + first.Errors()));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    QCOMPARE(second.Errors(), QString());

    QTRY_VERIFY_WITH_TIMEOUT(first.Errors().contains("raised the log-in window"), 10000);
    QVERIFY(first.Running());
    first.process().terminate();
    QVERIFY(first.process().waitForFinished(5000));
  }
}

void SingleInstanceTest::commandsOverTheSocket() {
  mv::test::RuntimeFolder runtimeDir;
  const QByteArray runtime = runtimeDir.Path().toUtf8();
  mv::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.constData());
  QVERIFY(!mv::ui::SingleInstance::Send("raise", 200));
  mv::ui::SingleInstance first;
  QCOMPARE(first.Acquire(), mv::ui::SingleInstance::Outcome::kFirst);
  QSignalSpy raise(&first, &mv::ui::SingleInstance::raiseRequested);
  QSignalSpy language(&first, &mv::ui::SingleInstance::languageRequested);
  QVERIFY(mv::ui::SingleInstance::Send("raise"));
  QVERIFY(mv::ui::SingleInstance::Send("language 1"));
  QVERIFY(mv::ui::SingleInstance::Send("language x"));
  QVERIFY(mv::ui::SingleInstance::Send("nonsense"));
  QVERIFY(mv::ui::SingleInstance::Send(QByteArray(100000, 'a')));
  QVERIFY(mv::ui::SingleInstance::Send("raise"));
  QTRY_COMPARE(raise.count(), 2);
  QTRY_COMPARE(language.count(), 2);
  QCOMPARE(language.at(0).at(0).toInt(), 1);
  QCOMPARE(language.at(1).at(0).toInt(), 2);
  // The lock and the socket live in the private runtime folder.
  QVERIFY(QFileInfo::exists(mv::ui::SingleInstance::LockPath()));
  QVERIFY(mv::ui::SingleInstance::LockPath().startsWith(runtimeDir.Path()));
  // A second object in the same process finds the lock taken.
  mv::ui::SingleInstance second;
  QCOMPARE(second.Acquire(), mv::ui::SingleInstance::Outcome::kSecond);
  QTRY_COMPARE(raise.count(), 3);
}

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
