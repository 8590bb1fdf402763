/*
 * Turns a burst of bytes from a Wiegand line into a card identifier. check takes every byte until
 * the line goes quiet, or until the buffer is nearly full. parse wraps that burst as a response
 * with command 1, which is the family's seecard_cmd, so each burst counts as a card. card_id maps
 * each byte through numbits to a pulse class, turns the class into a bit with the configured
 * boundary, checks both parity bits, and builds the number from the inner bits. It then writes
 * that number as MX6, MX8 or the configured format.
 */
#include "entravo/mifare/family_wiegand.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "entravo/mifare/driver.h"

namespace wiegand {

// clang-format off
const int numbits[256] = {
    // 0x00 .. 0x7F: only 0x00 is a pulse
    0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0x80 .. 0xBF: 0x80
    1,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xC0 .. 0xDF: 0xC0
    2,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xE0 .. 0xEF: 0xE0
    3,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xF0 .. 0xFF
    4,  -1, -1, -1, -1, -1, -1, -1, 5,  -1, -1, -1, 6,  -1, 7,  8,
};
// clang-format on

FrameCheck check(std::span<const std::uint8_t> bytes, int silences)
{
  // A burst that never goes quiet is cut two bytes short of the buffer's end, so it becomes a
  // frame instead of overflowing.
  if (bytes.size() >= kIbufSize - 2)
    return FrameCheck::frame_at_limit(kIbufSize - 2);
  // A nonzero silences means the line has gone quiet, so all bytes so far make one card.
  return silences ? FrameCheck::frame(bytes.size()) : FrameCheck::need_more();
}

mifare_response parse(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  mifare_response r;
  r.len = static_cast<std::uint16_t>(frame.size());
  // Command 1 equals the family's seecard_cmd, which makes every burst a card event.
  r.cmd = 1;
  r.data.assign(frame.begin(), frame.end());
  return r;
}

// For n = 26 this gives 12, so bits 0 to 12 form the even group and bits 13 to 25 form the odd
// group.
int even_group_end(int n) { return (n + 1) / 2 - 1; }

Parity parity(std::span<const int> bits)
{
  const int n = static_cast<int>(bits.size());
  // trail starts at 1, so odd_ok holds only when the trailing group has an odd number of ones.
  int lead = 0, trail = 1;
  for (int i = 0; i <= even_group_end(n); ++i)
    lead ^= bits[static_cast<std::size_t>(i)];
  for (int i = even_group_end(n) + 1; i <= n - 1; ++i)
    trail ^= bits[static_cast<std::size_t>(i)];
  return {lead == 0, trail == 0};
}

namespace {

std::optional<std::string> card_id(Reader &r, const mifare_response &intro)
{
  const int n = static_cast<int>(intro.size());
  std::vector<int> bits(intro.size());
  std::string shown;
  char item[16];
  for (int i = 0; i < n; ++i) {
    // A single byte that no pulse can make rejects the whole burst.
    int c = numbits[intro.data[static_cast<std::size_t>(i)]];
    if (c < 0) {
      out("%sBad bit\n", shown.c_str());
      return std::nullopt;
    }
    // With the default boundary -5, classes 0 to 3 are a 1.
    const int boundary = r.settings.wiegand_boundary;
    bits[static_cast<std::size_t>(i)] = boundary <= c && c < boundary + 9;
    std::snprintf(item, sizeof item, "%02x>%d ", i, bits[static_cast<std::size_t>(i)]);
    shown += item;
  }

  // The number between the two parity bits, most significant bit first.
  Parity p = parity(bits);
  std::uint64_t val = 0;
  // Bits 0 and n-1 are the parity bits and are skipped; a 26-bit frame gives a 24-bit number.
  for (int i = 1; i <= n - 2; ++i)
    val = (val << 1) | static_cast<std::uint64_t>(bits[static_cast<std::size_t>(i)]);
  const int cs0 = !p.even_ok, cs1 = !p.odd_ok;
  out("%s\nWIG: n=%d cs0=%d cs1=%d val=%8" PRIi64 "\n", shown.c_str(), n, cs0, cs1, static_cast<std::int64_t>(val));

  // A burst of 7 bits or fewer, a parity failure or an all-zero number gives no identifier.
  if (cs0 || cs1 || n <= 7 || val == 0)
    return std::nullopt;
  QDEBUG(20, " n=%d cs0=%d cs1=%d val=%8" PRIx64, n, cs0, cs1, val);

  const std::string &fmt = r.settings.weigand_format;
  char buf[16];
  if (fmt == "MX6") {
    // The low three bytes are written least significant first: val 0x123456 gives "Mx563412".
    std::snprintf(buf, sizeof buf, "Mx%02x%02x%02x", static_cast<unsigned>(val & 0xFF),
                  static_cast<unsigned>((val >> 8) & 0xFF), static_cast<unsigned>((val >> 16) & 0xFF));
    return std::string(buf);
  }
  if (fmt == "MX8") {
    // This is the same as MX6 with a fourth byte: val 0x12345678 gives "Mx78563412".
    std::snprintf(buf, sizeof buf, "Mx%02x%02x%02x%02x", static_cast<unsigned>(val & 0xFF),
                  static_cast<unsigned>((val >> 8) & 0xFF), static_cast<unsigned>((val >> 16) & 0xFF),
                  static_cast<unsigned>((val >> 24) & 0xFF));
    return std::string(buf);
  }
  // The format was checked with the settings: an int conversion, then a
  // 64-bit one.
  return format_checked(fmt, n, val);
}

}  // namespace

// The family has no poll or init, so the reader is only listened to and never asked for cards.
const ReaderFamily family = {
    .name = "WIEGAND",
    .types = {{.name = "WEIGAND", .waitratio = -1}, {.name = "WIEGAND", .waitratio = -1}},
    .default_baud = 38400,
    .seecard_cmd = 1,
    .dtrrts_default = kLinesPattern,
    .quiet_ms = kQuietMs,
    .check = check,
    .parse = parse,
    .card_id = card_id,
    .relay = [](Reader &r, int &duration, const char *cmd) { return r.relay_by_lines(duration, cmd); },
};

}  // namespace wiegand
