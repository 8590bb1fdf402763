// TGA files and picture values, made here: what is decoded, and what is
// refused before anything large is allocated.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gdk-pixbuf/gdk-pixdata.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "picture.h"
#include "quill/qc.h"
#include "tga.h"

namespace {

namespace fs = std::filesystem;
using popup::Texture;

// Builds an 18-byte uncompressed true-colour TGA header (image type 2 at byte 2, no image id, no
// colour map, zero origin). Width and height are stored little-endian at bytes 12 to 15 and the
// bit depth at byte 16; for example, w = 300 gives bytes 0x2C, 0x01.
std::vector<unsigned char> tga_header(unsigned w, unsigned h, unsigned depth)
{
  // clang-format off
  return {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(w & 0xFF),
          static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(h & 0xFF),
          static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(depth), 0};
  // clang-format on
}

// Checks that the decoder turns each pixel's first and third bytes around, leaves any fourth byte
// in place, and sets aspectratio to width over height: 2 / 1 = 2.0 here and 1 / 2 = 0.5 below.
TEST(Tga, DecodesBothDepthsAndSwapsBlueAndRed)
{
  // 2 x 1 at 24 bits: blue, green, red per pixel in the file.
  std::vector<unsigned char> f24 = tga_header(2, 1, 24);
  // Pixel bytes follow the header directly, because the header declares an image id length of 0.
  for (unsigned char b : {1, 2, 3, 4, 5, 6})
    f24.push_back(b);
  Texture t;
  std::string why;
  // A null log stream is passed, and any failure reason goes to why, which the assertion prints.
  ASSERT_EQ(popup::tga_decode(t, f24.data(), f24.size(), nullptr, &why), 0) << why;
  EXPECT_EQ(t.imageData, (std::vector<unsigned char>{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(t.channels, 3u);
  EXPECT_EQ(t.bpp, 24u);
  EXPECT_EQ(t.width, 2u);
  EXPECT_EQ(t.truewidth, 2u);
  EXPECT_FLOAT_EQ(t.aspectratio, 2.0f);

  std::vector<unsigned char> f32 = tga_header(1, 2, 32);
  for (unsigned char b : {1, 2, 3, 4, 5, 6, 7, 8})
    f32.push_back(b);
  Texture u;
  ASSERT_EQ(popup::tga_decode(u, f32.data(), f32.size(), nullptr, &why), 0) << why;
  // Pixels (1,2,3,4) and (5,6,7,8) become (3,2,1,4) and (7,6,5,8), so only the first and third
  // bytes swap and the alpha byte stays put.
  EXPECT_EQ(u.imageData, (std::vector<unsigned char>{3, 2, 1, 4, 7, 6, 5, 8}));
  EXPECT_EQ(u.channels, 4u);
  EXPECT_FLOAT_EQ(u.aspectratio, 0.5f);
}

// Starts from a valid 2 x 2, 24-bit file of 18 + 12 = 30 bytes and breaks exactly one thing per
// case, so each refusal can only come from that change.
TEST(Tga, RefusesEveryOtherHeader)
{
  const std::vector<unsigned char> good = [] {
    auto f = tga_header(2, 2, 24);
    f.resize(f.size() + 12, 0x40);
    return f;
  }();
  const struct {
    const char *what;
    std::size_t at;
    // Cases with -1 truncate the file instead of patching a byte. "short header" keeps 17 of the
    // 18 header bytes, and "short pixels" keeps 29 of 30. "too wide" sets the width's high byte,
    // so the width becomes 0x2002 = 8194.
    int value;  // -1: cut the file to `at` bytes
  } cases[] = {
      {"image id", 0, 5},          {"colour map", 1, 1},     {"colour-mapped type", 2, 1}, {"run-length type", 2, 10},
      {"colour map length", 5, 4}, {"origin", 8, 1},         {"zero width", 12, 0},        {"16 bits", 16, 16},
      {"8 bits", 16, 8},           {"short header", 17, -1}, {"short pixels", 29, -1},     {"too wide", 13, 0x20},
  };
  for (const auto &c : cases) {
    std::vector<unsigned char> f = good;
    if (c.value < 0)
      f.resize(c.at);
    else
      f[c.at] = static_cast<unsigned char>(c.value);
    Texture t;
    std::string why;
    // Every rejected header must return 1 and also leave a non-empty reason.
    EXPECT_EQ(popup::tga_decode(t, f.data(), f.size(), nullptr, &why), 1) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// Round-trips a 3 x 1 RGB image through a temporary file whose name includes the process id.
// Because the decoder swaps blue and red, getting the original RGB back shows that the encoder
// wrote the bytes in the opposite order.
TEST(Tga, EncodedIconsReadBackWithTheirProgressLines)
{
  const fs::path file = fs::temp_directory_path() / ("popup-tga-" + std::to_string(getpid()) + ".tga");
  const std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  {
    const auto bytes = popup::tga_encode_rgb(3, 1, rgb);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  char *text = nullptr;
  std::size_t len = 0;
  // open_memstream collects the progress lines in a malloc'd buffer. The text and len values are
  // only reliable after fclose, which is why the comparison follows it and free comes last.
  std::FILE *log = open_memstream(&text, &len);
  Texture t;
  EXPECT_EQ(popup::LoadTGATexture(t, file.string(), log), 0);
  std::fclose(log);
  EXPECT_EQ(t.imageData, rgb);
  EXPECT_EQ(std::string(text),
            "                     Open texture file\n\t\t\tGet texture dimensions\n"
            "\t\t\tget colour depth\n\t\t\tset up texture\n\t\t\tcallocing data\n"
            "\t\t\tLoading image data\n\t\t\tReversing BGR\n\t\t\tFinished with texture\n");
  std::free(text);
  fs::remove(file);

  Texture missing;
  std::FILE *quiet = std::fopen("/dev/null", "w");
  // A file that does not exist must fail with 1. Its output goes to /dev/null, so the test checks
  // only the return value.
  EXPECT_EQ(popup::LoadTGATexture(missing, (file.string() + ".absent"), quiet), 1);
  std::fclose(quiet);
}

// Pictures ------------------------------------------------------------------

popup::PixbufPtr solid(int w, int h, guint32 rgba, bool alpha = false)
{
  // gdk_pixbuf_fill takes 0xRRGGBBAA. The alpha byte only matters when the pixbuf has an alpha
  // channel.
  popup::PixbufPtr p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h));
  gdk_pixbuf_fill(p.get(), rgba);
  return p;
}

std::string base64(const void *data, std::size_t size)
{
  // g_base64_encode returns a newly allocated string, which is copied and then released with
  // g_free.
  gchar *text = g_base64_encode(static_cast<const guchar *>(data), size);
  std::string s(text);
  g_free(text);
  return s;
}

std::string jpeg_value(GdkPixbuf *p)
{
  gchar *buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, "jpeg", nullptr, nullptr));
  // The "1|" prefix marks the value as kind 1, which these tests treat as JPEG data.
  std::string v = "1|" + base64(buf, size);
  g_free(buf);
  return v;
}

// A serialised GdkPixdata stream made by gdk-pixbuf itself.
std::vector<guint8> pixdata_stream(GdkPixbuf *p, bool rle = false)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GdkPixdata pd;
  // The returned buffer holds the pixels that pd points to. It must outlive gdk_pixdata_serialize
  // and is freed only after the stream has been copied out.
  gpointer pixels = gdk_pixdata_from_pixbuf(&pd, p, rle);
  guint len = 0;
  guint8 *stream = gdk_pixdata_serialize(&pd, &len);
#pragma GCC diagnostic pop
  std::vector<guint8> out(stream, stream + len);
  g_free(stream);
  g_free(pixels);
  return out;
}

// The error lines the decoder logged during f.
std::string logged(const std::function<void()> &f)
{
  const fs::path log = fs::temp_directory_path() / ("popup-pic-" + std::to_string(getpid()) + ".log");
  // Sends the qc log to a temporary file for the length of f, then resets the setting with a null
  // value before the file is read and removed.
  qcconfig_setvalue("log_file", log.c_str());
  f();
  qcconfig_setvalue("log_file", nullptr);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(log);
  return text;
}

// The kind is the decimal number before '|'. Leading zeros are accepted, while a missing number or
// a missing '|' gives no kind. The twenty-digit value expects 1,000,000,000, so an oversized
// number is clamped rather than refused.
TEST(Picture, KindsOfValues)
{
  const struct {
    const char *value;
    std::optional<long> kind;
  } cases[] = {{"0|abc", 0},
               {"00|abc", 0},
               {"1|", 1},
               {"2|abc", 2},
               {"12|x", 12},
               {"|abc", std::nullopt},
               {"1abc", std::nullopt},
               {"photo.jpg", std::nullopt},
               {"123", std::nullopt},
               {"99999999999999999999|x", 1'000'000'000}};
  for (const auto &c : cases)
    EXPECT_EQ(popup::imageValueKind(c.value), c.kind) << c.value;
}

TEST(Picture, DecodesInlineJpegAndFiles)
{
  auto red = solid(64, 48, 0xff0000ff);
  // Inline, as "0|" and "00|".
  const std::vector<guint8> stream = pixdata_stream(red.get());
  // Both "0|" and "00|" parse to kind 0, so each must decode the same GdkPixdata stream.
  for (const char *prefix : {"0|", "00|"}) {
    auto p = popup::decodeImageValue(prefix + base64(stream.data(), stream.size()), false);
    ASSERT_TRUE(p) << prefix;
    EXPECT_EQ(gdk_pixbuf_get_width(p.get()), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(p.get()), 48);
  }
  // JPEG.
  auto j = popup::decodeImageValue(jpeg_value(red.get()), false);
  ASSERT_TRUE(j);
  EXPECT_EQ(gdk_pixbuf_get_width(j.get()), 64);
  // A file name, in message mode only.
  const fs::path file = fs::temp_directory_path() / ("popup-pic-" + std::to_string(getpid()) + ".png");
  ASSERT_TRUE(gdk_pixbuf_save(red.get(), file.c_str(), "png", nullptr, nullptr));
  // A plain file name decodes only when the second argument is true. The same path is refused when
  // it is false.
  EXPECT_TRUE(popup::decodeImageValue(file.string(), true));
  EXPECT_FALSE(popup::decodeImageValue(file.string(), false));
  fs::remove(file);
  // "2|..." names a file too: none is there.
  std::string log = logged([] { EXPECT_FALSE(popup::decodeImageValue("2|abcd", true)); });
  EXPECT_NE(log.find("An error occurred: cannot read picture file 2|abcd"), std::string::npos) << log;
}

TEST(Picture, InlineStreamsRawAndRunLengthCodedKeepTheirPixels)
{
  // Stripes and a ramp: runs and literals both, with and without alpha.
  for (bool alpha : {false, true}) {
    // The first 20 columns are constant across each row, which gives long runs when run-length
    // coded. From column 20 on, x * 7 + c changes with every pixel, which forces literal packets.
    popup::PixbufPtr p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, 37, 5));
    const int n = alpha ? 4 : 3, stride = gdk_pixbuf_get_rowstride(p.get());
    guchar *px = gdk_pixbuf_get_pixels(p.get());
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 37; ++x)
        for (int c = 0; c < n; ++c)
          px[y * stride + x * n + c] = static_cast<guchar>(x < 20 ? y * 40 + c : x * 7 + c);
    for (bool rle : {false, true}) {
      const std::vector<guint8> stream = pixdata_stream(p.get(), rle);
      auto d = popup::decodeImageValue("0|" + base64(stream.data(), stream.size()), false);
      ASSERT_TRUE(d) << "alpha " << alpha << " rle " << rle;
      ASSERT_EQ(gdk_pixbuf_get_n_channels(d.get()), n);
      const int ds = gdk_pixbuf_get_rowstride(d.get());
      const guchar *dp = gdk_pixbuf_read_pixels(d.get());
      // Only 37 * n bytes of each row are compared, because the two pixbufs' row strides may
      // include different padding.
      for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::memcmp(dp + y * ds, px + y * stride, 37 * static_cast<std::size_t>(n)), 0)
            << "row " << y << " alpha " << alpha << " rle " << rle;
    }
  }
}

