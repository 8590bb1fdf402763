// getconfig's rules, the frame-timing check and the help table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quill/qc.h"
#include "settings.h"

namespace {

using popup::Settings;

struct Case {
  const char *key, *value;
  std::function<bool(const Settings &)> holds;
  const char *what;
};

class GetConfig : public ::testing::Test {
 protected:
  void TearDown() override { qc_cleanup(); }
};

TEST_F(GetConfig, EachKeyFollowsItsRule)
{
  const std::vector<Case> cases = {
      {"popup_display_time", "3500", [](const Settings &s) { return s.WINDOW_TIME == 3500.0f; }, "set"},
      {"popup_display_time", "1500.9", [](const Settings &s) { return s.WINDOW_TIME == 1500.0f; }, "whole part"},
      {"font_scale", "2.5", [](const Settings &s) { return s.FONT_SCALE == 2.0f; }, "atoi: 2.5 -> 2"},
      {"font_scale", "0.5", [](const Settings &s) { return s.FONT_SCALE == 10.0f; }, "0.5 is 0: kept"},
      {"font_fade", "3", [](const Settings &s) { return s.FONT_FADE == 3; }, "set"},
      {"font_fade", "-4", [](const Settings &s) { return s.FONT_FADE == 1; }, "below 1 -> 1"},
      {"fadeout_time", "250", [](const Settings &s) { return s.FADEOUT_TIME == 250; }, "set"},
      {"frames_per_second", "60", [](const Settings &s) { return s.FRAMES_PER_SECOND == 60; }, "set"},
      {"font_pad", "7", [](const Settings &s) { return s.FONT_PAD == 7; }, "set"},
      {"image_height", "80", [](const Settings &s) { return s.IMAGE_HEIGHT == 80; }, "set"},
      {"window_pos_x", "0", [](const Settings &s) { return s.POPUP_X == 10; }, "configured 0 kept out"},
      {"window_pos_x", "-20", [](const Settings &s) { return s.POPUP_X == -20; }, "negative taken"},
      {"window_pos_y", "abc", [](const Settings &s) { return s.POPUP_Y == 10; }, "not a number"},
      {"window_space", "4", [](const Settings &s) { return s.POPUP_SPACE == 4; }, "set"},
      {"window_width", "600", [](const Settings &s) { return s.POPUP_WIDTH == 600; }, "set"},
      {"operatingmode", "1", [](const Settings &s) { return s.OPERATING_MODE == 1; }, "picture mode"},
      {"operatingmode", "0", [](const Settings &s) { return s.OPERATING_MODE == 0; }, "0 changes nothing"},
      {"icons", "VS", [](const Settings &s) { return s.icons == "VS"; }, "taken as is"},
      {"icons", "", [](const Settings &s) { return s.icons == ""; }, "empty is not absent"},
      {"stackingdisabled", "yes", [](const Settings &s) { return s.STACKING_ENABLED == 0; }, "true"},
      {"stackingdisabled", "maybe", [](const Settings &s) { return s.STACKING_ENABLED == 1; }, "not true"},
      {"transenabled", "1", [](const Settings &s) { return s.TRANS_ON == 1; }, "true"},
      {"transenabled", "off", [](const Settings &s) { return s.TRANS_ON == 0; }, "false"},
      {"fadingenabled", "on", [](const Settings &s) { return s.FADING_ON == 1; }, "true"},
  };
  for (const Case &c : cases) {
    qcconfig_setvalue(c.key, c.value);
    Settings s;
    popup::getconfig(s);
    EXPECT_TRUE(c.holds(s)) << c.key << " = \"" << c.value << "\": " << c.what;
    qc_cleanup();
  }
}

TEST_F(GetConfig, AbsentKeysKeepDefaultsButFlagsReadAsFalse)
{
  Settings s;
  popup::getconfig(s);
  const Settings d;
  EXPECT_EQ(s.WINDOW_TIME, d.WINDOW_TIME);
  EXPECT_EQ(s.FADEOUT_TIME, 500);
  EXPECT_EQ(s.POPUP_WIDTH, 900);
  EXPECT_FALSE(s.icons.has_value());
  EXPECT_EQ(s.STACKING_ENABLED, 1);
  // Always assigned from the common library's reading of an absent key.
  EXPECT_EQ(s.TRANS_ON, 0);
  EXPECT_EQ(s.FADING_ON, 0);
}

TEST(GetConfigInt, OnlyNonZeroNumbersTakeEffect)
{
  const struct {
    const char *value;
    int expect;
  } cases[] = {{"42", 42}, {"0", 7}, {"", 7}, {"x", 7}, {"12abc", 12}, {" -3", -3}};
  for (const auto &c : cases) {
    qcconfig_setvalue("k", c.value);
    int v = 7;
    popup::getconfig_int(&v, "k");
    EXPECT_EQ(v, c.expect) << '"' << c.value << '"';
  }
  qcconfig_setvalue("k", nullptr);
  int v = 7;
  popup::getconfig_int(&v, "k");
  EXPECT_EQ(v, 7);
  qc_cleanup();
}

TEST(FrameTiming, RefusesWhatCannotPaceAFrame)
{
  const struct {
    int fade, fps;
    bool ok;
    int interval;
  } cases[] = {
      {500, 30, true, 33},   {1000, 1, true, 1000}, {100, 10, true, 100},
      {500, 1, false, 0},    {999, 1, false, 0},    {0, 30, false, 0},
      {-500, -30, false, 0}, {500, 5000, false, 0}, {2000000000, 2000000000, false, 0},
  };
  for (const auto &c : cases) {
    Settings s;
    s.FADEOUT_TIME = c.fade;
    s.FRAMES_PER_SECOND = c.fps;
    const auto why = popup::check_frame_timing(s);
    EXPECT_EQ(!why.has_value(), c.ok) << c.fade << " x " << c.fps;
    if (why) {
      EXPECT_NE(why->find("fadeout_time"), std::string::npos) << *why;
      EXPECT_NE(why->find("frames_per_second"), std::string::npos) << *why;
    } else {
      EXPECT_EQ(popup::frame_interval(s), c.interval);
    }
  }
}

TEST(Help, ListsEveryKeyTheNotifierReads)
{
  const char *keys[] = {"popup_display_time", "font_scale",    "font_fade",    "fadeout_time",     "frames_per_second",
                        "font_pad",           "image_height",  "window_pos_x", "window_pos_y",     "window_space",
                        "window_width",       "operatingmode", "icons",        "stackingdisabled", "transenabled",
                        "fadingenabled",      "font",          "icon[x]"};
  for (const char *key : keys) {
    bool found = false;
    for (std::size_t i = 0; i < popup::kSettingsHelpCount; ++i)
      found = found || std::strcmp(popup::kSettingsHelp[i].key, key) == 0;
    EXPECT_TRUE(found) << key;
  }
}

}  // namespace
