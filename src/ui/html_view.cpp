#include "ui/html_view.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLibrary>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPointer>
#include <QResizeEvent>

#include "platform/system_info.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/web_surface.h"

// The toolkit's global share context, as the browser engine itself reaches it.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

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

// The engine draws through the toolkit's global GL context, shared with the
// views, and needs the sharing attribute set before the application object.
// Making that context at start would load the GL driver, a large part of a
// start that shows only the log-in window: it is set up unmade here and made
// when the first view needs it. Runs before main, as the engine would if it
// were linked, so every program with web views gets it.
// The global share context, set up (unmade) when there is none yet. It
// lives as long as the program.
QOpenGLContext* SharedContext() {
  if (!qt_gl_global_share_context()) qt_gl_set_global_share_context(new QOpenGLContext);
  return qt_gl_global_share_context();
}

void PrepareBeforeApplication() {
  if (!*kModuleName || QCoreApplication::instance()) return;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  SharedContext();
}
Q_CONSTRUCTOR_FUNCTION(PrepareBeforeApplication)

void EnsureSharedContext() {
  QOpenGLContext* context = SharedContext();
  if (!context->isValid()) {
    context->setScreen(QGuiApplication::primaryScreen());
    context->setFormat(QSurfaceFormat::defaultFormat());
    (void)context->create();
  }
}

// Loads the renderer module once; null when there is none or it does not
// load (the views are placeholders then).
MakeWebSurfaceFn WebModule() {
  static const MakeWebSurfaceFn make = []() -> MakeWebSurfaceFn {
    if (!*kModuleName) return nullptr;
    // The engine reads its settings when it starts.
    PrepareWebViews();
    QLibrary module(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kModuleName));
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
    EnsureSharedContext();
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
  if (surface_) return surface_->CurrentUrl();
  return QUrl(url_.contains(QStringLiteral("://")) ? url_ : QStringLiteral("http://") + url_);
}

void CShowHtmlView::Navigate(const QString& url) {
  url_ = url;
  if (surface_) {
    // The service's addresses are stored without a scheme.
    surface_->Load(QUrl(url.contains(QStringLiteral("://")) ? url : QStringLiteral("http://") + url));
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
