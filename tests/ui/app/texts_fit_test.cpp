// No text is cut: every dialog in every language, with the shipped skin and
// the fonts the program sets, has room for each control's text, for the
// texts the controls take in their states as well (button 1019, the tips).
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QAbstractItemView>

#include "app/language.h"
#include "app/settings.h"
#include "skin_pixels.h"
#include "ui/about_dialog.h"
#include "ui/advance_setting_dialog.h"
#include "ui/app.h"
#include "ui/dialog_texts.h"
#include "ui/login_dialog.h"
#include "ui/main_dialog.h"
#include "ui/setting_dialog.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "upkeep/session_upkeep.h"

using namespace mv;

namespace {

// Prefix for failure messages: the id when there is one, else the object name, such as "1019: ".
QString Name(QWidget* w) {
  const int id = ui::ControlId(w);
  return (id >= 0 ? QString::number(id) : w->objectName()) + ": ";
}

// Whether `label` shows `text` whole.
bool LabelFits(QLabel* label, const QString& text) {
  // Swaps in the candidate text, measures and restores the old text, so the label is left
  // unchanged.
  const QString before = label->text();
  label->setText(text);
  const QSize hint = label->sizeHint();
  // A word-wrapped label needs only enough height at its current width; any other label needs both
  // size-hint dimensions within its size, so a 120x16 hint in a 100x20 label fails.
  const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                      : hint.width() <= label->width() && hint.height() <= label->height();
  label->setText(before);
  return fits;
}

bool ButtonFits(QAbstractButton* button, const QString& text) {
  const QString before = button->text();
  button->setText(text);
  // Only the width is compared; button height is not checked.
  const bool fits = button->sizeHint().width() <= button->width();
  button->setText(before);
  return fits;
}

// The controls of `window` whose text does not fit them, as "id: text".
QStringList CutTexts(QWidget* window) {
  QStringList cut;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Controls hidden within the window are skipped, so texts that cannot be seen do not count.
    if (!w->isVisibleTo(window)) continue;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (!b->text().isEmpty() && !ButtonFits(b, b->text()))
        cut << Name(w) + b->text() + QStringLiteral(" (%1 > %2)").arg(b->sizeHint().width()).arg(b->width());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      if (!l->text().isEmpty() && !LabelFits(l, l->text()))
        cut << Name(w) + l->text() + QStringLiteral(" (%1x%2 > %3x%4)")
                                         .arg(l->sizeHint().width()).arg(l->sizeHint().height())
                                         .arg(l->width()).arg(l->height());
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      // The title's advance plus 24 must not exceed the box width: a 180 px title in a 200 px box
      // gives 204 > 200, so it is reported as cut.
      if (g->fontMetrics().horizontalAdvance(g->title()) + 24 > g->width()) cut << Name(w) + g->title();
    }
  }
  return cut;
}

// Translates with whatever language is current, which init sets per row.
QString Tr(const std::string& key) { return QString::fromStdString(lang::Translate(key)); }

}  // namespace

class TextsFitTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each row: a fresh program folder in the row's language, the shipped skin and the
  // toolkit fonts for that language.
  void init() {
    QFETCH(QString, language);
    folder_ = std::make_unique<test::ProgramFolder>(language.toUtf8().constData());
    skin_ = std::make_unique<test::ShippedSkin>();
    ui::CTesvorClientApp::ApplyToolkitLanguage(language.toStdString());
  }
  void cleanup() {
    // Releases in the reverse order of creation.
    skin_.reset();
    folder_.reset();
  }

  void dialogs_data() { Languages(); }
  void dialogs() {
    ui::LoginDialogServices login;
    ui::CLoginDialog loginDialog(login);
    loginDialog.show();
    { const QStringList cut = CutTexts(&loginDialog); QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | "))); }
    ui::CAboutDlg about;
    about.show();
    { const QStringList cut = CutTexts(&about); QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | "))); }
    // The setting dialog is checked once for each of the two workmodel values written to the
    // config just before it is built.
    for (const char* work : {"workmodel=0\n", "workmodel=1\n"}) {
      test::WriteBytes("config/config.ini", std::string("[Setting]\n") + work);
      ui::CSettingDialog setting(ui::MainWindowCalls{});
      setting.show();
      { const QStringList cut = CutTexts(&setting); QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | "))); }
    }
    ui::CAdvanceSettingDialog advance(ui::MainWindowCalls{});
    advance.show();
    { const QStringList cut = CutTexts(&advance); QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | "))); }
  }

  void mainWindow_data() { Languages(); }
  void mainWindow() {
    // Ping on start is turned off and the URL section is empty; updaterRunning is stubbed to
    // report no updater.
    test::WriteBytes("config/config.ini", "[Setting]\nauto_ping=0\n");
    test::WriteBytes("config/version.ini", "[URL]\n");
    test::BoxRecorder boxes;
    ui::MainDialogServices services;
    services.updaterRunning = [] { return false; };
    ui::CTesvorClientDlg window(services);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));  // the layouts have run
    { const QStringList cut = CutTexts(&window); QVERIFY2(cut.isEmpty(), qPrintable(cut.join(" | "))); }
    // The texts the controls take as the window goes through its states.
    auto* button = qobject_cast<QAbstractButton*>(ui::FindControl(&window, 1019));
    // Button 1019 must fit every text it can take, not only the one it starts with.
    for (const char* key : {"str_connect_btn", "str_disconnected_btn", "str_start_btn", "str_stop_btn"})
      QVERIFY2(ButtonFits(button, Tr(key)), key);
    auto* typeTip = qobject_cast<QLabel*>(ui::FindControl(&window, 1037));
    auto* routeTip = qobject_cast<QLabel*>(ui::FindControl(&window, 1036));
    for (int i = 0; i < 4; ++i) {
      const std::string key = "str_con_type_tip_" + std::to_string(i);
      QVERIFY2(LabelFits(typeTip, Tr(key)), key.c_str());
    }
    // Route tips 0 to 5 inclusive, six keys; the type tips above run from 0 to 3.
    for (int i = 0; i <= 5; ++i) {
      const std::string key = "str_pip_tip_" + std::to_string(i);
      QVERIFY2(LabelFits(routeTip, Tr(key)), key.c_str());
    }
    // The server list's column titles.
    QHeaderView* header = window.ServerList()->findChild<QHeaderView*>();
    for (int c = 0; c < 4; ++c) {
      const QString title = window.ServerList()->model()->headerData(c, Qt::Horizontal).toString();
      // Each of the four column headers must fit its section.
      QVERIFY2(header->sectionSizeHint(c) <= header->sectionSize(c), qPrintable(title));
    }
    window.CloseSession();
    // The session is closed and its background workers must end within 10 s before cleanup drops
    // the folder.
    QVERIFY(upkeep::WaitForUpkeepWorkers(std::chrono::seconds(10)));
  }

 private:
  // Supplies the language column that init fetches, so every case with rows must use this table.
  static void Languages() {
    QTest::addColumn<QString>("language");
    QTest::newRow("chs") << "chs";
    QTest::newRow("cht") << "cht";
    QTest::newRow("eng") << "eng";
  }

  std::unique_ptr<test::ProgramFolder> folder_;
  std::unique_ptr<test::ShippedSkin> skin_;
};

QTEST_MAIN(TextsFitTest)
#include "texts_fit_test.moc"
