// The start-up reading of the settings: every documented key lands in its
// field by its rule, the frame-timing check, and the help table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/datadir.h"
#include "quill/qc.h"
#include "settings.h"

namespace {

using popup::NotifierSettings;

// One row of the key table: the key-value pairs put in the store, the test on the settings read
// from it, and a label for the failure message.
struct Case {
  std::vector<std::pair<const char *, const char *>> given;  // key, value
  std::function<bool(const NotifierSettings &)> holds;
  const char *what;
};

class ReadSettings : public ::testing::Test {
 protected:
  // The store is global to the common library, so it is emptied after each test.
  void TearDown() override { qc_cleanup(); }
};

// Each row sets keys in the store, reads the settings as main does and
// looks at the field the key belongs to. Between them the rows name every
// key of the help table.
TEST_F(ReadSettings, EveryDocumentedKeyLandsInItsField)
{
  using S = const NotifierSettings &;
  // Some rows show a rule through a number. font_scale "0.5" reads as 0, so the default 10 stays.
  // window_pos_x "0" is likewise ignored and 10 stays, while "-20" is taken. popup_display_time
  // "1500.9" keeps only its whole part.
  const std::vector<Case> cases = {
      {{{"popup_display_time", "3500"}}, [](S s) { return s.display.display_ms == 3500.0f; }, "set"},
      {{{"popup_display_time", "1500.9"}}, [](S s) { return s.display.display_ms == 1500.0f; }, "whole part"},
      {{{"font_scale", "2.5"}}, [](S s) { return s.display.font_scale == 2.0f; }, "atoi: 2.5 -> 2"},
      {{{"font_scale", "0.5"}}, [](S s) { return s.display.font_scale == 10.0f; }, "0.5 is 0: kept"},
      {{{"font_fade", "3"}}, [](S s) { return s.display.font_fade == 3; }, "set"},
      {{{"font_fade", "-4"}}, [](S s) { return s.display.font_fade == 1; }, "below 1 -> 1"},
      {{{"fadeout_time", "250"}, {"frames_per_second", "60"}},
       [](S s) { return s.display.fadeout_ms == 250 && s.display.frames_per_second == 60; },
       "set"},
      {{{"font_pad", "7"}}, [](S s) { return s.display.font_pad == 7; }, "set"},
      {{{"image_height", "80"}}, [](S s) { return s.display.image_height == 80; }, "set"},
      {{{"window_pos_x", "0"}}, [](S s) { return s.display.x == 10; }, "configured 0 kept out"},
      {{{"window_pos_x", "-20"}}, [](S s) { return s.display.x == -20; }, "negative taken"},
      {{{"window_pos_y", "abc"}}, [](S s) { return s.display.y == 10; }, "not a number"},
      {{{"window_pos_y", "44"}}, [](S s) { return s.display.y == 44; }, "set"},
      {{{"window_space", "4"}}, [](S s) { return s.display.spacing == 4; }, "set"},
      {{{"window_width", "600"}}, [](S s) { return s.display.width_budget == 600; }, "set"},
      {{{"operatingmode", "1"}}, [](S s) { return s.display.picture_mode(); }, "picture mode"},
      {{{"operatingmode", "0"}}, [](S s) { return s.display.operating_mode == 0; }, "0 changes nothing"},
      {{{"stackingdisabled", "yes"}}, [](S s) { return !s.display.stacking; }, "true"},
      {{{"stackingdisabled", "maybe"}}, [](S s) { return s.display.stacking; }, "not true"},
      {{{"transenabled", "1"}}, [](S s) { return s.display.see_through; }, "true"},
      {{{"transenabled", "off"}}, [](S s) { return !s.display.see_through; }, "false"},
      {{{"fadingenabled", "on"}}, [](S s) { return s.display.fading; }, "true"},
      {{{"icons", "VS"}, {"icon[v]", "v.tga"}},
       [](S s) {
         // Icon files line up with the letters by position. A letter without an icon key gets an
         // empty optional, not an empty string.
         return s.icons.letters == "VS" && s.icons.files.size() == 2 && s.icons.files[0] == "v.tga" &&
                !s.icons.files[1];
       },
       "letters and their lower-case keys"},
      {{{"icons", "umS"}, {"icon[u]", "u.tga"}, {"icon[s]", "s.tga"}},
       [](S s) {
         // The upper-case M has no key, so its slot in the middle is empty.
         return s.icons.files == std::vector<std::optional<std::string>>{"u.tga", std::nullopt, "s.tga"};
       },
       "lower-case letters find the same keys"},
      {{{"icons", ""}}, [](S s) { return s.icons.letters == "" && s.icons.files.empty(); }, "empty is not absent"},
      {{{"font", "my.glf"}}, [](S s) { return s.font.file == "my.glf"; }, "set"},
      {{{"sounds", "9"}, {"soundwave[9]", "nine.wav"}},
       [](S s) { return s.sound.slots == 10 && s.sound.waves.size() == 10 && s.sound.waves[9] == "nine.wav"; },
       "slots 0 to 9"},
      {{{"soundenabled", "yes"}}, [](S s) { return s.sound.enabled; }, "true"},
      {{{"db_name", "a"}, {"database_name", "b"}}, [](S s) { return s.feed.connection.dbname == "a"; }, "first wins"},
      {{{"database_name", "b"}}, [](S s) { return s.feed.connection.dbname == "b"; }, "alternative"},
      {{{"db_host", "h"}}, [](S s) { return s.feed.connection.host == "h"; }, "set"},
      {{{"database_host", "h2"}}, [](S s) { return s.feed.connection.host == "h2"; }, "alternative"},
      {{{"database_port", "5433"}}, [](S s) { return s.feed.connection.port == "5433"; }, "set"},
      {{{"database_opts", "-c x=1"}}, [](S s) { return s.feed.connection.options == "-c x=1"; }, "set"},
      {{{"target_session_attrs", "any"}}, [](S s) { return s.feed.connection.target_session_attrs == "any"; }, "set"},
      {{}, [](S s) { return s.feed.connection.target_session_attrs == "read-write"; }, "a server that takes writes"},
      {{{"db_username", "u"}, {"database_user", "v"}}, [](S s) { return s.feed.connection.user == "u"; }, "first"},
      {{{"database_user", "v"}}, [](S s) { return s.feed.connection.user == "v"; }, "alternative"},
      {{{"db_password", "p"}}, [](S s) { return s.feed.connection.password == "p"; }, "set"},
      {{{"database_pass", "q"}}, [](S s) { return s.feed.connection.password == "q"; }, "alternative"},
      {{},
       [](S s) { return s.feed.connection.dbname.empty() && s.feed.connection.password.empty(); },
       "absent: libpq's"},
      {{{"db_host", "db1,db2"}, {"database_port", "5432,5433"}},
       [](S s) { return s.feed.connection.host == "db1,db2" && s.feed.connection.port == "5432,5433"; },
       "host and port lists go to libpq as they are"},
      {{{"popup_listen", "FrontDesk"}}, [](S s) { return s.feed.channel == "frontdesk"; }, "folded"},
      {{{"popup_query", "SELECT id FROM doormsg WHERE id > %d"}},
       [](S s) { return s.feed.querytext == "SELECT id FROM doormsg WHERE id > %d"; },
       "set"},
      {{{"doorignore[1]", "7"}, {"doorignore[999]", "12"}, {"doorignore[0]", "2"}, {"ignoredoor(9)", "0"}},
       [](S s) {
         // doorignore[0] is not taken. ignoredoor(9) is taken although its value is "0", since any
         // value counts.
         return s.feed.ignored_doors == std::set<std::int64_t>{7, 9, 12};
       },
       "1 to 999 (not 0), and ignoredoor(ID) set to anything"},
  };
  // Every key set by any row, for the check against the help table below.
  std::set<std::string> named;
  for (const Case &c : cases) {
    std::string given;
    for (auto [key, value] : c.given) {
      // Keys stay in the store until the qc_cleanup at the end of the row, so each row sees only
      // its own keys.
      qcconfig_setvalue(key, value);
      named.insert(key);
      given += std::string(key) + "=" + value + " ";
    }
    NotifierSettings s;
    // read_settings returns no value when start-up may go on, and the reason when it must stop.
    EXPECT_FALSE(popup::read_settings(s)) << given;
    EXPECT_TRUE(c.holds(s)) << given << ": " << c.what;
    qc_cleanup();
  }
  // The help table writes keys of a kind as "icon[x]", "soundwave[N]",
  // "doorignore[N]", "ignoredoor(ID)" and alternatives as "a, b".
  const std::set<std::string> quill_own = {"debug_level", "log_file"};
  // Each help entry may name alternatives joined by ", ". The loop splits them: "db_name,
  // database_name" gives db_name and sets at to 9. The second key then runs to the end, and at
  // passes the end to stop the loop.
  for (std::size_t i = 0; i < popup::kSettingsHelpCount; ++i) {
    std::string keys = popup::kSettingsHelp[i].key;
    for (std::size_t at = 0; at <= keys.size();) {
      // With no further comma, find returns npos and min clamps it to the end of the text.
      const std::size_t comma = std::min(keys.find(", ", at), keys.size());
      std::string key = keys.substr(at, comma - at);
      at = comma + 2;
      // These keys belong to the common library, so no row of this table has to set them.
      if (quill_own.count(key))
        continue;
      // A key of a kind such as "icon[x]" matches any named key with the same start up to and
      // including its bracket, so "icon[v]" covers it via "icon[". A key without a bracket must be
      // named exactly.
      const std::size_t open = key.find_first_of("[(");
      const bool found = named.count(key) || std::any_of(named.begin(), named.end(), [&](const std::string &n) {
                           return open != std::string::npos && n.compare(0, open + 1, key, 0, open + 1) == 0;
                         });
      EXPECT_TRUE(found) << key << " is documented but no row reads it";
    }
  }
}

// With an empty store, only the listed fields are checked against their defaults.
TEST_F(ReadSettings, AbsentKeysKeepDefaultsButFlagsReadAsFalse)
{
  NotifierSettings s;
  ASSERT_FALSE(popup::read_settings(s));
  // A default-built DisplaySettings is the reference for display_ms.
  const popup::DisplaySettings d;
  EXPECT_EQ(s.display.display_ms, d.display_ms);
  EXPECT_EQ(s.display.fadeout_ms, 500);
  EXPECT_EQ(s.display.width_budget, 900);
  EXPECT_FALSE(s.icons.letters.has_value());
  EXPECT_TRUE(s.display.stacking);
  // Always assigned from the common library's reading of an absent key.
  EXPECT_FALSE(s.display.see_through);
  EXPECT_FALSE(s.display.fading);
  // The shipped font, where the program is, not in the working directory.
  EXPECT_EQ(s.font.file, platform::data_file(popup::kDefaultFontFile).string());
  // Five sound slots unless sounds is set.
  EXPECT_EQ(s.sound.slots, 5);
  EXPECT_FALSE(s.sound.enabled);
  EXPECT_EQ(s.feed.channel, "doormsg");
  EXPECT_EQ(s.feed.querytext, popup::kDefaultQuery);
  EXPECT_TRUE(s.feed.ignored_doors.empty());
}

// What cannot work stops start-up, with the setting named.
TEST_F(ReadSettings, RefusalsNameTheSetting)
{
  // Each refused key and value, and the setting name the reason must contain.
  const struct {
    const char *key, *value, *named;
  } cases[] = {
      {"frames_per_second", "1", "frames_per_second"},
      {"popup_listen", "door msg", "popup_listen"},
      {"popup_query", "SELECT * FROM doormsg", "popup_query"},
      {"target_session_attrs", "readwrite", "target_session_attrs"},
  };
  for (const auto &c : cases) {
    // One key per case, cleared again before the next, so each refusal comes from its own key.
    qcconfig_setvalue(c.key, c.value);
    NotifierSettings s;
    const std::optional<std::string> why = popup::read_settings(s);
    // A value here means start-up is refused.
    ASSERT_TRUE(why) << c.key;
    EXPECT_NE(why->find(c.named), std::string::npos) << *why;
    qc_cleanup();
  }
}

// A text each check accepts (true) or refuses, naming its setting.
struct TextCase {
  std::string text;
  bool ok;
};

// ok means the check returns no reason. Every refusal must name the given setting, so its message
// points the user at the right key.
void expect_checked(const std::vector<TextCase> &cases, std::optional<std::string> (*check)(const std::string &),
                    const char *setting)
{
  for (const TextCase &c : cases) {
    const std::optional<std::string> why = check(c.text);
    EXPECT_EQ(!why, c.ok) << c.text;
    if (why) {
      EXPECT_NE(why->find(setting), std::string::npos) << *why;
    }
  }
}

TEST(FeedChecks, ChannelMustBeAnIdentifier)
{
  // Accepted names are 1 to 63 ASCII letters, digits, underscores or dollars, not starting with a
  // digit or dollar. Spaces, quotes, semicolons and non-ASCII letters are refused.
  expect_checked({{"doormsg", true},
                  {"Front_Desk2", true},
                  {"_x$1", true},
                  {std::string(63, 'a'), true},
                  {"", false},
                  {std::string(64, 'a'), false},
                  {"2doors", false},
                  {"$x", false},
                  {"door msg", false},
                  {"doormsg; DROP TABLE doormsg", false},
                  {"\"doormsg\"", false},
                  {"dööre", false}},
                 popup::checkChannel, "popup_listen");
}

TEST(FeedChecks, QueryHoldsExactlyOneIntegerPlaceholder)
{
  // The query needs exactly one %d or %i, with %% allowed as a literal percent. A second
  // conversion, %s, a width, a length modifier, %n or a lone trailing % is refused.
  expect_checked({{popup::kDefaultQuery, true},
                  {"SELECT * FROM doormsg WHERE id > %i", true},
                  {"SELECT * FROM doormsg WHERE message LIKE 'A%%' AND id > %d", true},
                  {"SELECT * FROM doormsg", false},
                  {"SELECT * FROM doormsg WHERE id > %d AND doorid <> %d", false},
                  {"SELECT * FROM doormsg WHERE message = '%s' AND id > %d", false},
                  {"SELECT * FROM doormsg WHERE id > %5d", false},
                  {"SELECT * FROM doormsg WHERE id > %ld", false},
                  {"SELECT * FROM doormsg WHERE id > %n%d", false},
                  {"SELECT * FROM doormsg WHERE id > %d %", false}},
                 popup::checkQuery, "popup_query");
}

TEST(GetConfigInt, OnlyNonZeroNumbersTakeEffect)
{
  const struct {
    const char *value;
    int expect;
  } cases[] = {{"42", 42}, {"0", 7}, {"", 7}, {"x", 7}, {"12abc", 12}, {" -3", -3}};
  // The parse takes leading digits, so "12abc" gives 12 and " -3" gives -3. Text that parses to 0,
  // including "", "x" and "0", leaves the old value 7.
  for (const auto &c : cases) {
    qcconfig_setvalue("k", c.value);
    int v = 7;
    popup::getconfig_int(&v, "k");
    EXPECT_EQ(v, c.expect) << '"' << c.value << '"';
  }
  // A null value removes the key, which also leaves the variable as it was.
  qcconfig_setvalue("k", nullptr);
  int v = 7;
  popup::getconfig_int(&v, "k");
  EXPECT_EQ(v, 7);
  qc_cleanup();
}

// Each case gives a fade time, a frame rate, whether they are accepted, and the interval expected
// when they are.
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
  // Accepted cases give an interval of 1000 / fps in whole milliseconds: 30 fps gives 33. A fade
  // shorter than that interval is refused (500 ms at 1 fps), and so are zero or negative values.
  // 5000 fps is refused too, since 1000 / 5000 would be 0.
  for (const auto &c : cases) {
    popup::DisplaySettings s;
    s.fadeout_ms = c.fade;
    s.frames_per_second = c.fps;
    const auto why = popup::check_frame_timing(s);
    EXPECT_EQ(!why.has_value(), c.ok) << c.fade << " x " << c.fps;
    // A refusal must name both settings, since either one may be the one to change.
    if (why) {
      EXPECT_NE(why->find("fadeout_time"), std::string::npos) << *why;
      EXPECT_NE(why->find("frames_per_second"), std::string::npos) << *why;
    } else {
      // frame_interval is asked only for accepted settings.
      EXPECT_EQ(popup::frame_interval(s), c.interval);
    }
  }
}

}  // namespace
