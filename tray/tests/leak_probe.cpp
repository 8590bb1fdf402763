// A desktop program in miniature for the leak check of sanitizer builds: a
// Qt application on X with a GL window that is drawn once, the system
// libraries the real programs load. With --leak it also loses a block of its
// own, which the check must still report.
#include <GL/gl.h>

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QWindow>
#include <cstdio>
#include <cstring>

namespace {

// Kept out of line, so that the report names it.
[[gnu::noinline]] void lose_a_block()
{
  char *volatile block = new char[48];
  std::memset(block, 1, 48);
  block = nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
  const bool leak = argc > 1 && std::strcmp(argv[1], "--leak") == 0;
  QGuiApplication app(argc, argv);
  QWindow window;
  window.setSurfaceType(QSurface::OpenGLSurface);
  QSurfaceFormat format;
  format.setProfile(QSurfaceFormat::CompatibilityProfile);
  window.setFormat(format);
  window.resize(64, 64);
  window.show();
  QOpenGLContext gl;
  gl.setFormat(format);
  if (!gl.create() || !gl.makeCurrent(&window)) {
    std::fprintf(stderr, "no GL context\n");
    return 2;
  }
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  gl.swapBuffers(&window);
  gl.doneCurrent();
  if (leak)
    lose_a_block();
  std::printf("drawn\n");
  return 0;
}
