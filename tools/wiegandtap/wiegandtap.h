// wiegandtap: listens to a Wiegand reader wired to a serial port (one serial
// byte per Wiegand pulse, at the Wiegand readers' speed), shows every pulse
// byte, decodes each burst as a 34-bit frame and prints the card number in
// decimal and hex.
//
// The parity rule, the line speed, the port texts and the I/O error texts are
// the door's (entravo/mifare); which pulse byte is a 1 is the tool's own
// rule (see decode_frame).
//
// The decoders take their bytes from a ByteSource so that they read the same
// from the port and from a prepared list of bytes.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace wiegandtap {

constexpr int kExitStopped = 0;   // stopped by a signal
constexpr int kExitPortLost = 1;  // the port went away while listening
constexpr int kExitUsage = 2;     // bad arguments
constexpr int kExitNoPort = 10;   // the port cannot be opened

// The line speed of a Wiegand reader's serial interface (38400).
int line_speed();

// What a ByteSource gives: a byte 0..255, or one of these.
constexpr int kNoByte = -1;  // nothing arrived within the time-out
constexpr int kEnd = -2;     // nothing more will come (port gone, stop asked)
using ByteSource = std::function<int(int timeout_ms)>;

// The value a decoder returns for a frame it rejects; printed unsigned it is
// 18446744073709551614 / fffffffffffffffe.
constexpr std::int64_t kBadFrame = -2;

// One Wiegand frame length. Bits are numbered from 0 (the leading parity
// bit) to length - 1 (the trailing parity bit); the parity groups are the
// door's (wiegand::parity): the leading bit makes the first half even, the
// trailing bit the rest odd (bits 0-12 / 13-25 for 26 bits, 0-16 / 17-33 for
// 34 bits).
struct FrameRule {
  const char *name;  // "wiegand34", for the messages
  int length;        // number of bits of a good frame
  bool show_bytes;   // per pulse: the byte (true) or the bit (false)
};
extern const FrameRule kWiegand34;
extern const FrameRule kWiegand26;

// Decodes one burst: waits for its first byte in steps of 100 ms, then takes
// bytes until 32 ms pass without one. A pulse byte is a 1 below 240 when it
// opens the burst and below 252 after that, so 0xF0-0xFB read as 0 first and
// as 1 inside. Prints each pulse, a summary line "> number even-ok odd-ok
// count" (1 = that parity holds over the bits received) and what is wrong
// with a bad frame. Returns the card number, kBadFrame, or nothing when the
// source ended before the first byte.
std::optional<std::int64_t> decode_frame(const FrameRule &rule, const ByteSource &source, std::FILE *out);
std::optional<std::int64_t> weigand34(const ByteSource &source, std::FILE *out);
std::optional<std::int64_t> weigand26(const ByteSource &source, std::FILE *out);

// The result line of the listener: " %010u %08x \n" of the 64-bit value.
void print_result(std::FILE *out, std::int64_t value);

struct WiegandTap {
  std::string commdevice = "/dev/ttyS0";
  platform::SerialPort serial_fd;  // the open port; it keeps the look-ahead byte
  bool port_lost = false;          // the line hung up or failed: nothing more to read
  int lost_error = 0;              // errno of the failure, or Reader::kHangup
  std::FILE *out = stdout;         // pulses, frames and results
  std::FILE *err = stderr;         // why the tool could not start

  // Takes the port from the arguments ([PORT]); false after saying what is
  // wrong with them on err (the tool then ends with kExitUsage).
  bool take_arguments(int argc, char **argv);
  // Opens the port at the Wiegand line speed. 0, or -1 after printing why on
  // err.
  int openserial();
  int waitforinput(int msec);
  int readbyte();
  // The decoders' view of the port; kEnd once the port is lost or stop is set.
  int next_byte(int timeout_ms, const volatile std::sig_atomic_t *stop);

  // Listens until *stop becomes non-zero; returns the exit status.
  int run(const volatile std::sig_atomic_t *stop);
};

void print_help(std::FILE *out, const char *program);

}  // namespace wiegandtap
