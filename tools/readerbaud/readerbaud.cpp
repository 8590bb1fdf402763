#include "tools/readerbaud/readerbaud.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

namespace readerbaud {

namespace {

// Per-byte read time-out: 10 ms for the byte plus 10 ms constant, as the
// reader's inter-byte gap never comes near that at any of its speeds.
constexpr int kReadByteMs = 20;
// A reply is over when nothing more arrives for this long.
constexpr int kReplyGapMs = 999;

struct SpeedChoice {
  const char *text;
  int baud;
  const char *command;  // the reader's speed command for it
  const char *label;
};

constexpr SpeedChoice kSpeeds[] = {
    {"9600", 9600, "07, 02, 00, 01,", "new baud=9600"},
    {"19200", 19200, "07, 02, 00, 02,", "new baud=19200"},
    {"38400", 38400, "07, 02, 00, 03,", "new baud=38400"},
    {"57600", 57600, "07, 02, 00, 04,", "new baud=57600"},
    {"115200", 115200, "07, 02, 00, 05,", "new baud=115200"},
};

const SpeedChoice *find_speed(int baud)
{
  for (const SpeedChoice &s : kSpeeds)
    if (s.baud == baud)
      return &s;
  return nullptr;
}

}  // namespace

int gethex(const std::string &text, std::size_t *pos)
{
  std::size_t i = *pos;
  while (i < text.size() && !std::isxdigit(static_cast<unsigned char>(text[i])))
    ++i;
  if (i >= text.size())
    return -1;
  int value = 0;
  for (int digits = 0; digits < 2 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
       ++digits, ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *pos = i;
  return value;
}

std::uint8_t next_seq(std::uint8_t prev)
{
  return static_cast<std::uint8_t>(((prev + 0x10) & 0x70) | 0x80);
}

std::vector<std::uint8_t> build_frame(const std::string &text, std::uint8_t seq)
{
  std::size_t pos = 0;
  int command = gethex(text, &pos);
  if (command < 0)
    return {};
  int len = gethex(text, &pos);
  if (len < 0)
    len = 0;
  std::vector<std::uint8_t> frame{0x02, seq, 0x00, static_cast<std::uint8_t>(command),
                                  static_cast<std::uint8_t>(len)};
  // LEN rules the frame; a text with fewer data values than it announces
  // gets zeros rather than whatever a buffer held before.
  for (int i = 0; i < len; ++i) {
    int value = gethex(text, &pos);
    frame.push_back(static_cast<std::uint8_t>(value < 0 ? 0 : value));
  }
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < frame.size(); ++i)
    sum ^= frame[i];
  frame.push_back(sum);
  frame.push_back(0x03);
  return frame;
}

std::string sayhex(const std::uint8_t *bytes, std::size_t count)
{
  std::string text;
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i)
      text += ',';
    text += hex;
  }
  return text;
}

