/*
 * Turns the database's picture values into gdk-pixbuf pictures and those into 256 x 256 textures.
 * decodeImageValue reads the kind prefix with imageValueKind, checks the base64 and decodes it,
 * then hands the bytes to decode_inline (kind 0), which reads the stream itself, or to decode_jpeg
 * (kind 1). Any other value is read as a file by decode_file when file names are allowed. JPEG and
 * file bytes go through load_guarded, which refuses oversized pictures at their header. Each path
 * reports its failure through the log and returns an empty pointer, and pixbufTexture then scales
 * and flips a decoded picture into a texture.
 */
#include "picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "quill/qc.h"
#include "readfile.h"

namespace popup {

void GObjectUnref::operator()(void *p) const
{
  // Lets a PixbufPtr that holds nothing be destroyed without a GObject call.
  if (p)
    g_object_unref(p);
}

std::optional<long> imageValueKind(std::string_view value)
{
  std::size_t digits = 0;
  // Counts the leading decimal digits; "12|x" stops at 2, with value[2] being the "|".
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
    ++digits;
  // No digits, digits to the end ("5"), or a digit run not closed by "|" ("3a|") all make the
  // value a file name.
  if (digits == 0 || digits >= value.size() || value[digits] != '|')
    return std::nullopt;
  long kind = 0;
  for (std::size_t i = 0; i < digits; ++i)
    kind = std::min(kind * 10 + (value[i] - '0'), 1'000'000'000L);  // only 0 and 1 matter
  return kind;
}

namespace {

void report(const std::string &message) { QERROR("An error occurred: %s\n", message.c_str()); }

void report_gerror(GError *error)
{
  if (error && error->message)
    report(error->message);
  else
    QERROR("An unknown error occurred.");
}

std::string size_text(long w, long h) { return std::to_string(w) + " x " + std::to_string(h) + " pixels"; }

bool size_acceptable(long w, long h)
{
  // Each side must be 1 to kPictureMaxSide, and the product must fit too: 10000 x 5000 is 50
  // million pixels and is refused, although each side passes.
  return w > 0 && h > 0 && w <= kPictureMaxSide && h <= kPictureMaxSide && w * h <= kPictureMaxPixels;
}

std::string too_large(long w, long h)
{
  return "the picture is " + size_text(w, h) + "; at most " + std::to_string(kPictureMaxSide) + " a side and " +
         std::to_string(kPictureMaxPixels) + " in all are shown";
}

// base64 as gdk-pixbuf's users write it: the standard alphabet, line breaks
// and blanks anywhere, at most two "=" at the end.
bool is_base64(std::string_view text)
{
  // count takes the base64 characters and the "=" signs, but not the blanks.
  std::size_t count = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    if (c == '=') {
      ++padding;
      ++count;
      continue;
    }
    // Once an "=" has been seen, only blanks and more "=" may follow.
    if (padding > 0)
      return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
    ++count;
  }
  // One character left over after whole groups of four holds no complete byte, so "QUJDR" (count
  // 5) is refused while "QUJD" (4) and "QUI" (3) pass.
  return count > 0 && padding <= 2 && count % 4 != 1;
}

struct GFreeBytes {
  void operator()(guchar *p) const { g_free(p); }
};
using DecodedBytes = std::unique_ptr<guchar, GFreeBytes>;

// What the size check saw while a loader read the header.
struct SizeGuard {
  // refused is set only by on_size_prepared, and it stops the writing loop in load_guarded.
  bool refused = false;
  long width = 0, height = 0;
};

void on_size_prepared(GdkPixbufLoader *loader, gint width, gint height, gpointer user)
{
  auto *guard = static_cast<SizeGuard *>(user);
  guard->width = width;
  guard->height = height;
  if (!size_acceptable(width, height)) {
    guard->refused = true;
    // A size of 0 makes the loader stop with an error instead of allocating.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Feeds the bytes to a loader in pieces, so that a picture refused at its
// header is never decoded.
PixbufPtr load_guarded(GdkPixbufLoader *loader, const guchar *data, std::size_t size)
{
  SizeGuard guard;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &guard);
  GError *error = nullptr;
  bool ok = true;
  constexpr std::size_t kPiece = 64 * 1024;
  // Stops at the first failed write or at a refusal, so no piece after the header is fed to a
  // refused picture; a 200 KiB JPEG goes in as 64, 64, 64 and 8 KiB.
  for (std::size_t at = 0; ok && at < size && !guard.refused; at += kPiece)
    ok = gdk_pixbuf_loader_write(loader, data + at, std::min(kPiece, size - at), &error);
  // A loader must always be closed; after a failed write only its error counts.
  GError *close_error = nullptr;
  // When a write has failed, the close error is not asked for, and the write's error is the one
  // reported.
  const bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  if (ok && !closed) {
    ok = false;
    error = close_error;
    close_error = nullptr;
  }
  if (close_error)
    g_error_free(close_error);
  PixbufPtr picture;
  // A refusal is reported as a size, not as the loader error that the 0 x 0 size caused.
  if (guard.refused) {
    report(too_large(guard.width, guard.height));
  } else if (!ok) {
    report_gerror(error);
  } else if (GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The decoded picture's own size is checked as well, so the limit also applies to the pixbuf
    // itself; the extra reference keeps the picture alive after the loader is released.
    if (size_acceptable(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)))
      picture.reset(GDK_PIXBUF(g_object_ref(p)));
    else
      report(too_large(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)));
  } else {
    report("the picture data ended before a picture was complete");
  }
  if (error)
    g_error_free(error);
  // load_guarded owns the loader it is given and releases it on every path.
  g_object_unref(loader);
  return picture;
}

std::uint32_t be32(const guchar *p)
{
  // Callers give four readable bytes: the header reads stay within the 24 bytes checked in
  // decode_inline.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The inline format (a serialised GdkPixdata stream), read here rather than
// by gdk-pixbuf's deprecated reader, which trusts the stream's row stride and
// reads past a stream that is shorter than it claims. Big-endian header of
// six words: magic "GdkP", total length, type, row stride, width, height;
// then the pixels, raw rows or run-length coded.
PixbufPtr decode_inline(const guchar *data, std::size_t size)
{
  constexpr std::size_t kHeader = 24;
  constexpr std::uint32_t kMagic = 0x47646b50;  // "GdkP"
  constexpr std::uint32_t kRgb = 0x01, kRgba = 0x02, kColourMask = 0xff;
  constexpr std::uint32_t kSample8 = 0x01u << 16, kSampleMask = 0x0fu << 16;
  constexpr std::uint32_t kRaw = 0x01u << 24, kRle = 0x02u << 24, kEncodingMask = 0x0fu << 24;
  if (size < kHeader || be32(data) != kMagic) {
    report("the inline picture has no GdkPixdata header");
    return nullptr;
  }
  // All header words are unsigned, so a width or height of 0 or more than 10000 is caught by
  // size_acceptable before anything is allocated.
  const std::uint32_t length = be32(data + 4), type = be32(data + 8), rowstride = be32(data + 12);
  const long width = be32(data + 16), height = be32(data + 20);
  const std::uint32_t colour = type & kColourMask, encoding = type & kEncodingMask;
  if ((colour != kRgb && colour != kRgba) || (type & kSampleMask) != kSample8 ||
      (encoding != kRaw && encoding != kRle)) {
    report("the inline picture has an unknown pixel type " + std::to_string(type));
    return nullptr;
  }
  if (!size_acceptable(width, height)) {
    report(too_large(width, height));
    return nullptr;
  }
  if (length > size) {
    report("the inline picture is cut short: " + std::to_string(size) + " of " + std::to_string(length) + " bytes");
    return nullptr;
  }
  const guchar *in = data + kHeader;
  // The pixels are limited to the stream's stated length when it covers the header, else to the
  // bytes given.
  const std::size_t avail = (length >= kHeader ? length : size) - kHeader;
  const std::size_t bpp = colour == kRgba ? 4 : 3;
  // Cannot overflow after size_acceptable: at most 10000 x 4 bytes.
  const std::size_t row = static_cast<std::size_t>(width) * bpp;

  PixbufPtr picture(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, colour == kRgba, 8, static_cast<int>(width), static_cast<int>(height)));
  if (!picture) {
    report("no memory for a picture of " + size_text(width, height));
    return nullptr;
  }
  guchar *out = gdk_pixbuf_get_pixels(picture.get());
  // gdk-pixbuf may pad its rows, so each row is written at its own stride rather than packed.
  const std::size_t out_stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(picture.get()));
  if (encoding == kRaw) {
    // Only the last row needs to be just row bytes long: 100 RGB pixels with a stride of 300 need
    // 300 x 99 + 300 = 30000 bytes.
    if (rowstride < row || avail < static_cast<std::size_t>(rowstride) * static_cast<std::size_t>(height - 1) + row) {
      report("the inline picture's pixels are cut short or its row stride is wrong");
      return nullptr;
    }
    for (long r = 0; r < height; ++r)
      std::memcpy(out + static_cast<std::size_t>(r) * out_stride, in + static_cast<std::size_t>(r) * rowstride, row);
    return picture;
  }
  // Run-length coded: a count byte, then with its top bit set one pixel
  // repeated (count - 128) times, else that many literal pixels; the pixels
  // run on across rows.
  const std::size_t total = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::size_t done = 0, at = 0;
  auto put = [&](const guchar *pixel) {
    // done counts pixels over the whole picture, so a run may end one row and start the next; with
    // width 100, pixel 250 goes to row 2, column 50.
    const std::size_t r = done / static_cast<std::size_t>(width), c = done % static_cast<std::size_t>(width);
    std::memcpy(out + r * out_stride + c * bpp, pixel, bpp);
    ++done;
  };
  while (done < total) {
    if (at >= avail)
      break;
    // For example 0x83 followed by one pixel gives three copies of that pixel, and 0x02 is
    // followed by two literal pixels.
    const unsigned count = in[at++];
    if (count & 128) {
      if (avail - at < bpp)
        break;
      // A run longer than the pixels left is cut at the end of the picture.
      for (unsigned n = count - 128; n > 0 && done < total; --n)
        put(in + at);
      at += bpp;
    } else {
      // Dividing by bpp before comparing keeps count * bpp from exceeding what remains.
      if ((avail - at) / bpp < count)
        break;
      for (unsigned n = 0; n < count && done < total; ++n)
        put(in + at + n * bpp);
      at += count * bpp;
    }
  }
  // A stream that ends early, or stops at a run that does not fit, leaves pixels unset and is
  // refused.
  if (done < total) {
    report("the inline picture's coded pixels are cut short");
    return nullptr;
  }
  return picture;
}

