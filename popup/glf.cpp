/*
 * Reads, writes and processes GLF font files and measures text against a font, without touching
 * GL. glf_parse checks the header bounds and the total length before allocating anything, then
 * reads and validates each 24-byte record. glf_serialize writes the same layout back. glf_process
 * turns the raw luminance-alpha texels into the uploaded ones. glf_measure wraps text using
 * glf_classify and GlfFont::record, the same lookups glfont.cpp uses when drawing, so measured
 * lines match drawn lines.
 */
#include "glf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace popup {

const GlfChar *GlfFont::record(unsigned char c) const
{
  // Example: with first_code 32, 'A' (65) gives index 33. The size test also covers a default
  // font, whose last_code of -1 and empty table make every byte return null.
  const long i = static_cast<long>(c) - first_code;
  if (c < first_code || c > last_code || i < 0 || static_cast<std::size_t>(i) >= chars.size())
    return nullptr;
  return &chars[static_cast<std::size_t>(i)];
}

namespace {

// Assembles four little-endian bytes regardless of host byte order or alignment; the final cast
// keeps the bit pattern, so bytes FF FF FF FF read as -1.
std::int32_t read_i32(const unsigned char *p)
{
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

// Copies the same four bytes into a float's bits, so NaN and infinity patterns arrive intact for
// glf_parse to reject.
float read_f32(const unsigned char *p)
{
  const std::uint32_t bits = static_cast<std::uint32_t>(read_i32(p));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void put_i32(std::vector<unsigned char> &out, std::int32_t v)
{
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 0; s < 32; s += 8)
    out.push_back(static_cast<unsigned char>(u >> s));
}

void put_f32(std::vector<unsigned char> &out, float f)
{
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_i32(out, static_cast<std::int32_t>(bits));
}

}  // namespace

std::optional<GlfFile> glf_parse(const unsigned char *data, std::size_t size, std::string *why)
{
  // Every refusal goes through here, so *why is written only when the caller passed one.
  auto refuse = [&](std::string reason) -> std::optional<GlfFile> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  if (size < kGlfHeaderSize)
    return refuse("shorter than the 24-byte header");
  GlfFile f;
  f.font.tex_width = read_i32(data + 4);
  f.font.tex_height = read_i32(data + 8);
  f.font.first_code = read_i32(data + 12);
  f.font.last_code = read_i32(data + 16);
  if (f.font.tex_width < 1 || f.font.tex_width > kGlfMaxTexSide || f.font.tex_height < 1 ||
      f.font.tex_height > kGlfMaxTexSide)
    return refuse("texture of " + std::to_string(f.font.tex_width) + " x " + std::to_string(f.font.tex_height) +
                  " texels (1 to " + std::to_string(kGlfMaxTexSide) + " a side)");
  // The subtraction is done in 64 bits, so extreme codes cannot overflow: INT_MIN to INT_MAX gives
  // about 4.3 billion, which the limit refuses.
  const std::int64_t count = static_cast<std::int64_t>(f.font.last_code) - f.font.first_code + 1;
  if (count < 1 || count > kGlfMaxChars)
    return refuse("character range " + std::to_string(f.font.first_code) + " to " + std::to_string(f.font.last_code));
  const std::uint64_t table = static_cast<std::uint64_t>(count) * kGlfCharSize;
  const std::uint64_t texels =
      static_cast<std::uint64_t>(f.font.tex_width) * static_cast<std::uint64_t>(f.font.tex_height) * 2;
  // With the side and count limits, the largest need is 24 + 65536*24 + 8192*8192*2 = 135790616
  // bytes, so no 64-bit product can wrap before this comparison.
  if (static_cast<std::uint64_t>(size) < kGlfHeaderSize + table + texels)
    return refuse("file of " + std::to_string(size) + " bytes; its table and texels need " +
                  std::to_string(kGlfHeaderSize + table + texels));

  f.font.chars.resize(static_cast<std::size_t>(count));
  const unsigned char *p = data + kGlfHeaderSize;
  std::int64_t code = f.font.first_code;
  // p stays inside the checked length, because the records fill exactly `table` bytes after the
  // header.
  for (GlfChar &c : f.font.chars) {
    c.dx = read_f32(p);
    c.dy = read_f32(p + 4);
    c.tx1 = read_f32(p + 8);
    c.ty1 = read_f32(p + 12);
    c.tx2 = read_f32(p + 16);
    c.ty2 = read_f32(p + 20);
    p += kGlfCharSize;
    // Sizes become pixel sizes and window sizes: a NaN, an infinity or a
    // giant must stop here.
    const auto in = [](float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; };
    // Negative sizes are refused as well as huge ones; a size of exactly 0 passes.
    if (!in(c.dx, 0, kGlfMaxCharUnits) || !in(c.dy, 0, kGlfMaxCharUnits))
      return refuse("character " + std::to_string(code) + " is " + std::to_string(c.dx) + " x " + std::to_string(c.dy) +
                    " font units (0 to " + std::to_string(kGlfMaxCharUnits) + ")");
    if (!in(c.tx1, 0, 1) || !in(c.ty1, 0, 1) || !in(c.tx2, 0, 1) || !in(c.ty2, 0, 1))
      return refuse("character " + std::to_string(code) + " has texture coordinates outside 0 to 1");
    ++code;
  }
  // Copies exactly the texel block; any trailing bytes are never read.
  f.texels.assign(p, p + texels);
  return f;
}

std::vector<unsigned char> glf_serialize(const GlfFont &font, const std::vector<unsigned char> &texels)
{
  std::vector<unsigned char> out;
  out.reserve(kGlfHeaderSize + font.chars.size() * kGlfCharSize + texels.size());
  // The Tex and Char slots are written as 0, since glf_parse never reads them.
  put_i32(out, 0);
  put_i32(out, font.tex_width);
  put_i32(out, font.tex_height);
  put_i32(out, font.first_code);
  put_i32(out, font.last_code);
  put_i32(out, 0);
  // glf_parse reads back last_code - first_code + 1 records, so the output parses back to the same
  // font only when chars holds that many.
  for (const GlfChar &c : font.chars)
    for (float v : {c.dx, c.dy, c.tx1, c.ty1, c.tx2, c.ty2})
      put_f32(out, v);
  out.insert(out.end(), texels.begin(), texels.end());
  return out;
}

std::vector<unsigned char> glf_process(const std::vector<unsigned char> &raw, int width, int height, int fade,
                                       bool softedges)
{
  const std::size_t row = static_cast<std::size_t>(width) * 2;
  const std::size_t rows = static_cast<std::size_t>(height);
  // The output has raw's size even when the dimensions are rejected, and it is then all zeros;
  // bytes beyond width*height*2 also stay zero.
  std::vector<unsigned char> out(raw.size());
  if (width < 1 || height < 1 || raw.size() < row * rows)
    return out;
  if (fade < 1)
    fade = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t p = 0; p < row; ++p) {
      const std::size_t at = r * row + p;
      const unsigned self = raw[at];
      // Neighbours come from raw, never from out, so results do not depend on scan order; at an
      // edge, the byte itself stands in for the missing neighbour.
      const unsigned below = r + 1 < rows ? raw[at + row] : self;
      const unsigned above = r > 0 ? raw[at - row] : self;
      // Steps of 2 stay in one channel: at an even offset every neighbour is a luminance byte, at
      // an odd offset an alpha byte.
      const unsigned next = p + 2 < row ? raw[at + 2] : self;
      const unsigned prev = p >= 2 ? raw[at - 2] : self;
      unsigned v;
      if (p % 2 == 0) {
        // Example: self 100 with neighbours 0, 0, 50 and 100 gives (100+0+0+50+100)/5 = 50.
        v = (self + below + above + next + prev) / 5;
      } else {
        const unsigned m = std::max({self, below, above, next, prev});
        if (softedges)
          v = 255 - m / static_cast<unsigned>(fade);
        else
          v = m > 128 ? 0 : 255;
      }
      out[at] = static_cast<unsigned char>(v);
    }
  }
  return out;
}

