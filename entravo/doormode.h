// The door's mode, from column status of its row in table door: it chooses
// the reader's prompt and the relay's resting state.
#pragma once

#include <optional>

enum class DoorMode {
  locked = 0,    // nobody passes; the relay never closes
  active = 1,    // cards decide
  unlocked = 2,  // open to all; the relay is held closed at rest
};

// The mode a status value names; nothing for a value that is no door mode.
constexpr std::optional<DoorMode> door_mode_of(long status)
{
  if (status < 0 || status > 2)
    return std::nullopt;
  return static_cast<DoorMode>(status);
}

// The mode as the database and the tables of prompts and names count it.
constexpr int mode_index(DoorMode m) { return static_cast<int>(m); }
