// Frames to replies and commands to frames: the response queue, the frame
// writer, the command exchange with its retries and the reader's health, the
// main loop's wait, and the names of codes for log lines. Everything that
// differs between reader families is asked of the family.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "entravo/mifare/core.h"
#include "entravo/status.h"
#include "quill/qc.h"

namespace {

// A flood of frames (a stuck reader, a looped-back line) must not hold a
// request forever; what is left is read by the next request.
constexpr int kMaxFramesPerRequest = 200;

[[noreturn]] void not_implemented()
{
  out("this reader not implemented\n");
  mifare_exit(1);
}

mifare_response *notification_reply(MifareState &st)
{
  // The text is cut to 0xFFFF bytes so its length fits the 16-bit len field, and the reply carries
  // the family's card-present command so callers take it as a card event. The pending text is then
  // freed and cleared, so readmsg stops returning it.
  std::size_t n = std::min<std::size_t>(std::strlen(st.notifz), 0xFFFF);
  mifare_response *r = new_response(n);
  if (r) {
    std::memcpy(r->data, st.notifz, n);
    r->notify = reinterpret_cast<char *>(r->data);
    r->len = static_cast<std::uint16_t>(n);
    r->cmd = static_cast<std::uint16_t>(st.mifare_seecard_cmd);
  }
  mem_free(st.notifz);
  st.notifz = nullptr;
  return r;
}

}  // namespace

// --- replies ----------------------------------------------------------------

mifare_response *new_response(std::size_t n)
{
  // The header, n data bytes and one extra byte are zeroed together, so next and notify start NULL
  // and data[n] is the terminating NUL; for n = 5 that is sizeof(mifare_response) + 6 bytes.
  n = std::min<std::size_t>(n, 0xFFFF);
  auto *r = static_cast<mifare_response *>(mem_alloc(sizeof(mifare_response) + n + 1));
  if (!r) {
    QERROR("out of memory for a reader reply");
    return nullptr;
  }
  std::memset(r, 0, sizeof(mifare_response) + n + 1);
  r->size = static_cast<std::uint16_t>(n);
  return r;
}

mifare_response *store_unframed(MifareState &st)
{
  mifare_response *r = new_response(st.ilen);
  if (!r)
    return nullptr;
  r->len = static_cast<std::uint16_t>(st.ilen);
  // Readers without frames have no command code of their own, so every such reply is filed under
  // command 1.
  r->cmd = 1;
  std::memcpy(r->data, st.ibuf, st.ilen);
  return r;
}

mifare_response *copy_response(const mifare_response *r)
{
  mifare_response *c = new_response(r->size);
  if (!c)
    return nullptr;
  // Copies the header, the data and the NUL in one go. notify pointed into the source's data, so
  // it is pointed again at the copy's own data.
  std::memcpy(c, r, sizeof(mifare_response) + r->size + 1);
  c->next = nullptr;
  if (r->notify)
    c->notify = reinterpret_cast<char *>(c->data);
  return c;
}

void free_response(mifare_response *r) { mem_free(r); }

void queue_append(mifare_response *r)
{
  r->next = nullptr;
  // Walks to the tail through the link pointers so replies stay in arrival order; each append
  // costs one pass over the queue.
  mifare_response **tail = &mifare_state.responses;
  while (*tail)
    tail = &(*tail)->next;
  *tail = r;
}

void queue_push_front(mifare_response *r)
{
  // A reply put back in front is the first one the next search of the queue finds.
  r->next = mifare_state.responses;
  mifare_state.responses = r;
}

void count_noise() { ++mifare_state.mifare_noisecount; }

// XOR of the first l bytes, 0 when l is 0 or less; for the bytes 0x01 and 0x03 it gives 0x02.
int xorsum(const unsigned char *p, int l)
{
  int x = 0;
  for (int i = 0; i < l; ++i)
    x ^= p[i];
  return x;
}

void check_relay_timer()
{
  if (!gettimeout())
    return;
  // The timer fires inside other exchanges (a retry, a block read): the
  // command they prepared must still be there when they send it again.
  MifareState &st = mifare_state;
  unsigned char saved[kObufSize];
  std::memcpy(saved, st.obuf, kObufSize);
  // "*" puts the relay and backlight back to the rest state of the current door mode.
  mifare_relay_backlight(0, "*");
  std::memcpy(st.obuf, saved, kObufSize);
}

// --- reading ------------------------------------------------------------------

const char *readmsg()
{
  MifareState &st = mifare_state;
  // A pending notification is handed out before the port is read; callers tell it apart by
  // comparing the pointer with st.notifz.
  if (st.notifz)
    return st.notifz;
  const ReaderFamily *fam = current_family();
  if (!fam) {
    QERROR("unimplemented");
    not_implemented();
  }
  // The family's read_frame fills ibuf from the start, so the previous frame's length is dropped
  // first.
  st.ilen = 0;
  if (!fam->read_frame(st))
    return nullptr;
  return reinterpret_cast<const char *>(st.ibuf);
}

