/*
 * Loads the shared GL resources in order, icons and then both fonts, and stops at the first
 * failure.
 */
#include "glshared.h"

namespace popup {

int initGL(const Settings &s, GlShared &gl, std::FILE *log, std::string *why)
{
  std::fprintf(log, "\tLoad Icons\n");
  std::fflush(nullptr);
  if (LoadIcons(gl.icons, s.icons, gl.names, log, why) != 0)
    return 1;
  std::fprintf(log, "\tLoad Font\n");
  std::fflush(nullptr);
  return gl.fonts.LoadFont(s, gl.names, log, why);
}

}  // namespace popup
