// What every popup's GL context gets: the texture names, the fonts and the
// alert icons, loaded once at start-up and owned by main.
#pragma once

#include <cstdio>
#include <string>

#include "glfont.h"
#include "settings.h"
#include "textures.h"

namespace popup {

struct GlShared {
  GlNames names;
  IconTable icons;
  GlFonts fonts;
};

// Loads the icons, then the fonts (so the icons take the first names).
// 0 on success, 1 when either fails, with the reason in *why when it is
// given, else in the log. Progress lines on `log`.
int initGL(const Settings &s, GlShared &gl, std::FILE *log = stderr, std::string *why = nullptr);

}  // namespace popup
