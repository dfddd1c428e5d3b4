// Two starts of the real program: the second one hands over to the first
// and ends; once the first has ended, a new start runs at once. Then the
// socket's commands in this process, also through a runtime folder whose
// path is longer than a socket address holds.
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend.h"
#include "test_support.h"
#include "ui/single_instance.h"
#include "ui_test_support.h"

namespace {

// One start of `marevo` in the program folder, with its own runtime folder
// and its error output in a file. Started with posix_spawn, which works
// under every sanitizer.
class Run {
 public:
  Run(const QString& folder, const QString& runtime) : errors_(folder + "/stderr-" + QString::number(++count_)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("XDG_RUNTIME_DIR=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime.toStdString());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = MV_MAREVO;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.toLocal8Bit().constData());
    posix_spawn_file_actions_addopen(&actions, 2, errors_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Run() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      Wait(5000);
    }
    QFile::remove(errors_);
  }
  qint64 Pid() const { return pid_; }
  bool Running() { return pid_ > 0 && !exited_ && !Poll(); }
  // Waits for the end; true when it ended in time.
  bool Wait(int ms) {
    QDeadlineTimer deadline(ms);
    while (Running() && !deadline.hasExpired()) QTest::qWait(20);
    return !Running();
  }
  void Terminate() { ::kill(pid_, SIGTERM); }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  QString Errors() {
    QFile f(errors_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  bool Poll() {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  static inline int count_ = 0;
  QString errors_;
  pid_t pid_ = 0;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void secondStartRaisesTheFirst();
  void twoStartsAtOnceLeaveOne();
  void commandsOverTheSocket_data();
  void commandsOverTheSocket();
};

namespace {

// A program folder whose update check goes to a closed local port.
void PrepareFolder(const QString& path) {
  QDir(path).mkpath("config");
  mv::test::WriteBytes(QDir(path).filePath("config/version.ini").toStdString(),
                       "[URL]\nmainUpdate=" + mv::service::ScrambleAddress("127.0.0.1:9/version.ini") +
                           "\nloginURL=" + mv::service::ScrambleAddress("127.0.0.1:9/windows.php") + "\n");
  std::filesystem::copy(MV_RES_DIR "/language", QDir(path).filePath("language").toStdString(),
                        std::filesystem::copy_options::recursive);
}

}  // namespace

void SingleInstanceTest::secondStartRaisesTheFirst() {
  QTemporaryDir folder;
  mv::test::RuntimeFolder runtimeDir;
  const QString runtime = runtimeDir.Path();
  PrepareFolder(folder.path());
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
    QTRY_VERIFY_WITH_TIMEOUT(holder() == first.Pid(), 10000);
    QVERIFY(first.Running());

    Run second(folder.path(), runtime);
    QVERIFY2(second.Wait(15000), qPrintable(second.Errors() + "|" + first.Errors()));
    QCOMPARE(second.ExitCode(), 0);
    QCOMPARE(second.Errors(), QString());

    QTRY_VERIFY_WITH_TIMEOUT(first.Errors().contains("raised the log-in window"), 10000);
    QVERIFY(first.Running());
    first.Terminate();
    QVERIFY(first.Wait(5000));
  }
}

void SingleInstanceTest::twoStartsAtOnceLeaveOne() {
  QTemporaryDir folder;
  mv::test::RuntimeFolder runtimeDir;
  PrepareFolder(folder.path());
  Run a(folder.path(), runtimeDir.Path());
  Run b(folder.path(), runtimeDir.Path());
  // One of them ends by itself, having raised the other's window.
  QTRY_VERIFY_WITH_TIMEOUT(!a.Running() || !b.Running(), 15000);
  Run& gone = a.Running() ? b : a;
  Run& kept = a.Running() ? a : b;
  QCOMPARE(gone.ExitCode(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(kept.Errors().contains("raised the log-in window"), 10000);
  QTest::qWait(300);
  QVERIFY(kept.Running());
  kept.Terminate();
  QVERIFY(kept.Wait(5000));
}

void SingleInstanceTest::commandsOverTheSocket_data() {
  QTest::addColumn<int>("depth");  // extra path length of the runtime folder
  QTest::newRow("short runtime folder") << 0;
  QTest::newRow("runtime folder past a socket address") << 120;
}

void SingleInstanceTest::commandsOverTheSocket() {
  QFETCH(int, depth);
  mv::test::RuntimeFolder runtimeDir;
  QString runtimePath = runtimeDir.Path();
  while (runtimePath.size() < runtimeDir.Path().size() + depth) {
    runtimePath += QStringLiteral("/deeper-runtime-folder");
    QVERIFY(QDir().mkdir(runtimePath));
    QFile::setPermissions(runtimePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const QByteArray runtime = runtimePath.toUtf8();
  mv::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.constData());
  QVERIFY(!mv::ui::SingleInstance::Send("raise"));
  mv::ui::SingleInstance first;
  QCOMPARE(first.Acquire(), mv::ui::SingleInstance::Outcome::kFirst);
  QVERIFY(mv::ui::SingleInstance::SocketPath().startsWith(runtimePath));
  QVERIFY(QFileInfo(mv::ui::SingleInstance::SocketPath()).exists());
  QSignalSpy raise(&first, &mv::ui::SingleInstance::raiseRequested);
  QSignalSpy language(&first, &mv::ui::SingleInstance::languageRequested);
  QVERIFY(mv::ui::SingleInstance::Send("raise"));
  QVERIFY(mv::ui::SingleInstance::Send("language 1"));
  QVERIFY(mv::ui::SingleInstance::Send("language x"));
  QVERIFY(mv::ui::SingleInstance::Send("nonsense"));
  // An oversized command is not heard, however it ends.
  (void)mv::ui::SingleInstance::Send(QByteArray(100000, 'a'));
  (void)mv::ui::SingleInstance::Send("language 0" + QByteArray(300, ' '));
  QVERIFY(mv::ui::SingleInstance::Send("raise"));
  QTRY_COMPARE(raise.count(), 2);
  QTRY_COMPARE(language.count(), 2);
  QCOMPARE(language.at(0).at(0).toInt(), 1);
  QCOMPARE(language.at(1).at(0).toInt(), 2);
  // The lock and the socket live in the private runtime folder.
  QVERIFY(QFileInfo::exists(mv::ui::SingleInstance::LockPath()));
  QVERIFY(mv::ui::SingleInstance::LockPath().startsWith(runtimePath));
  // A second object in the same process finds the lock taken.
  {
    mv::ui::SingleInstance second;
    QCOMPARE(second.Acquire(), mv::ui::SingleInstance::Outcome::kSecond);
    QTRY_COMPARE(raise.count(), 3);
  }
  QTest::qWait(100);
  QCOMPARE(language.count(), 2);
}

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