std::string latin1_from_utf8(std::string_view utf8)
{
  std::string out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of the sequence and the bits of its first byte.
    const std::size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    std::uint32_t cp = len == 4 ? b & 0x07u : len == 3 ? b & 0x0Fu : b & 0x1Fu;
    // A sequence cut off by the end of the text also fails.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      ok = (cont & 0xC0) == 0x80;
      cp = cp << 6 | (cont & 0x3Fu);
    }
    // Overlong forms of three and four bytes and surrogates are no
    // characters; none of them is Latin-1 anyway.
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    // Example: C3 A9 gives (0x03<<6)|0x29 = 0xE9, which is kept as one byte; E2 82 AC gives
    // 0x20AC, which becomes '?'.
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

std::string utf8_from_latin1(std::string_view latin1)
{
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Bytes 0x80 to 0xFF become two-byte sequences: 0xE9 gives C3 A9, the inverse of the example
      // above.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void glf_measure(const GlfFont &font, std::string &text, float maxwidth, float *x, float *y)
{
  *x = 0;
  *y = kGlfLastLine;
  if (text.empty()) {
    *y = 0;
    return;
  }
  // The wrapped text is built beside the original: a long word's break
  // adds a character, and a wrap at a space measures the rest of the line
  // again from the space.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  float w = 0, ws = 0;
  // Index 0 can mean "none" because a space at index 0 is never recorded as a wrap point.
  std::size_t s_in = 0, s_out = 0;  // the last space of this line, in both; 0: none
  const std::size_t n = text.size();
  auto line_break = [&] {
    *y += kGlfLinePitch;
    *x = std::max(*x, w);
    w = 0;
    s_in = s_out = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const GlfByte kind = glf_classify(text, i);
    // Skipped bytes are copied into the output, so the wrapped text keeps them for drawing, where
    // glf_classify skips them again.
    if (kind == GlfByte::skip) {
      out += static_cast<char>(c);
      continue;
    }
    if (kind == GlfByte::line_break) {
      out += '\n';
      line_break();
      continue;
    }
    const GlfChar *rec = font.record(c);
    // A byte without a record is copied but adds no width; a space without a record still becomes
    // a wrap point and advances by 0.
    if (!rec && c != ' ') {
      out += static_cast<char>(c);
      continue;
    }
    if (c == ' ' && i != 0) {
      // A space at the very start is no wrap point.
      s_in = i;
      s_out = out.size();
      // ws is the width before the space, so a wrap at this space drops the space's advance.
      ws = w;
    }
    const float d = rec ? rec->dx : 0.0f;
    // Example: maxwidth 10, all advances 1, text "aaaa bbbbbbbb". At the sixth b the width would
    // reach 11, so out is cut back to "aaaa" plus a newline. w = ws records 4 as that line's width
    // in line_break, and the walk resumes at the first b.
    if (w + d > maxwidth && s_in != 0) {
      // End the line at its last space; the walk goes on after it.
      out.resize(s_out);
      out += '\n';
      w = ws;
      // A newline that ends the text counts for nothing, as when it is read.
      if (s_in + 1 == n)
        break;
      i = s_in;
      line_break();
      continue;
    }
    // Because w must be above 0, each line holds at least one character, so a single character
    // wider than maxwidth cannot loop forever.
    if (w + d > maxwidth && w > 0) {
      // A word longer than the line: broken before this character.
      out += '\n';
      line_break();
    }
    out += static_cast<char>(c);
    w += d;
  }
  *x = std::max(*x, w);
  // The caller's text is replaced only here, so the loop reads the original text throughout.
  text = std::move(out);
}

}  // namespace popup
