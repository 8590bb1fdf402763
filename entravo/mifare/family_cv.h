// The CV family: TE5000 (CV5600), CN5600 and EL3000 (also sold as CV5500).
// STX/sequence/command/LEN frames with an XOR checksum and ETX; a reply names
// the command it answers only through the sequence number, so the codes of
// the last eight frames sent are remembered.
#pragma once

#include "entravo/mifare/family.h"

namespace cv {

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

int poll_te(Reader &r, int &msec);
int poll_cn(Reader &r, int &msec);
int poll_el(Reader &r, int &msec);
int init_te(Reader &r, int force);
int init_cn(Reader &r, int force);
int init_el(Reader &r, int force);
std::optional<std::string> card_id_te(Reader &r, const mifare_response &intro);
std::optional<std::string> card_id_cn(Reader &r, const mifare_response &intro);
std::optional<std::string> card_id_el(Reader &r, const mifare_response &intro);
void ask_te(Reader &r);
void ask_cn(Reader &r);
int relay_te(Reader &r, int &duration, const char *cmd);
int relay_cn(Reader &r, int &duration, const char *cmd);
void beep_te(Reader &r, int msec);
void beep_cn(Reader &r, int msec);
void beep_el(Reader &r, int msec);

constexpr int kPollTE = 0x98, kPollCN = 0x3D, kReadMode = 0x12;

// The lamp value for each lamp index (1 red, 2 green).
extern const int lamp_values[8];

}  // namespace cv
