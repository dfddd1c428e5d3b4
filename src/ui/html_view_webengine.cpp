// CShowHtmlView on QWebEngineView.
#include <QApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/system_info.h"
#include "ui/html_view.h"

// The toolkit's global share context, as the engine itself reaches it.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace mv::ui {
namespace {

// The engine draws through the global GL context shared with the views. The
// engine and the application object would make it at start, which loads
// the GL driver (a large part of a start that shows only the log-in
// window); it is set up unmade before the application object, so neither
// does, and made when the first view needs it.
void EnsureSharedContext() {
  QOpenGLContext* context = qt_gl_global_share_context();
  if (!context) {
    context = new QOpenGLContext;
    qt_gl_set_global_share_context(context);
  }
  if (!context->isValid()) {
    context->setScreen(QGuiApplication::primaryScreen());
    context->setFormat(QSurfaceFormat::defaultFormat());
    (void)context->create();
  }
}

}  // namespace

QWidget* CShowHtmlView::MakeBrowser() {
  // The engine reads its settings when the first view is made; a program
  // that did not prepare them in main gets them here.
  static const bool prepared = [] {
    PrepareWebViews();
    return true;
  }();
  (void)prepared;
  EnsureSharedContext();
  auto* view = new QWebEngineView(this);
  view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setFocusPolicy(Qt::NoFocus);
  view->setGeometry(rect());
  connect(view, &QWebEngineView::loadFinished, this, &CShowHtmlView::loadFinished);
  return view;
}

void CShowHtmlView::LoadInBrowser(const QString& url) {
  // The service's addresses are stored without a scheme.
  const QUrl target(url.contains(QStringLiteral("://")) ? url : QStringLiteral("http://") + url);
  static_cast<QWebEngineView*>(browser_)->setUrl(target);
}

void CShowHtmlView::ReadPageText() {
  QPointer<CShowHtmlView> self(this);
  static_cast<QWebEngineView*>(browser_)->page()->toPlainText([self](const QString& text) {
    if (self) self->pageText_ = text;
  });
}

bool CShowHtmlView::RendersPages() { return true; }

void PrepareWebViews() {
  if (!QCoreApplication::instance()) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Unmade until the first view (above); it lives as long as the program.
    if (!qt_gl_global_share_context()) qt_gl_set_global_share_context(new QOpenGLContext);
  }
  // The browser's sandbox cannot run as root; anyone else keeps it.
  if (sys::RunningAsAdministrator() && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // The panes and notes all show pages of one site: one renderer process
  // for them instead of one each (about half the memory of three panes).
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--process-per-site")) {
    if (!flags.isEmpty()) flags += ' ';
    flags += "--process-per-site";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  }
}

}  // namespace mv::ui
