// A frameless, always-on-top window that takes no focus, with its own
// compatibility-profile GL context for fixed-function drawing: what each
// popup draws in.
#pragma once

#include <QObject>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWindow>

#include <memory>

namespace popup {

// The context format of every popup: compatibility profile (fixed-function
// GL), 8 bits a colour, no alpha, depth or stencil; one buffer when drawing
// is see-through, since each frame then adds to what the window shows.
QSurfaceFormat popup_surface_format(bool single_buffer);

class GlWindow : public QWindow {
  Q_OBJECT
 public:
  explicit GlWindow(bool single_buffer);
  ~GlWindow() override;

  // Shows the window at (x, y) with the given size and makes its context.
  // False when the context cannot be made or made current; the window then
  // stays up without drawing.
  bool open(int x, int y, int width, int height);

  // Makes the window's context current; false without one.
  bool makeCurrent();
  void doneCurrent();
  // Shows what was drawn: swaps a double buffer, flushes a single one.
  void present();

  QOpenGLContext *context() const { return context_.get(); }

 Q_SIGNALS:
  // The left button was released over the window.
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  bool single_buffer_;
  std::unique_ptr<QOpenGLContext> context_;
};

// A compatibility GL context on this display, made current nowhere; none
// when the display has no such GL. The notifier keeps it for its whole run:
// it proves at start-up that popups can be drawn, and while it lives the GL
// driver stays loaded, so that neither the first popup nor a popup after a
// quiet spell waits for the driver to load again.
std::unique_ptr<QOpenGLContext> gl_probe();

// The largest window GL draws into: its viewport's limits, and no more than
// its largest texture side (some drivers back a window with one). Read with
// the probe context made current on an off-screen surface; 4096 x 4096 when
// it cannot be.
struct GlSize {
  int width = 4096, height = 4096;
};
GlSize gl_largest_window(QOpenGLContext &probe);

}  // namespace popup
