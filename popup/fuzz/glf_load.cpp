// GLF font files: parsing, texel processing and measuring with wrapping.
// Input: one control byte (bit 0: soft edges; bits 1-3: fade - 1, so -1 to
// 6), then the font file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_popup.h"
#include "glf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const bool soft = data[0] & 1;
  const int fade = ((data[0] >> 1) & 7) - 1;
  std::string why;
  auto font = popup::glf_parse(data + 1, size - 1, &why);
  if (!font) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  const auto &f = font->font;
  FUZZ_CHECK(f.chars.size() == static_cast<std::size_t>(static_cast<std::int64_t>(f.last_code) - f.first_code + 1));
  FUZZ_CHECK(font->texels.size() == static_cast<std::size_t>(f.tex_width) * f.tex_height * 2);
  const auto processed = popup::glf_process(font->texels, f.tex_width, f.tex_height, fade, soft);
  FUZZ_CHECK(processed.size() == font->texels.size());
  if (!soft)
    for (std::size_t i = 1; i < processed.size(); i += 2)
      FUZZ_CHECK(processed[i] == 0 || processed[i] == 255);

  // Every byte value once, with spaces and newlines between, at a few widths.
  std::string all;
  for (int c = 0; c < 256; ++c) {
    all += static_cast<char>(c);
    if (c % 7 == 0)
      all += ' ';
  }
  for (float width : {0.0f, 3.0f, 40.0f, 1e9f}) {
    for (const std::string &original : {all, std::string("Hello world\n"), std::string(" a b  c\n\nd ")}) {
      std::string text = original;
      float x = 0, y = 0;
      popup::glf_measure(f, text, width, &x, &y);
      // Wrapping only turns spaces into newlines and puts newlines into
      // words too long for a line; nothing else changes.
      std::size_t i = 0, j = 0;
      while (i < original.size() && j < text.size()) {
        if (text[j] == original[i] || (original[i] == ' ' && text[j] == '\n')) {
          ++i;
          ++j;
        } else {
          FUZZ_CHECK(text[j] == '\n');
          ++j;
        }
      }
      FUZZ_CHECK(i == original.size());
      FUZZ_CHECK(j == text.size());
      // Sizes are numbers: no record may make them infinite or NaN.
      FUZZ_CHECK(std::isfinite(x) && std::isfinite(y));
      FUZZ_CHECK(y >= popup::kGlfLastLine);
    }
  }
  return 0;
}
