// Uploading pictures and the alert icons into a popup's GL context, and the
// icon table loaded at start-up.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texture.h"

namespace popup {

// The alert icons: icon j is drawn for every occurrence of the j-th letter
// of `icons` in a message's alerts.
struct IconTable {
  std::optional<std::string> icons;          // none: the notifier has no icons
  std::vector<std::unique_ptr<Texture>> tx;  // one per letter of icons
};

// Uploads a picture into the current context under a new name from `names`;
// 0 on success, 1 without a texture, without pixels or when GL runs out of
// memory.
int initTexture(Texture *tex, GlNames &names, std::FILE *log = stderr);

// Builds the icon table from the `icons` setting: for each letter the 24-bit
// TGA file named by icon[<lower-case letter>]. Without the setting there are
// no icons and this succeeds; an empty setting or an icon file that cannot
// be read fails (1), with the reason in *why when it is given, else in the
// log. A letter without its key gets an empty icon.
int LoadIcons(IconTable &table, const std::optional<std::string> &icons, GlNames &names, std::FILE *log = stderr,
              std::string *why = nullptr);

// Uploads every icon into the current context as RGB; 1 when there are no
// icons or GL runs out of memory.
int initWinIcons(const IconTable &table, std::FILE *log = stderr);

}  // namespace popup
