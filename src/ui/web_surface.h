#pragma once
// The page renderer behind a web view. The browser engine is large (dozens
// of libraries, tens of MiB), and a start that shows only the log-in window
// needs none of it, so the renderer lives in a module of its own, loaded
// with the first view that shows a page.
#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace mv::ui {

// What the view decides for the renderer. The renderer itself refuses what a
// page must never do here: JavaScript's alert, confirm and prompt boxes,
// permission requests (camera, location, notifications ...), downloads,
// file choosers and local file access.
struct WebSurfaceHooks {
  // A page finished loading (true: without error).
  std::function<void(bool ok)> loaded;
  // Whether the view may go to `url` by itself (a load, a redirect, a form,
  // a script); refused ones leave the page where it is.
  std::function<bool(const QUrl& url)> mayNavigate;
  // A link the user followed, or a new window the page asked for: the view
  // stays where it is and the address goes to the user's browser.
  std::function<void(const QUrl& url)> openOutside;
};

class WebSurface {
 public:
  virtual ~WebSurface() = default;
  // The widget that shows the page; deleting the surface deletes it.
  virtual QWidget* Widget() = 0;
  virtual void Load(const QUrl& url) = 0;
  // The address of the page shown now.
  virtual QUrl CurrentUrl() const = 0;
  // The page's text, answered later on the window thread.
  virtual void ReadText(std::function<void(const QString&)> done) = 0;
};

// The module's one entry point: a surface as a child of `parent`.
using MakeWebSurfaceFn = WebSurface* (*)(QWidget* parent, WebSurfaceHooks hooks);
inline constexpr char kMakeWebSurfaceSymbol[] = "mv_make_web_surface";

}  // namespace mv::ui
