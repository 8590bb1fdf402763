/*
 * Reads CLOCK_MONOTONIC as whole milliseconds (seconds times 1000 plus nanoseconds divided by a
 * million), truncates that to 32 bits for the wrapping variant, and sleeps by resuming nanosleep
 * with the remaining time after each signal.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

std::uint64_t monotonic_ms()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint32_t monotonic_ms32() { return static_cast<std::uint32_t>(monotonic_ms()); }

void sleep_ms(int msec)
{
  if (msec <= 0)
    return;
  timespec req{msec / 1000, static_cast<long>(msec % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR)
    req = rem;
}

}  // namespace platform
