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
  const DisplaySettings s;  // pad 5, scale 10, image height 100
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
      {"alerts without picture: a column of IMAGE_HEIGHT, icons half of it", 0, 0, 100, "E", 20, 4.6f, 100, 305, 50},
      {"two alerts also give halves", 0, 0, 100, "EU", 20, 4.6f, 100, 305, 50},
      {"three alerts give thirds; the text is taller", 0, 0, 100, "UME", 20, 4.6f, 100, 305, 46},
      {"a 640 x 480 photo is 133 wide at 100 high", 640, 480, 100, "", 20, 4.6f, 133.333f, 338, 100},
      {"photo and alert: the icon row goes under it", 64, 80, 100, "E", 10, 4.6f, 80, 185, 140},
      {"picture mode: exactly as high as the picture", 300, 200, 200, "", 0, 0, 300, 305, 200},
      {"nothing at all is still one pixel", 0, 0, 100, "", 0, 0, 0, 5, 1},
  };
  for (const auto &c : cases) {
    PopupWindow w;
    if (c.pic_w)
      w.tex = picture(c.pic_w, c.pic_h);
    w.imageheight = c.imageheight;
    w.alerts = c.alerts;
    EXPECT_NEAR(popup::columnWidth(w), c.column, 0.01) << c.what;
    popup::popupSize(s, w, c.text_w, c.text_h);
    EXPECT_EQ(w.width, c.width) << c.what;
    EXPECT_EQ(w.height, c.height) << c.what;
  }
}

}  // namespace
