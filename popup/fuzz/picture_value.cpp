// Picture values from the database, decoded and made into textures.
// Input: one byte choosing the form (0: "0|" + base64 of the rest, an inline
// GdkPixdata stream; 1: "1|" + base64 of the rest, JPEG; else: the rest is
// the value itself, as a column may hold it), then the payload. File names
// are not opened.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_popup.h"
#include "picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  std::string value;
  if (data[0] == 0 || data[0] == 1) {
    gchar *text = g_base64_encode(data + 1, size - 1);
    value = std::string(data[0] == 0 ? "0|" : "1|") + text;
    g_free(text);
  } else {
    value.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  }
  popup::PixbufPtr picture = popup::decodeImageValue(value, false);
  if (!picture)
    return 0;
  const int w = gdk_pixbuf_get_width(picture.get()), h = gdk_pixbuf_get_height(picture.get());
  FUZZ_CHECK(w >= 1 && h >= 1 && w <= popup::kPictureMaxSide && h <= popup::kPictureMaxSide);
  auto tex = popup::pixbufTexture(picture.get(), false, nullptr);
  FUZZ_CHECK(tex);
  FUZZ_CHECK(tex->imageData.size() == 256u * 256u * tex->channels);
  return 0;
}
