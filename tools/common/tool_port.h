// The reader port of an installer tool (readerbaud, wiegandtap).
//
// Both tools open their port the way the door does and print the door's port
// texts: "Opening comm device PATH" as progress, "Failed to open comm device
// PATH" (or "Can't get state!", "Can't set state!") when it fails, on
// standard output as the rest of the tool's exchange. A failed open ends a
// tool, so a line on the error stream then says why in the system's words.
#pragma once

#include <cstdio>
#include <string>

#include "platform/serial_port.h"

namespace tools {

// Where a tool writes: progress to out, failures to err.
struct Console {
  const char *program;  // "readerbaud", for the lines that explain a failure
  std::FILE *out = stdout;
  std::FILE *err = stderr;
};

// Why an open failed, for a person: "no such file or directory", "not a
// serial port", "in use by another program" ...
std::string open_failure_reason(int error);

// Opens path at baud and drops DTR and RTS, as the reader interfaces expect
// from a port without flow control. false after printing why not.
bool open_reader_port(platform::SerialPort &port, const std::string &path, int baud, const Console &console);

// Prints "program: message" on the error stream.
void complain(const Console &console, const std::string &message);

}  // namespace tools
