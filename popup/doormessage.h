// One door message as the feed fetched it: what its popup shows and plays.
// The feed makes them from rows; the popup queue turns them into popups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace popup {

struct DoorMessage {
  std::int64_t id = 0;
  std::string name;          // the first text, UTF-8 as fetched
  long colour = 0;           // 0xRRGGBB of the first text
  std::string message;       // the second text
  long colour2 = 0;          // 0xRRGGBB of the second text
  std::string alerts;        // alert letters, one icon each
  char sound = 0;            // the sound selector: the sound column's first character
  std::string member_image;  // the member's picture value
  std::string own_image;     // the door message's own picture value (picture mode)

  // What it holds, in bytes, for the bound on messages waiting.
  std::size_t bytes() const
  {
    return sizeof(DoorMessage) + name.size() + message.size() + alerts.size() + member_image.size() + own_image.size();
  }
};

}  // namespace popup
