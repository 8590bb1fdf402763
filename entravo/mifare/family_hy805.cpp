#include "entravo/mifare/family_hy805.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "quill/qc.h"

namespace {

constexpr int kFrameStart = 0xBD;  // reader to host
constexpr int kCmdStart = 0xBA;    // host to reader

const CodeName kCommands[] = {
    {0x00, "Unspecified Command"}, {0x01, "Select Card"},       {0x02, "LoginToSector"},
    {0x03, "ReadDataBlock"},       {0x04, "WriteDataBlock"},    {0x05, "ReadValueBlock"},
    {0x06, "WriteValueBlock"},     {0x07, "WriteMasterKey"},    {0x08, "IncrementValue"},
    {0x09, "DecrementValue"},      {0x0A, "CopyValue"},         {0x0B, "#define CMD_Halt"},
    {0x0C, "ContinuousRead"},      {0x0D, "RequestMifareCard"}, {0x0E, "AutoLogin"},
    {0x10, "ReadEEPROM"},          {0x11, "WriteEEPROM"},       {0x12, "LoginWithKeyStored"},
    {0x13, "StoreKey"},            {0x20, "GetATS"},            {0x21, "Deselect"},
    {0x22, "ExchangeAPDU"},        {0x30, "SmartCardPowerUp"},  {0x31, "SmartCardPowerDown"},
    {0x32, "SmartCardExchangeAPDU"}, {0x40, "Write GPIO"},      {0x41, "Read GPIO"},
    {0x42, "ChangeBaudRate"},      {0x43, "Clear Display"},     {0x44, "Display English"},
    {0x45, "Display Chinese"},     {0x49, "Backlight/relay"},   {0x4B, "Beeper"},
    {0x4C, "Set Clock"},           {0x4E, "Red LED"},           {0x4F, "Green LED"},
    {0x50, "Read Flash"},          {0x51, "Write Flash"},       {0x52, "Erase Flash Sector"},
    {0x53, "Erase Whole Flash"},   {0xA0, "Enter ISP mode"},    {0xA1, "ByteProgram"},
    {0xA2, "ChipProtect"},         {0xA3, "PageErase"},         {0xA4, "ChipErase"},
    {0xA5, "ByteVerify"},          {0xFF, "RESET"},
};

const CodeName kStatuses[] = {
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

// BD LEN CMD STATUS DATA... XOR; LEN counts the bytes after itself.
bool read_frame(MifareState &st)
{
  int c;
  std::size_t skipped = 0;
  while ((c = readbyte()) != kFrameStart) {
    if (c < 0)
      return false;
    if (st.debugmsgs) {
      unsigned char b = static_cast<unsigned char>(c);
      out_bytes(&b, 1);
    }
    count_noise();
    // Noise without end must not hold the loop: give up and let it come back.
    if (++skipped >= kIbufSize)
      return false;
  }
  st.ibuf[0] = kFrameStart;
  if ((c = readbyte()) < 0)
    return false;
  int len = static_cast<signed char>(c);
  if (len <= 0)
    return false;
  st.ibuf[1] = static_cast<unsigned char>(len);
  int got = 0;
  while (got < len && (c = readbyte()) >= 0)
    st.ibuf[2 + got++] = static_cast<unsigned char>(c);
  st.ilen = static_cast<std::size_t>(2 + got);
  // A frame cut short fails like a bad checksum, even when what did arrive
  // happens to XOR to zero.
  if (got < len || xorsum(st.ibuf, len + 2) != 0) {
    MERROR_DEBUG("protocol error:bad xor hash");
    return false;
  }
  if (len < 3) {
    // No room for command and status: nothing a reply could be made of.
    MERROR_DEBUG("protocol error/short packet");
    return false;
  }
  return true;
}

mifare_response *store(MifareState &st)
{
  int len = st.ibuf[1];
  std::size_t n = len > 5 ? static_cast<std::size_t>(len - 5) : 0;
  mifare_response *r = new_response(n);
  if (!r)
    return nullptr;
  r->len = static_cast<std::uint16_t>(len);
  r->cmd = st.ibuf[2];
  r->status = st.ibuf[3];
  std::memcpy(r->data, st.ibuf + 4, n);
  return r;
}

bool frame(MifareState &st, std::vector<std::uint8_t> &wire)
{
  unsigned char *o = st.obuf;
  int len = o[1];
  o[0] = kCmdStart;
  o[len + 1] = static_cast<unsigned char>(xorsum(o, len + 1));
  wire.assign(o, o + len + 2);
  return true;
}

int command_code(const MifareState &st) { return st.obuf[2]; }

int init(MifareState &st, int force)
{
  (void)st;
  (void)force;
  MDEBUG(40, "Attempting to connect to HY805 reader.");
  // Leaves the reader's own menu, should someone have left it there.
  static const std::uint8_t kExit[] = {'\r', 'e', 'x', 'i', 't', '\r'};
  write_raw(kExit, sizeof kExit);
  mifare_waitforinput(300);
  int success = 0;
  success += mifare_displayclr() == 0;
  success += mifare_setclock(std::time(nullptr)) == 0;
  success += mifare_relay_backlight(0, "-rb") == 0;
  return success >= 3 ? 0 : 1;
}

// Block 0 of a card with a 7-byte UID holds the UID in bytes 0-2 and 4-7;
// byte 3 is a check byte.
char *uid7_from_block(const mifare_response *r)
{
  if (!r || r->status || r->size < 8)
    return nullptr;
  const unsigned char uid[7] = {r->data[0], r->data[1], r->data[2], r->data[4],
                                r->data[5], r->data[6], r->data[7]};
  return hex_identifier("Mv", uid, 7);
}

char *card_id(MifareState &st, mifare_response *intro)
{
  (void)st;
  // 0x88 is the cascade tag: the card has a 7-byte UID, which only block 0
  // tells in full.
  if (intro->size > 0 && intro->data[0] == 0x88) {
    free_response(intro);
    form_hy805cmd(0x03, {0x00});
    mifare_response *r = exchange_retry_once(0x03);
    char *id = uid7_from_block(r);
    free_response(r);
    return id;
  }
  char *id = hex_identifier("Mx", intro->data, std::min<std::size_t>(intro->size, 5));
  free_response(intro);
  return id;
}

void ask_card(MifareState &st)
{
  (void)st;
  form_hy805cmd(0x01, {});
  sendbuf();
}

int relay(MifareState &st, int &duration, const char *cmd)
{
  (void)cmd;
  relay_timer_rule(st, duration, 100);
  form_hy805cmd(0x49, {static_cast<std::uint8_t>(st.relay_status & 3), static_cast<std::uint8_t>(duration)});
  return sendcmd();
}

void beep(MifareState &st, int msec)
{
  (void)st;
  form_hy805cmd(0x4B, {static_cast<std::uint8_t>(msec / 100)});
  sendcmd();
}

int display_clear(MifareState &st)
{
  (void)st;
  form_hy805cmd(0x43, {});
  return sendcmd();
}

void display_text(MifareState &st, int rowbyte, int col, const unsigned char *bytes, std::size_t n)
{
  (void)st;
  std::uint8_t data[2 + 15];
  n = std::min<std::size_t>(n, 15);
  data[0] = static_cast<std::uint8_t>(rowbyte);
  data[1] = static_cast<std::uint8_t>(col);
  std::memcpy(data + 2, bytes, n);
  form_hy805cmd(0x44, data, n + 2);
  sendcmd();
}

int set_clock(MifareState &st, std::time_t datestamp)
{
  (void)st;
  std::tm tm{};
  if (!localtime_r(&datestamp, &tm))
    return -1;
  form_hy805cmd(0x4C, {static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
                       static_cast<std::uint8_t>(std::min(tm.tm_sec, 59)),
                       static_cast<std::uint8_t>(tm.tm_year % 100), static_cast<std::uint8_t>(tm.tm_mon + 1),
                       static_cast<std::uint8_t>(tm.tm_mday)});
  return sendcmd();
}

}  // namespace

const ReaderFamily hy805_family = {
    .mode = HengYu805,
    .seecard_cmd = 1,
    .has_display = 1,
    .fixed_baud = 57600,
    .default_baud = 57600,
    .read_frame = read_frame,
    .store = store,
    .frame = frame,
    .command_code = command_code,
    .init = init,
    .card_id = card_id,
    .ask_card = ask_card,
    .relay = relay,
    .beep = beep,
    .display_clear = display_clear,
    .display_text = display_text,
    .set_clock = set_clock,
    .commands = kCommands,
    .ncommands = std::size(kCommands),
    .command_fmt = "(command 0x%02X)",
    .command_mask = 0xFF,
    .statuses = kStatuses,
    .nstatuses = std::size(kStatuses),
};
