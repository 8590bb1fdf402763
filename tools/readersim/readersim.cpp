// The simulator: pseudo-terminal, serving thread, records, and the readers'
// behaviour per family.
#include "readersim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "frames.h"

namespace readersim {

namespace {

constexpr int kWidth = 15;             // characters per display row
constexpr double kFrameGapMs = 50;     // a frame still incomplete this long after its last byte is short
constexpr double kDisplayHoldMs = 50;  // how long the top half of big text waits for its bottom half
constexpr int kSyncWaitMs = 2000;      // how long an API call waits for its bytes to go out
constexpr int kVpcdPort = 35963;       // vpcd's port unless its reader.conf says another

// The ATR of a contactless memory card as a PC/SC reader builds it (PC/SC
// part 3: a MIFARE Classic 1K), which the virtual card gives its reader.
const std::vector<uint8_t> kContactlessAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                              0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

// Status bytes the readers use here.  0x01 "No Tag" is also what a reader
// reports when asked for a card that is not there.
constexpr int kNoTag = 0x01;
constexpr int kDataRange = 0x14;  // "Data number out of range": malformed command data

const std::pair<int, speed_t> kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

int baud_of(speed_t s)
{
  for (auto &[baud, code] : kSpeeds)
    if (code == s)
      return baud;
  return 0;
}

speed_t code_of(int baud)
{
  for (auto &[b, code] : kSpeeds)
    if (b == baud)
      return code;
  return B9600;
}

std::string hex(const std::vector<uint8_t> &v, const char *sep = " ")
{
  std::string s;
  char buf[4];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", v[i]);
    if (i)
      s += sep;
    s += buf;
  }
  return s;
}

std::string hex_upper(const std::vector<uint8_t> &v)
{
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

std::string fmt_cmd(Family f, int cmd)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, f == Family::SL500 ? "0x%04x" : "0x%02x", cmd);
  return buf;
}

uint8_t xor_all(const std::vector<uint8_t> &v)
{
  uint8_t x = 0;
  for (uint8_t b : v)
    x ^= b;
  return x;
}

bool is_cv(Family f) { return f == Family::TE5000 || f == Family::CN5600 || f == Family::EL3000; }

// --- What a card looks like to the readers --------------------------------

bool seven(const std::vector<uint8_t> &uid) { return uid.size() == 7; }

std::vector<uint8_t> atqa(const std::vector<uint8_t> &uid)
{
  return seven(uid) ? std::vector<uint8_t>{0x44, 0x00} : std::vector<uint8_t>{0x04, 0x00};
}

uint8_t sak(const std::vector<uint8_t> &uid) { return seven(uid) ? 0x00 : 0x08; }

// The first cascade level: a 7-byte UID starts with the cascade tag 0x88.
// Followed by its check byte (BCC), as anticollision delivers it.
std::vector<uint8_t> cascade1(const std::vector<uint8_t> &uid)
{
  std::vector<uint8_t> v;
  if (seven(uid))
    v = {0x88, uid[0], uid[1], uid[2]};
  else
    v = uid;
  v.push_back(xor_all(v));
  return v;
}

// Block 0: MIFARE Classic (UID, BCC, SAK, ATQA, maker data) for 4-byte UIDs;
// for 7-byte UIDs the Ultralight layout, where bytes 0-2 and 4-7 are the UID
// and bytes 3 and 8 its check bytes.
std::vector<uint8_t> block(const std::vector<uint8_t> &uid, int n)
{
  std::vector<uint8_t> b(16, 0);
  if (n != 0)
    return b;
  if (seven(uid)) {
    // clang-format off
    b = {uid[0], uid[1], uid[2], static_cast<uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]),
         uid[3], uid[4], uid[5], uid[6], static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]),
         0x48,   0x00,   0x00,   0x00,  0x00, 0x00, 0x00};
    // clang-format on
  } else if (uid.size() == 4) {
    b = uid;
    b.push_back(xor_all(uid));
    b.push_back(sak(uid));
    auto a = atqa(uid);
    b.insert(b.end(), a.begin(), a.end());
    for (uint8_t m = 0x62; b.size() < 16; ++m)
      b.push_back(m);
  } else {
    std::copy_n(uid.begin(), std::min<size_t>(uid.size(), 16), b.begin());
  }
  return b;
}

uint64_t number_of(const std::vector<uint8_t> &uid)
{
  uint64_t n = 0;
  for (size_t i = 0; i < uid.size() && i < 8; ++i)
    n = n << 8 | uid[i];
  return n;
}

const char *lamp_name(Family f, int v)
{
  switch (v) {
    case 0:
      return "off";
    case 1:
      return "red";
    case 2:
      return "green";
    case 3:
      return f == Family::SL500 ? "yellow" : "red+green";
    default:
      return "?";
  }
}

}  // namespace

struct Simulator::Impl {
  explicit Impl(Family f) : family(f), t0(std::chrono::steady_clock::now()), speed(default_speed(f))
  {
    switch (f) {
      case Family::TE5000:
        version = "CV5600 V2.10";
        break;
      case Family::CN5600:
        version = "CN5600 V1.05";
        break;
      case Family::EL3000:
        version = "EL3XX V3.01";
        break;
      case Family::SL500:
        version = "SL500 V3.2";
        break;
      default:
        break;
    }
  }

  // --- Fixed after construction --------------------------------------------
  Family family;
  std::chrono::steady_clock::time_point t0;
  std::string path;
  int wake = -1;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  int master = -1, slave = -1;
  int watch = -1;    // inotify on the slave's node: the host's opens and closes
  int host_fds = 0;  // descriptors the host holds on the port

