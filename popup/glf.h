// The GLF bitmap font: the file format, the texel processing that makes the
// faint and opaque variants, and text measuring with wrapping. No GL here;
// glfont.h uploads and draws.
//
// File layout (little-endian, no gaps):
//   0  int   Tex        ignored (the loader gives the texture name)
//   4  int   TexWidth   texels
//   8  int   TexHeight  texels
//   12 int   IntStart   code of the first character in the table
//   16 int   IntEnd     code of the last character
//   20 int   Char       ignored (a pointer slot)
//   24       (IntEnd - IntStart + 1) records of six floats: dx dy tx1 ty1 tx2 ty2
//   then     tex_width x tex_height texels of two bytes: luminance, alpha
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace popup {

struct GlfChar {
  float dx = 0;   // advance and quad width, font units
  float dy = 0;   // quad height, font units
  float tx1 = 0;  // texture s of the left edge
  float ty1 = 0;  // texture t of the top edge
  float tx2 = 0;  // texture s of the right edge
  float ty2 = 0;  // texture t of the bottom edge
};

struct GlfFont {
  unsigned texture = 0;  // texture name
  int tex_width = 0;
  int tex_height = 0;
  int first_code = 0;
  int last_code = -1;
  std::vector<GlfChar> chars;  // one per code first_code..last_code; empty: not loaded

  // The record of a byte of text, or none outside the table.
  const GlfChar *record(unsigned char c) const;
};

inline constexpr std::size_t kGlfHeaderSize = 24;
inline constexpr std::size_t kGlfCharSize = 24;
// Bounds that no real font comes near; beyond them the file is refused
// before anything is allocated.
inline constexpr int kGlfMaxTexSide = 8192;
inline constexpr int kGlfMaxChars = 65536;
// A character wider or taller than this many font units (a line is 2.5) is
// no character; the sizes that drawing derives from it would not fit a
// window, nor an int.
inline constexpr float kGlfMaxCharUnits = 100.0f;

// A font file taken apart: the table and the raw texels.
struct GlfFile {
  GlfFont font;
  std::vector<unsigned char> texels;  // tex_width x tex_height x 2 bytes
};

// Parses a whole font file. Refuses (with the reason in *why) a short
// header, a texture side outside 1..kGlfMaxTexSide, an empty or reversed
// character range or one over kGlfMaxChars, a file shorter than its table
// and texels, and a character record whose size is not a number from 0 to
// kGlfMaxCharUnits or whose texture coordinates are not from 0 to 1. Bytes
// after the texels are ignored.
std::optional<GlfFile> glf_parse(const unsigned char *data, std::size_t size, std::string *why);

// The file form of a font; what the font-making tool writes.
std::vector<unsigned char> glf_serialize(const GlfFont &font, const std::vector<unsigned char> &texels);

// Processes raw texels into the uploaded ones. Each byte is combined with
// the same channel of its four neighbours (next and previous row, next and
// previous texel; outside the texture the byte itself): luminance becomes
// their integer mean; alpha their maximum m, then inverted: with softedges
// 255 - m / fade, without 0 when m > 128 else 255. A fade below 1 counts as 1.
std::vector<unsigned char> glf_process(const std::vector<unsigned char> &raw, int width, int height, int fade,
                                       bool softedges);

// Text metrics, in font units.
inline constexpr float kGlfLinePitch = 2.5f;
inline constexpr float kGlfLastLine = 2.3f;

// Texts are drawn in the font's 8-bit codes, which are Latin-1 (ISO 8859-1):
// the database's UTF-8 turned into them. A character beyond Latin-1, and a
// byte that is not UTF-8, becomes "?".
std::string latin1_from_utf8(std::string_view utf8);
// And back, for what the console says of a text.
std::string utf8_from_latin1(std::string_view latin1);

// What the byte at text[i] is to measuring and drawing: nothing (DEL and the
// control codes 128 to 159, a newline that ends the text), a line break, or
// a character to look up in the font.
enum class GlfByte { skip, line_break, character };
inline GlfByte glf_classify(const std::string &text, std::size_t i)
{
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c >= 127 && c < 160) || (c == '\n' && i + 1 == text.size()))
    return GlfByte::skip;
  return c == '\n' ? GlfByte::line_break : GlfByte::character;
}

// Measures text with the font and wraps it to maxwidth: a line that would
// pass it ends at its last space, written over with a newline, or, when it
// has no space to end at (a long word), a newline is put in before the
// character that would pass it (a line holds at least one character). *x
// becomes the widest line and *y the height (2.3 for the last line plus 2.5
// per line break; 0 for an empty text). DEL, the control codes 128 to 159, a
// newline at the very end and characters without a record are skipped; a
// space outside the table advances by 0.
void glf_measure(const GlfFont &font, std::string &text, float maxwidth, float *x, float *y);

}  // namespace popup
