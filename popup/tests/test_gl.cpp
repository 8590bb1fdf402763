// Fonts, icons and pictures in a real GL context under Xvfb (Mesa), read
// back from the window: text is drawn where it was measured, the faint font
// stays faint, icons keep their colours, upload errors are reported.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "glcheck.h"
#include "glfont.h"
#include "glwindow.h"
#include "picture.h"
#include "quill/qc.h"
#include "settings.h"
#include "textures.h"
#include "tga.h"
#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace popup;

// One X server and one application for the whole program.
class GlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    desk_ = std::make_unique<tray_desktop::Desktop>();
    ASSERT_TRUE(desk_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", desk_->display().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", desk_->runtime_dir().c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override
  {
    // The application (and with it the X connection and Mesa's driver) stays
    // to the end of the process: Mesa keeps a few blocks of every context
    // until its driver is unloaded, which then look like leaks.
    kept_app = app_.release();
    desk_.reset();
  }
  static inline QGuiApplication *kept_app = nullptr;

 private:
  std::unique_ptr<tray_desktop::Desktop> desk_;
  std::unique_ptr<QGuiApplication> app_;
  int argc_ = 1;
  char arg0_[16] = "popup_gl_test";
  char *argv_[2] = {arg0_, nullptr};
};

// What a stream printed.
class Captured {
 public:
  Captured() : f_(open_memstream(&text_, &len_)) {}
  ~Captured()
  {
    if (f_)
      std::fclose(f_);
    std::free(text_);
  }
  std::FILE *file() { return f_; }
  std::string text()
  {
    std::fflush(f_);
    return std::string(text_, len_);
  }

 private:
  char *text_ = nullptr;
  std::size_t len_ = 0;
  std::FILE *f_;
};

// A window with a double-buffered context, projected like a popup: origin at
// the bottom left, one unit a pixel.
class Gl : public ::testing::Test {
 protected:
  void open(int w, int h)
  {
    w_ = w;
    h_ = h;
    win_ = std::make_unique<GlWindow>(false);
    ASSERT_TRUE(win_->open(40, 40, w, h)) << "no GL context";
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  // RGB rows, bottom row first.
  std::vector<unsigned char> read_back()
  {
    glFinish();
    std::vector<unsigned char> px(static_cast<std::size_t>(w_) * h_ * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w_, h_, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    return px;
  }
  // The whole window, texel (0, 0) at the bottom left, in white (so the
  // texture's own colours).
  void fill_with_bound_texture()
  {
    const auto w = static_cast<float>(w_), h = static_cast<float>(h_);
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(1, 0);
    glVertex2f(w, 0);
    glTexCoord2f(1, 1);
    glVertex2f(w, h);
    glTexCoord2f(0, 1);
    glVertex2f(0, h);
    glEnd();
  }
  const unsigned char *at(const std::vector<unsigned char> &px, int x, int y)
  {
    return &px[(static_cast<std::size_t>(y) * w_ + x) * 3];
  }
  void TearDown() override
  {
    win_.reset();
    qc_cleanup();
  }

  int w_ = 0, h_ = 0;
  std::unique_ptr<GlWindow> win_;
};

TEST_F(Gl, TextIsDrawnWhereItWasMeasuredAndTheFaintFontStaysFaint)
{
  DisplaySettings s;
  s.fading = true;
  GlNames names;
  GlFonts fonts;
  Captured log;
  ASSERT_EQ(fonts.LoadFont(s, FontSettings{DEFAULT_FONT}, names, log.file()), 0) << log.text();
  EXPECT_EQ(fonts.fadefont.texture, 1u);
  EXPECT_EQ(fonts.opaqfont.texture, 2u);

  open(400, 80);
  ASSERT_EQ(fonts.initWinFont(log.file()), 0) << log.text();
  EXPECT_EQ(log.text(), "\t\tGet font config\n\t\tCreate fade font\n\t\tCreate opaque font\n");

  const float scale = 10;
  auto draw = [&](const GlfFont &font, const std::string &text, float pen_x, long rgb) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA);
    fonts.glFontBegin(font);
    glPushMatrix();
    glTranslatef(pen_x, static_cast<float>(h_), 0);
    glScalef(scale, scale, 1);
    glColor4f(static_cast<float>(rgb >> 16 & 0xFF) / 255, static_cast<float>(rgb >> 8 & 0xFF) / 255,
              static_cast<float>(rgb & 0xFF) / 255, 1);
    float x = 0, y = 0, z = 0;
    fonts.glFontTextOut(text, &x, &y, &z);
    EXPECT_FLOAT_EQ(x, 0);
    EXPECT_FLOAT_EQ(y, -kGlfLinePitch);  // one line below
    glPopMatrix();
    fonts.glFontEnd();
  };

  std::string hello = "Hello";
  float tw = 0, th = 0;
  fonts.glFontBegin(fonts.opaqfont);
  fonts.glFontStringSize(hello, 1000, &tw, &th);
  fonts.glFontEnd();
  EXPECT_FLOAT_EQ(th, 2.3f);
  ASSERT_GT(tw, 4.0f);

