/*
 * Builds and uses the notifier's two GL fonts. LoadFont reads the same file twice through
 * glFontCreate, which parses it and processes its texels with a different fade each time. The
 * processed texels are kept beside each font so that initWinFont can upload them into every
 * popup's current context. Drawing goes through glFontBegin, which selects a font and binds its
 * texture. glFontStringSize then wraps the text, glFontTextOut emits its quads, and glFontEnd
 * deselects the font.
 */
#include "glfont.h"

#include <GL/gl.h>

#include <QOpenGLContext>

#include "glcheck.h"
#include "platform/datadir.h"
#include "quill/qc.h"
#include "readfile.h"

namespace popup {

namespace {

// The largest file a font can be: header, a full table, a full texture.
constexpr std::size_t kGlfMaxFile =
    kGlfHeaderSize + std::size_t{kGlfMaxChars} * kGlfCharSize + std::size_t{kGlfMaxTexSide} * kGlfMaxTexSide * 2;

}  // namespace

std::optional<std::vector<unsigned char>> GlFonts::glFontCreate(GLFONT &font, const std::string &file, unsigned tex,
                                                                int fade, bool softedges, std::string *why)
{
  // kGlfMaxFile, the largest file glf_parse could accept, is passed as the read limit.
  std::optional<std::vector<unsigned char>> bytes = read_file_limited(file, kGlfMaxFile, why);
  if (!bytes)
    return std::nullopt;
  std::optional<GlfFile> parsed = glf_parse(bytes->data(), bytes->size(), why);
  if (!parsed)
    return std::nullopt;
  font = std::move(parsed->font);
  font.Tex = tex;
  // fade and softedges shape the processing, so the same file yields different texels for the
  // fading and the opaque font.
  std::vector<unsigned char> processed = glf_process(parsed->texels, font.TexWidth, font.TexHeight, fade, softedges);

  // At start-up no context is current, so this step only parses and processes; the caller keeps
  // the returned texels for initWinFont.
  if (QOpenGLContext::currentContext()) {
    glBindTexture(GL_TEXTURE_2D, font.Tex);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, 2, font.TexWidth, font.TexHeight, 0, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                 processed.data());
  }
  return processed;
}

void GlFonts::glFontDestroy(GLFONT &font)
{
  font.Char.clear();
  // shrink_to_fit gives back the table's memory; an empty Char then marks the font as not loaded
  // to initWinFont and glFontBegin.
  font.Char.shrink_to_fit();
}

int GlFonts::LoadFont(const Settings &s, GlNames &names, std::FILE *log, std::string *why)
{
  std::fprintf(log, "\t\tGet font config\n");
  std::fflush(nullptr);
  // A configured name is taken as it is (a relative one from the working
  // directory); the shipped font is found where the program is installed.
  const char *configured = qcconfig_getvalue("font");
  // A configured name is used even if the file is missing; the failure then surfaces through
  // glFontCreate's reason.
  const std::string file = configured ? configured : platform::data_file(kDefaultFontFile).string();

  // The fading font, then the opaque one (fade 1) from the same file.
  const struct {
    GLFONT &font;
    std::vector<unsigned char> &texels;
    int fade;
    const char *made, *refused;
  } fonts[] = {
      {fadefont, fadefontdata, s.FONT_FADE, "\t\tCreate fade font\n", "Can't load transparent font:%s\n"},
      {opaqfont, opaqfontdata, 1, "\t\tCreate opaque font\n", "Can't load opaque font:%s\n"},
  };
  // The fade font goes first and takes the next texture name before the opaque one; if it fails,
  // the opaque font is never tried.
  for (const auto &f : fonts) {
    std::fprintf(log, "%s", f.made);
    std::fflush(nullptr);
    std::string reason;
    auto texels = glFontCreate(f.font, file, names.next(), f.fade, s.FADING_ON != 0, &reason);
    if (!texels) {
      std::fprintf(log, f.refused, file.c_str());
      std::fflush(nullptr);
      reason = "font file " + file + " cannot be loaded: " + reason;
      if (why)
        *why = reason;
      else
        QERROR("%s", reason.c_str());
      return 1;
    }
    // These texels are kept for initWinFont to upload into each popup's context.
    f.texels = std::move(*texels);
  }
  return 0;
}

