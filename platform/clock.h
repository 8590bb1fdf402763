// Monotonic time and sleeping.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC: never jumps with the wall clock.
std::uint64_t monotonic_ms();

// The same clock cut to 32 bits. It wraps about every 49.7 days; code that
// keeps deadlines in it compares them as a signed 32-bit difference.
std::uint32_t monotonic_ms32();

// Sleeps at least msec milliseconds (0 or less returns at once); a signal
// does not cut the sleep short.
void sleep_ms(int msec);

}  // namespace platform
