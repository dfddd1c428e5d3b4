#pragma once
// The embedded web view of the panes and the pop-up notes. It takes the
// place and id of a placeholder control of a dialog template, has no border
// and no scroll bars, and shows one page of the service.
//
// A view stays on the service's pages: it goes by itself only to http(s)
// addresses on the service's own hosts (those given, and the host of the
// page it was told to show); links the user follows and new windows a page
// asks for open in the user's browser, the way a link control opens its
// address, and the view stays where it was.
//
// With the renderer module it renders the page; without it (a build without
// the browser engine, or a module that does not load) it shows a plain
// placeholder that opens the page in the user's browser when clicked.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

namespace mv::ui {

class WebSurface;

class CShowHtmlView : public QWidget {
  Q_OBJECT

 public:
  explicit CShowHtmlView(QWidget* parent = nullptr);
  ~CShowHtmlView() override;

  // Takes the place of the parent's child control `id`: same rectangle, same
  // id, visible; the placeholder is destroyed. False when there is no such
  // control (nothing is created then).
  bool CreateFromStatic(int id, QWidget* parent);

  // The hosts of the service's addresses in use; the view may go to pages
  // on them (and on the host of the page it was told to show).
  void SetServiceHosts(const QStringList& hosts) { serviceHosts_ = hosts; }
  QStringList AllowedHosts() const;

  // Starts loading the page; does not wait for it. A view that is not
  // visible loads it when it is first shown: a hidden window's panes cost
  // no page, script or renderer work.
  void Navigate(const QString& url);
  QString Url() const { return url_; }
  // The address of the page shown now (the placeholder: the one it names;
  // a view not shown yet: the one it will load).
  QUrl CurrentUrl() const;
  // The text of the page as last read, and a new read started (the web
  // engine answers later). For tests and accessibility checks.
  QString PageText();

  // Whether pages are rendered here (false: the plain placeholder). Loads
  // the renderer module.
  static bool RendersPages();

 signals:
  // A page finished loading (ok: it loaded without error).
  void loadFinished(bool ok);
  // An address went to the user's browser.
  void openedOutside(const QUrl& url);
  // The page wanted to go where a view may not; it stayed.
  void navigationRefused(const QUrl& url);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void LoadNow();

  bool MayNavigate(const QUrl& url);
  void OpenOutside(const QUrl& url);

  WebSurface* surface_ = nullptr;  // null: browser_ is the placeholder
  QWidget* browser_ = nullptr;
  QString url_;
  bool loadPending_ = false;  // url_ waits for the view to be shown
  QString pageText_;
  QStringList serviceHosts_;
};

// The host of a service address as the program keeps them ("host[:port]
// [/path]", with or without a scheme), in lower case; "" when it has none.
QString ServiceHost(const QString& address);
// Whether `url` is a page of the service: http or https, on one of `hosts`
// (any port: a service's pages may move between http and https).
bool IsServicePage(const QUrl& url, const QStringList& hosts);
// Whether an address a page hands out may go to the user's browser: web
// pages and mail only, never files or other programs' schemes.
bool MayOpenOutside(const QUrl& url);

// Settings the web views need: the views of the one site share a renderer
// process. (The browser keeps its sandbox; run as root, the views are
// placeholders.) Call first thing in main
// (the first view calls it too, for programs that did not).
void PrepareWebViews();

}  // namespace mv::ui

using mv::ui::CShowHtmlView;
