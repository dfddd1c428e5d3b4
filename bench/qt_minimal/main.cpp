// A minimal Qt Widgets program showing a dialog: the reference the start-up
// and memory benchmarks hold the client against. It writes "shown" on
// standard output once the dialog has been painted for the first time, and
// stays until the dialog is closed or the process is ended.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include <cstdio>

namespace {

class Dialog final : public QDialog {
 public:
  Dialog() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("A minimal dialog.")));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setWindowTitle(QStringLiteral("qt_minimal"));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QDialog::paintEvent(event);
    if (!reported_) {
      reported_ = true;
      std::fputs("shown\n", stdout);
      std::fflush(stdout);
    }
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  Dialog dialog;
  dialog.show();
  return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
