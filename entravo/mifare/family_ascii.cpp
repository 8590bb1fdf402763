#include "entravo/mifare/family_ascii.h"

#include <algorithm>
#include <cstdio>

#include "entravo/mifare/driver.h"

namespace ascii {

namespace {

constexpr std::size_t kLongestLine = kIbufSize - 1;
constexpr std::size_t kBinaryBytes = 5;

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
  if (control(bytes[0])) {
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t c) { return !control(c); });
    return FrameCheck::stray(static_cast<std::size_t>(first - bytes.begin()), 0);
  }
  std::size_t kept = 0;
  int nothing = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t c = bytes[i];
    if (c == 0) {
      if (++nothing >= 3)
        return FrameCheck::frame(i + 1);
    } else if (control(c)) {
      return FrameCheck::frame(i + 1);
    } else {
      nothing = 0;
      if (++kept >= kLongestLine)
        return FrameCheck::frame_at_limit(i + 1);
    }
  }
  return nothing + silences >= 3 ? FrameCheck::frame(bytes.size()) : FrameCheck::need_more();
}

mifare_response parse_line(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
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
  return silences ? FrameCheck::frame(bytes.size()) : FrameCheck::need_more();
}

mifare_response parse_binary(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < std::min(frame.size(), kBinaryBytes); ++i) {
    std::snprintf(hex, sizeof hex, "%02X", frame[i]);
    text += hex;
  }
  return text_reply(text);
}

std::optional<std::string> card_id(Reader &r, const mifare_response &intro) { return r.ascii_munge(intro.text()); }

}  // namespace ascii
