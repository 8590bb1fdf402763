// Popup windows made and drawn in this process (the GL test program's X
// server and application), read back from their own contexts: where the
// picture, the icon row and the two text colours land, the fade-in of
// see-through drawing, the text passes, the click.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "captured.h"
#include "frameloop.h"
#include "glcheck.h"
#include "glshared.h"
#include "glwindow.h"
#include "popups.h"
#include "quill/qc.h"
#include "settings.h"
#include "tga.h"

namespace {

namespace fs = std::filesystem;
using namespace popup;
using popup_test::Captured;

class PopupGl : public ::testing::Test {
 protected:
  void SetUp() override
  {
    settings_.font.file = DEFAULT_FONT;
    settings_.icons.letters = "EU";
    // Icon E solid blue, icon U solid green (8 x 8).
    for (auto [letter, rgb] : {std::pair{'e', std::vector<unsigned char>{0, 0, 255}},
                               std::pair{'u', std::vector<unsigned char>{0, 255, 0}}}) {
      std::vector<unsigned char> pixels;
      for (int i = 0; i < 64; ++i)
        pixels.insert(pixels.end(), rgb.begin(), rgb.end());
      const fs::path file =
          fs::temp_directory_path() / ("popup-icon-" + std::to_string(getpid()) + "-" + letter + ".tga");
      const auto bytes = tga_encode_rgb(8, 8, pixels);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      files_.push_back(file);
      settings_.icons.files.push_back(file.string());
    }
  }
  void TearDown() override
  {
    list_.winlist.clear();
    qc_cleanup();
    for (const fs::path &f : files_)
      fs::remove(f);
  }

  void load(DisplaySettings s)
  {
    settings_.display = s;
    ASSERT_EQ(initGL(settings_, gl_, log_.f), 0) << log_.str();
    windows_ = std::make_unique<PopupWindows>(settings_.display, list_, gl_, PopupLimits{}, out_.f, log_.f);
  }

  // A 64 x 80 picture, solid red, as pixbufTexture makes it (256 x 256).
  static std::unique_ptr<Texture> red_picture()
  {
    auto t = std::make_unique<Texture>();
    t->width = t->height = 256;
    t->channels = 3;
    t->bpp = 24;
    t->truewidth = 64;
    t->trueheight = 80;
    t->aspectratio = 0.8f;
    for (int i = 0; i < 256 * 256; ++i)
      t->imageData.insert(t->imageData.end(), {255, 0, 0});
    return t;
  }

  PopupWindow &add()
  {
    list_.winlist.push_back(std::make_unique<PopupWindow>());
    return *list_.winlist.back();
  }

  // What the window shows on screen, RGB, row 0 at the top.
  static std::vector<unsigned char> pixels(PopupWindow &w)
  {
    glFinish();
    const QImage image =
        QGuiApplication::primaryScreen()->grabWindow(w.win->winId()).toImage().convertToFormat(QImage::Format_RGB888);
    std::vector<unsigned char> px;
    for (int y = 0; y < image.height(); ++y)
      px.insert(px.end(), image.constScanLine(y), image.constScanLine(y) + image.width() * 3);
    EXPECT_EQ(image.size(), QSize(w.width, w.height));
    return px;
  }
  static const unsigned char *at(const std::vector<unsigned char> &px, const PopupWindow &w, int x, int y)
  {
    return &px[(static_cast<std::size_t>(y) * w.width + x) * 3];
  }