  draw(fonts.opaqfont, hello, 10, 0xFF0000);   // red, opaque
  draw(fonts.fadefont, hello, 250, 0x00FF00);  // green, one faint pass
  EXPECT_EQ(checkGLErrors("drawing"), 0);
  const auto px = read_back();

  const int text_right = 10 + static_cast<int>(tw * scale);
  int red = 0, red_outside = 0, max_red = 0, max_green = 0;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      const unsigned char *p = at(px, x, y);
      if (p[0] > 100) {
        ++red;
        // Glyphs widen by a texel or two; nothing further away.
        if (x < 8 || x > text_right + 3 || y < h_ - 26)
          ++red_outside;
      }
      max_red = std::max(max_red, int{p[0]});
      if (x >= 240)
        max_green = std::max(max_green, int{p[1]});
    }
  EXPECT_GT(red, 150) << "the text is not visible";
  EXPECT_EQ(red_outside, 0) << "text drawn outside its measured box (right edge " << text_right << ")";
  EXPECT_GT(max_red, 200);
  // One faint pass at fade 6 draws at most about 255 - 213 = 42 of 255.
  EXPECT_GT(max_green, 10);
  EXPECT_LT(max_green, 60);
}

TEST_F(Gl, IconsKeepTheirColoursAtAnyWidth)
{
  // 3 x 2 pixels (rows of 9 bytes: no 4-byte alignment), bottom row first.
  const std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255};
  const fs::path file = fs::temp_directory_path() / ("popup-gl-" + std::to_string(getpid()) + ".tga");
  {
    const auto bytes = tga_encode_rgb(3, 2, rgb);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  GlNames names;
  IconTable icons;
  std::FILE *quiet = std::fopen("/dev/null", "w");
  ASSERT_EQ(LoadIcons(icons, IconSettings{"AB", {file.string(), std::nullopt}}, names, quiet), 0);
  std::fclose(quiet);
  fs::remove(file);
  ASSERT_EQ(icons.tx.size(), 2u);
  EXPECT_EQ(icons.tx[0]->texID, 1u);
  EXPECT_EQ(icons.tx[1]->texID, 0u);  // icon[b] not configured: empty

  open(3, 2);
  Captured log;
  ASSERT_EQ(initWinIcons(icons, log.file()), 0);
  EXPECT_EQ(log.text(), "");
  glBindTexture(GL_TEXTURE_2D, icons.tx[0]->texID);
  fill_with_bound_texture();
  EXPECT_EQ(read_back(), rgb);
}

TEST_F(Gl, PicturesUploadUnderNewNames)
{
  popup::PixbufPtr p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 30, 20));
  gdk_pixbuf_fill(p.get(), 0x3366ccff);
  auto tex = pixbufTexture(p.get(), false, nullptr);
  ASSERT_TRUE(tex);
  GlNames names;
  names.texKey = 7;
  open(16, 16);
  Captured log;
  ASSERT_EQ(initTexture(tex.get(), names, log.file()), 0) << log.text();
  EXPECT_EQ(tex->texID, 8u);
  fill_with_bound_texture();
  const auto px = read_back();
  EXPECT_NEAR(px[0], 0x33, 2);
  EXPECT_NEAR(px[1], 0x66, 2);
  EXPECT_NEAR(px[2], 0xcc, 2);
  EXPECT_EQ(log.text(), "");
}

TEST_F(Gl, UploadsReportWhatIsMissingAndGlErrors)
{
  open(8, 8);
  GlNames names;
  Captured log;
  Texture empty;
  EXPECT_EQ(initTexture(nullptr, names, log.file()), 1);
  EXPECT_EQ(initTexture(&empty, names, log.file()), 1);
  EXPECT_EQ(initWinIcons(IconTable{}, log.file()), 1);
  EXPECT_EQ(GlFonts().initWinFont(log.file()), 1);
  EXPECT_EQ(log.text(),
            "Texture is NULL\nTexture is empty\nIcons not defined for initWinIcons()\n"
            "Fonts not loaded when trying to run initWinFont()\n");
  EXPECT_EQ(names.texKey, 0u);

  Captured errors;
  EXPECT_EQ(checkGLErrors("nothing - test()", errors.file()), 0);
  glBindTexture(0x1234, 1);                                                         // GL_INVALID_ENUM
  EXPECT_EQ(checkGLErrors("glBindTexture(0x1234, 1) - test()", errors.file()), 0);  // only memory fails
  glEnd();  // GL_INVALID_OPERATION outside glBegin
  EXPECT_EQ(checkGLErrors("glEnd() - test()", errors.file()), 0);
  EXPECT_EQ(errors.text(),
            "Invalid argument for glBindTexture(0x1234, 1) - test() (GL_INVALID_ENUM).\n"
            "Invalid operation for glEnd() - test() (GL_INVALID_OPERATION).\n");
}

// Every test of this program draws in the one X server and Qt application.
::testing::Environment *const gl_environment = ::testing::AddGlobalTestEnvironment(new GlEnvironment);

}  // namespace