  // --- Serving-thread life and the tasks posted to it ----------------------
  bool serving = false, stop = false, hung = false;
  std::deque<std::pair<uint64_t, std::function<void()>>> tasks;
  uint64_t next_ticket = 0, executed_ticket = 0, done_ticket = 0;

  // Scheduled output: replies (maybe delayed), card events, timers.
  struct Item {
    double due = 0;
    uint64_t order = 0;
    std::vector<uint8_t> bytes;
    std::string what;
    bool raw_line = false;  // bypasses the speed model (the looped-back line)
    int speed_after = 0;
    std::function<void()> action;  // runs after the bytes are queued
  };
  std::vector<Item> schedule;
  uint64_t order = 0;

  struct Chunk {
    std::vector<uint8_t> wire;
    size_t off = 0;
    size_t sent_index = 0;
    uint64_t gen = 0;
  };
  std::deque<Chunk> outq;

  // --- Records ----------------------------------------------------------------
  std::vector<Received> rx;
  std::vector<Sent> tx;
  uint64_t records_gen = 0;

  // --- Parser -------------------------------------------------------------------
  std::deque<std::pair<uint8_t, double>> work;
  std::vector<uint8_t> pend;
  std::vector<double> pend_t;
  bool in_frame = false;
  double frame_deadline = 0;
  std::vector<uint8_t> noise;
  double noise_t0 = 0, noise_t1 = 0;
  bool mismatch_noted = false;

  // --- The reader ---------------------------------------------------------------
  int speed;
  bool silent = false, echo = false;
  std::string version, serial = "10042917";
  uint16_t device_id = 0;
  std::map<int, ReplyRule> rules;
  std::map<int, uint8_t> last_seq;
  std::optional<std::vector<uint8_t>> card;
  bool card_reported = false;
  bool read_mode = false;
  uint8_t readmode_seq = 0x80;

  struct Cell {
    uint8_t raw = ' ';
    char ch = ' ';
    bool big = false;
  };
  std::array<std::array<Cell, kWidth>, 2> disp{};  // [0] top row (row byte 1), [1] bottom row
  bool display_hold = false;
  double display_deadline = 0;

  Outputs out;
  uint64_t output_gen = 0;

  // --- The virtual card (PCSC) -----------------------------------------------
  int vpcd_port = kVpcdPort;
  int vicc = -1;                 // the card's connection to the virtual reader's driver
  std::vector<uint8_t> vicc_in;  // what the driver sent that is not yet a whole message

  Listener listener;
  std::vector<std::tuple<EventKind, double, std::string>> events;

  double now() const
  {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  void event(std::string text) { events.emplace_back(EventKind::Output, now(), std::move(text)); }

  // ----------------------------------------------------------------------------
  // Port speeds

  int host_speed(bool input_side) const
  {
    if (master < 0)
      return 0;
    termios t{};
    if (tcgetattr(master, &t) != 0)
      return 0;
    speed_t s = input_side ? cfgetispeed(&t) : cfgetospeed(&t);
    if (s == 0)
      s = cfgetospeed(&t);
    return baud_of(s);
  }

  void set_speed_now(int baud)
  {
    if (baud == speed)
      return;
    speed = baud;
    event("speed " + std::to_string(baud) + " baud");
  }

  // ----------------------------------------------------------------------------
  // Output

  void at(double due, Item item)
  {
    item.due = due;
    item.order = ++order;
    schedule.push_back(std::move(item));
  }

  void send_now(std::vector<uint8_t> bytes, std::string what, bool raw_line = false)
  {
    Item it;
    it.bytes = std::move(bytes);
    it.what = std::move(what);
    it.raw_line = raw_line;
    at(now(), std::move(it));
  }

  void timer(double due, std::function<void()> fn)
  {
    Item it;
    it.action = std::move(fn);
    at(due, std::move(it));
  }

  void queue_bytes(const std::vector<uint8_t> &bytes, const std::string &what, bool raw_line)
  {
    if (bytes.empty() || master < 0)
      return;
    Sent s;
    s.raw = bytes;
    s.what = what;
    s.t_first_ms = s.t_last_ms = -1;
    Chunk c;
    c.wire = bytes;
    if (!raw_line) {
      const int hs = host_speed(true);
      if (hs != 0 && hs != speed) {
        // The host's UART samples our bits at its own rate.
        c.wire = uart_resample(bytes, speed, hs);
        s.speed_mismatch = true;
      }
    }
    c.sent_index = tx.size();
    c.gen = records_gen;
    tx.push_back(std::move(s));
    if (c.wire.empty()) {  // nothing the host's UART could make out
      tx.back().t_first_ms = tx.back().t_last_ms = now();
      return;
    }
    outq.push_back(std::move(c));
  }

  void run_due()
  {
    // Items due now or earlier, in due order, then in the order scheduled.
    for (;;) {
      const double t = now();
      auto it = std::min_element(schedule.begin(), schedule.end(), [](const Item &a, const Item &b) {
        return a.due < b.due || (a.due == b.due && a.order < b.order);
      });
      if (it == schedule.end() || it->due > t)
        return;
      Item item = std::move(*it);
      schedule.erase(it);
      if (!item.bytes.empty())
        queue_bytes(item.bytes, item.what, item.raw_line);
      if (item.speed_after)
        set_speed_now(item.speed_after);
      if (item.action)
        item.action();
    }
  }

  void write_out()
  {
    while (!outq.empty() && master >= 0) {
      Chunk &c = outq.front();
      const double t = now();
      ssize_t n = ::write(master, c.wire.data() + c.off, c.wire.size() - c.off);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return;  // EAGAIN: the host's input queue is full; poll for room
      }
      const bool first = c.off == 0;
      c.off += static_cast<size_t>(n);
      const bool current = c.gen == records_gen && c.sent_index < tx.size();
      if (current && first)
        tx[c.sent_index].t_first_ms = t;
      if (c.off < c.wire.size())
        continue;
      if (current) {
        Sent &s = tx[c.sent_index];
        s.t_last_ms = now();
        events.emplace_back(EventKind::Sent, s.t_first_ms,
                            "TX " + hex(s.raw) + "  (" + s.what + (s.speed_mismatch ? ", wrong speed" : "") + ")");
      }
      outq.pop_front();
    }
  }

