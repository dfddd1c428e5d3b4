// CShowHtmlView without a web engine: a plain placeholder naming the page,
// which opens it in the user's browser on click.
#include <QLabel>
#include <QMouseEvent>

#include "ui/html_view.h"
#include "ui/hyperlink.h"

namespace mv::ui {
namespace {

class PagePlaceholder : public QLabel {
 public:
  explicit PagePlaceholder(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QLabel { background: #f4f7fb; color: #0000ee; }"));
  }
  QString url;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && !url.isEmpty()) CHyperLink::GotoURL(url, 1, this, [](int) {});
    QLabel::mouseReleaseEvent(event);
  }
};

}  // namespace

QWidget* CShowHtmlView::MakeBrowser() {
  auto* label = new PagePlaceholder(this);
  label->setGeometry(rect());
  return label;
}

void CShowHtmlView::LoadInBrowser(const QString& url) {
  auto* label = static_cast<PagePlaceholder*>(browser_);
  label->url = url;
  label->setText(url);
  label->setToolTip(url);
  label->setAccessibleDescription(url);
  // As a web view would, report after returning to the event loop.
  QMetaObject::invokeMethod(this, [this] { emit loadFinished(true); }, Qt::QueuedConnection);
}

void CShowHtmlView::ReadPageText() { pageText_ = static_cast<QLabel*>(browser_)->text(); }

bool CShowHtmlView::RendersPages() { return false; }

void PrepareWebViews() {}

}  // namespace mv::ui
