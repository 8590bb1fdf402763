// The GLF format, texel processing and text measuring, on small fonts made
// here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "glf.h"

namespace {

using popup::GlfChar;
using popup::GlfFont;

// Characters first..last, each 1 unit wide except those given; a w x h
// texture of zero texels.
GlfFont make_font(int first = 32, int last = 126, int w = 4, int h = 2)
{
  GlfFont f;
  f.tex_width = w;
  f.tex_height = h;
  f.first_code = first;
  f.last_code = last;
  for (int c = first; c <= last; ++c) {
    GlfChar ch;
    ch.dx = c == 'w' ? 2.0f : 1.0f;
    ch.dy = 2.4f;
    ch.tx1 = 0.1f;
    ch.ty1 = 0.2f;
    ch.tx2 = 0.3f;
    ch.ty2 = 0.4f;
    f.chars.push_back(ch);
  }
  return f;
}

std::vector<unsigned char> file_of(const GlfFont &f)
{
  return popup::glf_serialize(
      f, std::vector<unsigned char>(static_cast<std::size_t>(f.tex_width) * f.tex_height * 2, 0x5A));
}

void put_i32(std::vector<unsigned char> &b, std::size_t at, std::int32_t v)
{
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(static_cast<std::uint32_t>(v) >> (8 * i));
}

TEST(GlfFile, RoundTripsThroughTheFileForm)
{
  const GlfFont f = make_font(32, 40, 3, 5);
  std::vector<unsigned char> bytes = file_of(f);
  ASSERT_EQ(bytes.size(), 24u + 9 * 24 + 3 * 5 * 2);
  bytes.push_back(0xEE);  // trailing bytes are ignored
  std::string why;
  auto parsed = popup::glf_parse(bytes.data(), bytes.size(), &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(parsed->font.tex_width, 3);
  EXPECT_EQ(parsed->font.tex_height, 5);
  EXPECT_EQ(parsed->font.first_code, 32);
  EXPECT_EQ(parsed->font.last_code, 40);
  ASSERT_EQ(parsed->font.chars.size(), 9u);
  EXPECT_EQ(parsed->font.chars[3].dy, 2.4f);
  EXPECT_EQ(parsed->font.chars[3].ty2, 0.4f);
  EXPECT_EQ(parsed->texels.size(), 30u);
  EXPECT_EQ(parsed->texels[29], 0x5A);
}

TEST(GlfFile, RefusesHostileHeadersAndShortFiles)
{
  const std::vector<unsigned char> good = file_of(make_font(32, 40, 3, 5));
  const struct {
    const char *what;
    std::size_t at;  // header field offset, or SIZE_MAX to cut the file
    std::int64_t value;
  } cases[] = {
      {"zero width", 4, 0},
      {"negative height", 8, -5},
      {"huge width", 4, 1 << 20},
      {"reversed range", 16, 31},
      {"range that overflows int", 12, INT32_MIN},
      {"range too wide", 16, 32 + 70000},
      {"texture larger than the file", 8, 6},
      {"cut in the table", SIZE_MAX, 24 + 5 * 24},
      {"cut in the texels", SIZE_MAX, static_cast<std::int64_t>(good.size() - 1)},
      {"cut in the header", SIZE_MAX, 23},
      {"empty", SIZE_MAX, 0},
      {"a character of infinite width", 24 + 3 * 24, 0x7F800000},
      {"a character of NaN height", 24 + 3 * 24 + 4, 0x7FC00000},
      {"a negative width", 24, static_cast<std::int32_t>(0xBF800000)},  // -1.0
      {"a width of 1000 units", 24, 0x447A0000},                        // 1000.0
      {"a texture coordinate of 2", 24 + 8, 0x40000000},                // 2.0
  };
  for (const auto &c : cases) {
    std::vector<unsigned char> b = good;
    if (c.at == SIZE_MAX)
      b.resize(static_cast<std::size_t>(c.value));
    else
      put_i32(b, c.at, static_cast<std::int32_t>(c.value));
    std::string why;
    EXPECT_FALSE(popup::glf_parse(b.data(), b.size(), &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// One channel of a 3 x 3 texture, the rest 0: the centre byte's processed
// value for luminance (even) and alpha (odd) bytes.
std::vector<unsigned char> process3x3(int centre_alpha, int fade, bool soft)
{
  std::vector<unsigned char> raw(3 * 3 * 2, 0);
  raw[(1 * 3 + 1) * 2 + 1] = static_cast<unsigned char>(centre_alpha);
  return popup::glf_process(raw, 3, 3, fade, soft);
}

TEST(GlfProcess, AlphaRules)
{
  const struct {
    int alpha, fade;
    bool soft;
    int expect;
  } cases[] = {
      {255, 6, true, 213},                     // 255 - 255 / 6
      {255, 1, true, 0},   {255, 0, true, 0},  // fade below 1 counts as 1
      {255, -3, true, 0},  {0, 6, true, 255},  {128, 1, false, 255},
      {129, 1, false, 0},  {255, 6, false, 0}, {0, 6, false, 255},
  };
  for (const auto &c : cases) {
    const auto out = process3x3(c.alpha, c.fade, c.soft);
    EXPECT_EQ(out[(1 * 3 + 1) * 2 + 1], c.expect) << "alpha " << c.alpha << " fade " << c.fade << " soft " << c.soft;
  }
}

TEST(GlfProcess, NeighbourhoodWidensAlphaAndAveragesLuminance)
{
  const auto out = process3x3(255, 1, true);
  auto alpha = [&](int r, int c) { return out[static_cast<std::size_t>((r * 3 + c) * 2 + 1)]; };
  // The four direct neighbours take the centre's maximum, the corners not.
  EXPECT_EQ(alpha(0, 1), 0);
  EXPECT_EQ(alpha(1, 0), 0);
  EXPECT_EQ(alpha(1, 2), 0);
  EXPECT_EQ(alpha(2, 1), 0);
  EXPECT_EQ(alpha(0, 0), 255);
  EXPECT_EQ(alpha(2, 2), 255);

  // Luminance: the mean of five, with a missing neighbour replaced by the
  // byte itself. A 2 x 1 texture: left 100, right 200.
  const std::vector<unsigned char> raw = {100, 0, 200, 0};
  const auto lum = popup::glf_process(raw, 2, 1, 1, true);
  EXPECT_EQ(lum[0], (100 + 100 + 100 + 200 + 100) / 5);
  EXPECT_EQ(lum[2], (200 + 200 + 200 + 200 + 100) / 5);
}

struct Measured {
  std::string text;
  float x, y;
};

Measured measure(const GlfFont &f, std::string text, float maxwidth = 1000)
{
  float x = -1, y = -1;
  popup::glf_measure(f, text, maxwidth, &x, &y);
  return {text, x, y};
}

TEST(GlfMeasure, ExamplesOfTheFormat)
{
  const GlfFont f = make_font();
  const struct {
    const char *what, *text;
    float maxwidth;
    const char *after;
    float x, y;
  } cases[] = {
      // Hello 5, space 1, world 6 (w is 2 wide): 12 in all.
      {"one line", "Hello world", 100, "Hello world", 12, 2.3f},
      {"wraps at the space", "Hello world", 8, "Hello\nworld", 6, 4.8f},
      {"a word wider than the line is broken", "Hello world", 3, "Hel\nlo\nwo\nrld", 3, 9.8f},
      {"a long word alone", "abcdefgh", 3, "abc\ndef\ngh", 3, 7.3f},
      {"a character wider than the line still takes one", "ww", 1, "w\nw", 2, 4.8f},
      {"a space that ends the text and the line", "abc ", 3, "abc\n", 3, 2.3f},
      {"trailing newline ignored", "Hello\n", 100, "Hello\n", 5, 2.3f},
      {"inner newline", "ab\ncde", 100, "ab\ncde", 3, 4.8f},
      {"empty", "", 100, "", 0, 0},
      {"DEL, control codes and bytes without a record skipped", "a\x7f\x85\xc3\xa9z", 100, "a\x7f\x85\xc3\xa9z", 2,
       2.3f},
      {"space at 0 is no wrap point", " abcdef", 3, " ab\ncde\nf", 3, 7.3f},
      {"two wraps", "aa bb cc", 5, "aa bb\ncc", 5, 4.8f},
      {"wraps every word", "aa bb cc", 2, "aa\nbb\ncc", 2, 7.3f},
  };
  for (const auto &c : cases) {
    const Measured m = measure(f, c.text, c.maxwidth);
    EXPECT_EQ(m.text, c.after) << c.what;
    EXPECT_FLOAT_EQ(m.x, c.x) << c.what;
    EXPECT_FLOAT_EQ(m.y, c.y) << c.what;
  }
}

// A font of the whole 8-bit range draws Latin-1: the database's UTF-8 is
// turned into it.
TEST(GlfMeasure, LatinOneCharactersAreMeasured)
{
  const GlfFont f = make_font(32, 255);
  const Measured m = measure(f, popup::latin1_from_utf8("M\xc3\xbcller"));
  EXPECT_EQ(m.text, "M\xfcller");
  EXPECT_FLOAT_EQ(m.x, 6);
  // C1 control codes have records here but are never drawn.
  EXPECT_FLOAT_EQ(measure(f,
                          "a\x85\x9f"
                          "b")
                      .x,
                  2);
}

TEST(Latin1, FromUtf8)
{
  const struct {
    const char *utf8, *latin1;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"M\xc3\xbcller \xc3\x89mile \xc2\xa0\xc3\xbf", "M\xfcller \xc9mile \xa0\xff"},
      {"\xe2\x82\xac 5", "? 5"},    // the euro sign is beyond Latin-1
      {"\xf0\x9f\x98\x80!", "?!"},  // so is an emoji
      {"\xc3", "?"},                // cut short
      {"\xc3(", "?("},              // not a continuation
      {"\xc0\xaf", "??"},           // overlong
      {"\xff\xfe", "??"},           // never UTF-8
      {"caf\xe9", "caf?"},          // Latin-1 already: not UTF-8
  };
  for (const auto &c : cases)
    EXPECT_EQ(popup::latin1_from_utf8(c.utf8), c.latin1) << c.utf8;
}

TEST(GlfMeasure, CharactersOutsideTheTableAreSkipped)
{
  // A table of the letters only: tab, CR and digits have no record.
  const GlfFont letters = make_font('A', 'z');
  const Measured m = measure(letters, "ab\t1\rc");
  EXPECT_FLOAT_EQ(m.x, 3);
  // A space without a record still ends a line.
  const Measured wrapped = measure(letters, "abc def", 4);
  EXPECT_EQ(wrapped.text, "abc\ndef");
  EXPECT_FLOAT_EQ(wrapped.y, 4.8f);

  EXPECT_EQ(letters.record('A' - 1), nullptr);
  EXPECT_EQ(letters.record('z' + 1), nullptr);
  EXPECT_NE(letters.record('A'), nullptr);
}

}  // namespace