TEST(Picture, RefusesBadValuesWithAReport)
{
  auto small = solid(8, 8, 0x00ff00ff);
  const std::string jpeg = jpeg_value(small.get());
  std::vector<guint8> pixdata = pixdata_stream(small.get());
  std::vector<guint8> huge_pixdata = pixdata;
  // Width and height fields (big-endian at 16 and 20): 60000 x 60000.
  for (std::size_t at : {16u, 20u}) {
    huge_pixdata[at] = 0;
    huge_pixdata[at + 1] = 0;
    huge_pixdata[at + 2] = 0xEA;
    huge_pixdata[at + 3] = 0x60;
  }
  // A JPEG whose frame header claims 60000 x 60000 pixels.
  gchar *buf = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(small.get(), &buf, &size, "jpeg", nullptr, nullptr));
  std::vector<guint8> huge_jpeg(buf, buf + size);
  g_free(buf);
  bool patched = false;
  // Scans for an SOF0 or SOF2 marker, starting past the two-byte start marker. In that frame
  // header, bytes i+5 and i+6 hold the height and i+7 and i+8 the width, both set to 0xEA60 =
  // 60000. The bound i + 9 < size keeps i+8 in range.
  for (std::size_t i = 2; i + 9 < huge_jpeg.size() && !patched; ++i)
    if (huge_jpeg[i] == 0xFF && (huge_jpeg[i + 1] == 0xC0 || huge_jpeg[i + 1] == 0xC2)) {
      huge_jpeg[i + 5] = 0xEA;
      huge_jpeg[i + 6] = 0x60;
      huge_jpeg[i + 7] = 0xEA;
      huge_jpeg[i + 8] = 0x60;
      patched = true;
    }
  ASSERT_TRUE(patched);
  // Keeps about the first half of the whole "1|" value, rounded down to a multiple of 4
  // characters, so the JPEG data ends early.
  const std::string cut_jpeg = jpeg.substr(0, jpeg.size() / 2 / 4 * 4);
  // A raw stream that claims longer rows than it holds.
  std::vector<guint8> wide_rows = pixdata;
  // Raises the low byte of the big-endian row stride at offsets 12 to 15 by one. The length field
  // at 4 to 7 is then zeroed, so the only mismatch left to detect is the rows running past the
  // data.
  wide_rows[15] = static_cast<guint8>(wide_rows[15] + 1);
  wide_rows[4] = wide_rows[5] = wide_rows[6] = wide_rows[7] = 0;  // no declared length
  // A run-length stream two bytes short with its length field zeroed can only be caught while
  // decoding the runs. The raw stream below keeps its length and loses one byte.
  std::vector<guint8> rle = pixdata_stream(small.get(), true);
  rle.resize(rle.size() - 2);
  rle[4] = rle[5] = rle[6] = rle[7] = 0;
  std::vector<guint8> cut_raw = pixdata;
  cut_raw.resize(cut_raw.size() - 1);

  const struct {
    const char *what;
    std::string value;
    const char *report;
  } cases[] = {
      {"not base64", "1|****", "not base64"},
      {"misplaced padding", "1|ab=c", "not base64"},
      {"empty payload", "1|", "not base64"},
      {"not JPEG", "1|" + base64("hello world, not a picture", 26), "An error occurred:"},
      {"cut JPEG", cut_jpeg, "An error occurred:"},
      {"JPEG as inline", "0|" + jpeg.substr(2), "no GdkPixdata header"},
      {"inline as JPEG", "1|" + base64(pixdata.data(), pixdata.size()), "An error occurred:"},
      {"inline rows longer than the stream", "0|" + base64(wide_rows.data(), wide_rows.size()), "row stride"},
      {"inline coded pixels cut", "0|" + base64(rle.data(), rle.size()), "cut short"},
      {"inline stream shorter than declared", "0|" + base64(cut_raw.data(), cut_raw.size()), "cut short"},
      {"huge inline", "0|" + base64(huge_pixdata.data(), huge_pixdata.size()), "60000 x 60000"},
      {"huge JPEG", "1|" + base64(huge_jpeg.data(), huge_jpeg.size()), "60000 x 60000"},
  };
  // Each bad value must fail in message mode and log a line containing the expected fragment.
  for (const auto &c : cases) {
    std::string log = logged([&] { EXPECT_FALSE(popup::decodeImageValue(c.value, true)) << c.what; });
    EXPECT_NE(log.find(c.report), std::string::npos) << c.what << ": " << log;
  }
}

