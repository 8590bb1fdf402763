#include "entravo/mifare/family_sl500.h"

#include <algorithm>
#include <cstring>

#include "quill/qc.h"

const int sl500_lamp_values[8] = {1, 0, 3, 2, 2, 1, 3, 0};

namespace {

constexpr int kStart1 = 0xAA, kStart2 = 0xBB;
constexpr int kCardRequest = 0x0102;

const CodeName kCommands[] = {
    {0x0000, "unknown  command 0x0000"},
    {0x0101, "Set Baud Rate"},
    {0x0102, "Mifare-ReqA"},
    {0x0201, "Set Device ID"},
    {0x0202, "Mifare Anticollision"},
    {0x0301, "Get Device ID"},
    {0x0302, "Mifare Select Card"},
    {0x0401, "Get Model"},
    {0x0402, "Mifare Halt Card"},
    {0x0601, "Sound Buzzer"},
    {0x0701, "LED colour"},
    {0x0702, "mifare validate card key"},
    {0x0801, "Set Mode"},
    {0x0802, "mifare Read Block"},
    {0x0902, "mifare Write Block"},
    {0x0A02, "mifare Initialise Purse"},
    {0x0B02, "mifare Read Purse"},
    {0x0C01, "Transmitter ON/OFF"},
    {0x0C02, "mifare Decrement Purse"},
    {0x0D02, "mifare Increment Purse"},
    {0x0E02, "mifare copy block to buffer"},
    {0x0F02, "mifare copy buffer to block"},
    {0x1202, "ultralight get serial number"},
    {0xFFFF, "unknown  command 0xFFFF"},
};

void short_packet()
{
  MERROR_DEBUG("protocol error/short packet");
}

// Hunts for AA BB. Stray bytes are shown and counted; an AA that is not
// followed by BB may itself be followed by the real start.
bool find_start()
{
  std::size_t skipped = 0;
  int c = readbyte();
  for (;;) {
    if (c < 0)
      return false;
    if (++skipped > kIbufSize)
      return false;
    if (c != kStart1) {
      out("+%02x", c);
      count_noise();
      c = readbyte();
      continue;
    }
    int d = readbyte();
    if (d == kStart2)
      return true;
    count_noise();
    if (d < 0)
      return false;
    out(" AA %2x", d);
    c = d == kStart1 ? d : readbyte();
  }
}

// AA BB LENlo LENhi DEVhi DEVlo CMDhi CMDlo [STATUS] DATA... XOR; LEN counts the
// bytes after the length field before escaping.
bool read_frame(MifareState &st)
{
  if (!find_start())
    return false;
  st.ibuf[0] = kStart1;
  st.ibuf[1] = kStart2;
  int lo = readbyte();
  int hi = lo < 0 ? -1 : readbyte();
  if (hi < 0) {
    short_packet();
    return false;
  }
  int len = lo | (hi << 8);
  if (len <= 0)
    return false;
  // A length that cannot hold device id and command, or that would not fit
  // the buffer, is no frame of ours.
  if (len < 5 || static_cast<std::size_t>(len) + 4 > kIbufSize) {
    short_packet();
    return false;
  }
  st.ibuf[2] = static_cast<unsigned char>(lo);
  st.ibuf[3] = static_cast<unsigned char>(hi);
  for (int i = 0; i < len; ++i) {
    int c = readbyte();
    if (c < 0) {
      short_packet();
      return false;
    }
    if (c == kStart1 && readbyte() != 0x00) {
      short_packet();
      return false;
    }
    st.ibuf[4 + i] = static_cast<unsigned char>(c);
  }
  st.ilen = static_cast<std::size_t>(4 + len);
  if (xorsum(st.ibuf + 4, len) != 0) {
    MERROR_DEBUG("protocol error:bad xor hash");
    return false;
  }
  return true;
}

mifare_response *store(MifareState &st)
{
  int len = st.ibuf[2] | (st.ibuf[3] << 8);
  std::size_t n = len > 6 ? static_cast<std::size_t>(len - 6) : 0;
  mifare_response *r = new_response(n);
  if (!r)
    return nullptr;
  r->deviceid = static_cast<std::uint16_t>((st.ibuf[4] << 8) | st.ibuf[5]);
  r->len = static_cast<std::uint16_t>(len);
  r->cmd = static_cast<std::uint16_t>((st.ibuf[6] << 8) | st.ibuf[7]);
  r->status = st.ibuf[8];
  std::memcpy(r->data, st.ibuf + 9, n);
  return r;
}

bool frame(MifareState &st, std::vector<std::uint8_t> &wire)
{
  unsigned char *o = st.obuf;
  int len = o[2] | (o[3] << 8);
  len = std::clamp(len, 1, static_cast<int>(kObufSize) - 4);
  o[0] = kStart1;
  o[1] = kStart2;
  o[3 + len] = static_cast<unsigned char>(xorsum(o + 4, len - 1));
  wire.clear();
  wire.push_back(o[0]);
  // Every AA after the first byte is followed by a 00 the length does not count.
  for (int i = 1; i <= 3 + len; ++i) {
    wire.push_back(o[i]);
    if (o[i] == kStart1)
      wire.push_back(0x00);
  }
  return true;
}

int command_code(const MifareState &st) { return (st.obuf[6] << 8) | st.obuf[7]; }

void send_card_request()
{
  form_sl500cmd1(kCardRequest, 0x52);
  sendbuf();
}

int poll(MifareState &st, int &msec) { return poll_loop(st, msec, send_card_request); }

// Sends the command in obuf; 1 when its reply came with status 0.
int step(int cmd, void (*with_reply)(const mifare_response *) = nullptr)
{
  sendbuf();
  mifare_response *r = mifare_get_response(cmd, RESP_QUEUED_ONLY);
  if (!r)
    return 0;
  if (with_reply)
    with_reply(r);
  int ok = r->status == 0;
  free_response(r);
  return ok;
}

int init(MifareState &st, int force)
{
  (void)st;
  (void)force;
  MDEBUG(40, "Attempting to connect to SL500 reader.");
  int success = 0;
  form_sl500cmd0(0x0401);
  success += step(0x0401, [](const mifare_response *r) {
    out("SL500: %.*s\n", static_cast<int>(r->size), reinterpret_cast<const char *>(r->data));
  });
  form_sl500cmd1(0x0701, 3);
  success += step(0x0701);
  form_sl500cmd1(0x0801, 0x41);
  success += step(0x0801);
  form_sl500cmd1(0x0C01, 1);
  success += step(0x0C01);
  mifare_relay_backlight(0, "-rb");
  return success >= 3 ? 0 : 1;
}

char *card_id(MifareState &st, mifare_response *intro)
{
  (void)st;
  // 0x44 answers the request for a card with a 7-byte UID: block 0 holds it.
  bool seven = intro->size > 0 && intro->data[0] == 0x44;
  free_response(intro);
  if (seven) {
    form_sl500cmd1(0x0802, 0x00);
    mifare_response *r = exchange_retry_once(0x0802);
    char *id = nullptr;
    if (r && r->status == 0 && r->size >= 8) {
      const unsigned char uid[7] = {r->data[0], r->data[1], r->data[2], r->data[4],
                                    r->data[5], r->data[6], r->data[7]};
      id = hex_identifier("Mv", uid, 7);
    }
    free_response(r);
    return id;
  }
  form_sl500cmd0(0x0202);
  mifare_response *r = exchange_retry_once(0x0202);
  char *id = nullptr;
  if (r && r->status == 0) {
    // The UID and its check byte: the check byte is left out.
    std::size_t n = r->size > 0 ? std::min<std::size_t>(r->size - 1, 5) : 0;
    id = hex_identifier("Mx", r->data, n);
  }
  free_response(r);
  return id;
}

void ask_card(MifareState &st)
{
  (void)st;
  send_card_request();
}

int relay(MifareState &st, int &duration, const char *cmd)
{
  (void)cmd;
  settimeout(st.relay_status ? 100 * duration : 0);
  form_sl500cmd1(0x0701, sl500_lamp_values[lamp_index(st)]);
  return sendcmd();
}

void beep(MifareState &st, int msec)
{
  (void)st;
  form_sl500cmd1(0x0601, msec > 2549 ? 255 : msec / 10);
  sendcmd();
}

}  // namespace

const ReaderFamily sl500_family = {
    .mode = SL500,
    .seecard_cmd = kCardRequest,
    .fixed_baud = 19200,
    .default_baud = 19200,
    .read_frame = read_frame,
    .store = store,
    .frame = frame,
    .command_code = command_code,
    .poll = poll,
    .init = init,
    .card_id = card_id,
    .ask_card = ask_card,
    .relay = relay,
    .beep = beep,
    .commands = kCommands,
    .ncommands = std::size(kCommands),
    .command_fmt = "(command 0x%04X)",
    .command_mask = 0xFFFF,
};
