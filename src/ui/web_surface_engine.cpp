// The web view module: a WebSurface on the browser engine.
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "ui/web_surface.h"

namespace {

class EngineSurface final : public QWebEngineView, public mv::ui::WebSurface {
 public:
  EngineSurface(QWidget* parent, std::function<void(bool)> loaded) : QWebEngineView(parent) {
    settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QWebEngineView::loadFinished, this, [loaded = std::move(loaded)](bool ok) { loaded(ok); });
  }
  QWidget* Widget() override { return this; }
  void Load(const QUrl& url) override { setUrl(url); }
  void ReadText(std::function<void(const QString&)> done) override {
    page()->toPlainText([done = std::move(done)](const QString& text) { done(text); });
  }
};

}  // namespace

extern "C" Q_DECL_EXPORT mv::ui::WebSurface* mv_make_web_surface(QWidget* parent,
                                                                 std::function<void(bool)> loaded) {
  return new EngineSurface(parent, std::move(loaded));
}