mifare_response *mifare_get_response(int cmd, int flags)
{
  MifareState &st = mifare_state;
  check_relay_timer();
  const bool any = flags < 0;
  // A negative flags value keeps only its top byte, which clears RESP_NOWAIT, RESP_QUEUED_ONLY and
  // RESP_PEEK. An any-command request therefore always may wait and always removes what it
  // returns.
  if (any)
    flags &= static_cast<int>(0xFF000000u);
  const bool peek = !any && (flags & RESP_PEEK);

  // Walking the link pointers lets a match be unlinked without tracking its predecessor.
  for (mifare_response **link = &st.responses; *link; link = &(*link)->next) {
    mifare_response *r = *link;
    if (any || r->cmd == cmd) {
      if (!peek) {
        *link = r->next;
        r->next = nullptr;
      }
      return r;
    }
  }
  if (flags & RESP_QUEUED_ONLY)
    return nullptr;
  if (!(flags & RESP_NOWAIT))
    waitforinput(400);

  // After the first wait of up to 400 ms, each further frame must start within 3 ms, and no more
  // than kMaxFramesPerRequest are taken.
  for (int frames = 0; frames < kMaxFramesPerRequest && waitforinput(3); ++frames) {
    const char *f = st.connecttype == CT_tty ? readmsg() : recv_networkreader_packet();
    if (!f)
      return nullptr;
    mifare_response *r;
    if (f == st.notifz) {
      r = notification_reply(st);
    } else {
      const ReaderFamily *fam = current_family();
      if (!fam)
        not_implemented();
      r = fam->store(st);
    }
    if (!r)
      return nullptr;
    // Without RESP_PEEK a match goes straight to the caller and is never queued. With it, the
    // reply is queued first and that same object is then returned.
    if (r->cmd == cmd && !(flags & RESP_PEEK))
      return r;
    queue_append(r);
    if (r->cmd == cmd) {
      if (st.debugmsgs)
        out("POP %p : cmd=0x%02x / st=0x%02x / l=%d\n ", static_cast<void *>(r), r->cmd, r->status, r->len);
      return r;
    }
    if (!server_running)
      break;
  }
  return nullptr;
}

// --- writing ------------------------------------------------------------------

void form_sl500cmd0(int cmdcode)
{
  unsigned char *o = mifare_state.obuf;
  // SL500 frame head: two fixed bytes, a length of 5, three zero bytes, then the command high byte
  // first; cmdcode 0x0102 gives bytes 6 and 7 of 0x01 and 0x02.
  o[0] = 0xAA;
  o[1] = 0xBB;
  o[2] = 5;
  o[3] = 0;
  o[4] = 0;
  o[5] = 0;
  o[6] = static_cast<unsigned char>(cmdcode >> 8);
  o[7] = static_cast<unsigned char>(cmdcode);
}

void form_sl500cmd1(int cmdcode, int data)
{
  form_sl500cmd0(cmdcode);
  // One data byte makes the length 6, and that byte goes at offset 8.
  mifare_state.obuf[2] = 6;
  mifare_state.obuf[8] = static_cast<unsigned char>(data);
}

void form_cvcmd(int cmdcode, std::initializer_list<std::uint8_t> data)
{
  unsigned char *o = mifare_state.obuf;
  o[3] = static_cast<unsigned char>(cmdcode);
  o[4] = static_cast<unsigned char>(data.size());
  std::copy(data.begin(), data.end(), o + 5);
}

void form_hy805cmd(int cmdcode, const std::uint8_t *data, std::size_t n)
{
  unsigned char *o = mifare_state.obuf;
  // At most 250 data bytes are kept; the length byte is the data count plus 2, so 3 data bytes
  // give 5.
  n = std::min<std::size_t>(n, 250);
  o[1] = static_cast<unsigned char>(n + 2);
  o[2] = static_cast<unsigned char>(cmdcode);
  if (n)
    std::memcpy(o + 3, data, n);
}

void form_hy805cmd(int cmdcode, std::initializer_list<std::uint8_t> data)
{
  form_hy805cmd(cmdcode, data.begin(), data.size());
}

void sendbuf()
{
  MifareState &st = mifare_state;
  // The event pump runs before every command so the tray stays responsive during long exchanges.
  mifare_pump_events();
  const ReaderFamily *fam = current_family();
  if (!fam)
    not_implemented();

  std::vector<std::uint8_t> wire;
  if (!fam->frame || !fam->frame(st, wire)) {
    QERROR("can't send to this reader - not supported");
  } else {
    // A device that has gone was reported once; writing to it again would
    // only repeat that.
    if (!st.vanished) {
      std::size_t done = st.port.write_all(wire.data(), wire.size());
      if (done < wire.size()) {
        winioerror();
        MERROR_DEBUG("incomplete write! %d of %d", static_cast<int>(done), static_cast<int>(wire.size() - done));
      }
    }
    ++st.sendcnt;
    // The frame is counted and kept even when the device has vanished and nothing was written.
    st.last_frame = std::move(wire);
  }
  // Collect what the reader answers; a reply to command 0 is nobody's.
  if (mifare_response *r = mifare_get_response(0, 0))
    free_response(r);
}

