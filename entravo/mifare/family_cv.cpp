#include "entravo/mifare/family_cv.h"

#include <algorithm>
#include <cstring>

#include "entravo/status.h"
#include "quill/qc.h"

const int cv_lamp_values[8] = {1, 0, 3, 2, 3, 1, 0, 0};

namespace {

constexpr int kSTX = 0x02, kETX = 0x03;
constexpr int kVersion = 0x0A, kSerial = 0x09, kAutoBeep = 0x18, kLamp = 0x24, kReadMode = 0x12;
constexpr int kBeep = 0x26, kRelay = 0x29, kPollTE = 0x98, kPollCN = 0x3D;

// STX SEQ x LEN STATUS DATA... XOR ETX
bool read_frame(MifareState &st)
{
  int c;
  std::size_t skipped = 0;
  while ((c = readbyte()) != kSTX) {
    if (c < 0)
      return false;
    count_noise();
    if (++skipped >= kIbufSize)
      return false;
  }
  st.ibuf[0] = kSTX;
  // Sequence, one byte not looked at, LEN; then status, data, checksum, ETX.
  int last = 0;
  std::size_t i = 1, end = 4;
  for (; i < end; ++i) {
    if ((c = readbyte()) < 0) {
      last = -1;
      break;
    }
    st.ibuf[i] = static_cast<unsigned char>(c);
    last = c;
    if (i == 3)
      end = 6 + static_cast<std::size_t>(c);
  }
  st.ilen = i;
  if (last != kETX || i < 6) {
    QERROR("protocol error/short packet (a=%d)\n", last);
    return false;
  }
  int len = st.ibuf[3];
  if (xorsum(st.ibuf + 1, 4 + len) != 0) {
    MERROR_DEBUG("protocol error:bad xor hash");
    return false;
  }
  return true;
}

mifare_response *store(MifareState &st)
{
  int len = st.ibuf[3];
  std::size_t n = len > 1 ? static_cast<std::size_t>(len - 1) : 0;
  mifare_response *r = new_response(n);
  if (!r)
    return nullptr;
  r->len = static_cast<std::uint16_t>(len);
  r->cmd = static_cast<std::uint16_t>(st.cv_seqbuffer[(st.ibuf[1] >> 4) & 7]);
  r->status = st.ibuf[4];
  std::memcpy(r->data, st.ibuf + 5, n);
  return r;
}

bool frame(MifareState &st, std::vector<std::uint8_t> &wire)
{
  unsigned char *o = st.obuf;
  int len = o[4];
  st.cv_seq = (st.cv_seq + 1) % 8;
  st.cv_seqbuffer[st.cv_seq] = o[3];
  o[0] = kSTX;
  o[1] = static_cast<unsigned char>(0x80 + st.cv_seq * 16);
  o[2] = 0x00;
  o[5 + len] = static_cast<unsigned char>(xorsum(o + 1, 4 + len));
  o[6 + len] = kETX;
  wire.assign(o, o + 7 + len);
  return true;
}

int command_code(const MifareState &st) { return st.obuf[3]; }

// --- waits ---------------------------------------------------------------------

void send_te_poll()
{
  form_cvcmd(kPollTE, {0x00, 0x00});
  sendbuf();
}

int poll_te(MifareState &st, int &msec) { return poll_loop(st, msec, send_te_poll); }

// The CN5600 is asked about 30 ms after the last input and then every 300 ms
// of silence; a reader that misses more than 20 questions is reported.
int poll_cn(MifareState &st, int &msec)
{
  auto heard = [&st] {
    st.cn_countdown = 20;
    st.cn_misses = 0;
    setStatus(STATUS_READER, 2);
  };
  while (msec > 10) {
    check_relay_timer();
    int in = waitforinput(10);
    msec -= 10;
    if (in)
      heard();
    if (in || msec < 0)
      return in;
    if (st.cn_countdown <= 0) {
      form_cvcmd(kPollCN, {0x00, 0x00, 0x01, 0x00});
      sendbuf();
      st.cn_countdown = 300;
      // The answer is normally collected by the send itself and waits in the
      // queue: the reader is there, though nothing came unasked, so the next
      // question still waits the full 300 ms.
      const bool answered = st.responses != nullptr;
      in = waitforinput(10);
      msec -= 10;
      if (in) {
        heard();
      } else if (answered) {
        st.cn_misses = 0;
        setStatus(STATUS_READER, 2);
      } else if (++st.cn_misses > 20) {
        st.cn_misses = 100;
        setStatus(STATUS_READER, -2);
      }
      if (in || answered || msec < 0)
        return in || answered ? 1 : 0;
    }
    st.cn_countdown -= 10;
  }
  return -1;
}

// The EL3000 reports cards by itself once in read mode; any other command
// ends that mode, so it is asked again after every command.
int poll_el(MifareState &st, int &msec)
{
  if (st.sendcnt != st.el_readmode_sendcnt) {
    form_cvcmd(kReadMode, {0x00, 0x10});
    sendbuf();
    st.el_readmode_sendcnt = st.sendcnt;
    msec -= 200;
  }
  return -1;
}

// --- start-up dialogue -----------------------------------------------------------

bool text_begins(const mifare_response *r, const char *prefix)
{
  std::size_t n = std::strlen(prefix);
  return r->size >= n && std::memcmp(r->data, prefix, n) == 0;
}

void print_text(const char *label, const mifare_response *r)
{
  out("%s", label);
  out_bytes(r->data, r->size);
  out("\n");
}

// Sends the command in obuf and takes its reply from the queue.
mifare_response *ask(int cmd, int wait_ms = 0)
{
  sendbuf();
  if (wait_ms)
    mifare_delay(wait_ms);
  return mifare_get_response(cmd, RESP_QUEUED_ONLY);
}

// One step whose reply only counts: 1 for status 0. label is printed when the
// reply arrives.
int step(int cmd, const char *label)
{
  mifare_response *r = ask(cmd);
  if (!r)
    return 0;
  if (label)
    out("%s", label);
  int ok = r->status == 0;
  free_response(r);
  return ok;
}

int serial_step(bool with_data)
{
  if (with_data)
    form_cvcmd(kSerial, {0x00});
  else
    form_cvcmd(kSerial, {});
  mifare_response *r = ask(kSerial);
  if (!r)
    return 0;
  print_text("SERIAL: ", r);
  int ok = r->status == 0;
  free_response(r);
  return ok;
}

int lamps_off() { return mifare_relay_backlight(0, "-rb") == 0; }

int init_te(MifareState &st, int force)
{
  (void)st;
  MDEBUG(40, "Attempting to connect to TE5000 reader.");
  int success = 0;
  form_cvcmd(kVersion, {});
  if (mifare_response *r = ask(kVersion, 100)) {
    print_text("TE5000: ", r);
    if (r->status == 0) {
      ++success;
      // Another member of the family answered: not ours while probing.
      if (!force && !text_begins(r, "CV5600")) {
        free_response(r);
        return 5;
      }
    }
    free_response(r);
  }
  success += serial_step(false);
  if (success)
    success += lamps_off();
  return success >= 3 ? 0 : 1;
}

int init_cn(MifareState &st, int force)
{
  (void)st;
  (void)force;
  MDEBUG(40, "Attempting to connect to CN5600 reader.");
  int success = 0;
  form_cvcmd(kVersion, {0x00});
  if (mifare_response *r = ask(kVersion, 200)) {
    print_text("CN5600: ", r);
    success += r->status == 0;
    free_response(r);
  }
  success += serial_step(true);
  if (success)
    success += lamps_off();
  return success >= 2 ? 0 : 1;
}

int init_el(MifareState &st, int force)
{
  MDEBUG(40, "Attempting to connect to TE125-B/X reader.");
  int success = 0;
  form_cvcmd(kVersion, {0x00});
  mifare_response *r = ask(kVersion, 100);
  if (!r) {
    form_cvcmd(kVersion, {0x00});
    r = ask(kVersion, 100);
  }
  if (r) {
    print_text("TE125B: ", r);
    if (r->status == 0) {
      ++success;
      if (!force && !text_begins(r, "EL3XX") && !text_begins(r, "CV5500V")) {
        free_response(r);
        return 5;
      }
      // The CV5500 answers much more slowly between bytes.
      if (text_begins(r, "CV5500V"))
        st.waitratio *= 8;
    }
    free_response(r);
  }
  success += serial_step(true);
  form_cvcmd(kAutoBeep, {0x00, 0x00, 0x00, 0x26, 0x02, 0x55, 0xAA, 0x01, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00});
  success += step(kAutoBeep, "XAUTOBEEP:");
  form_cvcmd(kLamp, {0x00, 0x02});
  success += step(kLamp, "GREEN:");
  form_cvcmd(kLamp, {0x00, 0x01});
  success += step(kLamp, "RED:");
  form_cvcmd(kReadMode, {0x00, 0x10});
  success += step(kReadMode, "READMODE");
  if (success)
    success += lamps_off();
  out("success=%d\n", success);
  // The reader's own answers to the beep settings are of no use.
  while (mifare_response *extra = mifare_get_response(kBeep, 1))
    free_response(extra);
  return success >= 5 ? 0 : 1;
}

// --- cards -------------------------------------------------------------------------

char *uid_identifier(const unsigned char *uid, long k)
{
  if (k < 0)
    k = 0;
  if (k == 7)
    return hex_identifier("Mv", uid, 7);
  if (k == 4)
    return hex_identifier("Mx", uid, 3);
  return hex_identifier("M?", uid, static_cast<std::size_t>(k));
}

char *card_id_te(MifareState &st, mifare_response *intro)
{
  (void)st;
  long k = std::min<long>(static_cast<long>(intro->len) - 1, intro->size);
  char *id = uid_identifier(intro->data, k);
  free_response(intro);
  return id;
}

char *card_id_cn(MifareState &st, mifare_response *intro)
{
  (void)st;
  long k = std::min<long>(static_cast<long>(intro->len) - 7, static_cast<long>(intro->size) - 6);
  char *id = uid_identifier(intro->data + std::min<std::size_t>(6, intro->size), k);
  free_response(intro);
  return id;
}

char *card_id_el(MifareState &st, mifare_response *intro)
{
  if (intro->len <= 3) {
    free_response(intro);
    return nullptr;
  }
  if (intro->len == 6 && intro->size >= 5) {
    // A five-byte card number, read like an ASCII reader's hexadecimal text.
    char text[11];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", intro->data[0], intro->data[1], intro->data[2],
                  intro->data[3], intro->data[4]);
    free_response(intro);
    return ascii_munge(reinterpret_cast<const unsigned char *>(text));
  }
  return card_id_te(st, intro);
}