  // ----------------------------------------------------------------------------
  // Input

  void record(Received r, const std::string &note)
  {
    events.emplace_back(EventKind::Received, r.t_first_ms, "RX " + hex(r.raw) + "  (" + note + ")");
    rx.push_back(std::move(r));
    cv.notify_all();
  }

  void flush_noise()
  {
    if (noise.empty())
      return;
    Received r;
    r.t_first_ms = noise_t0;
    r.t_last_ms = noise_t1;
    r.raw = std::move(noise);
    noise.clear();
    record(std::move(r), "unframed");
  }

  void take_noise(uint8_t b, double t)
  {
    if (noise.empty())
      noise_t0 = t;
    noise.push_back(b);
    noise_t1 = t;
  }

  void drop_partial(const char *why)
  {
    if (!pend.empty()) {
      Received r;
      r.t_first_ms = pend_t.front();
      r.t_last_ms = pend_t.back();
      r.raw = std::move(pend);
      record(std::move(r), why);
    }
    pend.clear();
    pend_t.clear();
    in_frame = false;
  }

  void on_bytes(const uint8_t *p, size_t n, double t)
  {
    std::vector<uint8_t> bytes(p, p + n);
    if (echo) {
      // A looped-back line: what the host sends comes straight back, at the
      // host's own speed, whatever the reader's.
      send_now(bytes, "echo", true);
    }
    const int hs = host_speed(false);
    if (!echo && hs != 0 && hs != speed) {
      // The reader's UART cannot make sense of bytes at another speed: the
      // chunk is garbage to it and any frame in progress is broken.
      flush_noise();
      drop_partial("short frame");
      Received r;
      r.t_first_ms = r.t_last_ms = t;
      r.raw = std::move(bytes);
      r.speed_mismatch = true;
      record(std::move(r), "wrong speed");
      if (!mismatch_noted)
        event("host port at " + std::to_string(hs) + " baud, reader at " + std::to_string(speed) +
              " baud: not understood");
      mismatch_noted = true;
      return;
    }
    mismatch_noted = false;
    for (uint8_t b : bytes)
      work.emplace_back(b, t);
    pump();
    flush_noise();
    if (in_frame)
      frame_deadline = t + kFrameGapMs;
  }

  // Examines the waiting bytes one by one; whole frames come off the front
  // of pend.  Bytes after a frame's end, or after a start byte that turned
  // out to be noise, go back to the front of the work list.
  void pump()
  {
    while (!work.empty()) {
      const auto [b, t] = work.front();
      work.pop_front();
      if (!in_frame) {
        if (!is_start_byte(family, b)) {
          take_noise(b, t);
          continue;
        }
        flush_noise();
        in_frame = true;
      }
      pend.push_back(b);
      pend_t.push_back(t);
      HostFrame f = check_host_frame(family, pend.data(), pend.size());
      if (f.verdict == Verdict::NeedMore)
        continue;
      const size_t used = f.verdict == Verdict::NotAFrame ? 1 : f.used;
      for (size_t i = pend.size(); i-- > used;)
        work.emplace_front(pend[i], pend_t[i]);
      if (f.verdict == Verdict::NotAFrame) {
        take_noise(pend[0], pend_t[0]);
      } else {
        Received r;
        r.t_first_ms = pend_t.front();
        r.t_last_ms = pend_t[used - 1];
        r.raw.assign(pend.begin(), pend.begin() + static_cast<long>(used));
        r.valid = f.verdict == Verdict::Valid;
        r.seq = f.seq;
        if (r.valid) {
          r.cmd = f.cmd;
          r.data = f.data;
          r.device_id = f.device_id;
        }
        pend.clear();
        pend_t.clear();
        in_frame = false;
        if (r.valid) {
          Received copy = r;
          record(std::move(r), "command " + fmt_cmd(family, f.cmd));
          handle(copy);
        } else {
          record(std::move(r), "bad frame");
        }
        continue;
      }
      pend.clear();
      pend_t.clear();
      in_frame = false;
    }
  }

  // ----------------------------------------------------------------------------
  // Answers

  struct Answer {
    int status = 0;
    std::vector<uint8_t> data;
    std::function<void()> effect;  // what the reader does; skipped when the command is refused
    int speed_after = 0;           // switch after the answer is out
    std::function<void()> after;   // runs after the answer is queued
  };

  static Answer refuse(int status)
  {
    Answer a;
    a.status = status;
    return a;
  }

  std::optional<ReplyRule> take_rule(int cmd)
  {
    auto it = rules.find(cmd);
    if (it == rules.end())
      return std::nullopt;
    ReplyRule r = it->second;
    if (it->second.times > 0 && --it->second.times == 0)
      rules.erase(it);
    if (r.times == 0) {
      rules.erase(cmd);
      return std::nullopt;
    }
    return r;
  }

