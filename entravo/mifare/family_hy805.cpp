/*
 * Frames, checks and parses the HY805's serial traffic and carries out its reader behaviour, all
 * handed to the driver through the family table. encode builds 0xBA command frames, and the
 * sequence number is ignored. check cuts 0xBD replies out of the incoming bytes and tests their
 * XOR, then parse turns a checked frame into a response. The behaviour functions act only through
 * the Reader: init leaves the reader's menu and then clears the display, sets the clock and drives
 * relay and backlight. card_id reads block 0 when the select reply shows a 7-byte UID.
 */
#include "entravo/mifare/family_hy805.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "entravo/mifare/driver.h"

namespace hy805 {

namespace {

constexpr std::uint8_t kFrameStart = 0xBD;  // reader to host
constexpr std::uint8_t kCmdStart = 0xBA;    // host to reader
constexpr int kReadBlock = 0x03, kBacklightRelay = 0x49, kBeeper = 0x4B, kClearDisplay = 0x43;
constexpr int kDisplayEnglish = 0x44, kSetClock = 0x4C, kSelectCard = 0x01;

// Block 0 of a card with a 7-byte UID holds the UID in bytes 0-2 and 4-7;
// byte 3 is a check byte.
int init(Reader &r, int force);
std::optional<std::string> card_id(Reader &r, const mifare_response &intro);
void ask_card(Reader &r);
int relay(Reader &r, int &duration, const char *cmd);
void beep(Reader &r, int msec);
int display_clear(Reader &r);
void display_text(Reader &r, int rowbyte, int col, std::span<const std::uint8_t> bytes);
int set_clock(Reader &r, std::time_t datestamp);

// Gives nothing on a missing reply, a nonzero status or fewer than 8 data bytes, and then card_id
// has no identifier to give.
std::optional<std::string> uid7_from_block(const std::optional<mifare_response> &r)
{
  if (!r || r->status || r->size() < 8)
    return std::nullopt;
  const std::uint8_t uid[7] = {r->data[0], r->data[1], r->data[2], r->data[4], r->data[5], r->data[6], r->data[7]};
  return hex_identifier("Mv", uid);
}

// Names for the reader's command codes, in ascending code order, handed to the driver through the
// family table.
const CodeName commands[] = {
    {0x00, "Unspecified Command"},
    {0x01, "Select Card"},
    {0x02, "LoginToSector"},
    {0x03, "ReadDataBlock"},
    {0x04, "WriteDataBlock"},
    {0x05, "ReadValueBlock"},
    {0x06, "WriteValueBlock"},
    {0x07, "WriteMasterKey"},
    {0x08, "IncrementValue"},
    {0x09, "DecrementValue"},
    {0x0A, "CopyValue"},
    {0x0B, "#define CMD_Halt"},
    {0x0C, "ContinuousRead"},
    {0x0D, "RequestMifareCard"},
    {0x0E, "AutoLogin"},
    {0x10, "ReadEEPROM"},
    {0x11, "WriteEEPROM"},
    {0x12, "LoginWithKeyStored"},
    {0x13, "StoreKey"},
    {0x20, "GetATS"},
    {0x21, "Deselect"},
    {0x22, "ExchangeAPDU"},
    {0x30, "SmartCardPowerUp"},
    {0x31, "SmartCardPowerDown"},
    {0x32, "SmartCardExchangeAPDU"},
    {0x40, "Write GPIO"},
    {0x41, "Read GPIO"},
    {0x42, "ChangeBaudRate"},
    {0x43, "Clear Display"},
    {0x44, "Display English"},
    {0x45, "Display Chinese"},
    {0x49, "Backlight/relay"},
    {0x4B, "Beeper"},
    {0x4C, "Set Clock"},
    {0x4E, "Red LED"},
    {0x4F, "Green LED"},
    {0x50, "Read Flash"},
    {0x51, "Write Flash"},
    {0x52, "Erase Flash Sector"},
    {0x53, "Erase Whole Flash"},
    {0xA0, "Enter ISP mode"},
    {0xA1, "ByteProgram"},
    {0xA2, "ChipProtect"},
    {0xA3, "PageErase"},
    {0xA4, "ChipErase"},
    {0xA5, "ByteVerify"},
    {0xFF, "RESET"},
};

// Names for the reader's status bytes, in ascending code order; gaps such as 0x15-0x1F and 0x30
// have no name.
const CodeName statuses[] = {
    {0x00, "Success"},
    {0x01, "No Tag"},
    {0x02, "Login success"},
    {0x03, "Login fail"},
    {0x04, "Read fail"},
    {0x05, "Write fail"},
    {0x06, "Unable to read after write"},
    {0x07, "Read after write error"},
    {0x08, "Reset fail"},
    {0x09, "Halt failed"},
    {0x0A, "Collision occur"},
    {0x0B, "No SAK"},
    {0x0C, "Load key fail"},
    {0x0D, "Not authenticate"},
    {0x0E, "Not a value block"},
    {0x0F, "Unable to halt"},
    {0x10, "Access denied"},
    {0x11, "Invalid ATS"},
    {0x12, "EEPROM access error"},
    {0x13, "Key slot number out of range"},
    {0x14, "Data number out of range"},
    {0x20, "Sector out of range"},
    {0x21, "Invalid key type"},
    {0x22, "Block out of range"},
    {0x23, "Baud rate out of range"},
    {0x24, "Line out of range"},
    {0x25, "Col out of range"},
    {0x26, "Index out of range"},
    {0x27, "Picture out of range"},
    {0x28, "Offset out of range"},
    {0x29, "Pixel write error"},
    {0x2A, "Duration out of range"},
    {0x2B, "No smart card"},
    {0x2C, "Hour out of range"},
    {0x2D, "Min out of range"},
    {0x2E, "Sec out of range"},
    {0x2F, "Erase fail"},
    {0x31, "Year out of range"},
    {0x32, "Month out of range"},
    {0x33, "Day out of range"},
    {0xF0, "Checksum error"},
    {0xF1, "Invalid command"},
    {0xF2, "Cpmunication line error"},
};

}  // namespace

// Line speed is fixed at 57600. Select Card is the card-seeing command, the same command ask_card
// sends.
const ReaderFamily family = {
    .name = "HY805",
    .types = {{.name = "HY805", .waitratio = 4}},
    .probe_rank = 4,
    .fixed_baud = 57600,
    .default_baud = 57600,
    .seecard_cmd = kSelectCard,
    .has_display = true,
    .encode = encode,
    .check = check,
    .parse = parse,
    .echo_noise = echo_noise,
    .init = init,
    .card_id = card_id,
    .ask_card = ask_card,
    .relay = relay,
    .beep = beep,
    .display_clear = display_clear,
    .display_text = display_text,
    .set_clock = set_clock,
    .commands = commands,
    .command_fmt = "(command 0x%02X)",
    .command_mask = 0xFF,
    .statuses = statuses,
};

// --- framing --------------------------------------------------------------------

std::vector<std::uint8_t> encode(const Command &command, int /*seq*/)
{
  // Data is capped at 250 bytes so that LEN, n + 2, still fits in a byte. For example, 3 data
  // bytes give LEN 5: command, the 3 bytes and the XOR.
  std::size_t n = std::min<std::size_t>(command.data.size(), 250);
  std::vector<std::uint8_t> wire;
  wire.reserve(n + 4);
  wire.push_back(kCmdStart);
  wire.push_back(static_cast<std::uint8_t>(n + 2));
  wire.push_back(static_cast<std::uint8_t>(command.code));
  for (std::size_t i = 0; i < n; ++i)
    wire.push_back(command.data[i]);
  // The XOR of start, LEN, command and data makes the XOR of the whole frame zero, the rule check
  // applies to replies.
  wire.push_back(xorsum(wire));
  return wire;
}

FrameCheck check(std::span<const std::uint8_t> bytes, int silences)
{
  // Expects at least one byte. Bytes before the first 0xBD are stray; with no 0xBD at all, find
  // returns the end and the whole buffer is stray.
  if (bytes[0] != kFrameStart) {
    auto start = std::find(bytes.begin(), bytes.end(), kFrameStart);
    return FrameCheck::stray(static_cast<std::size_t>(start - bytes.begin()));
  }
  // When the line has fallen silent, a lone start byte is dropped as broken rather than waited on.
  if (bytes.size() < 2)
    return silences ? FrameCheck::broken(1, "") : FrameCheck::need_more();
  // LEN is a signed byte: 0 and 0x80 up are no length.
  int len = static_cast<signed char>(bytes[1]);
  if (len <= 0)
    return FrameCheck::broken(2, "");
  // Start and LEN bytes plus LEN: LEN 10 makes a 12-byte frame.
  std::size_t total = 2 + static_cast<std::size_t>(len);
  // A frame cut short fails like a bad checksum, even when what did arrive
  // happens to XOR to zero.
  if (bytes.size() < total)
    return silences ? FrameCheck::broken(bytes.size(), "protocol error:bad xor hash") : FrameCheck::need_more();
  if (xorsum(bytes.first(total)) != 0)
    return FrameCheck::broken(total, "protocol error:bad xor hash");
  // No room for command and status: nothing a reply could be made of.
  if (len < 3)
    return FrameCheck::broken(total, "protocol error/short packet");
  return FrameCheck::frame(total);
}

mifare_response parse(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  mifare_response r;
  // Read unsigned here; check has already turned away LEN 0 and 0x80 up, so both readings agree.
  int len = frame[1];
  r.len = static_cast<std::uint16_t>(len);
  r.cmd = frame[2];
  r.status = frame[3];
  // The LEN - 5 bytes after the status are kept: a 4-byte UID comes with its
  // check byte.
  if (len > 5)
    r.data.assign(frame.begin() + 4, frame.begin() + 4 + (len - 5));
  return r;
}

// Stray bytes are written out as they came.
void echo_noise(std::span<const std::uint8_t> bytes) { out_bytes(bytes.data(), bytes.size()); }

// --- behaviour ------------------------------------------------------------------

namespace {

int init(Reader &r, int /*force*/)
{
  RDEBUG(r, 40, "Attempting to connect to HY805 reader.");
  // Leaves the reader's own menu, should someone have left it there.
  static const std::uint8_t kExit[] = {'\r', 'e', 'x', 'i', 't', '\r'};
  r.write_raw(kExit);
  // Gives the reader time to react to the exit before the commands below are sent.
  r.mifare_waitforinput(300);
  // A step counts only when it returns 0; init returns 0 only when all three steps succeed, else
  // 1.
  int success = 0;
  success += r.mifare_displayclr() == 0;
  success += r.mifare_setclock(std::time(nullptr)) == 0;
  success += r.mifare_relay_backlight(0, "-rb") == 0;
  return success >= 3 ? 0 : 1;
}

std::optional<std::string> card_id(Reader &r, const mifare_response &intro)
{
  // 0x88 is the cascade tag: the card has a 7-byte UID, which only block 0
  // tells in full.
  if (intro.size() > 0 && intro.data[0] == 0x88)
    return uid7_from_block(r.exchange_retry_once({kReadBlock, {0x00}}));
  // Up to the first 5 bytes, a 4-byte UID with its check byte, form an Mx identifier; a shorter
  // reply gives fewer digits.
  return hex_identifier("Mx", std::span(intro.data).first(std::min<std::size_t>(intro.size(), 5)));
}

void ask_card(Reader &r) { r.sendbuf({kSelectCard, {}}); }

int relay(Reader &r, int &duration, const char *cmd)
{
  r.relay_timer_rule(duration, 100);
  // The low two bits of relay_status choose relay and backlight; duration is cast to one byte, so
  // values above 255 wrap.
  int result = r.sendcmd(
      {kBacklightRelay, {static_cast<std::uint8_t>(r.relay_status & 3), static_cast<std::uint8_t>(duration)}});
  // duration is logged in tenths: 35 shows as 3.5.
  QDEBUG(2, "RELAY %s duration=%5.1f", cmd ? cmd : "(null)", duration / 10.0);
  return result;
}

// The beeper takes hundreds of milliseconds: 250 ms is sent as 2, and under 100 ms as 0.
void beep(Reader &r, int msec) { r.sendcmd({kBeeper, {static_cast<std::uint8_t>(msec / 100)}}); }

int display_clear(Reader &r) { return r.sendcmd({kClearDisplay, {}}); }

void display_text(Reader &r, int rowbyte, int col, std::span<const std::uint8_t> bytes)
{
  Command c{kDisplayEnglish, {}};
  // Row byte and column come first, then at most 15 characters; longer text is cut.
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), 15));
  c.data.reserve(2 + bytes.size());
  c.data.push_back(static_cast<std::uint8_t>(rowbyte));
  c.data.push_back(static_cast<std::uint8_t>(col));
  for (std::uint8_t b : bytes)
    c.data.push_back(b);
  r.sendcmd(c);
}

int set_clock(Reader &r, std::time_t datestamp)
{
  std::tm tm{};
  // Nothing is sent when the time cannot be broken down.
  if (!localtime_r(&datestamp, &tm))
    return -1;
  // Order: hour, minute, second, year since 1900 modulo 100 (the last two digits for years from
  // 1900 on), month 1-12, day. A leap second 60 is sent as 59.
  return r.sendcmd({kSetClock,
                    {static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
                     static_cast<std::uint8_t>(std::min(tm.tm_sec, 59)), static_cast<std::uint8_t>(tm.tm_year % 100),
                     static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday)}});
}

}  // namespace

}  // namespace hy805
