// What the feed takes from its settings and rows as text: the listen
// channel, the fetch with its one placeholder, the last id put in, colours;
// and its error lines, said once while they repeat.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "captured.h"
#include "feed.h"
#include "quill/qc.h"
#include "repeats.h"

namespace {

// A text each check accepts (true) or refuses, naming its setting.
struct Case {
  std::string text;
  bool ok;
};

// Each check returns no value when it accepts a text and a reason when it refuses one, so `!why`
// must equal `ok`; every refusal must also name its setting, so the message points at the key to
// change.
void expect_checked(const std::vector<Case> &cases, std::optional<std::string> (*check)(const std::string &),
                    const char *setting)
{
  for (const Case &c : cases) {
    const std::optional<std::string> why = check(c.text);
    EXPECT_EQ(!why, c.ok) << c.text;
    if (why) {
      EXPECT_NE(why->find(setting), std::string::npos) << *why;
    }
  }
}

// Up to 63 characters are accepted and 64 refused; the first character must be a letter or
// underscore, later ones may add digits and `$`, and spaces, quotes, semicolons and non-ASCII
// letters are all refused.
TEST(FeedSettings, ChannelMustBeAnIdentifier)
{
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

// Only a bare `%d` or `%i` counts as the placeholder, and there must be exactly one; `%%` is a
// literal and is not counted, while widths, `l`, `%s`, `%n` and a lone trailing `%` are refused.
TEST(FeedSettings, QueryHoldsExactlyOneIntegerPlaceholder)
{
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

TEST(FeedSettings, LastIdGoesInAsANumber)
{
  // The id is printed as a decimal integer in place of the one placeholder.
  EXPECT_EQ(popup::formatQuery("id > %d", 41), "id > 41");
  // `%%` comes out as a single `%`, as in printf.
  EXPECT_EQ(popup::formatQuery("id > %i AND m LIKE 'A%%'", 7), "id > 7 AND m LIKE 'A%'");
  // A negative id can never make "--", a comment.
  EXPECT_EQ(popup::formatQuery("id > 0-%d", -5), "id > 0-(-5)");
}

class FeedConfig : public ::testing::Test {
 protected:
  void TearDown() override { qc_cleanup(); }
};

// readFeedSettings returns false when it accepts the settings and true when it refuses them; with
// nothing set it gives the default channel and query.
TEST_F(FeedConfig, ReadsAndFoldsTheChannelAndRefusesBadSettings)
{
  popup::FeedSettings fs;
  ASSERT_FALSE(popup::readFeedSettings(fs));
  EXPECT_EQ(fs.channel, "doormsg");
  EXPECT_EQ(fs.querytext, popup::kDefaultQuery);

  // LISTEN FrontDesk listens on frontdesk.
  qcconfig_setvalue("popup_listen", "FrontDesk");
  qcconfig_setvalue("popup_query", "SELECT * FROM doormsg WHERE id > %d ORDER BY id");
  ASSERT_FALSE(popup::readFeedSettings(fs));
  // The channel is folded to lower case, so `FrontDesk` becomes `frontdesk`.
  EXPECT_EQ(fs.channel, "frontdesk");
  EXPECT_EQ(fs.querytext, "SELECT * FROM doormsg WHERE id > %d ORDER BY id");

  // A `%s` query is refused, so the read reports failure.
  qcconfig_setvalue("popup_query", "SELECT * FROM doormsg WHERE message = '%s'");
  EXPECT_TRUE(popup::readFeedSettings(fs));
  // Clearing popup_query leaves the quoted, semicolon-laden channel as the only thing left to
  // refuse.
  qcconfig_setvalue("popup_query", nullptr);
  qcconfig_setvalue("popup_listen", "doormsg\"; NOTIFY shutdown; --");
  EXPECT_TRUE(popup::readFeedSettings(fs));
}

// readColour reads leading hexadecimal digits and stops at the first other character: "12zz" gives
// 0x12, "0x0000FF" gives 0xFF, and empty text, NULL or "green" give 0, black.
TEST(FeedColours, HexadecimalOrBlack)
{
  const struct {
    const char *text;
    long colour;
  } cases[] = {
      {"FF0000", 0xFF0000}, {"ff0000", 0xFF0000}, {"00ff00", 0x00FF00}, {"", 0},
      {"green", 0},         {nullptr, 0},         {"12zz", 0x12},       {"0x0000FF", 0xFF},
  };
  for (const auto &c : cases)
    EXPECT_EQ(popup::readColour(c.text), c.colour) << (c.text ? c.text : "NULL");
}

// A text repeated while a fault lasts is said once, then counted; the count
// comes when another text comes or the fault ends ("" below: end()).
TEST(RepeatedLines, SaidOnceThenCounted)
{
  // This is libpq's two-line message; the counted form drops its last newline so that " (repeated
  // N times)" ends the same line.
  const std::string refused = "Connection to database 'gym' failed: Connection refused\n\tIs the server running?\n";
  const std::string refused_count =
      "Connection to database 'gym' failed: Connection refused\n\tIs the server running? ";
  // Each call is passed to say(), except "" which calls end(); `said` is the exact output
  // expected.
  const struct {
    const char *what;
    std::vector<std::string> calls;
    std::string said;
  } cases[] = {
      {"once, then the end", {"A\n", ""}, "A\n"},
      {"twice", {"A\n", "A\n", ""}, "A\nA (repeated 1 time)\n"},
      {"a run, then another text",
       {"A\n", "A\n", "A\n", "A\n", "B\n", "B\n", ""},
       "A\nA (repeated 3 times)\nB\nB (repeated 1 time)\n"},
      {"after the end a text is said in full again", {"A\n", "A\n", "", "A\n", ""}, "A\nA (repeated 1 time)\nA\n"},
      {"the end with nothing in hand", {"", ""}, ""},
      {"libpq's lines with their blank line: the count ends the text",
       {refused + "\n", refused + "\n", refused + "\n", ""},
       refused + "\n" + refused_count + "(repeated 2 times)\n"},
      {"a text without a newline of its own",
       {"LISTEN command failed", "LISTEN command failed", ""},
       "LISTEN command failed\nLISTEN command failed (repeated 1 time)\n"},
  };
  for (const auto &c : cases) {
    popup_test::Captured out;
    {
      // The writer lives only in this block, so a count still pending when it is destroyed is
      // written before the output is read.
      popup::RepeatedLines lines(out.f);
      for (const std::string &call : c.calls) {
        if (call.empty())
          lines.end();
        else
          lines.say(call);
      }
    }
    EXPECT_EQ(out.str(), c.said) << c.what;
  }

  // What is still counted when it goes is not lost.
  popup_test::Captured out;
  {
    popup::RepeatedLines lines(out.f);
    lines.say("A\n");
    lines.say("A\n");
  }
  EXPECT_EQ(out.str(), "A\nA (repeated 1 time)\n");
}

}  // namespace
