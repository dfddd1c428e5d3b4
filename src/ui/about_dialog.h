#pragma once
// The about box: icon, product name, version and the service's site as a link.
#include <QDialog>

#include <memory>

namespace Ui {
class AboutDialog;
}

namespace mv::ui {

class CHyperLink;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  ~CAboutDlg() override;

  CHyperLink* SiteLink() const;

 private:
  std::unique_ptr<Ui::AboutDialog> ui_;
};

}  // namespace mv::ui

using mv::ui::CAboutDlg;