  void handle(const Received &f)
  {
    if (is_cv(family))
      last_seq[f.cmd] = f.seq;
    const bool bottom_half = family == Family::HY805 && f.cmd == 0x44 && !f.data.empty() && f.data[0] == 0;
    if (display_hold && !bottom_half)
      show_display();
    if (echo)
      return;  // nobody is on the line
    std::optional<ReplyRule> rule = take_rule(f.cmd);
    if (silent || (rule && rule->silent))
      return;
    Answer a = answer(f);
    const bool refused = rule && rule->status != 0;
    if (rule) {
      if (refused) {
        a.status = rule->status;
        a.data.clear();
      }
      if (rule->data)
        a.data = *rule->data;
    }
    if (!refused && a.effect)
      a.effect();
    Item it;
    it.bytes = reader_frame(family, f.cmd, a.status, a.data, f.seq, device_id);
    it.what = "reply " + fmt_cmd(family, f.cmd);
    if (!refused) {
      it.speed_after = a.speed_after;
      it.action = std::move(a.after);
    }
    at(now() + (rule ? std::max(rule->delay_ms, 0) : 0), std::move(it));
  }

  Answer answer(const Received &f)
  {
    switch (family) {
      case Family::HY805:
        return answer_hy805(f);
      case Family::SL500:
        return answer_sl500(f);
      case Family::TE5000:
      case Family::CN5600:
      case Family::EL3000:
        return answer_cv(f);
      default:
        return {};
    }
  }

  Answer card_or_no_tag(std::vector<uint8_t> data)
  {
    Answer a;
    if (card)
      a.data = std::move(data);
    else
      a.status = kNoTag;
    return a;
  }

  std::vector<uint8_t> hy805_card_data() const
  {
    // The serial as the first cascade level delivers it (4-byte UID and BCC,
    // or the cascade tag, three UID bytes and BCC), then the ATQA.
    auto d = cascade1(*card);
    auto q = atqa(*card);
    d.insert(d.end(), q.begin(), q.end());
    return d;
  }

  Answer answer_hy805(const Received &f)
  {
    const auto &d = f.data;
    Answer a;
    switch (f.cmd) {
      case 0x01:  // Select Card
        return card ? card_or_no_tag(hy805_card_data()) : card_or_no_tag({});
      case 0x03:  // ReadDataBlock
        if (d.empty())
          break;
        return card ? card_or_no_tag(block(*card, d[0])) : card_or_no_tag({});
      case 0x43:  // Clear Display
        a.effect = [this] {
          disp = {};
          show_display();
        };
        return a;
      case 0x44: {  // Display English: row byte (1 top, 0 bottom), pixel column, characters
        if (d.size() < 2)
          break;
        if (d[0] > 1)
          return refuse(0x24);
        if (d[1] > 127)
          return refuse(0x25);
        a.effect = [this, d] { write_display(d[0] == 1 ? 0 : 1, d[1], {d.begin() + 2, d.end()}); };
        return a;
      }
      case 0x49:  // Backlight/relay: state bits (0 backlight, 1 relay), duration in tenths
        if (d.size() < 2)
          break;
        a.effect = [this, d] { set_outputs((d[0] & 2) != 0, (d[0] & 1) != 0, d[1]); };
        return a;
      case 0x4B:  // Beeper, tenths of a second
        if (d.empty())
          break;
        a.effect = [this, d] { beep(d[0] * 100); };
        return a;
      case 0x4C: {  // Set Clock: hour, minute, second, year % 100, month, day
        if (d.size() < 6)
          break;
        if (d[0] > 23)
          return refuse(0x2C);
        if (d[1] > 59)
          return refuse(0x2D);
        if (d[2] > 59)
          return refuse(0x2E);
        if (d[3] > 99)
          return refuse(0x31);
        if (d[4] < 1 || d[4] > 12)
          return refuse(0x32);
        if (d[5] < 1 || d[5] > 31)
          return refuse(0x33);
        a.effect = [this, d] {
          char buf[32];
          std::snprintf(buf, sizeof buf, "20%02d-%02d-%02d %02d:%02d:%02d", d[3], d[4], d[5], d[0], d[1], d[2]);
          out.clock = buf;
          event(std::string("clock set to ") + buf);
        };
        return a;
      }
      case 0x4E:  // Red LED
      case 0x4F:  // Green LED
        if (d.empty())
          break;
        a.effect = [this, d, red = f.cmd == 0x4E] {
          event(std::string(red ? "red" : "green") + " LED " + (d[0] ? "ON" : "OFF"));
        };
        return a;
      default:
        return a;
    }
    return refuse(kDataRange);
  }

