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

class WebSurface {
 public:
  virtual ~WebSurface() = default;
  // The widget that shows the page; deleting the surface deletes it.
  virtual QWidget* Widget() = 0;
  virtual void Load(const QUrl& url) = 0;
  // The page's text, answered later on the window thread.
  virtual void ReadText(std::function<void(const QString&)> done) = 0;
};

// The module's one entry point: a surface as a child of `parent`, calling
// `loaded` each time a page finished loading (true: without error).
using MakeWebSurfaceFn = WebSurface* (*)(QWidget* parent, std::function<void(bool)> loaded);
inline constexpr char kMakeWebSurfaceSymbol[] = "mv_make_web_surface";

}  // namespace mv::ui
