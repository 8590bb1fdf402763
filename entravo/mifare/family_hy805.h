// The HY805 reader: 0xBA/0xBD frames with an XOR checksum, a two-row text
// display, relay and backlight with a time of their own, beeper and clock.
// It reports cards by itself.
#pragma once

#include "entravo/mifare/family.h"

namespace hy805 {

// BA LEN CMD DATA... XOR, LEN counting the bytes after itself.
std::vector<std::uint8_t> encode(const Command &command, int seq);
// BD LEN CMD STATUS DATA... XOR, the XOR of the whole frame 0.
FrameCheck check(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands);
void echo_noise(std::span<const std::uint8_t> bytes);

int init(Reader &r, int force);
std::optional<std::string> card_id(Reader &r, const mifare_response &intro);
void ask_card(Reader &r);
int relay(Reader &r, int &duration, const char *cmd);
void beep(Reader &r, int msec);
int display_clear(Reader &r);
void display_text(Reader &r, int rowbyte, int col, std::span<const std::uint8_t> bytes);
int set_clock(Reader &r, std::time_t datestamp);

extern const CodeName commands[47];
extern const CodeName statuses[43];

}  // namespace hy805