PixbufPtr decode_jpeg(const guchar *data, std::size_t size)
{
  GError *error = nullptr;
  // A loader bound to "jpeg" refuses other formats, whereas decode_file lets gdk-pixbuf find the
  // format from the bytes.
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("jpeg", &error);
  if (!loader) {
    report_gerror(error);
    if (error)
      g_error_free(error);
    return nullptr;
  }
  return load_guarded(loader, data, size);
}

PixbufPtr decode_file(const std::string &file)
{
  std::string why;
  // The file is read whole, up to kPictureMaxFile, before any decoding.
  std::optional<std::vector<unsigned char>> bytes = read_file_limited(file, kPictureMaxFile, &why);
  if (!bytes) {
    report("cannot read picture file " + file + ": " + why);
    return nullptr;
  }
  return load_guarded(gdk_pixbuf_loader_new(), bytes->data(), bytes->size());
}

}  // namespace

PixbufPtr decodeImageValue(const std::string &value, bool file_names)
{
  const std::optional<long> kind = imageValueKind(value);
  if (kind && (*kind == 0 || *kind == 1)) {
    // The base64 text starts after the first "|", which imageValueKind has shown to follow the
    // digits.
    const std::string_view text = std::string_view(value).substr(value.find('|') + 1);
    if (text.size() > kPictureMaxEncoded) {
      report("the picture value is " + std::to_string(text.size()) + " characters long; at most " +
             std::to_string(kPictureMaxEncoded) + " are read");
      return nullptr;
    }
    if (!is_base64(text)) {
      report("the picture value is not base64");
      return nullptr;
    }
    gsize size = 0;
    const std::string copy(text);  // g_base64_decode needs a terminated text
    DecodedBytes bytes(g_base64_decode(copy.c_str(), &size));
    if (!bytes || size == 0) {
      report("the picture value decodes to nothing");
      return nullptr;
    }
    return *kind == 0 ? decode_inline(bytes.get(), size) : decode_jpeg(bytes.get(), size);
  }
  // A value of kind 2 or higher, or one with no kind, is a file name here; without file_names it
  // gives no picture and no report.
  if (!file_names)
    return nullptr;
  return decode_file(value);
}

