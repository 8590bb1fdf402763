// The notifier's two fonts (a faint one for the fade-in, an opaque one) made
// from one GLF file: loaded once at start-up, uploaded into every popup's
// context, selected, measured and drawn.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "glf.h"
#include "settings.h"
#include "texture.h"

namespace popup {

// The shipped font, in the data folder (platform/datadir.h); used when no
// `font` is set.
inline constexpr const char *kDefaultFontFile = "popup/fonts/consol22.glf";

class GlFonts {
 public:
  GLFONT fadefont, opaqfont;
  std::vector<unsigned char> fadefontdata, opaqfontdata;  // processed texels, kept for re-upload
  const GLFONT *glFont = nullptr;                         // selected for measuring and drawing

  // Reads a GLF file into `font` under texture name `tex` and returns its
  // processed texels; nothing (with the reason in *why) when the file cannot
  // be read or is not a usable font file. Uploads them when a GL context is
  // current (at start-up none is; initWinFont does it per popup).
  static std::optional<std::vector<unsigned char>> glFontCreate(GLFONT &font, const std::string &file, unsigned tex,
                                                                int fade, bool softedges, std::string *why = nullptr);
  // Frees the character table.
  static void glFontDestroy(GLFONT &font);

  // Loads both fonts from the `font` setting's file, names from `names`.
  // 0 on success, 1 (after saying which) on failure, with the reason in *why
  // when it is given, else in the log. Lines on `log`.
  int LoadFont(const Settings &s, GlNames &names, std::FILE *log = stderr, std::string *why = nullptr);

  // Uploads both fonts into the current context; 0 on success, 1 on failure.
  int initWinFont(std::FILE *log = stderr) const;

  // Selects a font (none when it is not loaded) and binds its texture.
  void glFontBegin(const GLFONT &font);
  void glFontEnd();

  // Measures text with the selected font and wraps it in place at spaces
  // where a line would pass maxwidth; x = 0 and y = 2.3 without a font.
  void glFontStringSize(std::string &text, float maxwidth, float *x, float *y) const;

  // Draws text downwards from the pen with the selected font (nothing
  // without one) and moves the pen's y one line below it.
  void glFontTextOut(const std::string &text, float *x, float *y, float *z) const;
};

}  // namespace popup
