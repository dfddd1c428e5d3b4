#pragma once
// The embedded web view of the panes and the pop-up notes. It takes the
// place and id of a placeholder control of a dialog template, has no border
// and no scroll bars, and shows one page of the service.
//
// With the renderer module it renders the page; without it (a build without
// the browser engine, or a module that does not load) it shows a plain
// placeholder that opens the page in the user's browser when clicked.
#include <QString>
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

  // Starts loading the page; does not wait for it.
  void Navigate(const QString& url);
  QString Url() const { return url_; }
  // The text of the page as last read, and a new read started (the web
  // engine answers later). For tests and accessibility checks.
  QString PageText();

  // Whether pages are rendered here (false: the plain placeholder). Loads
  // the renderer module.
  static bool RendersPages();

 signals:
  // A page finished loading (ok: it loaded without error).
  void loadFinished(bool ok);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  WebSurface* surface_ = nullptr;  // null: browser_ is the placeholder
  QWidget* browser_ = nullptr;
  QString url_;
  QString pageText_;
};

// Settings the web views need: the views of the one site share a renderer
// process. (The browser keeps its sandbox; run as root, the views are
// placeholders.) Call first thing in main
// (the first view calls it too, for programs that did not).
void PrepareWebViews();

}  // namespace mv::ui

using mv::ui::CShowHtmlView;
