#include "ui/html_view.h"

#include <QResizeEvent>

#include "ui/dialog_texts.h"

namespace mv::ui {

CShowHtmlView::CShowHtmlView(QWidget* parent) : QWidget(parent) {
  setContentsMargins(0, 0, 0, 0);
  browser_ = MakeBrowser();
}

CShowHtmlView::~CShowHtmlView() {
  // The view answers a text read still pending as it goes; this object
  // must still be whole then.
  delete browser_;
}

bool CShowHtmlView::CreateFromStatic(int id, QWidget* parent) {
  QWidget* placeholder = parent ? FindControl(parent, id) : nullptr;
  if (!placeholder) return false;
  QWidget* holder = placeholder->parentWidget();
  const QRect rect = placeholder->geometry();
  setParent(holder);
  setGeometry(rect);
  setProperty(kCtrlIdProperty, id);
  setObjectName(placeholder->objectName());
  setAccessibleName(placeholder->accessibleName());
  stackUnder(placeholder);
  delete placeholder;
  show();
  return true;
}

void CShowHtmlView::Navigate(const QString& url) {
  url_ = url;
  LoadInBrowser(url);
}

QString CShowHtmlView::PageText() {
  ReadPageText();
  return pageText_;
}

void CShowHtmlView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (browser_) browser_->setGeometry(rect());
}

}  // namespace mv::ui