  NotifierSettings settings_;
  GlShared gl_;
  PopupList list_;
  std::unique_ptr<PopupWindows> windows_;
  Captured out_, log_;
  std::vector<fs::path> files_;
};

TEST_F(PopupGl, PictureTopLeftIconsBelowTextBesideInItsColours)
{
  DisplaySettings s;
  s.see_through = false;
  s.fading = false;
  load(s);
  PopupWindow &w = add();
  windows_->createWindow(w, red_picture(), "Magenta Member", 0xFF00FF, "Cyan Door", 0x00FFFF, "EU", 1);
  EXPECT_EQ(out_.str(), "message Cyan Door, alerts: EU\n");
  // Picture 80 x 100, icons 40 square under it; the text beside.
  EXPECT_EQ(w.imageheight, 100);
  EXPECT_EQ(w.height, 140);
  EXPECT_EQ(w.xPos, 10);
  EXPECT_EQ(w.yPos, 10);
  ASSERT_TRUE(w.win && w.win->context()) << log_.str();
  EXPECT_EQ(w.win->geometry(), QRect(10, 10, w.width, 140));
  EXPECT_TRUE(w.win->flags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(w.win->flags() & Qt::WindowStaysOnTopHint);

  // The front buffer is the window itself: drawn once the window is on screen.
  for (int i = 0; i < 100 && !w.win->isExposed(); ++i) {
    QCoreApplication::processEvents();
    usleep(10000);
  }
  ASSERT_TRUE(w.win->isExposed());
  windows_->renderTag(w);
  const auto px = pixels(w);
  auto is = [&](int x, int y, int r, int g, int b) {
    const unsigned char *p = at(px, w, x, y);
    return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40;
  };
  EXPECT_TRUE(is(40, 50, 255, 0, 0)) << "picture";
  EXPECT_TRUE(is(20, 120, 0, 0, 255)) << "icon E";
  EXPECT_TRUE(is(60, 120, 0, 255, 0)) << "icon U";
  long magenta_y = 0, magenta = 0, cyan_y = 0, cyan = 0;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      if (is(x, y, 255, 0, 255)) {
        EXPECT_GE(x, 85) << "text left of its column";
        ++magenta;
        magenta_y += y;
      }
      if (is(x, y, 0, 255, 255)) {
        ++cyan;
        cyan_y += y;
      }
    }
  ASSERT_GT(magenta, 20);
  ASSERT_GT(cyan, 20);
  EXPECT_LT(magenta_y / magenta, cyan_y / cyan) << "the first text above the second";
  EXPECT_EQ(checkGLErrors("renderTag"), 0);

  // A click marks the popup for the frame loop.
  Q_EMIT w.win->clicked();
  EXPECT_TRUE(w.clicked);
}

TEST_F(PopupGl, SeeThroughFadesThePictureInAndDrawsTheTextInNinePasses)
{
  DisplaySettings s;  // see-through and fading
  load(s);
  PopupWindow &w = add();
  windows_->createWindow(w, red_picture(), "Name", 0xFFFFFF, "", 0, "", 1);
  ASSERT_TRUE(w.win && w.win->context());
  const float step = 33.0f / 500.0f;  // the frame loop's age step
  windows_->renderTag(w);
  const int first = at(pixels(w), w, 40, 50)[0];
  for (int i = 1; i < 16; ++i) {
    w.frames += step;
    windows_->renderTag(w);
  }
  const int last = at(pixels(w), w, 40, 50)[0];
  // At age 0 one tenth of the picture shows; past age 0.9 all of it.
  EXPECT_LT(first, 60);
  EXPECT_GT(last, 240);
  EXPECT_EQ(w.drawcount, 9);  // 8 faint passes and the opaque one
  EXPECT_NE(log_.str().find("\tglEnable(GL_BLEND)-1\n"), std::string::npos);
}

// See-through drawing starts from a copy of what the popup covers: where
// nothing is drawn, the window below shows.
TEST_F(PopupGl, SeeThroughShowsWhatIsBelow)
{
  GlWindow below(false);
  ASSERT_TRUE(below.open(0, 0, 600, 400));
  for (int i = 0; i < 100 && !below.isExposed(); ++i) {
    QCoreApplication::processEvents();
    usleep(10000);
  }
  glClearColor(0.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  below.present();
  glFinish();

  DisplaySettings s;
  load(s);
  PopupWindow &w = add();
  windows_->createWindow(w, nullptr, "Over green", 0xFFFFFF, "and under it", 0xFFFF00, "", 1);
  ASSERT_TRUE(w.win && w.win->context());
  windows_->renderTag(w);
  const auto px = pixels(w);
  int green = 0, other = 0;
  for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
    if (px[i] < 10 && px[i + 1] > 118 && px[i + 1] < 138 && px[i + 2] < 10)
      ++green;
    else
      ++other;
  }
  // Mostly the green below; the rest is the text and its soft edges.
  EXPECT_GT(green, 2 * other) << green << " green, " << other << " other";
  EXPECT_GT(other, 50);
}

TEST_F(PopupGl, PopupsWithoutPictureOrTextStillTakeTheirPlace)
{
  DisplaySettings s;
  s.see_through = false;
  load(s);
  PopupWindow &a = add();
  windows_->createWindow(a, nullptr, "", 0, "", 0, "", 1);
  EXPECT_EQ(a.height, 1);
  PopupWindow &b = add();
  windows_->createWindow(b, nullptr, "Text only", 0xFFFFFF, "", 0, "U", 1);
  EXPECT_EQ(b.yPos, 21);
  EXPECT_EQ(b.height, 50);  // the icon column's half beats one text line
  windows_->renderTag(a);
  windows_->renderTag(b);
  list_.destroyWindow(0);
  list_.compact();
  EXPECT_EQ(checkGLErrors("drawing"), 0);
}

}  // namespace
