// Truevision TGA files as the notifier accepts them: uncompressed
// true-colour (type 2), no image id, no colour map, 24 or 32 bits a pixel.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "texture.h"

namespace popup {

// Larger sides are refused before anything is allocated: the texture is
// uploaded as it is, and no GL takes more.
inline constexpr unsigned kTgaMaxSide = 4096;

// Decodes the bytes of a TGA file into tex (pixels turned from BGR(A) into
// RGB(A)); 0 on success, 1 with the reason in *why. The progress lines go to
// `log` when it is given.
int tga_decode(Texture &tex, const unsigned char *data, std::size_t size, std::FILE *log, std::string *why);

// Reads a TGA file into tex; 0 on success, 1 on failure, with the reason in
// *why when it is given, else in the log. Progress lines on `log`.
int LoadTGATexture(Texture &tex, const std::string &file, std::FILE *log = stderr, std::string *why = nullptr);

// The file form of a 24-bit picture given as RGB rows, first row first (for
// an icon: the bottom row, which is drawn at t = 0). What the icon-making
// tool writes.
std::vector<unsigned char> tga_encode_rgb(unsigned width, unsigned height, const std::vector<unsigned char> &rgb);

}  // namespace popup
