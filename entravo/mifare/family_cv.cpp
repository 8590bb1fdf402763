/*
 * Drives the sequenced STX/ETX readers. The TE5000, CN5600 and EL3000/CV5500 rows share one
 * encoder, one frame check and one parser, and differ in how they poll, start up, read card
 * identifiers and drive relay, lamp and beeper. Commands leave through the Reader's sendbuf and
 * sendcmd. The core cuts frames with check, and parse finds each reply's command by the frame's
 * sequence number. The CN5600 and EL3000 keep state (CnPolling, ElReadMode) that the Reader makes
 * fresh when the family is chosen. The start-up dialogues count the steps that succeed and return
 * 0 only when enough do, or 5 when probing finds a different reader.
 */
#include "entravo/mifare/family_cv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "entravo/mifare/driver.h"
#include "entravo/status.h"

namespace cv {

namespace {

constexpr int kSerial = 0x09, kAutoBeep = 0x18, kBeep = 0x26, kRelay = 0x29;

// Fixed questions: the TE5000 and CN5600 card polls, and the EL3000's read-mode command, which is
// also that family's card-event code.
const Command kPollTeCommand{kPollTE, {0x00, 0x00}};
const Command kPollCnCommand{kPollCN, {0x00, 0x00, 0x01, 0x00}};
const Command kReadModeCommand{kReadMode, {0x00, 0x10}};

// last is the byte found where ETX belonged, or -1 when a time-out cut the frame short.
std::string short_packet(int last) { return "protocol error/short packet (a=" + std::to_string(last) + ")\n"; }

bool text_begins(const mifare_response &r, const char *prefix) { return r.text().starts_with(prefix); }

void print_text(const char *label, const mifare_response &r)
{
  out("%s", label);
  out_bytes(r.data.data(), r.size());
  out("\n");
}

// Sends the command and takes its reply from the queue.
std::optional<mifare_response> ask(Reader &r, const Command &c, int wait_ms = 0)
{
  // wait_ms, when given, lets the reader's answer arrive before the queue is searched for a reply
  // to c.code.
  r.sendbuf(c);
  if (wait_ms)
    r.mifare_delay(wait_ms);
  return r.mifare_get_response(c.code, RESP_QUEUED_ONLY);
}

// One step whose reply only counts: 1 for status 0. label is printed when the
// reply arrives.
int step(Reader &r, const Command &c, const char *label)
{
  // A step with no reply scores 0 and prints no label. A reply scores 1 only with status 0.
  std::optional<mifare_response> reply = ask(r, c);
  if (!reply)
    return 0;
  if (label)
    out("%s", label);
  return reply->status == 0;
}

int serial_step(Reader &r, bool with_data)
{
  // with_data sends one zero byte (CN5600, EL3000); the TE5000 asks with no data.
  std::optional<mifare_response> reply =
      ask(r, {kSerial, with_data ? std::vector<std::uint8_t>{0x00} : std::vector<std::uint8_t>{}});
  if (!reply)
    return 0;
  print_text("SERIAL: ", *reply);
  return reply->status == 0;
}

// Gives 1 when switching relay and backlight off succeeded, so the result adds straight to a
// start-up's success count.
int lamps_off(Reader &r) { return r.mifare_relay_backlight(0, "-rb") == 0; }

std::optional<std::string> uid_identifier(std::span<const std::uint8_t> uid, long k)
{
  // k is the UID length the reply claims, clamped to the bytes really there. A k of 7 gives an
  // "Mv" identifier, 4 gives an "Mx" one, and any other length gives "M?" with k bytes; for
  // example, k 5 gives "M?" and ten hex digits.
  k = std::clamp<long>(k, 0, static_cast<long>(uid.size()));
  if (k == 7)
    return hex_identifier("Mv", uid.first(7));
  if (k == 4)
    return hex_identifier("Mx", uid.first(3));
  return hex_identifier("M?", uid.first(static_cast<std::size_t>(k)));
}

// The lamp byte comes from lamp_values, indexed by the relay state's lamp index.
int lamp(Reader &r) { return r.sendcmd({kLamp, {0x00, static_cast<std::uint8_t>(lamp_values[r.lamp_index()])}}); }

// Turns a beep length into a count of 200 ms beeps, rounded to the nearest: 500 ms gives 3 and 250
// ms gives 1.
int beep_count(int msec) { return (msec + 100) / 200; }

// The EL3000 reports cards by itself once in read mode; any other command
// ends that mode. The command count when it was last put in read mode.
struct ElReadMode : FamilyState {
  // Stays -1 until poll_el first records a command count.
  int sendcnt = -1;
};

int poll_te(Reader &r, int &msec);
int poll_cn(Reader &r, int &msec);
int poll_el(Reader &r, int &msec);
int init_te(Reader &r, int force);
int init_cn(Reader &r, int force);
int init_el(Reader &r, int force);
std::optional<std::string> card_id_te(Reader &r, const mifare_response &intro);
std::optional<std::string> card_id_cn(Reader &r, const mifare_response &intro);
std::optional<std::string> card_id_el(Reader &r, const mifare_response &intro);
void ask_te(Reader &r);
void ask_cn(Reader &r);
int relay_te(Reader &r, int &duration, const char *cmd);
int relay_cn(Reader &r, int &duration, const char *cmd);
void beep_te(Reader &r, int msec);
void beep_cn(Reader &r, int msec);
void beep_el(Reader &r, int msec);

}  // namespace

// With probe_rank 2, a scan tries the TE5000 after the EL3000 (rank 1). The CN5600 has rank 0 and
// is never probed.
const ReaderFamily te5000 = {
    .name = "TE5000",
    .types = {{.name = "TE5000", .waitratio = 10}},
    .probe_rank = 2,
    .seecard_cmd = kPollTE,
    .dtrrts_default = kLinesPattern,
    .encode = encode,
    .check = check,
    .parse = parse,
    .sequenced = true,
    .poll = poll_te,
    .init = init_te,
    .card_id = card_id_te,
    .ask_card = ask_te,
    .relay = relay_te,
    .beep = beep_te,
};

const ReaderFamily cn5600 = {
    .name = "CN5600",
    .types = {{.name = "CN5600", .waitratio = 10}},
    .seecard_cmd = kPollCN,
    .dtrrts_default = kLinesPattern,
    .encode = encode,
    .check = check,
    .parse = parse,
    .sequenced = true,
    .new_state = []() -> std::unique_ptr<FamilyState> { return std::make_unique<CnPolling>(); },
    .poll = poll_cn,
    .init = init_cn,
    .card_id = card_id_cn,
    .ask_card = ask_cn,
    .relay = relay_cn,
    .beep = beep_cn,
};

// Shown as TE3000 but named by the EL3000 and CV5500 device types. It has no ask_card, because in
// read mode it reports cards unasked, and it shares the TE5000's relay.
const ReaderFamily el3000 = {
    .name = "TE3000",
    .types = {{.name = "EL3000", .waitratio = 10}, {.name = "CV5500", .waitratio = 10}},
    .probe_rank = 1,
    .seecard_cmd = kReadMode,
    .dtrrts_default = kLinesPattern,
    .encode = encode,
    .check = check,
    .parse = parse,
    .sequenced = true,
    .new_state = []() -> std::unique_ptr<FamilyState> { return std::make_unique<ElReadMode>(); },
    .poll = poll_el,
    .init = init_el,
    .card_id = card_id_el,
    .relay = relay_te,
    .beep = beep_el,
};

// The lamp command byte for each of the eight lamp indexes.
const int lamp_values[8] = {1, 0, 3, 2, 3, 1, 0, 0};

// --- framing --------------------------------------------------------------------

std::vector<std::uint8_t> encode(const Command &command, int seq)
{
  std::vector<std::uint8_t> wire;
  wire.reserve(command.data.size() + 7);
  // The header is STX, then SEQ (0x80 + seq*16, which keeps seq in bits 4 to 6 as parse reads it
  // for seq 0..7), a zero byte, the code and the data length.
  for (int b : {int{kSTX}, 0x80 + seq * 16, 0x00, command.code, static_cast<int>(command.data.size())})
    wire.push_back(static_cast<std::uint8_t>(b));
  for (std::uint8_t b : command.data)
    wire.push_back(b);
  // XOR of every byte after STX, so the receiver's XOR over SEQ through XOR is zero. For example,
  // seq 1, code 0x26 and no data give 90 00 26 00, and the XOR byte is B6.
  wire.push_back(xorsum(std::span(wire).subspan(1)));
  wire.push_back(kETX);
  return wire;
}

// STX SEQ x LEN STATUS DATA... XOR ETX
FrameCheck check(std::span<const std::uint8_t> bytes, int silences)
{
  // Bytes before the first STX are stray and all count as noise. With no STX at all, the whole
  // buffer is dropped.
  if (bytes[0] != kSTX) {
    auto start = std::find(bytes.begin(), bytes.end(), kSTX);
    return FrameCheck::stray(static_cast<std::size_t>(start - bytes.begin()));
  }
  // A time-out inside the frame ends it at once.
  if (bytes.size() < 4)
    return silences ? FrameCheck::broken(bytes.size(), short_packet(-1), true) : FrameCheck::need_more();
  // LEN counts the status byte and the data. STX, SEQ, x, LEN, XOR and ETX add six, so a LEN of 3
  // makes a nine-byte frame with ETX at index 8.
  std::size_t end = 6 + static_cast<std::size_t>(bytes[3]);
  if (bytes.size() < end)
    return silences ? FrameCheck::broken(bytes.size(), short_packet(-1), true) : FrameCheck::need_more();
  // A wrong last byte drops the whole claimed frame; the message always shows and names the byte
  // found.
  if (bytes[end - 1] != kETX)
    return FrameCheck::broken(end, short_packet(bytes[end - 1]), true);
  // The XOR over SEQ through the XOR byte (4 + LEN bytes) must be zero. A mismatch is logged only
  // while debug lines are on.
  if (xorsum(bytes.subspan(1, 4 + bytes[3])) != 0)
    return FrameCheck::broken(end, "protocol error:bad xor hash");
  return FrameCheck::frame(end);
}

mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands)
{
  mifare_response r;
  int len = frame[3];
  r.len = static_cast<std::uint16_t>(len);
  // The frame does not carry its command. The reply takes the command that was sent with this
  // sequence number.
  r.cmd = static_cast<std::uint16_t>(seq_commands[(frame[1] >> 4) & 7]);
  r.status = frame[4];
  // len keeps LEN, one more than the data size, because the status is counted. A LEN of 0 or 1
  // leaves data empty.
  if (len > 1)
    r.data.assign(frame.begin() + 5, frame.begin() + 5 + (len - 1));
  return r;
}

