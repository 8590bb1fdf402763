#include "tools/common/tool_port.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "entravo/mifare/family.h"

namespace tools {

std::string open_failure_reason(int error)
{
  switch (error) {
    case ENOTTY:
      // A regular file, a FIFO, /dev/null: something termios cannot set up.
      return "not a serial port";
    case EBUSY:
      // The port's lock or exclusive use: the door or another tool has it.
      return "in use by another program";
    default:
      break;
  }
  std::string text = std::strerror(error);
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void complain(const Console &console, const std::string &message)
{
  std::fprintf(console.err, "%s: %s\n", console.program, message.c_str());
  std::fflush(console.err);
}

bool open_reader_port(platform::SerialPort &port, const std::string &path, int baud, const Console &console)
{
  std::fputs(opening_text(path).c_str(), console.out);
  std::fflush(console.out);
  platform::SerialPort::OpenResult r = port.open(path, baud);
  if (r.stage != platform::SerialPort::OpenStage::Ok) {
    // The port's own text where the tools have always printed it; the
    // reason follows on the error stream.
    std::fprintf(console.out, "%s\n", open_failure_text(r.stage, path).c_str());
    std::fflush(console.out);
    complain(console, path + ": " + open_failure_reason(r.error));
    return false;
  }
  // A port without modem lines (a pseudo-terminal) refuses; nothing depends
  // on them.
  port.set_modem_lines(false, false);
  return true;
}

}  // namespace tools
