// The tool's own command texts: how a text becomes a command and back. The
// frames built around them are the driver's (entravo/mifare/tests/family_test).
#include <gtest/gtest.h>

#include "tools/readerbaud/readerbaud.h"

using Bytes = std::vector<std::uint8_t>;

namespace readerbaud {
namespace {

TEST(ReaderBaudTexts, CommandTextsBecomeCommands)
{
  struct Case {
    const char *text;
    int code;
    Bytes data;
  };
  const Case cases[] = {
      {"0a, 01, 00,", 0x0A, {0x00}},
      {"07, 02, 00, 04,", 0x07, {0x00, 0x04}},
      // A command alone gets LEN 0.
      {"0a", 0x0A, {}},
      // Upper case, no separators beyond what gethex skips, and fewer data
      // values than LEN announces: the missing ones go out as zeros.
      {"18 03 AB", 0x18, {0xAB, 0x00, 0x00}},
      // LEN rules: values after the announced ones are not sent.
      {"24, 01, 00, 02,", 0x24, {0x00}},
  };
  for (const Case &c : cases) {
    std::optional<Command> got = command_from_text(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->code, c.code) << c.text;
    EXPECT_EQ(got->data, c.data) << c.text;
  }
  EXPECT_FALSE(command_from_text(""));
  EXPECT_FALSE(command_from_text(", ,  "));
}

// The dialogue prints the texts it sends: they must read back as the command
// they were made from, in the form installers know ("24, 02, 00, 00,").
TEST(ReaderBaudTexts, CommandTextsReadBack)
{
  EXPECT_EQ(command_text({0x24, {0x00, 0x00}}), "24, 02, 00, 00,");
  EXPECT_EQ(command_text({0x0A, {0x00}}), "0a, 01, 00,");
  const Command compat{0x18, {0x00, 0x00, 0x00, 0x26, 0x12, 0x55, 0xAA, 0x01, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00}};
  const std::string text = command_text(compat);
  EXPECT_EQ(text, "18, 0e, 00, 00, 00, 26, 12, 55, aa, 01, 16, 00, 00, 00, 00, 00,");
  std::optional<Command> back = command_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, compat.code);
  EXPECT_EQ(back->data, compat.data);
}

TEST(ReaderBaudTexts, GethexTakesAtMostTwoDigits)
{
  std::string text = "x1234, 5 ,";
  std::size_t pos = 0;
  EXPECT_EQ(gethex(text, &pos), 0x12);
  EXPECT_EQ(gethex(text, &pos), 0x34);
  EXPECT_EQ(gethex(text, &pos), 0x05);
  EXPECT_EQ(gethex(text, &pos), -1);
}

TEST(ReaderBaudTexts, Sayhex)
{
  const std::uint8_t bytes[] = {0x02, 0xA0, 0x0F, 0xFF};
  EXPECT_EQ(sayhex(bytes, 4), "02,a0,0f,ff");
  EXPECT_EQ(sayhex(bytes, 0), "");
}

// Only the exact decimal texts of the speeds the reader's speed command
// knows are taken.
TEST(ReaderBaudTexts, SpeedTexts)
{
  struct Case {
    const char *text;
    int baud;  // 0: refused
  };
  const Case cases[] = {
      {"9600", 9600}, {"19200", 19200}, {"38400", 38400}, {"57600", 57600}, {"115200", 115200},
      {"4800", 0},    {"14400", 0},     {"09600", 0},     {"9600 ", 0},     {"+9600", 0},
      {"", 0},        {"1152000", 0},   {"fast", 0},
  };
  for (const Case &c : cases) {
    ReaderBaud rb;
    char *buf = nullptr;
    std::size_t len = 0;
    rb.out = open_memstream(&buf, &len);
    const bool taken = rb.selbaud(c.text);
    std::fclose(rb.out);
    const std::string said(buf, len);
    std::free(buf);
    EXPECT_EQ(taken, c.baud != 0) << "[" << c.text << "]";
    EXPECT_EQ(rb.baudcode, c.baud ? c.baud : 115200) << c.text;
    EXPECT_EQ(said, c.baud ? "BAUD " + std::string(c.text) + "=" + c.text + "\n" : "") << c.text;
  }
}

}  // namespace
}  // namespace readerbaud