void ReaderBaud::say(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

void ReaderBaud::sayline(const char *text)
{
  std::fputs(text, out);
  std::fputc('\n', out);
  std::fflush(out);
}

int ReaderBaud::openserial()
{
  if (serial_fd.is_open())
    return -1;
  if (commdevice.empty()) {
    say("No mifarecomm_device specified.");
    return -1;
  }
  say("Opening comm device %s\n", commdevice.c_str());
  platform::SerialPort::OpenResult r = serial_fd.open(commdevice, baudcode);
  switch (r.stage) {
    case platform::SerialPort::OpenStage::Ok:
      lastchar = -1;
      // Both control lines low, as the reader interfaces expect from a port
      // without flow control. A port without modem lines (a pseudo-terminal)
      // refuses; nothing depends on it.
      serial_fd.set_modem_lines(false, false);
      return 0;
    case platform::SerialPort::OpenStage::Open:
      say("Failed to open comm device %s", commdevice.c_str());
      return -1;
    case platform::SerialPort::OpenStage::GetState:
      say("Can't get state!");
      return -1;
    case platform::SerialPort::OpenStage::SetState:
      say("Can't set state!");
      return -1;
  }
  return -1;
}

void ReaderBaud::closeserial()
{
  serial_fd.close();
  lastchar = -1;
}

int ReaderBaud::waitforinput(int msec)
{
  if (lastchar >= 0)
    return 1;
  platform::SerialPort::ReadResult r = serial_fd.read_byte(msec);
  if (r.status != platform::SerialPort::ReadStatus::Byte)
    return 0;
  lastchar = r.byte;
  return 1;
}

int ReaderBaud::readbyte()
{
  if (lastchar >= 0) {
    int c = lastchar;
    lastchar = -1;
    return c;
  }
  platform::SerialPort::ReadResult r = serial_fd.read_byte(kReadByteMs);
  return r.status == platform::SerialPort::ReadStatus::Byte ? r.byte : -1;
}

void ReaderBaud::sendstr(const std::string &text, const std::string &label)
{
  say("sendstr(%s)=%s\n", text.c_str(), label.c_str());
  std::vector<std::uint8_t> frame = build_frame(text, next_seq(seq));
  if (frame.empty()) {
    sayline("short");
    return;
  }
  seq = frame[1];
  last_frame = frame;
  say("out<%s>     %s\n", sayhex(frame.data(), frame.size()).c_str(), label.c_str());
  std::size_t written = serial_fd.write_all(frame.data(), frame.size());
  if (written != frame.size())
    say("incomplete write! %d of %d", static_cast<int>(written), static_cast<int>(frame.size()));
}

int ReaderBaud::do_input()
{
  num_bytes_read = 0;
  int count = 0;
  while (waitforinput(kReplyGapMs)) {
    int c = readbyte();
    if (c < 0)
      break;
    if (count < static_cast<int>(input_buffer.size()))
      input_buffer[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(c);
    // The status byte of a reply (the fifth) is set off in parentheses.
    const char *separator = count == 0 ? "IN<" : count == 4 ? "(" : count == 5 ? ")" : ",";
    std::fprintf(out, "%s%02x", separator, c);
    ++count;
  }
  num_bytes_read = count < static_cast<int>(input_buffer.size()) ? count : static_cast<int>(input_buffer.size());
  if (count > 0)
    std::fputs(">\n", out);
  std::fflush(out);
  return num_bytes_read >= 5 ? input_buffer[4] : -1;
}

bool ReaderBaud::selbaud(const char *text)
{
  for (const SpeedChoice &s : kSpeeds)
    if (std::strcmp(text, s.text) == 0) {
      baudcode = s.baud;
      say("BAUD %s=%d\n", text, baudcode);
      return true;
    }
  return false;
}

namespace {

// The reply's LEN (its fourth byte), 0 when the reply was shorter.
int reply_len(const ReaderBaud &rb) { return rb.num_bytes_read >= 4 ? rb.input_buffer[3] : 0; }

// The version text of a model reply: LEN - 1 characters from the sixth byte,
// never past what actually arrived.
std::string version_text(const ReaderBaud &rb)
{
  int want = reply_len(rb) - 1;
  int have = rb.num_bytes_read - 5;
  int n = want < have ? want : have;
  if (n <= 0)
    return {};
  std::string text(reinterpret_cast<const char *>(rb.input_buffer.data() + 5), static_cast<std::size_t>(n));
  // The reader pads with NULs; the text ends at the first.
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos)
    text.resize(nul);
  return text;
}

}  // namespace

int ReaderBaud::run(int argc, char **argv)
{
  const char *program = argc > 0 ? argv[0] : "readerbaud";
  if (argc > 1)
    commdevice = argv[1];
  if (argc > 2 && !selbaud(argv[2])) {
    std::fprintf(err, "usage: %s [/dev/ttysX] [BAUDRATE]\r\n", program);
    std::fflush(err);
    return kExitFailure;
  }

  if (openserial() != 0)
    return kExitNoPort;

  do_input();  // shows and clears whatever the reader sent on its own

  sendstr("24, 02, 00, 00,", "go black");
  do_input();

  sendstr("0a, 01, 00,", "get-model");
  int probe = do_input();
  if (probe != 0) {
    if (num_bytes_read == 8 && probe == 1 && last_frame.size() == 8 &&
        std::memcmp(input_buffer.data(), last_frame.data(), 8) == 0) {
      sayline("Loopback detected");
      return kExitFailure;
    }
    sayline("err: no model number?");
  }
  if (reply_len(*this) > 2)
    say("firmware version:%s\n", version_text(*this).c_str());
  else
    sayline("??? no model number ???");

  bool new_speed = false;
  if (argc > 3)
    new_speed = selbaud(argv[3]);

  if (probe != 0) {
    if (!new_speed) {
      sayline("Initial probe failed, check connections, baud");
      return kExitFailure;
    }
    // The reader may already run at the proposed speed (an earlier attempt
    // that got cut short); try it there without a speed command.
    sayline("Initial probe failed, retrying at proposed new baud");
  } else if (argc > 3) {
    if (!new_speed) {
      say("specify second baud rate! line %d\n", kSecondBaudLine);
      return kExitFailure;
    }
    const SpeedChoice *choice = find_speed(baudcode);
    sendstr(choice->command, choice->label);
    int status = do_input();
    if (status != 0 && status != 2) {
      sayline("Reader Baud setting failed returned error");
      return kExitFailure;
    }
  }

  if (new_speed) {
    // The reader answered the speed command at the old speed and now listens
    // at the new one: take the port again at the new speed so that the checks
    // below really talk to it there.
    closeserial();
    if (openserial() != 0)
      return kExitNoPort;
  }

  sendstr("24, 02, 00, 02,", "go green");
  if (do_input() != 0) {
    sayline("baud setting failed");
    return kExitFailure;
  }

  sendstr("0a, 01, 00,", "get-model");
  if (do_input() != 0) {
    sayline("err: no model number?");
    return kExitFailure;
  }
  if (reply_len(*this) > 2) {
    std::string version = version_text(*this);
    say("\nfirmware version:%s\n\n", version.c_str());
    if (version.compare(0, 5, "EL3XX") == 0) {
      sendstr("18, 0e, 00, 00, 00, 26, 12, 55, aa, 01, 16, 00, 00, 00, 00, 00,", "compatibility mode");
      if (do_input() != 0) {
        sayline("compatibility mode setting failed");
        return kExitFailure;
      }
    }
  } else {
    sayline("??? no model number ???");
  }

  sayline("*success*");
  return kExitSuccess;
}

void print_help(std::FILE *out, const char *program)
{
  std::fprintf(out,
               "usage: %s [PORT] [BAUDRATE] [NEWBAUDRATE]\n"
               "\n"
               "Checks a CV-family card reader (TE5000, CN5600, EL3000) on a serial port:\n"
               "lamp off, model and firmware query, optional speed change, lamp green,\n"
               "model query again, and compatibility mode for EL3XX readers.\n"
               "\n"
               "  PORT         serial device (default /dev/ttyS0)\n"
               "  BAUDRATE     speed the reader answers at now (default 115200)\n"
               "  NEWBAUDRATE  speed to switch the reader to; after the reader accepts it\n"
               "               the port is reopened at the new speed, so the checks that\n"
               "               follow talk to the reader at its new speed\n"
               "Speeds: 9600, 19200, 38400, 57600, 115200.\n"
               "\n"
               "Exit status: 0 on success, 10 when the port cannot be opened, 1 otherwise.\n",
               program);
  std::fflush(out);
}

}  // namespace readerbaud
