/*
 * Drains pending GL errors into a log and turns them into a pass or a fail. checkGLErrors prints
 * each error it reads with the caller's description of the step. setClampLinear sets four texture
 * parameters on the bound texture and checks after each one, so a failure names the exact call.
 * Either function returns 1 only when the last error read is GL_OUT_OF_MEMORY.
 */
#include "glcheck.h"

#include <GL/gl.h>

#include <string>

namespace popup {

int checkGLErrors(const char *description, std::FILE *out)
{
  GLenum last = GL_NO_ERROR;
  // At most six errors are read per check; any still pending stay queued in GL and are reported by
  // the next check.
  for (int i = 0; i < 6; ++i) {
    const GLenum e = glGetError();
    if (e == GL_NO_ERROR)
      break;
    last = e;
    const char *format;
    switch (e) {
      case GL_INVALID_ENUM:
        format = "Invalid argument for %s (GL_INVALID_ENUM).\n";
        break;
      case GL_INVALID_VALUE:
        format = "Invalid value for argument in %s (GL_INVALID_VALUE).\n";
        break;
      case GL_INVALID_OPERATION:
        format = "Invalid operation for %s (GL_INVALID_OPERATION).\n";
        break;
      case GL_STACK_OVERFLOW:
        format = "Stack overflow for %s (GL_STACK_OVERFLOW).\n";
        break;
      case GL_STACK_UNDERFLOW:
        format = "Stack underflow for %s (GL_STACK_UNDERFLOW).\n";
        break;
      case GL_OUT_OF_MEMORY:
        format = "Out of memory for %s (GL_OUT_OF_MEMORY).\n";
        break;
      default:
        format = "Unknown error with %s.\n";
        break;
    }
    std::fprintf(out, format, description);
    std::fflush(nullptr);
  }
  // Other errors are printed but do not fail the step. For example, GL_INVALID_ENUM then
  // GL_OUT_OF_MEMORY returns 1, while the reverse order returns 0.
  return last == GL_OUT_OF_MEMORY ? 1 : 0;
}

int setClampLinear(const char *caller, std::FILE *out)
{
  const struct {
    GLenum name;
    GLfloat value;
    const char *call;
  } steps[] = {
      {GL_TEXTURE_WRAP_S, GL_CLAMP, "glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP)"},
      {GL_TEXTURE_WRAP_T, GL_CLAMP, "glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP)"},
      {GL_TEXTURE_MAG_FILTER, GL_LINEAR, "glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR)"},
      {GL_TEXTURE_MIN_FILTER, GL_LINEAR, "glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR)"},
  };
  for (const auto &step : steps) {
    glTexParameterf(GL_TEXTURE_2D, step.name, step.value);
    if (checkGLErrors((std::string(step.call) + " - " + caller).c_str(), out))
      return 1;
  }
  return 0;
}

}  // namespace popup
