#include "ui/main_dialog.h"

#include <QKeyEvent>

#include "app/language.h"
#include "app/paths.h"
#include "ui/dialog_texts.h"
#include "ui/window_util.h"
#include "ui_main_dialog.h"

namespace mv::ui {
namespace {

QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

}  // namespace

std::string LanguageCodeFromIndex(int which) {
  switch (which) {
    case 0: return "chs";
    case 1: return "cht";
    default: return "eng";
  }
}

CTesvorClientDlg::CTesvorClientDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::MainDialog>()) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  setWindowIcon(QIcon(QStringLiteral(":/icons/marevo.svg")));
  setFixedSize(size());
  ui_->statusLine->setTextFormat(Qt::PlainText);
}

CTesvorClientDlg::~CTesvorClientDlg() = default;

void CTesvorClientDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
    CenterOnScreen(this);
  }
}

void CTesvorClientDlg::OnInitDialog() { ApplyTexts(); }

void CTesvorClientDlg::ApplyTexts() {
  ui_->statusLine->setText(Tr("str_un_connected"));
  ui_->currentServer->setText(Tr("str_no"));
  ApplyDialogTexts(this, "IDD_TESVORCLIENT_DIALOG", paths::kProgramVersion);
}

void CTesvorClientDlg::ApplyLanguage(const std::string& code) {
  update();
  lang::SetLanguage(code);
  lang::LoadStringTable();
  ApplyDialogTexts(this, "IDD_TESVORCLIENT_DIALOG", paths::kProgramVersion);
  ui_->currentServer->setText(Tr("str_no"));
  ui_->statusLine->setText(Tr("str_un_connected"));
}

void CTesvorClientDlg::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape closes the main window.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

}  // namespace mv::ui
