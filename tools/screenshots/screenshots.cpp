// Draws the log-in dialog, a message box and the main window offscreen in
// each language and saves them as PNG files.
//   mv-screenshots <program folder> <output folder>
// The program folder gives the language tables and the skin; the windows run
// in a scratch folder so no saved log-in is touched.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "app/language.h"
#include "ui/app.h"
#include "ui/dialog_texts.h"
#include "ui/login_dialog.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"

namespace {

// An update check that has already ended with "up to date".
class EndedCheck : public mv::login::UpdateCheck {
 public:
  bool Start() override { return true; }
  int State() const override { return mv::login::kUpdateUpToDate; }
  mv::login::LoginAddresses Addresses() const override { return {"127.0.0.1:9/windows.php", "", "", ""}; }
};

bool Save(QWidget* w, const QString& path) {
  QTest::qWait(50);
  const bool ok = w->grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  return ok;
}

template <typename T>
T* Control(QWidget* w, int id) {
  return qobject_cast<T*>(mv::ui::FindControl(w, id));
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: mv-screenshots <program folder> <output folder>\n");
    return 2;
  }
  const QString program = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  const QString out = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
  QDir().mkpath(out);
  QTemporaryDir scratch;
  QDir::setCurrent(scratch.path());
  QDir().mkpath(QStringLiteral("config"));
  QFile::link(program + QStringLiteral("/language"), QStringLiteral("language"));
  QFile::copy(program + QStringLiteral("/skin.sk"), QStringLiteral("skin.sk"));

  mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
  mv::ui::CTesvorClientApp::LoadSkin();
  bool ok = true;
  for (const char* code : {"chs", "cht", "eng"}) {
    mv::lang::SetLanguage(code);
    mv::lang::LoadStringTable();
    mv::ui::CTesvorClientApp::ApplyToolkitLanguage(code);
    QFile::remove(QStringLiteral("config/usr.db"));

    {  // As it opens, while the update check runs.
      mv::ui::CLoginDialog dialog({});
      dialog.show();
      ok &= Save(&dialog, QStringLiteral("%1/login_%2.png").arg(out, QLatin1String(code)));
    }
    {  // After a refused log-in, with the back end's text.
      mv::ui::LoginDialogServices s;
      s.makeUpdateCheck = [] { return std::make_unique<EndedCheck>(); };
      s.login = [](const std::string&, std::stop_token) { return 1; };
      s.loginMessage = [code] {
        return std::string(code == std::string("eng") ? "wrong user name or password"
                                                      : code == std::string("cht") ? "用戶名或密碼錯誤" : "用户名或密码错误");
      };
      mv::ui::CLoginDialog dialog(s);
      dialog.show();
      Control<QLineEdit>(&dialog, 1000)->setText(QStringLiteral("demo"));
      Control<QLineEdit>(&dialog, 1001)->setText(QStringLiteral("secret"));
      Control<QCheckBox>(&dialog, 1032)->setChecked(true);
      QTest::qWait(100);
      dialog.OnLogin();
      QElapsedTimer t;
      t.start();
      while (dialog.LoginStatus() == mv::login::kLoginRunning && t.elapsed() < 5000) QTest::qWait(20);
      ok &= Save(&dialog, QStringLiteral("%1/login_failed_%2.png").arg(out, QLatin1String(code)));
    }
    {  // A message box as the program shows them.
      mv::ui::SetMessageBoxHook({});
      const QString path = QStringLiteral("%1/message_%2.png").arg(out, QLatin1String(code));
      QTimer::singleShot(300, [&ok, path] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ok &= box && Save(box, path);
        if (box) box->accept();
      });
      mv::ui::DoMessageBox(QString::fromStdString(mv::lang::Translate("msg_need_update")));
      mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
    }
    {
      mv::ui::CTesvorClientDlg main;
      main.show();
      ok &= Save(&main, QStringLiteral("%1/main_%2.png").arg(out, QLatin1String(code)));
    }
  }
  return ok ? 0 : 1;
}
