// The family registry: every reader family in one table, with its
// mifare_devicetype names, its place in a scan, its line speed, its framing
// and its operations. A new family is one row here (and its file pair).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "entravo/mifare/family.h"
#include "entravo/mifare/family_ascii.h"
#include "entravo/mifare/family_cv.h"
#include "entravo/mifare/family_hy805.h"
#include "entravo/mifare/family_sl500.h"
#include "entravo/mifare/family_wiegand.h"

namespace {

// The waits of the families that only send: a line, a number or a burst ends
// when the reader stops sending, so after each one the collection waits this
// long for more.
constexpr int kQuietMs = 3;

const ReaderFamily kFamilies[] = {
    {
        .mode = HengYu805,
        .name = "HY805",
        .types = {{.name = "HY805", .waitratio = 4}},
        .probe_rank = 4,
        .fixed_baud = 57600,
        .default_baud = 57600,
        .seecard_cmd = 1,
        .has_display = true,
        .encode = hy805::encode,
        .check = hy805::check,
        .parse = hy805::parse,
        .echo_noise = hy805::echo_noise,
        .init = hy805::init,
        .card_id = hy805::card_id,
        .ask_card = hy805::ask_card,
        .relay = hy805::relay,
        .beep = hy805::beep,
        .display_clear = hy805::display_clear,
        .display_text = hy805::display_text,
        .set_clock = hy805::set_clock,
        .commands = hy805::commands,
        .command_fmt = "(command 0x%02X)",
        .command_mask = 0xFF,
        .statuses = hy805::statuses,
    },
    {
        .mode = SL500,
        .name = "SL500",
        .types = {{.name = "SL500", .waitratio = 15}},
        .probe_rank = 3,
        .fixed_baud = 19200,
        .default_baud = 19200,
        .seecard_cmd = sl500::kCardRequest,
        .encode = sl500::encode,
        .check = sl500::check,
        .parse = sl500::parse,
        .echo_noise = sl500::echo_noise,
        .poll = sl500::poll,
        .init = sl500::init,
        .card_id = sl500::card_id,
        .ask_card = sl500::ask_card,
        .relay = sl500::relay,
        .beep = sl500::beep,
        .commands = sl500::commands,
        .command_fmt = "(command 0x%04X)",
        .command_mask = 0xFFFF,
    },
    {
        .mode = ASCII_READER,
        .name = "ASCII",
        .types = {{.name = "ASCII", .form = 0},
                  {.name = "ASCII+", .form = 0, .dtrrts_default = true},
                  {.name = "ASCII-HEX", .form = 1},
                  {.name = "ASCII-HEX32", .form = 2, .dtrrts_default = true},
                  {.name = "ASCII-HEX24", .form = 3, .dtrrts_default = true},
                  // The TE125 is an ASCII reader of six hexadecimal digits at 9600 baud.
                  {.name = "TE125", .form = 3, .dtrrts_default = true, .baudrate = "9600"}},
        .seecard_cmd = 1,
        .dtrrts_default = "33333333",
        .quiet_ms = kQuietMs,
        .check = ascii::check_line,
        .parse = ascii::parse_line,
        .card_id = ascii::card_id,
        .relay = [](Reader &r, int &duration, const char *cmd) { return r.relay_by_lines(duration, cmd); },
    },
    {
        .mode = WEIGAND26,
        .name = "WIEGAND",
        .types = {{.name = "WEIGAND", .waitratio = -1}, {.name = "WIEGAND", .waitratio = -1}},
        .default_baud = 38400,
        .seecard_cmd = 1,
        .dtrrts_default = kLinesPattern,
        .quiet_ms = kQuietMs,
        .check = wiegand::check,
        .parse = wiegand::parse,
        .card_id = wiegand::card_id,
        .relay = [](Reader &r, int &duration, const char *cmd) { return r.relay_by_lines(duration, cmd); },
    },
    {
        .mode = CV5600,
        .name = "TE5000",
        .types = {{.name = "TE5000", .waitratio = 10}},
        .probe_rank = 2,
        .seecard_cmd = cv::kPollTE,
        .dtrrts_default = kLinesPattern,
        .encode = cv::encode,
        .check = cv::check,
        .parse = cv::parse,
        .sequenced = true,
        .poll = cv::poll_te,
        .init = cv::init_te,
        .card_id = cv::card_id_te,
        .ask_card = cv::ask_te,
        .relay = cv::relay_te,
        .beep = cv::beep_te,
    },
    {
        .mode = CN5600,
        .name = "CN5600",
        .types = {{.name = "CN5600", .waitratio = 10}},
        .seecard_cmd = cv::kPollCN,
        .dtrrts_default = kLinesPattern,
        .encode = cv::encode,
        .check = cv::check,
        .parse = cv::parse,
        .sequenced = true,
        .poll = cv::poll_cn,
        .init = cv::init_cn,
        .card_id = cv::card_id_cn,
        .ask_card = cv::ask_cn,
        .relay = cv::relay_cn,
        .beep = cv::beep_cn,
    },
    {
        .mode = EL3000,
        .name = "TE3000",
        .types = {{.name = "EL3000", .waitratio = 10}, {.name = "CV5500", .waitratio = 10}},
        .probe_rank = 1,
        .seecard_cmd = cv::kReadMode,
        .dtrrts_default = kLinesPattern,
        .encode = cv::encode,
        .check = cv::check,
        .parse = cv::parse,
        .sequenced = true,
        .poll = cv::poll_el,
        .init = cv::init_el,
        .card_id = cv::card_id_el,
        .relay = cv::relay_te,
        .beep = cv::beep_el,
    },
    {
        .mode = BINARY_READER,
        .name = "BINARY",
        .types = {{.name = "BINARY", .form = 0, .dtrrts_default = true},
                  {.name = "BINARY-24", .form = 3, .dtrrts_default = true}},
        .seecard_cmd = 1,
        .dtrrts_default = "33333333",
        .quiet_ms = kQuietMs,
        .check = ascii::check_binary,
        .parse = ascii::parse_binary,
        .card_id = ascii::card_id,
        .relay = [](Reader &r, int &duration, const char *cmd) { return r.relay_by_lines(duration, cmd); },
    },
};

}  // namespace

