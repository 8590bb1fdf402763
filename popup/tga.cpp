/*
 * Reads uncompressed 24- and 32-bit TGA pictures into a Texture, and writes 24-bit ones from RGB
 * bytes. LoadTGATexture reads the file up to a size bound through read_file_limited and passes the
 * bytes to tga_decode. That function checks the fixed header bytes, the size and the depth, copies
 * the pixels and swaps their blue and red bytes. Reasons for failure go to *why, or, in
 * LoadTGATexture, to the error log. tga_encode_rgb writes the same header layout and swaps each
 * pixel back to blue-first order.
 */
#include "tga.h"

#include <cstring>

#include "quill/qc.h"
#include "readfile.h"

namespace popup {

namespace {

// Compared byte for byte with the file's first 12 bytes; any difference is refused as not an
// uncompressed true-colour file.
constexpr unsigned char kUncompressedTgaHeader[12] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The 12 compared bytes plus six more, of which tga_decode reads the first five: width, height and
// depth.
constexpr std::size_t kTgaHeaderSize = 18;

void say(std::FILE *log, const char *line)
{
  // With a null log the decoder runs silently.
  if (!log)
    return;
  std::fputs(line, log);
  std::fflush(nullptr);
}

}  // namespace

int tga_decode(Texture &tex, const unsigned char *data, std::size_t size, std::FILE *log, std::string *why)
{
  // Unlike LoadIcons's refuse, this one never logs; without why, the reason is lost.
  auto refuse = [&](std::string reason) {
    if (why)
      *why = std::move(reason);
    return 1;
  };
  if (size < kTgaHeaderSize)
    return refuse("shorter than a TGA header");
  if (std::memcmp(data, kUncompressedTgaHeader, sizeof kUncompressedTgaHeader) != 0)
    return refuse("not an uncompressed true-colour TGA file without image id and colour map");
  const unsigned char *header = data + 12;

  say(log, "\t\t\tGet texture dimensions\n");
  // Little-endian 16 bits: the bytes 0x00, 0x01 give a width of 256.
  const unsigned width = header[0] | static_cast<unsigned>(header[1]) << 8;
  const unsigned height = header[2] | static_cast<unsigned>(header[3]) << 8;
  const unsigned depth = header[4];

  say(log, "\t\t\tget colour depth\n");
  // A zero side, or a depth other than 24 or 32 (16, say), is refused.
  if (width == 0 || height == 0 || (depth != 24 && depth != 32))
    return refuse("image of " + std::to_string(width) + " x " + std::to_string(height) + " at " +
                  std::to_string(depth) + " bits a pixel");
  if (width > kTgaMaxSide || height > kTgaMaxSide)
    return refuse("image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
                  std::to_string(kTgaMaxSide) + " a side");

  say(log, "\t\t\tset up texture\n");
  tex.width = tex.truewidth = width;
  tex.height = tex.trueheight = height;
  tex.bpp = depth;
  // 24 bits give 3 channels and 32 bits give 4.
  tex.channels = depth / 8;
  tex.aspectratio = static_cast<float>(width) / static_cast<float>(height);

  say(log, "\t\t\tcallocing data\n");
  // For example, 2 x 2 at 32 bits needs 16 bytes.
  const std::size_t bytes = static_cast<std::size_t>(width) * height * tex.channels;
  say(log, "\t\t\tLoading image data\n");
  // size is at least 18 here, so the subtraction cannot wrap. Bytes after the pixels are ignored,
  // and width and height are already set when this refuses.
  if (size - kTgaHeaderSize < bytes) {
    tex.imageData.clear();
    return refuse("pixels cut short: " + std::to_string(size - kTgaHeaderSize) + " of " + std::to_string(bytes) +
                  " bytes");
  }
  tex.imageData.assign(data + kTgaHeaderSize, data + kTgaHeaderSize + bytes);

  say(log, "\t\t\tReversing BGR\n");
  // This swaps bytes 0 and 2 of each pixel and leaves any alpha byte alone; the i + 2 bound keeps
  // the swap inside the buffer.
  for (std::size_t i = 0; i + 2 < bytes; i += tex.channels)
    std::swap(tex.imageData[i], tex.imageData[i + 2]);

  say(log, "\t\t\tFinished with texture\n");
  return 0;
}

int LoadTGATexture(Texture &tex, const std::string &file, std::FILE *log, std::string *why)
{
  say(log, "                     Open texture file\n");
  // The largest accepted file size: a header, a 32-bit picture of kTgaMaxSide on each side, and 1
  // MiB more for trailing data.
  constexpr std::size_t limit = kTgaHeaderSize + std::size_t{kTgaMaxSide} * kTgaMaxSide * 4 + (1u << 20);
  std::string reason;
  std::optional<std::vector<unsigned char>> bytes = read_file_limited(file, limit, &reason);
  // A read failure and a decode failure both leave their reason in the same string.
  if (bytes && tga_decode(tex, bytes->data(), bytes->size(), log, &reason) == 0)
    return 0;
  if (why)
    *why = reason;
  else
    QERROR("TGA file %s: %s", file.c_str(), reason.c_str());
  return 1;
}

std::vector<unsigned char> tga_encode_rgb(unsigned width, unsigned height, const std::vector<unsigned char> &rgb)
{
  std::vector<unsigned char> out(kUncompressedTgaHeader, kUncompressedTgaHeader + 12);
  // Width and height are written little-endian, then depth 24 and a last byte of 0.
  for (unsigned v : {width & 0xFF, width >> 8 & 0xFF, height & 0xFF, height >> 8 & 0xFF, 24u, 0u})
    out.push_back(static_cast<unsigned char>(v));
  const std::size_t n = static_cast<std::size_t>(width) * height * 3;
  // Only whole pixels within both width x height and rgb.size() are written.
  for (std::size_t i = 0; i + 2 < n && i + 2 < rgb.size(); i += 3) {
    out.push_back(rgb[i + 2]);
    out.push_back(rgb[i + 1]);
    out.push_back(rgb[i]);
  }
  return out;
}

}  // namespace popup