  Answer answer_sl500(const Received &f)
  {
    const auto &d = f.data;
    Answer a;
    switch (f.cmd) {
      case 0x0102:  // Mifare-ReqA: the card event while a card is there
        return card ? card_or_no_tag(atqa(*card)) : card_or_no_tag({});
      case 0x0202:  // Mifare Anticollision: serial and BCC
        return card ? card_or_no_tag(cascade1(*card)) : card_or_no_tag({});
      case 0x0302:  // Mifare Select Card: SAK
        return card ? card_or_no_tag({sak(*card)}) : card_or_no_tag({});
      case 0x0802:  // mifare Read Block
        if (d.empty())
          break;
        return card ? card_or_no_tag(block(*card, d[0])) : card_or_no_tag({});
      case 0x1202:  // ultralight get serial number
        return card ? card_or_no_tag(*card) : card_or_no_tag({});
      case 0x0401:  // Get Model
        a.data.assign(version.begin(), version.end());
        return a;
      case 0x0301:  // Get Device ID
        a.data = {static_cast<uint8_t>(device_id >> 8), static_cast<uint8_t>(device_id & 0xFF)};
        return a;
      case 0x0201:  // Set Device ID
        if (d.size() < 2)
          break;
        a.effect = [this, d] { device_id = static_cast<uint16_t>(d[0] << 8 | d[1]); };
        return a;
      case 0x0601:  // Sound Buzzer, hundredths of a second
        if (d.empty())
          break;
        a.effect = [this, d] { beep(d[0] * 10); };
        return a;
      case 0x0701:  // LED colour
        if (d.empty())
          break;
        a.effect = [this, d] { set_lamp(d[0]); };
        return a;
      default:
        return a;
    }
    return refuse(kDataRange);
  }

  Answer answer_cv(const Received &f)
  {
    const auto &d = f.data;
    Answer a;
    switch (f.cmd) {
      case 0x0A:  // version
        a.data.assign(version.begin(), version.end());
        return a;
      case 0x09:  // serial number
        a.data.assign(serial.begin(), serial.end());
        return a;
      case 0x07: {  // line speed: 00, code 1..5; answered at the old speed, then switched
        const int sp = d.size() >= 2 ? cv_speed_from_code(d[1]) : 0;
        if (!sp)
          return refuse(kDataRange);
        a.speed_after = sp;
        return a;
      }
      case 0x24:  // lamp: 00, value
        if (d.size() < 2)
          break;
        a.effect = [this, d] { set_lamp(d[1]); };
        return a;
      case 0x26:  // beeper: 00 04 n 00 m 00 01
        if (d.size() < 7)
          break;
        a.effect = [this, d] {
          // The EL3000 counts tenths less one in byte 4; the others 200 ms steps in byte 2.
          beep(family == Family::EL3000 ? (d[4] + 1) * 100 : d[2] * 200);
        };
        return a;
      case 0x29:  // CN5600 relay: 00, whole seconds (0: off)
        if (family != Family::CN5600)
          return a;
        if (d.size() < 2)
          break;
        a.effect = [this, d] { set_outputs(d[1] != 0, out.backlight, d[1] * 10); };
        return a;
      case 0x12:  // EL3000 read mode: from now on cards are reported unasked
        if (family != Family::EL3000)
          return a;
        a.effect = [this, seq = f.seq] {
          if (!read_mode)
            event("read mode on");
          read_mode = true;
          readmode_seq = seq;
        };
        a.after = [this] {
          if (card && !card_reported)
            report_el3000();
        };
        return a;
      case 0x98:  // TE5000 card poll
        if (family != Family::TE5000)
          return a;
        return card ? card_or_no_tag(*card) : card_or_no_tag({});
      case 0x3D:  // CN5600 card poll: six bytes of card type, then the UID
        if (family != Family::CN5600)
          return a;
        if (!card)
          return card_or_no_tag({});
        {
          auto q = atqa(*card);
          std::vector<uint8_t> v = {0x00, 0x01, q[0], q[1], sak(*card), static_cast<uint8_t>(card->size())};
          v.insert(v.end(), card->begin(), card->end());
          return card_or_no_tag(std::move(v));
        }
      default:
        return a;
    }
    return refuse(kDataRange);
  }

  void report_el3000()
  {
    card_reported = true;
    send_now(reader_frame(family, 0x12, 0, *card, readmode_seq), "card report");
  }

  // ----------------------------------------------------------------------------
  // Cards

  void present(std::vector<uint8_t> uid)
  {
    card = uid;
    card_reported = false;
    event("card " + hex_upper(uid) + " presented");
    if (echo)
      return;  // no reader on a looped-back line
    switch (family) {
      case Family::HY805:
        card_reported = true;
        send_now(reader_frame(family, 0x01, 0, hy805_card_data()), "card event");
        break;
      case Family::EL3000:
        if (read_mode)
          report_el3000();
        break;
      case Family::Wiegand:
        card_reported = true;
        send_now(wiegand_pulse_bytes(wiegand_bits(static_cast<int>(uid.size()) * 8 + 2, number_of(uid))), "wiegand");
        break;
      case Family::ASCII: {
        card_reported = true;
        std::string line = hex_upper(uid) + "\r\n";
        send_now({line.begin(), line.end()}, "ascii");
        break;
      }
      case Family::Binary:
        card_reported = true;
        send_now(uid, "binary");
        break;
      case Family::PCSC:
        card_reported = true;
        vicc_connect();
        break;
      default:
        break;  // polled readers answer when asked
    }
  }

  // ----------------------------------------------------------------------------
  // The virtual card: a TCP client of vpcd, which is the card's reader.