std::span<const ReaderFamily> reader_families() { return kFamilies; }

const ReaderFamily *family_of(readermode_t mode)
{
  for (const ReaderFamily &f : kFamilies)
    if (f.mode == mode)
      return &f;
  return nullptr;
}

FoundType find_device_type(std::string_view name)
{
  for (const ReaderFamily &f : kFamilies)
    for (const DeviceType &t : f.types)
      if (t.name && name == t.name)
        return {&f, &t};
  return {};
}

std::vector<readermode_t> probe_order()
{
  std::vector<const ReaderFamily *> tried;
  for (const ReaderFamily &f : kFamilies)
    if (f.probe_rank > 0)
      tried.push_back(&f);
  std::sort(tried.begin(), tried.end(), [](auto *a, auto *b) { return a->probe_rank < b->probe_rank; });
  std::vector<readermode_t> order;
  for (const ReaderFamily *f : tried)
    order.push_back(f->mode);
  return order;
}

// --- protocol facts ---------------------------------------------------------------

std::uint8_t xorsum(std::span<const std::uint8_t> bytes)
{
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes)
    x ^= b;
  return x;
}

const LineSpeed bauds[11] = {
    {115200, 2}, {57600, 3},  {38400, 4}, {19200, 8}, {9600, 15},  {4800, 29},
    {2400, 57},  {1200, 113}, {600, 226}, {300, 451}, {110, 1801},
};

int speed_index(int baud)
{
  for (int i = 0; i < 11; ++i)
    if (bauds[i].baud == baud)
      return i;
  return -1;
}

const char *io_error_text(int error)
{
  switch (error) {
    case Reader::kHangup:
      return "e-EOF!";
    case EACCES:
    case EPERM:
      return "e-ADEN!";
    case ENOMEM:
      return "e-NEM";
    case ENODEV:
    case ENXIO:
      return "e-INVD!";
    case EIO:
      return "e-GENF!";
    case EPIPE:
      return "e-PIPE";
    case EAGAIN:
      return "e-IOP";
    case EFAULT:
      return "e-BUF";
    case ENOSPC:
    case EDQUOT:
      return "e-NEQ";
    default:
      return nullptr;
  }
}

std::string io_error_line(int error)
{
  if (const char *text = io_error_text(error))
    return text;
  return "ERR# " + std::to_string(static_cast<unsigned long>(error));
}

std::string opening_text(std::string_view device) { return "Opening comm device " + std::string(device) + "\n"; }

std::string open_failure_text(platform::SerialPort::OpenStage stage, std::string_view device)
{
  switch (stage) {
    case platform::SerialPort::OpenStage::Ok:
      return {};
    case platform::SerialPort::OpenStage::Open:
      return "Failed to open comm device " + std::string(device);
    case platform::SerialPort::OpenStage::GetState:
      return "Can't get state!";
    case platform::SerialPort::OpenStage::SetState:
      return "Can't set state!";
  }
  return {};
}

std::string open_failure_reason(platform::SerialPort::OpenStage stage, std::string_view device, int error)
{
  using Stage = platform::SerialPort::OpenStage;
  if (stage == Stage::Ok)
    return {};
  std::string why = stage == Stage::Open ? "cannot open the reader's port " + std::string(device)
                                         : "cannot set up " + std::string(device) + " as a serial port";
  why += ": ";
  why += std::strerror(error);
  if (stage == Stage::Open && (error == EACCES || error == EPERM))
    why += " (the door's user needs the group dialout)";
  else if (stage == Stage::Open && error == EBUSY)
    why += " (another program uses the port)";
  return why;
}
