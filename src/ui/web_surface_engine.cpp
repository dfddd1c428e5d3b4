// The web view module: a WebSurface on the browser engine. The pages are the
// service's, shown in small panes and notes: they may show themselves and
// run their scripts, but whatever would reach beyond the pane (other sites,
// new windows, boxes over the client, the user's files, devices, downloads)
// is refused or handed to the user's browser.
#include <QAuthenticator>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "ui/web_surface.h"

namespace {

using mv::ui::WebSurfaceHooks;

// Downloads are the profile's; every view shares the default one.
void RefuseDownloads(QWebEngineProfile* profile) {
  if (profile->property("mvDownloadsRefused").toBool()) return;
  profile->setProperty("mvDownloadsRefused", true);
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
}

class GuardedPage final : public QWebEnginePage {
 public:
  GuardedPage(QWebEngineProfile* profile, QObject* parent, const WebSurfaceHooks& hooks)
      : QWebEnginePage(profile, parent), hooks_(hooks) {
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // New windows are asked for, so that their address reaches the browser.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);

    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
      // Not opened in here: no page is made for it.
      const QUrl url = request.requestedUrl();
      if (url.isValid() && !url.isEmpty() && url.scheme() != QLatin1String("about")) Outside(url);
    });
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
              setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    // No log-in box over the client: the request goes without credentials.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl&, QAuthenticator* auth) { *auth = QAuthenticator(); });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [](const QUrl&, QAuthenticator* auth, const QString&) { *auth = QAuthenticator(); });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (type == NavigationTypeLinkClicked) {
      Outside(url);
      return false;
    }
    // Frames inside a service page show what the service put there; only the
    // page itself is held to the service's hosts.
    if (!isMainFrame) return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https") ||
                             url.toString() == QLatin1String("about:blank");
    return hooks_.mayNavigate && hooks_.mayNavigate(url);
  }
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
  QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override { return {}; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  void Outside(const QUrl& url) {
    if (hooks_.openOutside) hooks_.openOutside(url);
  }

  const WebSurfaceHooks& hooks_;
};

class EngineSurface final : public QWebEngineView, public mv::ui::WebSurface {
 public:
  EngineSurface(QWidget* parent, WebSurfaceHooks hooks) : QWebEngineView(parent), hooks_(std::move(hooks)) {
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    RefuseDownloads(profile);
    setPage(new GuardedPage(profile, this, hooks_));
    setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::NoFocus);
    setAcceptDrops(false);
    connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
      if (hooks_.loaded) hooks_.loaded(ok);
    });
  }
  ~EngineSurface() override {
    // The page goes first: it still calls into the hooks while it goes.
    delete page();
  }
  QWidget* Widget() override { return this; }
  void Load(const QUrl& url) override { setUrl(url); }
  QUrl CurrentUrl() const override { return url(); }
  void ReadText(std::function<void(const QString&)> done) override {
    page()->toPlainText([done = std::move(done)](const QString& text) { done(text); });
  }

 private:
  const WebSurfaceHooks hooks_;
};

}  // namespace

extern "C" Q_DECL_EXPORT mv::ui::WebSurface* mv_make_web_surface(QWidget* parent, mv::ui::WebSurfaceHooks hooks) {
  return new EngineSurface(parent, std::move(hooks));
}