int GlFonts::initWinFont(std::FILE *log) const
{
  // Both fonts must have gone through LoadFont first; otherwise there are no tables or texels to
  // upload.
  if (fadefont.Char.empty() || opaqfont.Char.empty()) {
    std::fprintf(log, "Fonts not loaded when trying to run initWinFont()\n");
    std::fflush(nullptr);
    return 1;
  }
  struct Variant {
    const GLFONT &font;
    const std::vector<unsigned char> &data;
    const char *bind, *image;
  };
  const Variant variants[] = {
      {fadefont, fadefontdata, "glBindTexture(GL_TEXTURE_2D, fadefont.Tex) - initWinFont()",
       "glTexImage2D(fadefont) - initWinFont()"},
      {opaqfont, opaqfontdata, "glBindTexture(GL_TEXTURE_2D, opaqfont.Tex) - initWinFont()",
       "glTexImage2D(opaqfont) - initWinFont()"},
  };
  // Rows of texel pairs need not be a multiple of 4 bytes long.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Each call is checked right after it, so the log names the failing call; only an out-of-memory
  // error stops the upload.
  for (const Variant &v : variants) {
    glBindTexture(GL_TEXTURE_2D, v.font.Tex);
    if (checkGLErrors(v.bind, log))
      return 1;
    if (setClampLinear("initWinFont()", log))
      return 1;
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    if (checkGLErrors("glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE) - initWinFont()", log))
      return 1;
    glTexImage2D(GL_TEXTURE_2D, 0, 2, v.font.TexWidth, v.font.TexHeight, 0, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                 v.data.data());
    if (checkGLErrors(v.image, log))
      return 1;
    glEnable(GL_TEXTURE_2D);
    if (checkGLErrors("glEnable(GL_TEXTURE_2D) - initWinFont()", log))
      return 1;
  }
  return 0;
}

void GlFonts::glFontBegin(const GLFONT &font)
{
  // A font without a table is not selected, so measuring and drawing fall back to their no-font
  // behaviour; its texture is still bound.
  glFont = font.Char.empty() ? nullptr : &font;
  glBindTexture(GL_TEXTURE_2D, font.Tex);
}

void GlFonts::glFontEnd() { glFont = nullptr; }

void GlFonts::glFontStringSize(std::string &text, float maxwidth, float *x, float *y) const
{
  if (!glFont) {
    *x = 0;
    *y = kGlfLastLine;
    return;
  }
  glf_measure(*glFont, text, maxwidth, x, y);
}

void GlFonts::glFontTextOut(const std::string &text, float *x, float *y, float *z) const
{
  if (!glFont)
    return;
  // start is the left margin that each line break returns the pen to.
  const float start = *x;
  float px = *x;
  glBegin(GL_QUADS);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const GlfByte kind = glf_classify(text, i);
    if (kind == GlfByte::skip)
      continue;
    if (kind == GlfByte::line_break) {
      *y -= kGlfLinePitch;
      px = start;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const GLFONTCHAR *r = glFont->record(c);
    if (!r)
      continue;  // no record: neither drawn nor advanced
    // A space with a record only advances the pen; no quad is drawn for it.
    if (c != ' ') {
      // Vertices run top-left, bottom-left, bottom-right, top-right; y decreases downward, so each
      // character hangs dy below the pen's y.
      glTexCoord2f(r->tx1, r->ty1);
      glVertex3f(px, *y, *z);
      glTexCoord2f(r->tx1, r->ty2);
      glVertex3f(px, *y - r->dy, *z);
      glTexCoord2f(r->tx2, r->ty2);
      glVertex3f(px + r->dx, *y - r->dy, *z);
      glTexCoord2f(r->tx2, r->ty1);
      glVertex3f(px + r->dx, *y, *z);
    }
    px += r->dx;
  }
  *y -= kGlfLinePitch;
  glEnd();
}

}  // namespace popup
