// The CV family: TE5000 (CV5600), CN5600 and EL3000 (also sold as CV5500).
// STX/sequence/command/LEN frames with an XOR checksum and ETX; a reply names
// the command it answers only through the sequence number, so the codes of
// the last eight frames sent are remembered.
#pragma once

#include "entravo/mifare/family.h"

namespace cv {

// TE5000 (CV5600), CN5600 and EL3000 (also CV5500).
extern const ReaderFamily te5000, cn5600, el3000;

constexpr std::uint8_t kSTX = 0x02, kETX = 0x03;
constexpr int kVersion = 0x0A, kLamp = 0x24, kSpeed = 0x07, kSetup = 0x18;

// STX, 0x80 + seq * 16, 0x00, command, LEN, data, XOR of the bytes from the
// sequence byte to the last data byte, ETX.
std::vector<std::uint8_t> encode(const Command &command, int seq);
FrameCheck check(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands);
// The next sequence number after seq (0..7).
constexpr int next_seq(int seq) { return (seq + 1) % 8; }
// The reader's code for a line speed in its speed command (0x07, data 00
// code); 0 for a speed it does not take.
int speed_code(int baud);

// The CN5600's polling: asked about 30 ms after the last input, then every
// 300 ms of silence; the questions missed in a row.
struct CnPolling : FamilyState {
  int countdown = 300;
  int misses = 0;
};

constexpr int kPollTE = 0x98, kPollCN = 0x3D, kReadMode = 0x12;

// The lamp value for each lamp index (1 red, 2 green).
extern const int lamp_values[8];

}  // namespace cv
