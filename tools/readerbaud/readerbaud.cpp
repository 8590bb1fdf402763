#include "tools/readerbaud/readerbaud.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "entravo/mifare/family_cv.h"
#include "tools/common/tool_port.h"

namespace readerbaud {

namespace {

// Per-byte read time-out: 10 ms for the byte plus 10 ms constant, as the
// reader's inter-byte gap never comes near that at any of its speeds.
constexpr int kReadByteMs = 20;
// A reply is over when nothing more arrives for this long.
constexpr int kReplyGapMs = 999;

// The dialogue's commands: lamp off, lamp green, the model query.
const Command kGoBlack{cv::kLamp, {0x00, 0x00}};
const Command kGoGreen{cv::kLamp, {0x00, 0x02}};
const Command kGetModel{cv::kVersion, {0x00}};
// What EL3XX readers need to behave like the older models.
const Command kCompatibilityMode{cv::kSetup,
                                 {0x00, 0x00, 0x00, 0x26, 0x12, 0x55, 0xAA, 0x01, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00}};

// A speed given on the command line: its exact decimal text, and only the
// speeds the reader's speed command knows.
std::optional<int> speed_of(const char *text)
{
  if (!*text || std::strlen(text) > 6)
    return std::nullopt;
  int baud = 0;
  for (const char *p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p)))
      return std::nullopt;
    baud = baud * 10 + (*p - '0');
  }
  if (std::to_string(baud) != text || cv::speed_code(baud) == 0)
    return std::nullopt;
  return baud;
}

// The speeds the reader's speed command knows, slowest first: "9600, 19200, ...".
std::string known_speeds()
{
  std::string speeds;
  for (auto it = std::rbegin(bauds); it != std::rend(bauds); ++it)
    if (cv::speed_code(it->baud))
      speeds += (speeds.empty() ? "" : ", ") + std::to_string(it->baud);
  return speeds;
}

void print_usage(std::FILE *to, const char *program)
{
  std::fprintf(to, "usage: %s [PORT] [BAUDRATE] [NEWBAUDRATE]\n", program);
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

std::optional<Command> command_from_text(const std::string &text)
{
  std::size_t pos = 0;
  int code = gethex(text, &pos);
  if (code < 0)
    return std::nullopt;
  int len = gethex(text, &pos);
  if (len < 0)
    len = 0;
  Command command{code, {}};
  // LEN rules the frame; a text with fewer data values than it announces
  // gets zeros rather than whatever a buffer held before.
  for (int i = 0; i < len; ++i) {
    int value = gethex(text, &pos);
    command.data.push_back(static_cast<std::uint8_t>(value < 0 ? 0 : value));
  }
  return command;
}

std::string command_text(const Command &command)
{
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x,", command.code & 0xFF);
  std::string text = hex;
  std::snprintf(hex, sizeof hex, " %02x,", static_cast<unsigned>(command.data.size() & 0xFF));
  text += hex;
  for (std::uint8_t b : command.data) {
    std::snprintf(hex, sizeof hex, " %02x,", b);
    text += hex;
  }
  return text;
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
    std::fputs("No mifarecomm_device specified.\n", out);
    std::fflush(out);
    tools::complain(console(), "no port given");
    return -1;
  }
  return tools::open_reader_port(serial_fd, commdevice, baudcode, console()) ? 0 : -1;
}

tools::Console ReaderBaud::console() const { return {"readerbaud", out, err}; }

void ReaderBaud::closeserial() { serial_fd.close(); }

int ReaderBaud::waitforinput(int msec)
{
  return serial_fd.peek_byte(msec).status == platform::SerialPort::ReadStatus::Byte ? 1 : 0;
}

int ReaderBaud::readbyte()
{
  platform::SerialPort::ReadResult r = serial_fd.read_byte(kReadByteMs);
  return r.status == platform::SerialPort::ReadStatus::Byte ? r.byte : -1;
}

void ReaderBaud::sendstr(const std::string &text, const std::string &label)
{
  say("sendstr(%s)=%s\n", text.c_str(), label.c_str());
  std::optional<Command> command = command_from_text(text);
  if (!command) {
    sayline("short");
    return;
  }
  seq = cv::next_seq(seq);
  std::vector<std::uint8_t> frame = cv::encode(*command, seq);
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
  std::optional<int> baud = speed_of(text);
  if (!baud)
    return false;
  baudcode = *baud;
  say("BAUD %s=%d\n", text, baudcode);
  return true;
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

bool ReaderBaud::take_arguments(int argc, char **argv)
{
  const char *program = argc > 0 ? argv[0] : "readerbaud";
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      tools::complain(console(), std::string("unknown option '") + argv[i] + "'");
      print_usage(err, program);
      return false;
    }
  }
  if (argc > 4) {
    tools::complain(console(), std::string("too many arguments: '") + argv[4] + "' and after");
    print_usage(err, program);
    return false;
  }
  if (argc > 2 && !speed_of(argv[2])) {
    tools::complain(console(),
                    std::string("'") + argv[2] + "' is not a speed the reader knows (" + known_speeds() + ")");
    std::fprintf(err, "usage: %s [/dev/ttysX] [BAUDRATE]\r\n", program);
    return false;
  }
  // Caught before the port is touched: the reader is left as it is rather
  // than probed for a change that cannot be asked.
  if (argc > 3 && !speed_of(argv[3])) {
    tools::complain(
        console(), std::string("new speed '") + argv[3] + "' is not a speed the reader knows (" + known_speeds() + ")");
    std::fprintf(err, "specify second baud rate! line %d\n", kSecondBaudLine);
    return false;
  }
  if (argc > 1)
    commdevice = argv[1];
  if (argc > 2)
    selbaud(argv[2]);
  return true;
}

int ReaderBaud::run(int argc, char **argv)
{
  if (!take_arguments(argc, argv)) {
    std::fflush(err);
    return kExitFailure;
  }

  if (openserial() != 0)
    return kExitNoPort;

  do_input();  // shows and clears whatever the reader sent on its own

  sendstr(command_text(kGoBlack), "go black");
  do_input();

  sendstr(command_text(kGetModel), "get-model");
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
  } else if (new_speed) {
    const Command speed{cv::kSpeed, {0x00, static_cast<std::uint8_t>(cv::speed_code(baudcode))}};
    sendstr(command_text(speed), "new baud=" + std::to_string(baudcode));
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

  sendstr(command_text(kGoGreen), "go green");
  if (do_input() != 0) {
    sayline("baud setting failed");
    return kExitFailure;
  }

  sendstr(command_text(kGetModel), "get-model");
  if (do_input() != 0) {
    sayline("err: no model number?");
    return kExitFailure;
  }
  if (reply_len(*this) > 2) {
    std::string version = version_text(*this);
    say("\nfirmware version:%s\n\n", version.c_str());
    if (version.compare(0, 5, "EL3XX") == 0) {
      sendstr(command_text(kCompatibilityMode), "compatibility mode");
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
  print_usage(out, program);
  std::fprintf(out,
               "       %s --help | --version\n"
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
               "Speeds: %s.\n"
               "\n"
               "Exit status: 0 on success, 10 when the port cannot be opened, 1 otherwise\n"
               "(bad arguments, no answer, a command refused).\n",
               program, known_speeds().c_str());
  std::fflush(out);
}

}  // namespace readerbaud
