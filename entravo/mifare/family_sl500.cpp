#include "entravo/mifare/family_sl500.h"

#include <algorithm>
#include <cstdio>

#include "entravo/mifare/driver.h"

namespace sl500 {

namespace {

constexpr std::uint8_t kStart1 = 0xAA, kStart2 = 0xBB;
constexpr int kGetModel = 0x0401, kLedColour = 0x0701, kSetMode = 0x0801, kTransmitter = 0x0C01;
constexpr int kAnticollision = 0x0202, kReadBlock = 0x0802, kBuzzer = 0x0601;
const char *const kShortPacket = "protocol error/short packet";

// The card request: "Mifare-ReqA" for all cards in the field.
const Command kAskForCards{kCardRequest, {0x52}};

// Sends the command; 1 when its reply came with status 0.
int step(Reader &r, const Command &c, void (*with_reply)(const mifare_response &) = nullptr)
{
  r.sendbuf(c);
  std::optional<mifare_response> reply = r.mifare_get_response(c.code, RESP_QUEUED_ONLY);
  if (!reply)
    return 0;
  if (with_reply)
    with_reply(*reply);
  return reply->status == 0;
}

}  // namespace

const int lamp_values[8] = {1, 0, 3, 2, 2, 1, 3, 0};

namespace {

const CodeName commands[] = {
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

int poll(Reader &r, int &msec);
int init(Reader &r, int force);
std::optional<std::string> card_id(Reader &r, const mifare_response &intro);
void ask_card(Reader &r);
int relay(Reader &r, int &duration, const char *cmd);
void beep(Reader &r, int msec);

}  // namespace

const ReaderFamily family = {
    .name = "SL500",
    .types = {{.name = "SL500", .waitratio = 15}},
    .probe_rank = 3,
    .fixed_baud = 19200,
    .default_baud = 19200,
    .seecard_cmd = kCardRequest,
    .encode = encode,
    .check = check,
    .parse = parse,
    .echo_noise = echo_noise,
    .poll = poll,
    .init = init,
    .card_id = card_id,
    .ask_card = ask_card,
    .relay = relay,
    .beep = beep,
    .commands = commands,
    .command_fmt = "(command 0x%04X)",
    .command_mask = 0xFFFF,
};

// --- framing --------------------------------------------------------------------

// AA BB LENlo LENhi DEVhi DEVlo CMDhi CMDlo DATA... XOR; LEN counts the bytes
// after the length field before escaping, the XOR covers them but itself.
std::vector<std::uint8_t> encode(const Command &command, int /*seq*/)
{
  std::vector<std::uint8_t> body{0x00, 0x00, static_cast<std::uint8_t>(command.code >> 8),
                                 static_cast<std::uint8_t>(command.code)};
  body.insert(body.end(), command.data.begin(), command.data.end());
  body.push_back(xorsum(body));
  std::vector<std::uint8_t> wire{kStart1, kStart2, static_cast<std::uint8_t>(body.size()),
                                 static_cast<std::uint8_t>(body.size() >> 8)};
  // Every AA after the first byte is followed by a 00 the length does not count.
  for (std::size_t i = 1; i < wire.size(); ++i)
    if (wire[i] == kStart1)
      wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(++i), 0x00);
  for (std::uint8_t b : body) {
    wire.push_back(b);
    if (b == kStart1)
      wire.push_back(0x00);
  }
  return wire;
}

FrameCheck check(std::span<const std::uint8_t> bytes, int silences)
{
  // The start: AA BB. Stray bytes are shown and counted; an AA that is not
  // followed by BB goes with the byte after it, unless that is an AA, which
  // may itself be the real start.
  if (bytes[0] != kStart1) {
    auto start = std::find(bytes.begin(), bytes.end(), kStart1);
    return FrameCheck::stray(static_cast<std::size_t>(start - bytes.begin()));
  }
  if (bytes.size() < 2)
    return silences ? FrameCheck::stray(1) : FrameCheck::need_more();
  if (bytes[1] != kStart2)
    return bytes[1] == kStart1 ? FrameCheck::stray(1) : FrameCheck::stray(2, 1);

  if (bytes.size() < 4)
    return silences ? FrameCheck::broken(bytes.size(), kShortPacket) : FrameCheck::need_more();
  int len = bytes[2] | (bytes[3] << 8);
  if (len <= 0)
    return FrameCheck::broken(4, "");
  // A length that cannot hold device id and command, or that would not fit
  // the buffer, is no frame of ours.
  if (len < 5 || static_cast<std::size_t>(len) + 4 > kIbufSize)
    return FrameCheck::broken(4, kShortPacket);

  std::uint8_t sum = 0;
  std::size_t i = 4;
  for (int got = 0; got < len; ++got) {
    if (i >= bytes.size())
      return silences ? FrameCheck::broken(bytes.size(), kShortPacket) : FrameCheck::need_more();
    std::uint8_t c = bytes[i++];
    if (c == kStart1) {
      if (i >= bytes.size())
        return silences ? FrameCheck::broken(bytes.size(), kShortPacket) : FrameCheck::need_more();
      if (bytes[i++] != 0x00)
        return FrameCheck::broken(i, kShortPacket);
    }
    sum ^= c;
  }
  if (sum != 0)
    return FrameCheck::broken(i, "protocol error:bad xor hash");
  return FrameCheck::frame(i);
}

mifare_response parse(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  std::vector<std::uint8_t> body;
  for (std::size_t i = 4; i < frame.size(); ++i) {
    body.push_back(frame[i]);
    if (frame[i] == kStart1)
      ++i;  // the 00 of the escape
  }
  mifare_response r;
  int len = frame[2] | (frame[3] << 8);
  r.len = static_cast<std::uint16_t>(len);
  r.deviceid = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
  r.cmd = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
  r.status = body[4];
  if (len > 6)
    r.data.assign(body.begin() + 5, body.begin() + 5 + (len - 6));
  return r;
}

void echo_noise(std::span<const std::uint8_t> bytes)
{
  if (bytes[0] == kStart1) {
    if (bytes.size() > 1)
      out(" AA %2x", bytes[1]);
    return;
  }
  for (std::uint8_t b : bytes)
    out("+%02x", b);
}

// --- behaviour ------------------------------------------------------------------

namespace {

int poll(Reader &r, int &msec) { return r.poll_loop(msec, kAskForCards); }

int init(Reader &r, int /*force*/)
{
  RDEBUG(r, 40, "Attempting to connect to SL500 reader.");
  int success = 0;
  success += step(r, {kGetModel, {}}, [](const mifare_response &reply) {
    out("SL500: %.*s\n", static_cast<int>(reply.size()), reinterpret_cast<const char *>(reply.data.data()));
  });
  success += step(r, {kLedColour, {3}});
  success += step(r, {kSetMode, {0x41}});
  success += step(r, {kTransmitter, {1}});
  r.mifare_relay_backlight(0, "-rb");
  return success >= 3 ? 0 : 1;
}

std::optional<std::string> card_id(Reader &r, const mifare_response &intro)
{
  // 0x44 answers the request for a card with a 7-byte UID: block 0 holds it.
  if (intro.size() > 0 && intro.data[0] == 0x44) {
    std::optional<mifare_response> block = r.exchange_retry_once({kReadBlock, {0x00}});
    if (!block || block->status || block->size() < 8)
      return std::nullopt;
    const std::vector<std::uint8_t> &d = block->data;
    const std::uint8_t uid[7] = {d[0], d[1], d[2], d[4], d[5], d[6], d[7]};
    return hex_identifier("Mv", uid);
  }
  std::optional<mifare_response> uid = r.exchange_retry_once({kAnticollision, {}});
  if (!uid || uid->status)
    return std::nullopt;
  // The UID and its check byte: the check byte is left out.
  std::size_t n = uid->size() > 0 ? std::min<std::size_t>(uid->size() - 1, 5) : 0;
  return hex_identifier("Mx", std::span(uid->data).first(n));
}

void ask_card(Reader &r) { r.sendbuf(kAskForCards); }

int relay(Reader &r, int &duration, const char *cmd)
{
  r.settimeout(r.relay_status ? 100 * duration : 0);
  int result = r.sendcmd({kLedColour, {static_cast<std::uint8_t>(lamp_values[r.lamp_index()])}});
  QDEBUG(2, "RELAY %s duration=%5.1f", cmd ? cmd : "(null)", duration / 10.0);
  return result;
}

void beep(Reader &r, int msec) { r.sendcmd({kBuzzer, {static_cast<std::uint8_t>(msec > 2549 ? 255 : msec / 10)}}); }

}  // namespace

}  // namespace sl500
