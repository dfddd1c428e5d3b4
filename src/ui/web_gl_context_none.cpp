// A toolkit without OpenGL: no browser engine, no context to share.
#include "ui/web_gl_context.h"

namespace mv::ui {

void PrepareWebGlContext() {}
void EnsureWebGlContext() {}

}  // namespace mv::ui
