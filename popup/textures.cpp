/*
 * Uploads pictures and alert icons into the current GL context and builds the icon table from the
 * settings. LoadIcons reads one TGA for each letter of the icons setting and gives it a GL name
 * from GlNames, but uploads nothing. initWinIcons later binds those names and uploads each icon as
 * RGB, so it needs a table filled by LoadIcons. initTexture takes a fresh name, sets the texture
 * state and uploads a single picture by its channel count. Steps report through a log stream, and
 * every GL call is followed by checkGLErrors, whose first error ends the function with 1.
 */
#include "textures.h"

#include <GL/gl.h>

#include "glcheck.h"
#include "quill/qc.h"
#include "tga.h"

namespace popup {

namespace {

// The format takes at most one string argument; fflush(nullptr) flushes every output stream, so
// log lines keep their order with the program's other output.
void say(std::FILE *log, const char *format, const char *arg = nullptr)
{
  std::fprintf(log, format, arg);
  std::fflush(nullptr);
}

}  // namespace

int initTexture(Texture *tex, GlNames &names, std::FILE *log)
{
  // Both refusals come before a name is taken, so no GL name is used up by a texture that cannot
  // be uploaded.
  if (!tex) {
    say(log, "Texture is NULL\n");
    return 1;
  }
  if (tex->imageData.empty()) {
    say(log, "Texture is empty\n");
    return 1;
  }
  // The name is stored before binding, so the texture keeps it even when a later step fails.
  tex->texID = names.next();
  glBindTexture(GL_TEXTURE_2D, tex->texID);
  if (checkGLErrors("glBindTexture(GL_TEXTURE_2D, tex->texID) - initTexture()", log))
    return 1;
  if (setClampLinear("initTexture()", log))
    return 1;
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  if (checkGLErrors("glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST) - initTexture()", log))
    return 1;
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  if (checkGLErrors("glTexEnvi(GL_TEXTURE_ENV,GL_TEXTURE_ENV_MODE,GL_MODULATE) - initTexture()", log))
    return 1;

  // Rows of a TGA picture (any width, 3 bytes a pixel) need not be a
  // multiple of 4 bytes long; GL must not read past them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const int w = static_cast<int>(tex->width), h = static_cast<int>(tex->height);
  // This is computed in size_t so the product cannot wrap in unsigned; for example, 64 x 32 at 3
  // channels needs 6144 bytes.
  const std::size_t needed = static_cast<std::size_t>(tex->width) * tex->height * tex->channels;
  // Three, four and one byte a pixel; other pixel sizes are not uploaded.
  static const struct {
    unsigned channels;
    GLint internal;
    GLenum format;
    const char *call;
  } kUploads[] = {
      {3, 3, GL_RGB,
       "glTexImage2D(GL_TEXTURE_2D, 0, 3, tex->width, tex->height, 0, GL_RGB, GL_UNSIGNED_BYTE, tex->imageData) - "
       "initTexture()"},
      {4, 4, GL_RGBA,
       "glTexImage2D(GL_TEXTURE_2D, 0, 4, tex->width, tex->height, 0, GL_RGBA, GL_UNSIGNED_BYTE, tex->imageData) - "
       "initTexture()"},
      {1, 1, GL_LUMINANCE,
       "glTexImage2D(GL_TEXTURE_2D, 0, 1, tex->width, tex->height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, "
       "tex->imageData) - initTexture()"},
  };
  // With too few bytes, or a channel count other than 1, 3 or 4, nothing is uploaded, and the
  // result rests on the final glEnable check alone.
  if (tex->imageData.size() >= needed) {
    for (const auto &u : kUploads) {
      // The channel counts in kUploads are distinct, so at most one entry uploads.
      if (u.channels != tex->channels)
        continue;
      glTexImage2D(GL_TEXTURE_2D, 0, u.internal, w, h, 0, u.format, GL_UNSIGNED_BYTE, tex->imageData.data());
      if (checkGLErrors(u.call, log))
        return 1;
    }
  }
  glEnable(GL_TEXTURE_2D);
  return checkGLErrors("glEnable(GL_TEXTURE_2D) - initTexture()", log);
}

int LoadIcons(IconTable &table, const std::optional<std::string> &icons, GlNames &names, std::FILE *log,
              std::string *why)
{
  // Every refusal returns 1; the reason goes to *why when given, and otherwise to the QERROR log.
  auto refuse = [why](std::string reason) {
    if (why)
      *why = std::move(reason);
    else
      QERROR("%s", reason.c_str());
    return 1;
  };
  // The table is reset first. A refusal partway through leaves icons set and tx holding the icons
  // of the letters before the failing one.
  table.icons = icons;
  table.tx.clear();
  // An absent setting is not an error: tx stays empty and the result is 0.
  if (!icons) {
    QDEBUG(90, "no icons setting: popups show no alert icons");
    return 0;
  }
  say(log, "\t\tMake space for icons\n");
  // An empty setting, unlike an absent one, is refused.
  if (icons->empty()) {
    say(log, "Failed to allocate space for icon textures\n");
    return refuse(
        "icons is set but empty: give the alert letters that have icons, or leave it out for popups without "
        "icons");
  }
  for (char letter : *icons) {
    say(log, "\t\tMake space for individual icon\n");
    auto tex = std::make_unique<Texture>();
    say(log, "\t\tGet icon name\n");
    // An upper-case letter is configured by its lower-case key: A by icon[a].
    const auto key_char = static_cast<char>(static_cast<unsigned char>(letter) + 32);
    const std::string key = std::string("icon[") + key_char + "]";
    // A null result is taken as the key being unset.
    if (const char *file = qcconfig_getvalue(key.c_str())) {
      say(log, "\t\tLoading texture %s\n", file);
      std::string reason;
      if (LoadTGATexture(*tex, file, log, &reason) != 0) {
        say(log, "Could not load icon texture at %s\n", file);
        return refuse(key + " = " + file + " cannot be loaded: " + reason);
      }
      say(log, "\t\tFinished loading texture\n");
      // A name is given only to icons that loaded; an icon without a key keeps the texID a new
      // Texture starts with.
      tex->texID = names.next();
    } else {
      say(log, "Couldn't find texture in configuration, %s\n", key.c_str());
    }
    // Both branches push, so tx[j] always belongs to the j-th letter of icons.
    table.tx.push_back(std::move(tex));
  }
  return 0;
}

int initWinIcons(const IconTable &table, std::FILE *log)
{
  // This returns 1 when there is no icons setting, even though LoadIcons returns 0 for that case.
  if (!table.icons) {
    say(log, "Icons not defined for initWinIcons()\n");
    return 1;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (const auto &icon : table.tx) {
    glBindTexture(GL_TEXTURE_2D, icon->texID);
    if (checkGLErrors("glBindTexture(GL_TEXTURE_2D, tx[i]->texID) - initWinIcons()", log))
      return 1;
    if (setClampLinear("initWinIcons()", log))
      return 1;
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    if (checkGLErrors("glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE) - initWinIcons()", log))
      return 1;
    // Always as RGB: an icon of 32 bits a pixel shows wrong colours, and
    // reads fewer bytes than it holds.
    glTexImage2D(GL_TEXTURE_2D, 0, 3, static_cast<int>(icon->width), static_cast<int>(icon->height), 0, GL_RGB,
                 GL_UNSIGNED_BYTE, icon->imageData.empty() ? nullptr : icon->imageData.data());
    if (checkGLErrors("glTexImage2D(GL_TEXTURE_2D, 0, 3, tx[i]->width, tx[i]->height, 0, GL_RGB, "
                      "GL_UNSIGNED_BYTE, tx[i]->imageData) - initWinIcons()",
                      log))
      return 1;
    glEnable(GL_TEXTURE_2D);
    if (checkGLErrors("glEnable(GL_TEXTURE_2D) - initWinIcons()", log))
      return 1;
  }
  return 0;
}

}  // namespace popup
