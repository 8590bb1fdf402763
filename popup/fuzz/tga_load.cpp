// TGA files as the icons and picture-mode pictures are read. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_popup.h"
#include "tga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  popup::Texture tex;
  std::string why;
  if (popup::tga_decode(tex, data, size, nullptr, &why) != 0) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(tex.channels == 3 || tex.channels == 4);
  FUZZ_CHECK(tex.width >= 1 && tex.width <= popup::kTgaMaxSide);
  FUZZ_CHECK(tex.height >= 1 && tex.height <= popup::kTgaMaxSide);
  FUZZ_CHECK(tex.imageData.size() == static_cast<std::size_t>(tex.width) * tex.height * tex.channels);
  return 0;
}