// Maps 9600 to 115200 baud onto codes 1 to 5; any other speed gives 0.
int speed_code(int baud)
{
  switch (baud) {
    case 9600:
      return 1;
    case 19200:
      return 2;
    case 38400:
      return 3;
    case 57600:
      return 4;
    case 115200:
      return 5;
    default:
      return 0;
  }
}

// --- waits ---------------------------------------------------------------------

namespace {

int poll_te(Reader &r, int &msec) { return r.poll_loop(msec, kPollTeCommand); }

// The CN5600 is asked about 30 ms after the last input and then every 300 ms
// of silence; a reader that misses more than 20 questions is reported.
int poll_cn(Reader &r, int &msec)
{
  CnPolling &p = r.state_of<CnPolling>();
  auto heard = [&r, &p] {
    // Any input resets countdown to 20, so the next question goes out on the third quiet slice,
    // about 30 ms later.
    p.countdown = 20;
    p.misses = 0;
    r.status.setStatus(STATUS_READER, 2);
  };
  // Waits in 10 ms slices and checks the relay timer in each. Any input ends the wait with 1; -1
  // comes back when msec falls to 10 or less with none.
  while (msec > 10) {
    r.check_relay_timer();
    Reader::Input in = r.wait_input(10);
    msec -= 10;
    if (in == Reader::Input::Byte)
      heard();
    if (in != Reader::Input::None || msec < 0)
      return in != Reader::Input::None ? 1 : 0;
    if (p.countdown <= 0) {
      r.sendbuf(kPollCnCommand);
      // 300 ms until the next question, counted down 10 per slice.
      p.countdown = 300;
      // The answer is normally collected by the send itself and waits in the
      // queue: the reader is there, though nothing came unasked, so the next
      // question still waits the full 300 ms.
      const bool answered = !r.responses.empty();
      in = r.wait_input(10);
      msec -= 10;
      if (in == Reader::Input::Byte) {
        heard();
      } else if (answered) {
        p.misses = 0;
        r.status.setStatus(STATUS_READER, 2);
      } else if (in == Reader::Input::None && ++p.misses > 20) {
        p.misses = 100;
        r.status.setStatus(STATUS_READER, -2);
      }
      // A reply already queued counts like input, so the caller takes it at once.
      if (in != Reader::Input::None || answered || msec < 0)
        return in != Reader::Input::None || answered ? 1 : 0;
    }
    p.countdown -= 10;
  }
  return -1;
}

// The EL3000 is put in read mode again after every other command.
int poll_el(Reader &r, int &msec)
{
  ElReadMode &m = r.state_of<ElReadMode>();
  // A changed count means commands went out since read mode was last set, which ends read mode, so
  // it is set again. The count is read after the send, so it includes whatever that send counted.
  if (r.sendcnt != m.sendcnt) {
    r.sendbuf(kReadModeCommand);
    m.sendcnt = r.sendcnt;
    // 200 ms of the wait is charged to the read-mode command; the plain wait (-1) uses what
    // remains.
    msec -= 200;
  }
  return -1;
}

// --- start-up dialogue -----------------------------------------------------------

int init_te(Reader &r, int force)
{
  RDEBUG(r, 40, "Attempting to connect to TE5000 reader.");
  int success = 0;
  // 100 ms lets the version text arrive before the queue is searched.
  if (std::optional<mifare_response> reply = ask(r, {kVersion, {}}, 100)) {
    print_text("TE5000: ", *reply);
    if (reply->status == 0) {
      ++success;
      // Another member of the family answered: not ours while probing.
      if (!force && !text_begins(*reply, "CV5600"))
        return 5;
    }
  }
  success += serial_step(r, false);
  if (success)
    success += lamps_off(r);
  // Ready only when version, serial number and lamps-off all succeeded.
  return success >= 3 ? 0 : 1;
}

int init_cn(Reader &r, int /*force*/)
{
  RDEBUG(r, 40, "Attempting to connect to CN5600 reader.");
  int success = 0;
  // The CN5600 is not identified by its answer: force is unused and the answer gets 200 ms.
  if (std::optional<mifare_response> reply = ask(r, {kVersion, {0x00}}, 200)) {
    print_text("CN5600: ", *reply);
    success += reply->status == 0;
  }
  success += serial_step(r, true);
  if (success)
    success += lamps_off(r);
  // Two of the three steps are enough.
  return success >= 2 ? 0 : 1;
}

int init_el(Reader &r, int force)
{
  RDEBUG(r, 40, "Attempting to connect to TE125-B/X reader.");
  int success = 0;
  std::optional<mifare_response> reply = ask(r, {kVersion, {0x00}}, 100);
  // A missing version answer is asked for once more.
  if (!reply)
    reply = ask(r, {kVersion, {0x00}}, 100);
  if (reply) {
    print_text("TE125B: ", *reply);
    if (reply->status == 0) {
      ++success;
      // While probing, only version texts beginning EL3XX or CV5500V are accepted; any other
      // answer returns 5 so the scan moves on.
      if (!force && !text_begins(*reply, "EL3XX") && !text_begins(*reply, "CV5500V"))
        return 5;
      // The CV5500 answers much more slowly between bytes.
      if (text_begins(*reply, "CV5500V"))
        r.waitratio *= 8;
    }
  }
  success += serial_step(r, true);
  success += step(r, {kAutoBeep, {0x00, 0x00, 0x00, 0x26, 0x02, 0x55, 0xAA, 0x01, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00}},
                  "XAUTOBEEP:");
  success += step(r, {kLamp, {0x00, 0x02}}, "GREEN:");
  success += step(r, {kLamp, {0x00, 0x01}}, "RED:");
  success += step(r, kReadModeCommand, "READMODE");
  // Lamps-off runs only after some step succeeded.
  if (success)
    success += lamps_off(r);
  out("success=%d\n", success);
  // The reader's own answers to the beep settings are of no use.
  while (r.mifare_get_response(kBeep, 1))
    ;
  // Five of the up to seven steps must succeed.
  return success >= 5 ? 0 : 1;
}

// --- cards -------------------------------------------------------------------------

std::optional<std::string> card_id_te(Reader & /*r*/, const mifare_response &intro)
{
  // len - 1 is the data count, because len includes the status. For example, len 8 with seven data
  // bytes gives k 7 and an Mv identifier.
  return uid_identifier(intro.data, std::min<long>(static_cast<long>(intro.len) - 1, static_cast<long>(intro.size())));
}

std::optional<std::string> card_id_cn(Reader & /*r*/, const mifare_response &intro)
{
  // The UID starts after six data bytes. For example, len 11 with ten data bytes gives k 4. With
  // fewer than six data bytes, k clamps to 0 and the identifier is "M?" with no digits.
  long k = std::min<long>(static_cast<long>(intro.len) - 7, static_cast<long>(intro.size()) - 6);
  return uid_identifier(std::span(intro.data).subspan(std::min<std::size_t>(6, intro.size())), k);
}

std::optional<std::string> card_id_el(Reader &r, const mifare_response &intro)
{
  // A reply with LEN of 3 or less carries no card, so it gives no identifier.
  if (intro.len <= 3)
    return std::nullopt;
  if (intro.len == 6 && intro.size() >= 5) {
    // A five-byte card number, read like an ASCII reader's hexadecimal text.
    char text[11];
    // For example, data 01 AB 00 10 FF gives "01AB0010FF".
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", intro.data[0], intro.data[1], intro.data[2], intro.data[3],
                  intro.data[4]);
    return r.ascii_munge(text);
  }
  return card_id_te(r, intro);
}

