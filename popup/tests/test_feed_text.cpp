// What the feed makes of texts: the last id put into the fetch, colours;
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

TEST(FeedText, LastIdGoesInAsANumber)
{
  EXPECT_EQ(popup::formatQuery("id > %d", 41), "id > 41");
  EXPECT_EQ(popup::formatQuery("id > %i AND m LIKE 'A%%'", 7), "id > 7 AND m LIKE 'A%'");
  // A negative id can never make "--", a comment.
  EXPECT_EQ(popup::formatQuery("id > 0-%d", -5), "id > 0-(-5)");
}

// A colour that cannot be read shows white: never black on black.
TEST(FeedColours, HexadecimalOrTheDefault)
{
  const long white = popup::kDefaultTextColour;
  ASSERT_EQ(white, 0xFFFFFF);
  const struct {
    const char *text;
    long colour;
  } cases[] = {
      {"FF0000", 0xFF0000}, {"ff0000", 0xFF0000}, {"00ff00", 0x00FF00}, {"000000", 0}, {"#0000ff", 0xFF},
      {"0x0000FF", 0xFF},   {" 00FF00 ", 0xFF00}, {"12", 0x12},         {"", white},   {"green", white},
      {nullptr, white},     {"12zz", white},      {"FF00000", white},   {"-1", white}, {"#", white},
  };
  for (const auto &c : cases)
    EXPECT_EQ(popup::readColour(c.text), c.colour) << (c.text ? c.text : "NULL");
}

// A text repeated while a fault lasts is said once, then counted; the count
// comes when another text comes or the fault ends ("" below: end()).
TEST(RepeatedLines, SaidOnceThenCounted)
{
  const std::string refused = "Connection to database 'gym' failed: Connection refused\n\tIs the server running?\n";
  const std::string refused_count =
      "Connection to database 'gym' failed: Connection refused\n\tIs the server running? ";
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