void ask_te(MifareState &st)
{
  (void)st;
  send_te_poll();
}

void ask_cn(MifareState &st)
{
  (void)st;
  form_cvcmd(kPollCN, {0x00, 0x00, 0x01, 0x00});
  sendbuf();
}

// --- outputs -----------------------------------------------------------------------

int lamp(MifareState &st)
{
  form_cvcmd(kLamp, {0x00, static_cast<std::uint8_t>(cv_lamp_values[lamp_index(st)])});
  return sendcmd();
}

int relay_te(MifareState &st, int &duration, const char *cmd)
{
  relay_by_lines(st, duration, cmd);
  return lamp(st) != 0 ? 1 : 0;
}

int relay_cn(MifareState &st, int &duration, const char *cmd)
{
  relay_timer_rule(st, duration, 10);
  // The relay time is given in whole seconds, rounded up.
  int seconds = (st.relay_status & 2) ? (duration + 9) / 10 : 0;
  form_cvcmd(kRelay, {0x00, static_cast<std::uint8_t>(seconds)});
  bool relay_ok = sendcmd() == 0;
  relay_by_lines(st, duration, cmd);
  bool lamp_ok = relay_ok && lamp(st) == 0;
  return relay_ok && lamp_ok ? 0 : 1;
}

int beep_n(int msec) { return (msec + 100) / 200; }