// Only sends; the core collects and queues the reply.
void ask_te(Reader &r) { r.sendbuf(kPollTeCommand); }

void ask_cn(Reader &r) { r.sendbuf(kPollCnCommand); }

// --- outputs -----------------------------------------------------------------------

int relay_te(Reader &r, int &duration, const char *cmd)
{
  r.relay_by_lines(duration, cmd);
  // Returns 1 when the lamp command did not return 0.
  return lamp(r) != 0 ? 1 : 0;
}

int relay_cn(Reader &r, int &duration, const char *cmd)
{
  // While the door is held open, a zero duration becomes 10 before the seconds are worked out.
  r.relay_timer_rule(duration, 10);
  // The relay time is given in whole seconds, rounded up.
  int seconds = (r.relay_status & 2) ? (duration + 9) / 10 : 0;
  // seconds stays 0 while relay bit 1 is off; with it on, a duration of 25 sends 3.
  bool relay_ok = r.sendcmd({kRelay, {0x00, static_cast<std::uint8_t>(seconds)}}) == 0;
  r.relay_by_lines(duration, cmd);
  // The lamp is set only when the relay command worked; either failure returns 1.
  bool lamp_ok = relay_ok && lamp(r) == 0;
  return relay_ok && lamp_ok ? 0 : 1;
}

void beep_te(Reader &r, int msec)
{
  // The beep count goes in the third data byte; 500 ms sends 3.
  r.sendcmd({kBeep, {0x00, 0x04, static_cast<std::uint8_t>(beep_count(msec)), 0x00, 0x00, 0x00, 0x01}});
}

void beep_cn(Reader &r, int msec)
{
  int n = beep_count(msec);
  QDEBUG(90, "D4=(%d)", n);
  r.sendcmd({kBeep, {0x00, 0x04, static_cast<std::uint8_t>(n), 0x00, 0x00, 0x00, 0x01}});
}

void beep_el(Reader &r, int msec)
{
  // The EL3000 takes the length in 100 ms units less one, in the fifth data byte: 500 ms sends 4,
  // and 100 ms or less sends 1.
  int m = msec > 100 ? msec / 100 - 1 : 1;
  r.sendcmd({kBeep, {0x00, 0x04, 0x00, 0x00, static_cast<std::uint8_t>(m), 0x00, 0x01}});
}

}  // namespace

}  // namespace cv
