#include "graphics.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>

#include <string>

#include "vostel/runtime/log.hpp"

namespace vostel::viewer {

namespace {

// The OpenGL renderer's name, or an empty text when no OpenGL context can be made.
QString opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  QString renderer = name ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  return renderer;
}

bool software_rasteriser(const QString& renderer) {
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software"})
    if (renderer.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
  return false;
}

}  // namespace

// Every web view is composed on the GUI thread into its window. With an emulated GPU (a virtual
// machine, a remote desktop, a display without a graphics card) that costs a whole-window render
// and a synchronous copy to the X server per frame: with two full-screen remote-monitor windows
// the GUI thread never rests, and the pages' calls and the debugging port starve. The software
// scene graph hands the pictures over as plain images, several times cheaper there.
void choose_window_renderer() {
  // A backend the user chose stays.
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  const QString renderer = opengl_renderer();
  if (!renderer.isEmpty() && !software_rasteriser(renderer)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  const std::string shown = renderer.isEmpty() ? std::string("ninguno") : renderer.toStdString();
  log::info("vostel_viewer", "las ventanas se dibujan sin GPU", {{"opengl", shown}});
}

}  // namespace vostel::viewer
