// The SL500 reader: AA BB frames with a little-endian length, 16-bit command
// codes, an XOR checksum and the AA 00 escape. It must be asked for cards
// (the card request 0x0102); its lamp colour stands in for relay and backlight.
#pragma once

#include "entravo/mifare/family.h"

namespace sl500 {

extern const ReaderFamily family;

// The card request, which is also the card event's command.
constexpr int kCardRequest = 0x0102;

std::vector<std::uint8_t> encode(const Command &command, int seq);
FrameCheck check(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands);
void echo_noise(std::span<const std::uint8_t> bytes);

// The "LED colour" value for each lamp index.
extern const int lamp_values[8];

}  // namespace sl500