  void vicc_connect()
  {
    vicc_disconnect();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(vpcd_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      event("card: no virtual reader at 127.0.0.1:" + std::to_string(vpcd_port) + " (" + std::strerror(errno) + ")");
      if (fd >= 0)
        ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    vicc = fd;
    vicc_in.clear();
    Sent s;
    s.t_first_ms = s.t_last_ms = now();
    s.what = "card event";
    tx.push_back(std::move(s));
  }

  void vicc_disconnect()
  {
    if (vicc >= 0)
      ::close(vicc);
    vicc = -1;
    vicc_in.clear();
  }

  void vicc_send(const std::vector<uint8_t> &message, const std::string &what)
  {
    if (vicc < 0)
      return;
    std::vector<uint8_t> wire = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    wire.insert(wire.end(), message.begin(), message.end());
    Sent s;
    s.t_first_ms = now();
    for (size_t done = 0; done < wire.size();) {
      ssize_t n = ::send(vicc, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p{vicc, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    s.t_last_ms = now();
    s.raw = message;
    s.what = what;
    events.emplace_back(EventKind::Sent, s.t_first_ms, "TX " + hex(message) + "  (" + what + ")");
    tx.push_back(std::move(s));
  }

  // What the driver sent: whole messages are answered; the end of the
  // connection takes the card away.
  void vicc_read()
  {
    uint8_t buf[1024];
    for (;;) {
      ssize_t n = ::read(vicc, buf, sizeof buf);
      if (n > 0) {
        vicc_in.insert(vicc_in.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        event("the virtual reader closed the card's connection");
        vicc_disconnect();
        return;
      }
      break;
    }
    while (vicc_in.size() >= 2) {
      const size_t len = static_cast<size_t>(vicc_in[0] << 8 | vicc_in[1]);
      if (vicc_in.size() < 2 + len)
        break;
      std::vector<uint8_t> message(vicc_in.begin() + 2, vicc_in.begin() + 2 + static_cast<long>(len));
      vicc_in.erase(vicc_in.begin(), vicc_in.begin() + 2 + static_cast<long>(len));
      vicc_message(message);
    }
  }

  // One byte is the driver's control (0 power off, 1 power on, 2 reset, 4
  // the ATR, which alone is answered); more is an APDU for the card.
  void vicc_message(const std::vector<uint8_t> &m)
  {
    if (m.size() == 1) {
      if (m[0] == 0x04)
        vicc_send(kContactlessAtr, "atr");
      return;
    }
    Received r;
    r.t_first_ms = r.t_last_ms = now();
    r.raw = m;
    r.valid = m.size() >= 4;
    r.cmd = r.valid ? m[1] : -1;
    r.data = m;
    record(r, r.valid ? "apdu " + hex(m) : "short apdu");
    if (!r.valid || !card)
      return;
    std::optional<ReplyRule> rule = take_rule(r.cmd);
    if (silent || (rule && rule->silent))
      return;
    std::vector<uint8_t> answer;
    if (rule && rule->status) {
      answer = {static_cast<uint8_t>(rule->status >> 8), static_cast<uint8_t>(rule->status)};
    } else if (rule && rule->data) {
      answer = *rule->data;
      answer.insert(answer.end(), {0x90, 0x00});
    } else if (m.size() >= 4 && m[0] == 0xFF && m[1] == 0xCA && m[2] == 0x00) {
      answer = *card;  // get data: the UID
      answer.insert(answer.end(), {0x90, 0x00});
    } else {
      answer = {0x6D, 0x00};  // instruction not supported
    }
    Item it;
    it.action = [this, answer] {
      if (vicc >= 0) {
        vicc_send(answer, "apdu answer");
        event("apdu " + hex(answer, "") + " answered");
      }
    };
    at(now() + (rule ? std::max(rule->delay_ms, 0) : 0), std::move(it));
  }

  // ----------------------------------------------------------------------------
  // Outputs

  void beep(int ms)
  {
    out.beeps_ms.push_back(ms);
    event("beep " + std::to_string(ms) + " ms");
  }

  void set_lamp(int v)
  {
    if (v != out.lamp)
      event(std::string("lamp ") + lamp_name(family, v));
    out.lamp = v;
  }

  // The reader switches its outputs off by itself when the duration runs out.
  void set_outputs(bool relay, bool backlight, int tenths)
  {
    char buf[64];
    if (relay && (!out.relay || tenths != out.relay_duration)) {
      if (tenths)
        std::snprintf(buf, sizeof buf, "relay ON for %.1f s", tenths / 10.0);
      else
        std::snprintf(buf, sizeof buf, "relay ON");
      event(buf);
    }
    if (!relay && out.relay)
      event("relay OFF");
    if (backlight != out.backlight)
      event(backlight ? "backlight ON" : "backlight OFF");
    out.relay = relay;
    out.backlight = backlight;
    out.relay_duration = tenths;
    const uint64_t gen = ++output_gen;
    if (tenths > 0 && (relay || backlight))
      timer(now() + tenths * 100.0, [this, gen] {
        if (gen == output_gen)
          set_outputs(false, false, 0);
      });
  }

  void write_display(int row, int col, const std::vector<uint8_t> &chars)
  {
    const int start = (col + 4) / 8;  // 8-pixel characters
    for (size_t i = 0; i < chars.size(); ++i) {
      const size_t pos = static_cast<size_t>(start) + i;
      if (pos >= kWidth)
        break;
      const uint8_t b = chars[i];
      disp[row][pos] = Cell{b, b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.', false};
    }
    bool glyphs = !chars.empty();
    if (row == 0) {
      // Top halves of big text are even glyph codes (2c + 68); wait briefly
      // for the bottom half before showing anything.
      for (uint8_t b : chars)
        glyphs = glyphs && (b & 1) == 0;
      if (glyphs) {
        display_hold = true;
        display_deadline = now() + kDisplayHoldMs;
        return;
      }
      show_display();
      return;
    }
    // Bottom halves (2c + 69) under their top halves make big characters.
    for (size_t i = 0; i < chars.size() && start + i < kWidth; ++i)
      glyphs = glyphs && static_cast<uint8_t>(disp[0][start + i].raw + 1) == chars[i] && (chars[i] & 1);
    if (glyphs) {
      for (size_t i = 0; i < chars.size() && start + i < kWidth; ++i) {
        const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(chars[i] - 69) >> 1);
        const char ch = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        disp[0][start + i].ch = disp[1][start + i].ch = ch;
        disp[0][start + i].big = disp[1][start + i].big = true;
      }
    }
    show_display();
  }

  std::array<std::string, 2> rows() const
  {
    std::array<std::string, 2> r;
    for (int i = 0; i < 2; ++i)
      for (const Cell &c : disp[i])
        r[i] += c.ch;
    return r;
  }

  bool any_big() const
  {
    for (const auto &row : disp)
      for (const Cell &c : row)
        if (c.big)
          return true;
    return false;
  }

  void show_display()
  {
    display_hold = false;
    auto r = rows();
    event("display: |" + r[0] + "|" + (any_big() ? "  big text" : "") + "\n         |" + r[1] + "|");
  }

  // ----------------------------------------------------------------------------
  // Serving thread

  void run()
  {
    std::unique_lock<std::mutex> lk(mu);
    uint8_t buf[4096];
    while (!stop) {
      while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task.second();
        executed_ticket = task.first;
        if (stop)
          break;
      }
      if (stop)
        break;
      const double t = now();
      if (in_frame && t >= frame_deadline)
        drop_partial("short frame");
      if (display_hold && t >= display_deadline)
        show_display();
      run_due();
      write_out();
      if (outq.empty() && done_ticket != executed_ticket) {
        done_ticket = executed_ticket;
        cv.notify_all();
      }

      double next = -1;
      auto consider = [&](double d) { next = next < 0 ? d : std::min(next, d); };
      for (const Item &it : schedule)
        consider(it.due);
      if (in_frame)
        consider(frame_deadline);
      if (display_hold)
        consider(display_deadline);
      int timeout = -1;
      if (next >= 0)
        timeout = std::max(0, static_cast<int>(next - now() + 0.999));

      pollfd fds[4] = {{master, static_cast<short>(POLLIN | (outq.empty() ? 0 : POLLOUT)), 0},
                       {wake, POLLIN, 0},
                       {watch, POLLIN, 0},
                       {vicc, POLLIN, 0}};
      auto ev = std::move(events);
      events.clear();
      Listener l = listener;
      lk.unlock();
      if (l)
        for (auto &[kind, when, text] : ev)
          l(kind, when, text);
      int pr = ::poll(fds, 4, timeout);
      lk.lock();
      if (pr < 0)
        continue;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        while (::read(wake, &v, sizeof v) > 0) {
        }
      }
      if (master < 0)
        break;
      if (watch >= 0 && (fds[2].revents & POLLIN))
        host_opens_and_closes();
      if (vicc >= 0 && vicc == fds[3].fd && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)))
        vicc_read();
      if (fds[0].revents & POLLIN) {
        for (;;) {
          ssize_t n = ::read(master, buf, sizeof buf);
          if (n > 0) {
            on_bytes(buf, static_cast<size_t>(n), now());
            continue;
          }
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0 && errno != EAGAIN)
            close_line();
          break;
        }
      } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
        close_line();
      }
    }
    serving = false;
    auto ev = std::move(events);
    events.clear();
    Listener l = listener;
    cv.notify_all();
    lk.unlock();
    if (l)
      for (auto &[kind, when, text] : ev)
        l(kind, when, text);
  }

  // A real serial port forgets exclusive use (TIOCEXCL) at its last close;
  // a pseudo-terminal keeps it as long as the master lives, which would
  // lock an unprivileged host out of its own port after a close and reopen
  // (a port scan, an installer following a speed change).  So the line is
  // released here when the host's last descriptor closes.
  void host_opens_and_closes()
  {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0)
        return;
      for (char *p = buf; p < buf + n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(p);
        if (e->mask & IN_OPEN) {
          if (++host_fds == 1)
            event("port opened by the host");
        } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
          if (host_fds > 0 && --host_fds == 0) {
            if (slave >= 0)
              ::ioctl(slave, TIOCNXCL);
            event("port closed by the host");
          }
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  void close_line()
  {
    if (master >= 0)
      ::close(master);
    if (slave >= 0)
      ::close(slave);
    master = slave = -1;
    outq.clear();
    hung = true;
    stop = true;
  }

  uint64_t post(std::function<void()> fn)
  {
    std::lock_guard<std::mutex> g(mu);
    if (!serving || stop)
      return 0;
    const uint64_t ticket = ++next_ticket;
    tasks.emplace_back(ticket, std::move(fn));
    const uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
    }
    return ticket;
  }

  // Waits until the task ran and its bytes went out.
  void wait_done(uint64_t ticket)
  {
    if (!ticket)
      return;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(kSyncWaitMs), [&] { return done_ticket >= ticket || !serving; });
  }

  void call(std::function<void()> fn) { wait_done(post(std::move(fn))); }
};