int sendcmd()
{
  MifareState &st = mifare_state;
  const ReaderFamily *fam = current_family();
  int code = fam && fam->command_code ? fam->command_code(st) : -1;
  if (code < 0) {
    QERROR("unhandled hardware");
    mifare_exit(1);
  }
  out("SENDCMD:");

  int result = -1;
  // The first attempt is always made, so that what the stop sequence sends
  // (the locked prompt) still reaches the reader after the run flag dropped;
  // only the retries give way to a stop.
  for (int attempt = 0; attempt < st.max_tries - 1 && (attempt == 0 || server_running); ++attempt) {
    sendbuf();
    mifare_response *r = mifare_get_response(code, 0);
    if (r) {
      result = r->status;
      if (result) {
        mifare_perror(r);
        setStatus(STATUS_READER, -2);
      }
      setStatus(STATUS_READER, 2);
      free_response(r);
    } else {
      result = -1;
      if (st.debugmsgs) {
        QERROR("no response from card reader 0x%04x (%s)", code, cmdname(code));
        setStatus(STATUS_READER, -2);
      }
    }
    if (result == 0)
      break;
  }
  // Example: a run of -3 becomes 1 on a success; a run of 5 becomes 0 on a failure, and the next
  // failure makes it -1.
  if (result == 0)
    st.successes = st.successes < 0 ? 1 : std::min(st.successes + 1, 100);
  else
    st.successes = st.successes > 0 ? 0 : std::max(st.successes - 1, -100);
  if (st.successes <= 0)
    setStatus(STATUS_READER, -2);
  return result;
}

// --- the main loop's wait -------------------------------------------------------

int mifare_waitforinput(int msec)
{
  MifareState &st = mifare_state;
  mifare_pump_events();
  check_relay_timer();
  if (st.responses)
    return 1;
  // A family poll that returns a negative value hands the wait over to the plain link wait below.
  if (const ReaderFamily *fam = current_family(); fam && fam->poll) {
    int r = fam->poll(st, msec);
    if (r >= 0)
      return r;
  }
  return msec > 0 ? waitforinput(msec) : 0;
}

// --- names ----------------------------------------------------------------------

namespace {

const char *find_name(const CodeName *table, std::size_t n, int code)
{
  for (std::size_t i = 0; i < n; ++i)
    if (table[i].code == code)
      return table[i].name;
  return nullptr;
}

}  // namespace

const char *cmdname(int n)
{
  const ReaderFamily *fam = current_family();
  if (!fam || !fam->commands)
    return "";
  // The code is masked with the family's command mask before lookup. An unknown code is formatted
  // into a buffer that the next call overwrites.
  int code = n & fam->command_mask;
  if (const char *name = find_name(fam->commands, fam->ncommands, code))
    return name;
  char *buf = mifare_state.cmdname_buf;
  std::snprintf(buf, sizeof mifare_state.cmdname_buf, fam->command_fmt, code);
  return buf;
}

const char *statusname(int n)
{
  const ReaderFamily *fam = current_family();
  int code = n & 0xFF;
  if (fam && fam->statuses)
    if (const char *name = find_name(fam->statuses, fam->nstatuses, code))
      return name;
  // Status names use their own buffer, so one log line can hold both a command name and a status
  // name.
  char *buf = mifare_state.statusname_buf;
  std::snprintf(buf, sizeof mifare_state.statusname_buf, "(status 0x%02X)", code);
  return buf;
}

void mifare_perror_raw(const char *file, int line, const char *func, const mifare_response *resp)
{
  if (!resp)
    return;
  debug_error(file, line, func, "READER: %x.%x = %s:%s\n", resp->cmd, resp->status, cmdname(resp->cmd),
              statusname(resp->status));
}

// --- shared by the families ---------------------------------------------------

int poll_loop(MifareState &st, int &msec, void (*send_poll)())
{
  // Each round waits at most about 110 ms but takes 200 off the budget. msec = 500 gives three
  // polls (at 500, 300 and 100) before -1 is returned.
  while (msec > 10) {
    if (waitforinput(10))
      return 1;
    check_relay_timer();
    if (st.responses)
      return 1;
    send_poll();
    if (waitforinput(100))
      return 1;
    msec -= 200;
  }
  return -1;
}

void write_raw(const std::uint8_t *bytes, std::size_t n)
{
  MifareState &st = mifare_state;
  if (st.vanished)
    return;
  // A short write is reported through winioerror and is not retried.
  if (st.port.write_all(bytes, n) < n)
    winioerror();
}

mifare_response *exchange_retry_once(int cmd)
{
  sendbuf();
  mifare_response *r = mifare_get_response(cmd, 0);
  // A missing reply and a reply with a non-zero status both get one resend. The second result is
  // returned whatever it is.
  if (!r || r->status) {
    free_response(r);
    sendbuf();
    r = mifare_get_response(cmd, 0);
  }
  return r;
}
