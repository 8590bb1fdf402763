// readerbaud: checks a CV-family card reader (TE5000, CN5600, EL3000) on a
// serial port, reads its model text, optionally moves it to another line
// speed and follows it there, and puts EL3XX readers into compatibility mode.
//
// The protocol is the door's: frames, sequence numbers, speed codes and the
// port's look-ahead byte come from the reader driver (entravo/mifare) and
// platform/. What is the tool's own is its command texts ("0a, 01, 00,"),
// what it prints and its dialogue.
//
// The program's whole state is one ReaderBaud; main() makes one and runs it,
// tests make their own.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "entravo/mifare/reader.h"
#include "platform/serial_port.h"
#include "tools/common/tool_port.h"

namespace readerbaud {

// Exit statuses of the tool.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitNoPort = 10;

// The number the unknown-new-speed message has always carried; installers'
// notes match on the whole message, so it stays as it is.
constexpr int kSecondBaudLine = 468;

// Reads the next hexadecimal byte value from text at *pos: skips everything
// that is no hex digit, then takes up to two digits. Returns the value and
// moves *pos past it, or -1 when no digit is left.
int gethex(const std::string &text, std::size_t *pos);

// The command in a command text such as "0a, 01, 00," (command, LEN, LEN
// data bytes, all hex). LEN is 0 when the text holds only a command; data
// values the text lacks are zeros. Nothing when the text holds no value.
std::optional<Command> command_from_text(const std::string &text);

// The command text of a command, as the dialogue prints it: "24, 02, 00, 00,".
std::string command_text(const Command &command);

// Bytes as "02,90,00,..." (two lower-case hex digits, comma separated).
std::string sayhex(const std::uint8_t *bytes, std::size_t count);

struct ReaderBaud {
  std::string commdevice = "/dev/ttyS0";         // empty: no port given
  int baudcode = 115200;                         // speed used by openserial
  platform::SerialPort serial_fd;                // the open port; it keeps the look-ahead byte
  int seq = 0;                                   // sequence number of the last frame sent (byte 0x80 + 16 * seq)
  std::array<std::uint8_t, 300> input_buffer{};  // the last reply as received
  int num_bytes_read = 0;                        // bytes of the last reply
  std::vector<std::uint8_t> last_frame;          // the last frame sent (loopback test)
  std::FILE *out = stdout;                       // progress and diagnostics
  std::FILE *err = stderr;                       // why the tool could not start

  // Opens the port at baudcode. 0, or -1 after printing why on err. Refuses
  // while the port is open.
  int openserial();
  // Releases the port so that openserial can take it again (speed change).
  void closeserial();
  // 1 when a byte is waiting (kept as the port's look-ahead), else 0 after
  // msec ms.
  int waitforinput(int msec);
  // The look-ahead byte, or one byte read within 20 ms; -1 when none came.
  int readbyte();
  // Frames and writes one command text; label names it in the output.
  void sendstr(const std::string &text, const std::string &label);
  // Collects and echoes a reply; returns its status byte (the fifth) or -1.
  int do_input();
  // Takes a speed argument into baudcode; false for an unknown text.
  bool selbaud(const char *text);

  // The whole dialogue; returns the exit status. Every argument is checked
  // before the port is opened.
  int run(int argc, char **argv);

 private:
  // Takes the port and the starting speed from the arguments, after checking
  // all of them; false after saying what is wrong with them on err.
  bool take_arguments(int argc, char **argv);
  tools::Console console() const;
  void say(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void sayline(const char *text);
};

// Usage text printed for --help.
void print_help(std::FILE *out, const char *program);

}  // namespace readerbaud