// ------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(Family family) : impl_(std::make_unique<Impl>(family))
{
  Impl &s = *impl_;
  int m = -1, sl = -1;
  if (::openpty(&m, &sl, nullptr, nullptr, nullptr) != 0)
    return;
  // Children (a door controller under test) must not inherit the master:
  // it would keep the line alive after a hang-up.
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(sl, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  termios t{};
  ::tcgetattr(sl, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  ::cfsetspeed(&t, code_of(s.speed));
  ::tcsetattr(sl, TCSANOW, &t);
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    ::close(sl);
    return;
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    ::close(m);
    ::close(sl);
    return;
  }
  s.path = name;
  // Without the watch everything works but exclusive use outlives a close.
  s.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.watch >= 0 && ::inotify_add_watch(s.watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(s.watch);
    s.watch = -1;
  }
  s.master = m;
  s.slave = sl;
  s.serving = true;
  s.thread = std::thread([&s] { s.run(); });
}

Simulator::~Simulator()
{
  Impl &s = *impl_;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stop = true;
  }
  if (s.wake >= 0) {
    const uint64_t one = 1;
    if (::write(s.wake, &one, sizeof one) < 0) {
    }
  }
  if (s.thread.joinable())
    s.thread.join();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.master >= 0)
    ::close(s.master);
  if (s.slave >= 0)
    ::close(s.slave);
  if (s.wake >= 0)
    ::close(s.wake);
  if (s.watch >= 0)
    ::close(s.watch);
  s.vicc_disconnect();
}

