#include "ui/web_gl_context.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

// The toolkit's global share context, as the browser engine itself reaches it.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace mv::ui {
namespace {

// The global share context, set up (unmade) when there is none yet. It
// lives as long as the program.
QOpenGLContext* SharedContext() {
  if (!qt_gl_global_share_context()) qt_gl_set_global_share_context(new QOpenGLContext);
  return qt_gl_global_share_context();
}

}  // namespace

void PrepareWebGlContext() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  SharedContext();
}

void EnsureWebGlContext() {
  QOpenGLContext* context = SharedContext();
  if (!context->isValid()) {
    context->setScreen(QGuiApplication::primaryScreen());
    context->setFormat(QSurfaceFormat::defaultFormat());
    (void)context->create();
  }
}

}  // namespace mv::ui