// Fills the picture blue, then copies a red 640 x 240 block over rows 0 to 239, which gdk-pixbuf
// counts from the top.
TEST(Picture, TextureIs256SquareUpsideDownWithItsOwnAspect)
{
  // 640 x 480: top half red, bottom half blue.
  auto p = solid(640, 480, 0x0000ffff);
  auto top = solid(640, 240, 0xff0000ff);
  gdk_pixbuf_copy_area(top.get(), 0, 0, 640, 240, p.get(), 0, 0);
  char *text = nullptr;
  std::size_t len = 0;
  std::FILE *out = open_memstream(&text, &len);
  auto t = popup::pixbufTexture(p.get(), true, out);
  std::fclose(out);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::string(text), "channels: 3, 8\n");
  std::free(text);
  EXPECT_EQ(t->width, 256u);
  EXPECT_EQ(t->height, 256u);
  EXPECT_EQ(t->truewidth, 640u);
  EXPECT_EQ(t->trueheight, 480u);
  // The aspect ratio is 640 / 480 = 1.3333, while the texture itself is always 256 x 256.
  EXPECT_NEAR(t->aspectratio, 1.3333f, 1e-4);
  EXPECT_EQ(static_cast<int>(100 * t->aspectratio), 133);  // drawn width at IMAGE_HEIGHT 100
  EXPECT_EQ(t->channels, 3u);
  EXPECT_EQ(t->bpp, 24u);
  ASSERT_EQ(t->imageData.size(), 256u * 256 * 3);
  // First row is the picture's bottom (blue), last row its top (red).
  EXPECT_EQ(t->imageData[2], 255);
  EXPECT_EQ(t->imageData[0], 0);
  // Offset 255 * 256 * 3 is the first texel of the last of the 256 rows.
  const std::size_t last = 255u * 256 * 3;
  EXPECT_EQ(t->imageData[last], 255);
  EXPECT_EQ(t->imageData[last + 2], 0);

  // An RGBA picture keeps four channels at 32 bits, and 10 / 20 gives an aspect ratio of 0.5, yet
  // it still fills a 256 x 256 texture of 4-byte texels.
  auto rgba = solid(10, 20, 0x11223344, true);
  auto t4 = popup::pixbufTexture(rgba.get(), false, nullptr);
  ASSERT_TRUE(t4);
  EXPECT_EQ(t4->channels, 4u);
  EXPECT_EQ(t4->bpp, 32u);
  EXPECT_FLOAT_EQ(t4->aspectratio, 0.5f);
  EXPECT_EQ(t4->imageData.size(), 256u * 256 * 4);
}

}  // namespace
