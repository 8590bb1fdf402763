/*
 * Framing and behaviour of readers that only send. check_line and check_binary decide how much of
 * the receive buffer is one card message, and parse_line and parse_binary turn it into a reply
 * with command 1 whose data is the card text. The two family rows join these to a card identifier
 * made through ascii_munge from that text, and to the control-line relay. Neither row has encode,
 * so the core never frames commands for these readers.
 */
#include "entravo/mifare/family_ascii.h"

#include <algorithm>
#include <cstdio>

#include "entravo/mifare/driver.h"

namespace ascii {

namespace {

// The longest line taken as a card: 1599 printable bytes, one short of the receive buffer.
// too_long reports a line with more.
constexpr std::size_t kLongestLine = kIbufSize - 1;
// A line that goes on past this is a flood, not a card: what came of it is
// dropped even before it ends.
constexpr std::size_t kFloodBytes = 64 * 1024;

// A line longer than a card text can be is one bad read: dropped whole,
// never split into cards.
FrameCheck too_long(std::size_t n, std::size_t kept)
{
  // always is set, so the drop shows even with the driver's debug lines off. n is every byte
  // dropped; kept counts only the printable ones.
  return FrameCheck::broken(n,
                            "a reader line of " + std::to_string(kept) + " characters (more than " +
                                std::to_string(kLongestLine) + ") was dropped",
                            true);
}
// The most bytes a BINARY card number has. check_binary ends a number when a sixth byte arrives.
constexpr std::size_t kBinaryBytes = 5;

// Every byte up to 0x1F, NUL included, is control. DEL and bytes from 0x80 up are kept as text.
bool control(std::uint8_t c) { return c <= 0x1F; }

mifare_response text_reply(const std::string &text)
{
  mifare_response r;
  r.len = static_cast<std::uint16_t>(text.size());
  r.cmd = 1;
  r.data.assign(text.begin(), text.end());
  return r;
}

}  // namespace

FrameCheck check_line(std::span<const std::uint8_t> bytes, int silences)
{
  // Leading control bytes, such as the end of the previous line, are skipped as stray bytes that
  // count as no noise. When every byte is control, all of them are skipped.
  if (control(bytes[0])) {
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t c) { return !control(c); });
    return FrameCheck::stray(static_cast<std::size_t>(first - bytes.begin()), 0);
  }
  std::size_t kept = 0;
  // Counts NULs since the last printable byte. A third NUL ends the line; any other control byte
  // ends it at once and is taken with the frame.
  int nothing = 0;
  // Both ways of ending check the length. For example, "12AB\r" gives a frame of five bytes, while
  // a line of 1600 printable bytes is dropped whole.
  auto ended = [&kept](std::size_t n) { return kept > kLongestLine ? too_long(n, kept) : FrameCheck::frame(n); };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t c = bytes[i];
    if (c == 0) {
      if (++nothing >= 3)
        return ended(i + 1);
    } else if (control(c)) {
      return ended(i + 1);
    } else {
      nothing = 0;
      ++kept;
    }
  }
  // Silent reads add to trailing NULs, so "12" followed by one NUL and two silent reads ends as a
  // frame of three bytes.
  if (nothing + silences >= 3)
    return ended(bytes.size());
  // A line with no end is dropped once it reaches 64 KiB; below that, the core waits for more.
  return bytes.size() >= kFloodBytes ? too_long(bytes.size(), kept) : FrameCheck::need_more();
}

mifare_response parse_line(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  // The line end and any NULs are left out of the card text.
  std::string text;
  for (std::uint8_t c : frame)
    if (!control(c))
      text += static_cast<char>(c);
  return text_reply(text);
}

FrameCheck check_binary(std::span<const std::uint8_t> bytes, int silences)
{
  if (bytes.size() > kBinaryBytes)
    return FrameCheck::frame(kBinaryBytes + 1);
  // Five bytes or fewer end at the first silent read. At exactly five bytes the check still waits
  // for a sixth byte or a silence.
  return silences ? FrameCheck::frame(bytes.size()) : FrameCheck::need_more();
}

mifare_response parse_binary(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  std::string text;
  char hex[3];
  // The bytes 01 AB 00 10 FF give "01AB0010FF".
  for (std::size_t i = 0; i < std::min(frame.size(), kBinaryBytes); ++i) {
    std::snprintf(hex, sizeof hex, "%02X", frame[i]);
    text += hex;
  }
  return text_reply(text);
}

namespace {

std::optional<std::string> card_id(Reader &r, const mifare_response &intro) { return r.ascii_munge(intro.text()); }

int relay(Reader &r, int &duration, const char *cmd) { return r.relay_by_lines(duration, cmd); }

}  // namespace

// seecard_cmd 1 is the command text_reply sets, so every parsed line or number is taken as a card
// event.
const ReaderFamily text_family = {
    .name = "ASCII",
    .types = {{.name = "ASCII", .form = 0},
              {.name = "ASCII+", .form = 0, .dtrrts_default = true},
              {.name = "ASCII-HEX", .form = 1},
              {.name = "ASCII-HEX32", .form = 2, .dtrrts_default = true},
              {.name = "ASCII-HEX24", .form = 3, .dtrrts_default = true},
              // The TE125 is an ASCII reader of six hexadecimal digits at 9600 baud.
              {.name = "TE125", .form = 3, .dtrrts_default = true, .baudrate = "9600"}},
    .seecard_cmd = 1,
    .dtrrts_default = "33333333",
    .quiet_ms = kQuietMs,
    .check = check_line,
    .parse = parse_line,
    .card_id = card_id,
    .relay = relay,
};

const ReaderFamily binary_family = {
    .name = "BINARY",
    .types = {{.name = "BINARY", .form = 0, .dtrrts_default = true},
              {.name = "BINARY-24", .form = 3, .dtrrts_default = true}},
    .seecard_cmd = 1,
    .dtrrts_default = "33333333",
    .quiet_ms = kQuietMs,
    .check = check_binary,
    .parse = parse_binary,
    .card_id = card_id,
    .relay = relay,
};

}  // namespace ascii