bool Simulator::host_open() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->host_fds > 0;
}

const std::string &Simulator::path() const { return impl_->path; }
Family Simulator::family() const { return impl_->family; }
double Simulator::now_ms() const { return impl_->now(); }

bool Simulator::ok() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->serving;
}

void Simulator::on_command(int cmd, ReplyRule rule)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->rules[cmd] = std::move(rule);
}

void Simulator::clear_rule(int cmd)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->rules.erase(cmd);
}

void Simulator::set_silent(bool on)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->silent = on;
}

void Simulator::set_echo(bool on)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->echo = on;
}

void Simulator::set_version(std::string text)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->version = std::move(text);
}

void Simulator::set_serial(std::string text)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->serial = std::move(text);
}

void Simulator::set_vpcd_port(int port)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->vpcd_port = port;
}

void Simulator::set_device_id(uint16_t id)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->device_id = id;
}

void Simulator::present_card(std::vector<uint8_t> uid)
{
  impl_->call([this, uid = std::move(uid)] { impl_->present(uid); });
}

void Simulator::remove_card()
{
  impl_->call([this] {
    if (impl_->card)
      impl_->event("card removed");
    impl_->vicc_disconnect();
    impl_->card.reset();
    impl_->card_reported = false;
  });
}

std::optional<std::vector<uint8_t>> Simulator::card() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->card;
}

void Simulator::send_ascii(std::string bytes)
{
  impl_->call([this, b = std::move(bytes)] { impl_->send_now({b.begin(), b.end()}, "ascii"); });
}

void Simulator::send_binary(std::vector<uint8_t> bytes)
{
  impl_->call([this, b = std::move(bytes)] { impl_->send_now(b, "binary"); });
}

void Simulator::send_wiegand(std::vector<uint8_t> pulse_bytes)
{
  impl_->call([this, b = std::move(pulse_bytes)] { impl_->send_now(b, "wiegand"); });
}

void Simulator::send_raw(std::vector<uint8_t> bytes)
{
  impl_->call([this, b = std::move(bytes)] { impl_->send_now(b, "raw"); });
}

void Simulator::send_frame(int cmd, int status, std::vector<uint8_t> data, int seq)
{
  impl_->call([this, cmd, status, d = std::move(data), seq] {
    Impl &s = *impl_;
    uint8_t sq = 0x80;
    if (seq >= 0) {
      sq = static_cast<uint8_t>(seq);
    } else if (auto it = s.last_seq.find(cmd); it != s.last_seq.end()) {
      sq = it->second;
    }
    s.send_now(reader_frame(s.family, cmd, status, d, sq, s.device_id), "frame " + fmt_cmd(s.family, cmd));
  });
}

void Simulator::set_speed(int baud)
{
  impl_->call([this, baud] { impl_->set_speed_now(baud); });
}

int Simulator::speed() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->speed;
}

int Simulator::host_speed() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->host_speed(false);
}

void Simulator::hang_up()
{
  impl_->call([this] {
    impl_->event("hang-up: port closed");
    impl_->close_line();
  });
  if (impl_->thread.joinable())
    impl_->thread.join();
}

bool Simulator::hung_up() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->hung;
}

std::vector<Received> Simulator::received() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->rx;
}

std::vector<Sent> Simulator::sent() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->tx;
}

size_t Simulator::received_count() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->rx.size();
}

void Simulator::clear_records()
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->rx.clear();
  impl_->tx.clear();
  ++impl_->records_gen;
}

bool Simulator::wait_for(const std::function<bool(const Received &)> &pred, int timeout_ms, Received *out, size_t from)
{
  Impl &s = *impl_;
  std::unique_lock<std::mutex> lk(s.mu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t i = from;
  for (;;) {
    for (; i < s.rx.size(); ++i) {
      if (pred(s.rx[i])) {
        if (out)
          *out = s.rx[i];
        return true;
      }
    }
    if (!s.serving)
      return false;
    if (s.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (; i < s.rx.size(); ++i)
        if (pred(s.rx[i])) {
          if (out)
            *out = s.rx[i];
          return true;
        }
      return false;
    }
    if (i > s.rx.size())
      i = s.rx.size();  // records were cleared meanwhile
  }
}

std::array<std::string, 2> Simulator::display() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->rows();
}

bool Simulator::display_big() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->any_big();
}

Outputs Simulator::outputs() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->out;
}

bool Simulator::read_mode() const
{
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->read_mode;
}

void Simulator::set_listener(Listener listener)
{
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->listener = std::move(listener);
}

}  // namespace readersim
