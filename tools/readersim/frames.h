// Framing of the host's commands as each reader family receives them.
// Internal to readersim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readersim.h"

namespace readersim {

enum class Verdict {
  NeedMore,   // a frame has begun; wait for more bytes
  Valid,      // a whole, well-formed frame of `used` bytes
  Invalid,    // `used` bytes formed a broken frame (bad checksum, escape, end byte)
  NotAFrame,  // the first byte only looked like a start byte: it is noise
};

struct HostFrame {
  Verdict verdict = Verdict::NeedMore;
  size_t used = 0;
  int cmd = -1;
  std::vector<uint8_t> data;
  uint8_t seq = 0;
  uint16_t device_id = 0;
};

// Does a frame of the family start with this byte?  Unframed families never.
bool is_start_byte(Family family, uint8_t b);
// Examine p[0..n), where p[0] is a start byte.
HostFrame check_host_frame(Family family, const uint8_t *p, size_t n);

// The speeds a CV reader's speed command selects (code 1..5); 0 for others.
int cv_speed_from_code(int code);

}  // namespace readersim
