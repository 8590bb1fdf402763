// The HY805 reader: 0xBA/0xBD frames with an XOR checksum, a two-row text
// display, relay and backlight with a time of their own, beeper and clock.
// It reports cards by itself.
#pragma once

#include "entravo/mifare/family.h"

namespace hy805 {

extern const ReaderFamily family;

// BA LEN CMD DATA... XOR, LEN counting the bytes after itself.
std::vector<std::uint8_t> encode(const Command &command, int seq);
// BD LEN CMD STATUS DATA... XOR, the XOR of the whole frame 0.
FrameCheck check(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands);
void echo_noise(std::span<const std::uint8_t> bytes);

}  // namespace hy805
