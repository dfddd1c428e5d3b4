#include "ui/html_view.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QFileInfo>
#include <QLibrary>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>

#include "platform/system_info.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/web_surface.h"

#include "ui/web_gl_context.h"

namespace mv::ui {
namespace {

// The module's file name beside the program; empty in a build without the
// browser engine.
constexpr char kModuleName[] = MV_WEBVIEW_MODULE;

// Without a renderer: a placeholder naming the page, which opens it in the
// user's browser on click.
class PagePlaceholder : public QLabel {
 public:
  explicit PagePlaceholder(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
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

// Runs before main, as the engine would if it were linked, so every program
// with web views gets the GL sharing it needs (see web_gl_context.h).
void PrepareBeforeApplication() {
  if (!*kModuleName || QCoreApplication::instance()) return;
  PrepareWebGlContext();
}
Q_CONSTRUCTOR_FUNCTION(PrepareBeforeApplication)

// Loads the renderer module once; null when there is none or it does not
// load (the views are placeholders then).
MakeWebSurfaceFn WebModule() {
  static const MakeWebSurfaceFn make = []() -> MakeWebSurfaceFn {
    if (!*kModuleName) return nullptr;
    // The browser's sandbox cannot run as root, and a renderer without it
    // is not run for root: the window is the user's to run.
    if (sys::RunningAsAdministrator() && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
      qWarning("web views show placeholders: the browser's sandbox cannot run as root");
      return nullptr;
    }
    // The engine reads its settings when it starts.
    PrepareWebViews();
    // Beside the program, or in the installation's library folder.
    const QString here = QCoreApplication::applicationDirPath();
    QString path = here + QLatin1Char('/') + QLatin1String(kModuleName);
    if (!QFileInfo::exists(path)) path = here + QStringLiteral("/../lib/marevo/") + QLatin1String(kModuleName);
    QLibrary module(path);
    module.setLoadHints(QLibrary::PreventUnloadHint);
    auto fn = reinterpret_cast<MakeWebSurfaceFn>(module.resolve(kMakeWebSurfaceSymbol));
    if (!fn) {
      qWarning("web views show placeholders: %s", qUtf8Printable(module.errorString()));
      return nullptr;
    }
    return fn;
  }();
  return make;
}

}  // namespace

QString ServiceHost(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) return {};
  const QUrl url(trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("http://") + trimmed);
  return url.host().toLower();
}

bool IsServicePage(const QUrl& url, const QStringList& hosts) {
  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
    return false;
  const QString host = url.host().toLower();
  if (host.isEmpty()) return false;
  for (const QString& h : hosts)
    if (!h.isEmpty() && h.toLower() == host) return true;
  return false;
}

bool MayOpenOutside(const QUrl& url) {
  const QString scheme = url.scheme();
  if (!url.isValid()) return false;
  if (scheme == QLatin1String("mailto")) return true;
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

CShowHtmlView::CShowHtmlView(QWidget* parent) : QWidget(parent) {
  setContentsMargins(0, 0, 0, 0);
  if (MakeWebSurfaceFn make = WebModule()) {
    EnsureWebGlContext();
    QPointer<CShowHtmlView> self(this);
    WebSurfaceHooks hooks;
    hooks.loaded = [self](bool ok) {
      if (self) emit self->loadFinished(ok);
    };
    hooks.mayNavigate = [self](const QUrl& url) { return self && self->MayNavigate(url); };
    hooks.openOutside = [self](const QUrl& url) {
      if (self) self->OpenOutside(url);
    };
    surface_ = make(this, std::move(hooks));
    browser_ = surface_->Widget();
  } else {
    browser_ = new PagePlaceholder(this);
  }
  browser_->setGeometry(rect());
}

CShowHtmlView::~CShowHtmlView() {
  // The view answers a text read still pending as it goes; this object
  // must still be whole then.
  if (surface_) {
    delete surface_;
  } else {
    delete browser_;
  }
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

QStringList CShowHtmlView::AllowedHosts() const {
  QStringList hosts = serviceHosts_;
  if (const QString own = ServiceHost(url_); !own.isEmpty()) hosts << own;
  return hosts;
}

bool CShowHtmlView::MayNavigate(const QUrl& url) {
  if (IsServicePage(url, AllowedHosts())) return true;
  emit navigationRefused(url);
  return false;
}

void CShowHtmlView::OpenOutside(const QUrl& url) {
  if (!MayOpenOutside(url)) {
    emit navigationRefused(url);
    return;
  }
  // As a link control opens its address; a failure shows nothing, as the
  // site pages' links do not.
  CHyperLink::GotoURL(url.toString(QUrl::FullyEncoded), 1, this, [](int) {});
  emit openedOutside(url);
}

QUrl CShowHtmlView::CurrentUrl() const {
  if (surface_ && !loadPending_) return surface_->CurrentUrl();
  return QUrl(url_.contains(QStringLiteral("://")) ? url_ : QStringLiteral("http://") + url_);
}

void CShowHtmlView::Navigate(const QString& url) {
  url_ = url;
  if (surface_) {
    loadPending_ = true;
    if (isVisible()) LoadNow();
    return;
  }
  auto* label = static_cast<PagePlaceholder*>(browser_);
  label->url = url;
  // The address without its query: a note's carries the password's hash,
  // which is no text to show or to hand to a screen reader.
  const QString shown = url.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
  label->setText(shown);
  label->setToolTip(shown);
  // As a web view would, report after returning to the event loop.
  QMetaObject::invokeMethod(this, [this] { emit loadFinished(true); }, Qt::QueuedConnection);
}

void CShowHtmlView::LoadNow() {
  loadPending_ = false;
  // The service's addresses are stored without a scheme.
  surface_->Load(QUrl(url_.contains(QStringLiteral("://")) ? url_ : QStringLiteral("http://") + url_));
}

void CShowHtmlView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loadPending_ && surface_) LoadNow();
}

QString CShowHtmlView::PageText() {
  if (surface_) {
    QPointer<CShowHtmlView> self(this);
    surface_->ReadText([self](const QString& text) {
      if (self) self->pageText_ = text;
    });
  } else {
    pageText_ = static_cast<QLabel*>(browser_)->text();
  }
  return pageText_;
}

bool CShowHtmlView::RendersPages() { return WebModule() != nullptr; }

void CShowHtmlView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (browser_) browser_->setGeometry(rect());
}

void PrepareWebViews() {
  if (!*kModuleName) return;
  PrepareBeforeApplication();
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const QByteArray flagsBefore = flags;
  for (const char* flag : {
           // The panes and notes all show pages of one site: one renderer
           // process for them instead of one each (about half the memory of
           // three panes).
           "--process-per-site",
           // The engine keeps a second zygote ready for helpers that run
           // outside the sandbox; the views start none (their network runs
           // in this process), and it held ~50 MB. Should a helper be
           // wanted, it is started directly; the renderers' sandbox is as
           // it was.
           "--no-unsandboxed-zygote",
       }) {
    if (flags.contains(flag)) continue;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
  }
  if (flags != flagsBefore) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace mv::ui
