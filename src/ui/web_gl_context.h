#pragma once
// The toolkit's global GL context that the browser engine draws through,
// shared with the views. The engine needs the sharing attribute set before
// the application object; making the context at start would load the GL
// driver, a large part of a start that shows only the log-in window, so it
// is set up unmade first and made when the first view needs it. A toolkit
// without OpenGL (the static one of the Windows build) has no engine module
// and nothing to do here.
namespace mv::ui {

// Before the application object: the attribute, and the context unmade.
void PrepareWebGlContext();
// Makes the context, once, when the first view needs it.
void EnsureWebGlContext();

}  // namespace mv::ui
