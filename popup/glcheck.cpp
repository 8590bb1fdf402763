#include "glcheck.h"

#include <GL/gl.h>

namespace popup {

int checkGLErrors(const char *description, std::FILE *out)
{
  GLenum last = GL_NO_ERROR;
  for (int i = 0; i < 6; ++i) {
    const GLenum e = glGetError();
    if (e == GL_NO_ERROR)
      break;
    last = e;
    const char *format;
    switch (e) {
      case GL_INVALID_ENUM: format = "Invalid argument for %s (GL_INVALID_ENUM).\n"; break;
      case GL_INVALID_VALUE: format = "Invalid value for argument in %s (GL_INVALID_VALUE).\n"; break;
      case GL_INVALID_OPERATION: format = "Invalid operation for %s (GL_INVALID_OPERATION).\n"; break;
      case GL_STACK_OVERFLOW: format = "Stack overflow for %s (GL_STACK_OVERFLOW).\n"; break;
      case GL_STACK_UNDERFLOW: format = "Stack underflow for %s (GL_STACK_UNDERFLOW).\n"; break;
      case GL_OUT_OF_MEMORY: format = "Out of memory for %s (GL_OUT_OF_MEMORY).\n"; break;
      default: format = "Unknown error with %s.\n"; break;
    }
    std::fprintf(out, format, description);
    std::fflush(nullptr);
  }
  return last == GL_OUT_OF_MEMORY ? 1 : 0;
}

}  // namespace popup
