/*
 * Builds the about box from its designer form. It shows the application icon at 48×48 pixels, the
 * built-in site as a link underlined on hover, the program version, and the translated texts of
 * the IDD_ABOUTBOX entry.
 */
#include "ui/about_dialog.h"

#include "app/paths.h"
#include "app/settings.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/window_util.h"
#include "ui_about_dialog.h"

namespace mv::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AboutDialog>()) {
  ui_->setupUi(this);
  // Drops the title-bar help button, which has no action in this dialog.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const QIcon icon = AppIcon();
  setWindowIcon(icon);
  ui_->appIcon->setPixmap(icon.pixmap(48, 48));
  ui_->appIcon->setAccessibleName(QStringLiteral("marevo"));
  // The built-in site, not the one of the version file.
  const QString site = QString::fromUtf8(addr::BuiltInAddresses().site);
  ui_->siteLink->setText(site);
  ui_->siteLink->SetURL(site);
  ui_->siteLink->SetUnderline(CHyperLink::kUnderlineHover);
  ui_->versionInfo->setText(QString::fromUtf8(paths::kProgramVersion));
  ApplyDialogTexts(this, "IDD_ABOUTBOX");
  connect(ui_->okButton, &QPushButton::clicked, this, &QDialog::accept);
  // The size is fixed after the texts are applied, so it fits the strings of the current language.
  setFixedSize(size());
}

CAboutDlg::~CAboutDlg() = default;

CHyperLink* CAboutDlg::SiteLink() const { return ui_->siteLink; }

}  // namespace mv::ui
