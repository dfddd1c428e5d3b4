// CShowHtmlView on QWebEngineView.
#include <QApplication>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/system_info.h"
#include "ui/html_view.h"

namespace mv::ui {

QWidget* CShowHtmlView::MakeBrowser() {
  auto* view = new QWebEngineView(this);
  view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setFocusPolicy(Qt::NoFocus);
  view->setGeometry(rect());
  connect(view, &QWebEngineView::loadFinished, this, &CShowHtmlView::loadFinished);
  return view;
}

void CShowHtmlView::LoadInBrowser(const QString& url) {
  static_cast<QWebEngineView*>(browser_)->setUrl(QUrl::fromUserInput(url));
}

bool CShowHtmlView::RendersPages() { return true; }

void PrepareWebViews() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The browser's sandbox cannot run as root; anyone else keeps it.
  if (sys::RunningAsAdministrator() && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

}  // namespace mv::ui