void beep_te(MifareState &st, int msec)
{
  (void)st;
  form_cvcmd(kBeep, {0x00, 0x04, static_cast<std::uint8_t>(beep_n(msec)), 0x00, 0x00, 0x00, 0x01});
  sendcmd();
}

void beep_cn(MifareState &st, int msec)
{
  (void)st;
  int n = beep_n(msec);
  QDEBUG(90, "D4=(%d)", n);
  form_cvcmd(kBeep, {0x00, 0x04, static_cast<std::uint8_t>(n), 0x00, 0x00, 0x00, 0x01});
  sendcmd();
}

void beep_el(MifareState &st, int msec)
{
  (void)st;
  int m = msec > 100 ? msec / 100 - 1 : 1;
  form_cvcmd(kBeep, {0x00, 0x04, 0x00, 0x00, static_cast<std::uint8_t>(m), 0x00, 0x01});
  sendcmd();
}

}  // namespace

#define CV_FAMILY_COMMON \
  .dtrrts_default = "00221133", .read_frame = read_frame, \
  .store = store, .frame = frame, .command_code = command_code

const ReaderFamily cv5600_family = {
    .mode = CV5600,
    .seecard_cmd = kPollTE,
    CV_FAMILY_COMMON,
    .poll = poll_te,
    .init = init_te,
    .card_id = card_id_te,
    .ask_card = ask_te,
    .relay = relay_te,
    .beep = beep_te,
};

const ReaderFamily cn5600_family = {
    .mode = CN5600,
    .seecard_cmd = kPollCN,
    CV_FAMILY_COMMON,
    .poll = poll_cn,
    .init = init_cn,
    .card_id = card_id_cn,
    .ask_card = ask_cn,
    .relay = relay_cn,
    .beep = beep_cn,
};

const ReaderFamily el3000_family = {
    .mode = EL3000,
    .seecard_cmd = kReadMode,
    CV_FAMILY_COMMON,
    .poll = poll_el,
    .init = init_el,
    .card_id = card_id_el,
    .relay = relay_te,
    .beep = beep_el,
};
