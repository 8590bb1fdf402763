// Member and door-message pictures: the picture values of the database
// ("0|" + base64 of an inline GdkPixdata stream, "1|" + base64 of a JPEG
// file, anything else a file name), decoded with gdk-pixbuf, and the
// 256 x 256 texture made from a decoded picture.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "texture.h"

// gdk-pixbuf's picture; its header stays out of this one, which Qt code
// includes (GLib's headers use names that Qt reserves).
typedef struct _GdkPixbuf GdkPixbuf;

namespace popup {

struct GObjectUnref {
  void operator()(void *p) const;
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// Pictures above these are refused before they are decoded: a few bytes of
// JPEG may claim gigabytes of pixels.
inline constexpr int kPictureMaxSide = 10000;
inline constexpr long kPictureMaxPixels = 40'000'000;
// The longest picture value and picture file read.
inline constexpr std::size_t kPictureMaxEncoded = 32u << 20;
inline constexpr std::size_t kPictureMaxFile = 64u << 20;

// The kind of a value that is one or more decimal digits followed by "|"
// ("0|", "00|" and "1|" are kinds 0, 0 and 1; "2|" is kind 2); nothing for
// any other value, which names a file.
std::optional<long> imageValueKind(std::string_view value);

// Decodes a picture value: kinds 0 and 1 always, a file name only when
// file_names is true (message mode; picture mode reads files as TGA).
// Nothing when it cannot be decoded; the reason is reported through the log
// as "An error occurred: ..." (or "An unknown error occurred.").
PixbufPtr decodeImageValue(const std::string &value, bool file_names);

// The texture of a decoded picture: scaled to 256 x 256 with tile
// interpolation and turned upside down (first row = bottom row), with the
// picture's own size and aspect ratio. In picture mode it says
// "channels: C, B" on `out`. Nothing when memory runs out.
std::unique_ptr<Texture> pixbufTexture(GdkPixbuf *picture, bool picture_mode, std::FILE *out = stdout);

}  // namespace popup
