/*
 * Creates each popup's window and GL context and probes the display's GL limits. makeCurrent,
 * doneCurrent and present do nothing until open has made context_. The destructor makes sure the
 * context is no longer current before releasing it. gl_probe and gl_largest_window need no window,
 * since they query GL through an off-screen surface.
 */
#include "glwindow.h"

#include <GL/gl.h>

#include <QMouseEvent>
#include <QOffscreenSurface>

#include <algorithm>

namespace popup {

QSurfaceFormat popup_surface_format(bool single_buffer)
{
  QSurfaceFormat f;
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setProfile(QSurfaceFormat::CompatibilityProfile);
  f.setRedBufferSize(8);
  f.setGreenBufferSize(8);
  f.setBlueBufferSize(8);
  f.setAlphaBufferSize(0);
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(0);
  f.setSwapBehavior(single_buffer ? QSurfaceFormat::SingleBuffer : QSurfaceFormat::DoubleBuffer);
  return f;
}

GlWindow::GlWindow(bool single_buffer) : single_buffer_(single_buffer)
{
  setSurfaceType(QSurface::OpenGLSurface);
  setFormat(popup_surface_format(single_buffer));
  setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setTitle("Popup Notifier");
}

GlWindow::~GlWindow()
{
  // A context must not stay current on a surface that is going away.
  if (context_ && QOpenGLContext::currentContext() == context_.get())
    context_->doneCurrent();
  context_.reset();
}

bool GlWindow::open(int x, int y, int width, int height)
{
  setGeometry(x, y, width, height);
  create();
  show();
  context_ = std::make_unique<QOpenGLContext>();
  // requestedFormat is the one set in the constructor, so the context's buffering matches the
  // surface's.
  context_->setFormat(requestedFormat());
  if (!context_->create()) {
    context_.reset();
    return false;
  }
  // If the context exists but cannot be made current, it is kept and false is returned, which
  // leaves the window shown without drawing.
  return makeCurrent();
}

bool GlWindow::makeCurrent() { return context_ && context_->makeCurrent(this); }

void GlWindow::doneCurrent()
{
  if (context_)
    context_->doneCurrent();
}

void GlWindow::present()
{
  if (!context_)
    return;
  // A single-buffered surface has no back buffer to swap, so glFlush sends out what was drawn.
  if (single_buffer_)
    glFlush();
  else
    context_->swapBuffers(this);
}

void GlWindow::mouseReleaseEvent(QMouseEvent *event)
{
  if (event->button() == Qt::LeftButton)
    Q_EMIT clicked();
  QWindow::mouseReleaseEvent(event);
}

std::unique_ptr<QOpenGLContext> gl_probe()
{
  auto probe = std::make_unique<QOpenGLContext>();
  probe->setFormat(popup_surface_format(false));
  if (!probe->create())
    return nullptr;
  return probe;
}

GlSize gl_largest_window(QOpenGLContext &probe)
{
  GlSize size;
  QOffscreenSurface surface;
  surface.setFormat(probe.format());
  surface.create();
  // Without a current context there is nothing to query, so the 4096 x 4096 defaults are returned.
  if (!surface.isValid() || !probe.makeCurrent(&surface))
    return size;
  GLint viewport[2] = {0, 0}, texture = 0;
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  // Zero or negative answers keep the defaults. For example, a viewport limit of 16384 x 16384
  // with a texture limit of 8192 gives 8192 x 8192.
  if (viewport[0] > 0 && viewport[1] > 0 && texture > 0) {
    size.width = std::min(viewport[0], texture);
    size.height = std::min(viewport[1], texture);
  }
  probe.doneCurrent();
  return size;
}

}  // namespace popup
