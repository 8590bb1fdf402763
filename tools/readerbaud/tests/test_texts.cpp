// The frame writer on its own: command texts to reader frames.
#include <gtest/gtest.h>

#include "tools/readerbaud/readerbaud.h"

using Bytes = std::vector<std::uint8_t>;

namespace readerbaud {
namespace {

TEST(ReaderBaudFrames, CommandTextsBecomeFrames)
{
  struct Case {
    const char *text;
    std::uint8_t seq;
    Bytes frame;
  };
  const Case cases[] = {
      // The model query as the first frame of a run.
      {"0a, 01, 00,", 0x90, {0x02, 0x90, 0x00, 0x0A, 0x01, 0x00, 0x9B, 0x03}},
      // "go black" and a speed command: LEN 2, two data bytes.
      {"24, 02, 00, 00,", 0x90, {0x02, 0x90, 0x00, 0x24, 0x02, 0x00, 0x00, 0xB6, 0x03}},
      {"07, 02, 00, 04,", 0xB0, {0x02, 0xB0, 0x00, 0x07, 0x02, 0x00, 0x04, 0xB1, 0x03}},
      // A command alone gets LEN 0.
      {"0a", 0x80, {0x02, 0x80, 0x00, 0x0A, 0x00, 0x8A, 0x03}},
      // Upper case, no separators beyond what gethex skips, and fewer data
      // values than LEN announces: the missing ones go out as zeros.
      {"18 03 AB", 0xC0, {0x02, 0xC0, 0x00, 0x18, 0x03, 0xAB, 0x00, 0x00, 0x70, 0x03}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(build_frame(c.text, c.seq), c.frame) << c.text;

  Bytes compat = build_frame("18, 0e, 00, 00, 00, 26, 12, 55, aa, 01, 16, 00, 00, 00, 00, 00,", 0xE0);
  ASSERT_EQ(compat.size(), 14u + 7u);
  EXPECT_EQ(compat[4], 0x0E);
  EXPECT_EQ(compat[8], 0x26);
  EXPECT_EQ(compat[11], 0xAA);

  EXPECT_TRUE(build_frame("", 0x90).empty());
  EXPECT_TRUE(build_frame(", ,  ", 0x90).empty());
}

TEST(ReaderBaudFrames, SequenceBytesCycleThroughEight)
{
  std::uint8_t seq = 0x80;
  std::vector<int> seen;
  for (int i = 0; i < 9; ++i) {
    seq = next_seq(seq);
    seen.push_back(seq);
  }
  EXPECT_EQ(seen, (std::vector<int>{0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x80, 0x90}));
}

TEST(ReaderBaudFrames, GethexTakesAtMostTwoDigits)
{
  std::string text = "x1234, 5 ,";
  std::size_t pos = 0;
  EXPECT_EQ(gethex(text, &pos), 0x12);
  EXPECT_EQ(gethex(text, &pos), 0x34);
  EXPECT_EQ(gethex(text, &pos), 0x05);
  EXPECT_EQ(gethex(text, &pos), -1);
}

TEST(ReaderBaudFrames, Sayhex)
{
  const std::uint8_t bytes[] = {0x02, 0xA0, 0x0F, 0xFF};
  EXPECT_EQ(sayhex(bytes, 4), "02,a0,0f,ff");
  EXPECT_EQ(sayhex(bytes, 0), "");
}

}  // namespace
}  // namespace readerbaud