std::unique_ptr<Texture> pixbufTexture(GdkPixbuf *picture, bool picture_mode, std::FILE *out)
{
  if (!picture)
    return nullptr;
  auto tex = std::make_unique<Texture>();
  tex->truewidth = static_cast<unsigned>(gdk_pixbuf_get_width(picture));
  tex->trueheight = static_cast<unsigned>(gdk_pixbuf_get_height(picture));
  // truewidth and trueheight keep the picture's own size, so the ratio survives the square scaling
  // below.
  tex->aspectratio = static_cast<float>(tex->truewidth) / static_cast<float>(tex->trueheight);

  // Both sides are scaled to 256 whatever the aspect ratio, so a 512 x 256 picture is squeezed to
  // half its width.
  PixbufPtr scaled(gdk_pixbuf_scale_simple(picture, 256, 256, GDK_INTERP_TILES));
  // FALSE asks for a vertical flip: the picture's top row becomes the texture's last.
  PixbufPtr flipped(scaled ? gdk_pixbuf_flip(scaled.get(), FALSE) : nullptr);
  if (!flipped) {
    QERROR("no memory for a 256 x 256 copy of a %u x %u picture", tex->truewidth, tex->trueheight);
    return nullptr;
  }
  const int channels = gdk_pixbuf_get_n_channels(flipped.get());
  const int bits = gdk_pixbuf_get_bits_per_sample(flipped.get());
  tex->width = tex->height = 256;
  tex->channels = static_cast<unsigned>(channels);
  tex->bpp = static_cast<unsigned>(bits * channels);
  if (picture_mode) {
    std::fprintf(out, "channels: %d, %d\n", channels, bits);
    std::fflush(out);
  }
  // Rows packed tightly, whatever stride gdk-pixbuf chose.
  const std::size_t row =
      static_cast<std::size_t>(256) * static_cast<std::size_t>(channels) * static_cast<std::size_t>(bits) / 8;
  const int stride = gdk_pixbuf_get_rowstride(flipped.get());
  const guchar *pixels = gdk_pixbuf_read_pixels(flipped.get());
  tex->imageData.resize(row * 256);
  for (std::size_t r = 0; r < 256; ++r)
    std::memcpy(tex->imageData.data() + r * row, pixels + r * static_cast<std::size_t>(stride), row);
  return tex;
}

}  // namespace popup
