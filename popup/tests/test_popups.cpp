// Sizing and placing popups (no windows): the stack, a freed spot taken
// again, stacking off, a negative gap, and the sizes that pictures, texts
// and alert icons give.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "popups.h"

namespace {

using popup::DisplaySettings;
using popup::PopupList;
using popup::PopupWindow;
using popup::Texture;

// Adds a popup of `height` to the list and places it as createWindow does:
// the record is in the list, and the search writes into its own yPos.
PopupWindow *place(const DisplaySettings &s, PopupList &list, int height)
{
  list.winlist.push_back(std::make_unique<PopupWindow>());
  PopupWindow *w = list.winlist.back().get();
  w->height = height;
  popup::findFreePopupSpot(s, list, height, &w->xPos, &w->yPos);
  return w;
}

std::vector<int> tops(const std::vector<PopupWindow *> &ws)
{
  std::vector<int> out;
  for (PopupWindow *w : ws)
    out.push_back(w->yPos);
  return out;
}

TEST(Placement, StacksAndTakesAFreedSpotAgain)
{
  DisplaySettings s;
  PopupList list;
  std::vector<PopupWindow *> ws = {place(s, list, 120), place(s, list, 120), place(s, list, 120)};
  EXPECT_EQ(tops(ws), (std::vector<int>{10, 140, 270}));
  for (PopupWindow *w : ws)
    EXPECT_EQ(w->xPos, 10);

  list.destroyWindow(0);
  list.compact();
  EXPECT_EQ(place(s, list, 120)->yPos, 10);
  // Too tall for the freed gap: below the others.
  list.destroyWindow(list.winlist.size() - 1);
  list.compact();
  list.destroyWindow(0);
  list.compact();  // only the popup at 270 is left
  EXPECT_EQ(place(s, list, 300)->yPos, 400);
  EXPECT_EQ(place(s, list, 100)->yPos, 10);
}

TEST(Placement, StackingOffAndOddGaps)
{
  const struct {
    const char *what;
    int stacking, space, y;
    std::vector<int> expect;
  } cases[] = {
      {"stacking off: every popup at the top", 0, 10, 25, {25, 25, 25}},
      {"no gap", 1, 0, 10, {10, 60, 110}},
      // A negative gap counts as 0; the search ends.
      {"negative gap", 1, -30, 10, {10, 60, 110}},
  };
  for (const auto &c : cases) {
    DisplaySettings s;
    s.stacking = c.stacking != 0;
    s.spacing = c.space;
    s.y = c.y;
    s.x = 33;
    PopupList list;
    std::vector<PopupWindow *> ws = {place(s, list, 50), place(s, list, 50), place(s, list, 50)};
    EXPECT_EQ(tops(ws), c.expect) << c.what;
    EXPECT_EQ(ws[2]->xPos, 33) << c.what;
  }
}

// A popup that starts where the search stands, or whose top (less the gap)
// falls strictly inside the new span, pushes the new one below it; one that
// only reaches into the span from above is not looked at.
TEST(Placement, OverlapRules)
{
  const struct {
    int y, height;  // a popup on screen
    int new_height;
    int expect;
  } cases[] = {
      {10, 50, 20, 70},                      // starts at the first spot
      {100, 50, 81, 160},                    // 100 - 10 lies inside (10, 91)
      {100, 50, 80, 10},                     // exactly the gap away: fits
      {100, 50, 50, 10},  {5, 100, 50, 10},  // reaches into the span from above: overlaps
  };
  const DisplaySettings s;
  for (const auto &c : cases) {
    PopupList list;
    list.winlist.push_back(std::make_unique<PopupWindow>());
    list.winlist.back()->yPos = c.y;
    list.winlist.back()->height = c.height;
    EXPECT_EQ(place(s, list, c.new_height)->yPos, c.expect)
        << "popup at " << c.y << " of " << c.height << ", new " << c.new_height;
  }
}

std::unique_ptr<Texture> picture(unsigned w, unsigned h)
{
  auto t = std::make_unique<Texture>();
  t->truewidth = w;
  t->trueheight = h;
  t->aspectratio = static_cast<float>(w) / static_cast<float>(h);
  return t;
}

TEST(Sizing, PictureTextsAndIcons)
{
  const DisplaySettings s;          // pad 5, scale 10, image height 100, width budget 900
  const popup::PopupLimits screen;  // room enough
  const struct {
    const char *what;
    unsigned pic_w, pic_h;  // 0: no picture
    int imageheight;
    const char *alerts;
    float text_w, text_h;  // font units
    float column;
    int width, height;
  } cases[] = {
      {"text only: no column", 0, 0, 100, "", 20, 4.6f, 0, 205, 46},
      {"alerts without picture: a column of image_height, icons half of it", 0, 0, 100, "E", 20, 4.6f, 100, 305, 50},
      {"two alerts also give halves", 0, 0, 100, "EU", 20, 4.6f, 100, 305, 50},
      {"three alerts give thirds; the text is taller", 0, 0, 100, "UME", 20, 4.6f, 100, 305, 46},
      {"a 640 x 480 photo is 133 wide at 100 high", 640, 480, 100, "", 20, 4.6f, 133.333f, 338, 100},
      {"photo and alert: the icon row goes under it", 64, 80, 100, "E", 10, 4.6f, 80, 185, 140},
      {"picture mode: exactly as high as the picture", 300, 200, 200, "", 0, 0, 300, 305, 200},
      {"nothing at all is still one pixel", 0, 0, 100, "", 0, 0, 0, 5, 1},
      // A picture wider than the width budget is shown lower, at its own
      // aspect: 700 x 1 at 100 high would be 70000 wide.
      {"a 700 x 1 photo fits the budget", 700, 1, 100, "E", 0, 0, 700, 705, 351},
      {"a 20000 x 1 photo is squeezed into it", 20000, 1, 100, "", 0, 0, 900, 905, 1},
  };
  for (const auto &c : cases) {
    PopupWindow w;
    if (c.pic_w)
      w.tex = picture(c.pic_w, c.pic_h);
    w.imageheight = c.imageheight;
    w.alerts = c.alerts;
    popup::layoutPicture(s, screen, w);
    EXPECT_NEAR(w.column, c.column, 0.01) << c.what;
    popup::popupSize(s, screen, w, c.text_w, c.text_h);
    EXPECT_EQ(w.width, c.width) << c.what;
    EXPECT_EQ(w.height, c.height) << c.what;
  }
}

// Nothing is ever larger than the screen's room: the window is cut, the
// picture lowered, the icons kept within it.
TEST(Sizing, WithinTheScreen)
{
  const DisplaySettings s;
  popup::PopupLimits small;
  small.max_width = 300;
  small.max_height = 120;
  const struct {
    const char *what;
    unsigned pic_w, pic_h;
    int imageheight;
    const char *alerts;
    float text_w, text_h;
    int width, height, imageheight_after;
  } cases[] = {
      {"3300 characters on one line and 1400 lines", 0, 0, 100, "", 3300, 3500, 300, 120, 100},
      {"a picture-mode picture 4000 high", 200, 4000, 4000, "", 0, 0, 11, 120, 120},
      {"a wide photo and one alert", 700, 1, 100, "E", 0, 0, 300, 120, 1},
  };
  for (const auto &c : cases) {
    PopupWindow w;
    if (c.pic_w)
      w.tex = picture(c.pic_w, c.pic_h);
    w.imageheight = c.imageheight;
    w.alerts = c.alerts;
    popup::layoutPicture(s, small, w);
    popup::popupSize(s, small, w, c.text_w, c.text_h);
    EXPECT_EQ(w.width, c.width) << c.what;
    EXPECT_EQ(w.height, c.height) << c.what;
    EXPECT_EQ(w.imageheight, c.imageheight_after) << c.what;
    EXPECT_LE((w.tex ? w.imageheight : 0) + w.icon_side, 120.0f) << c.what;
  }
}

TEST(Limits, FromTheScreenAndGl)
{
  DisplaySettings s;  // corner at 10, 10
  const popup::PopupLimits l = popup::limitsOnScreen(s, 0, 0, 1280, 1024, 16384, 16384);
  EXPECT_EQ(l.max_width, 1270);
  EXPECT_EQ(l.max_height, 1014);
  EXPECT_EQ(l.bottom, 1024);
  // A second screen to the right; a GL that draws less than the screen.
  s.x = 1300;
  const popup::PopupLimits right = popup::limitsOnScreen(s, 1280, 0, 1920, 1080, 1024, 2048);
  EXPECT_EQ(right.max_width, 1024);
  EXPECT_EQ(right.max_height, 1070);
}

// Settings with which no popup could fit are refused, naming the setting.
TEST(Limits, SettingsThatCannotFitAreRefused)
{
  popup::GlfFont font;
  font.first_code = 32;
  font.last_code = 33;
  font.chars = {popup::GlfChar{1.0f, 2.4f}, popup::GlfChar{1.2f, 2.4f}};
  popup::PopupLimits l;
  l.max_width = 1270;
  l.max_height = 1014;
  const struct {
    const char *what;
    float font_scale;
    int font_pad, image_height;
    const char *named;  // nullptr: accepted
  } cases[] = {
      {"the defaults", 10, 5, 100, nullptr},
      {"a line as high as the screen allows", 440, 5, 100, nullptr},
      {"font_scale 10000", 10000, 5, 100, "font_scale"},
      {"font_scale below 1", -3, 5, 100, "font_scale"},
      {"a pad beyond the screen", 10, 1300, 100, "font_pad"},
      {"photos taller than the screen", 10, 5, 1015, "image_height"},
  };
  for (const auto &c : cases) {
    DisplaySettings s;
    s.font_scale = c.font_scale;
    s.font_pad = c.font_pad;
    s.image_height = c.image_height;
    const std::optional<std::string> why = popup::checkFits(s, l, font);
    EXPECT_EQ(why.has_value(), c.named != nullptr) << c.what << ": " << why.value_or("");
    if (why && c.named) {
      EXPECT_EQ(why->rfind(c.named, 0), 0u) << *why;
    }
  }
}

}  // namespace
