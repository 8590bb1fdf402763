// readersim: a card reader on a pseudo-terminal, driven by a small command
// language on standard input or from a script file.  See README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/program.h"
#include "readersim.h"

using namespace readersim;

namespace {

const char kUsage[] =
    "usage: readersim --family NAME [--link PATH] [--script FILE] [--log FILE] [--speed BAUD] [--vpcd PORT]\n"
    "                 [--quiet]\n"
    "       readersim --help | --version\n"
    "\n"
    "Simulates a card reader on a pseudo-terminal.  The first line on standard output is\n"
    "the port to give the host (for example as mifare_device); then one line per thing\n"
    "the reader shows or does.  Commands are read from the script, then from standard input.\n"
    "\n"
    "  --family NAME   HY805, SL500, TE5000, CN5600, EL3000, WIEGAND, ASCII, BINARY or PCSC\n"
    "                  (PCSC: a virtual card for pcsc-lite's virtual reader, vpcd)\n"
    "  --link PATH     also make PATH a symbolic link to the port (removed at exit)\n"
    "  --script FILE   run the commands in FILE first; the reader then keeps serving\n"
    "                  until a signal or \"quit\" (end of standard input does not stop it)\n"
    "  --log FILE      write every frame received and sent, with timestamps (ms)\n"
    "  --speed BAUD    the reader's line speed (default: the family's usual speed)\n"
    "  --vpcd PORT     PCSC: the virtual reader's TCP port on 127.0.0.1 (default 35963)\n"
    "  --quiet         print the port only, not what the reader does\n"
    "\n"
    "Commands (one per line; # starts a comment; CMD and STATUS are hexadecimal):\n"
    "  card HEX               present a card with this UID (04A1B2C3, 04:a1:b2:c3)\n"
    "  remove                 take the card away\n"
    "  ascii TEXT             send TEXT as is (escapes \\r \\n \\t \\0 \\\\ \\xHH); add \\r\\n yourself\n"
    "  binary HEX             send these bytes (a BINARY reader's number)\n"
    "  wiegand BITS NUMBER [bad] [boundary B]\n"
    "                         send a Wiegand frame, one pulse byte per bit\n"
    "  raw HEX                send bytes as they are\n"
    "  noise N                send N random bytes\n"
    "  frame CMD STATUS [HEX] send a reply frame of the family, unasked\n"
    "  badsum CMD STATUS [HEX]  the same with a broken checksum\n"
    "  short CMD STATUS [HEX] the same cut short by two bytes\n"
    "  reply CMD [status S] [delay MS] [silent] [data HEX] [times N]\n"
    "                         how to answer CMD from now on; \"reply CMD default\" undoes it\n"
    "  echo on|off            looped-back line: every byte comes straight back\n"
    "  silent on|off          answer no command at all\n"
    "  speed BAUD             change the reader's line speed\n"
    "  version TEXT           version or model text; serial TEXT: serial number text\n"
    "  wait MS                pause the script\n"
    "  waitcmd CMD|any [MS]   pause until the host sends CMD (or anything)\n"
    "  show                   print the display and the outputs\n"
    "  hangup                 close the port (the host sees it vanish) and end\n"
    "  quit                   end\n"
    "  help                   print this text\n";

// Output goes through a thread of its own: the reader's serving thread must
// never wait for whoever reads our standard output (or for the log's disk).
class Printer {
 public:
  // Must be called before any announce or finish; the worker thread it starts is the only place
  // lines reach their FILE, so callers of put never block on output.
  void start()
  {
    thread_ = std::thread([this] { run(); });
  }
  // Lines meant for stdout are held back until announce, so that the port's line is always the
  // first on standard output; lines for stderr or the log are queued at once.
  void put(FILE *to, std::string line)
  {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!announced_ && to == stdout) {
        held_.push_back(std::move(line));
        return;
      }
      q_.emplace_back(to, std::move(line));
    }
    cv_.notify_one();
  }
  // The port's line goes first; what happened before it follows.
  void announce(const std::string &port)
  {
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.emplace_back(stdout, port);
      for (auto &l : held_)
        q_.emplace_back(stdout, std::move(l));
      held_.clear();
      announced_ = true;
    }
    cv_.notify_one();
  }
  // Queued lines are still written after stop_ is set, because run only returns once the queue is
  // empty. Lines still held because announce never came are not written.
  void finish()
  {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  // The lock is dropped around the write and flush, so put and announce never wait for a slow
  // reader of stdout or a slow disk. Each line is flushed at once, so a program reading our output
  // sees it without delay.
  void run()
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      if (q_.empty())
        return;  // stopping, all written
      auto [to, line] = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      std::fputs(line.c_str(), to);
      std::fputc('\n', to);
      std::fflush(to);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<FILE *, std::string>> q_;
  std::vector<std::string> held_;
  bool announced_ = false, stop_ = false;
  std::thread thread_;
};

// A single global, so the listener callback, say and complain can all reach it.
Printer printer;
// Opened by main and written only by the printer's thread; main closes it only after
// printer.finish has drained the queue.
FILE *log_file = nullptr;
// Set while parsing arguments, before the listener that reads it is installed.
bool quiet = false;
// Self-pipe: the signal handler writes a byte to the write end so that a poll on the read end, in
// pause_ms or LineReader, wakes up at once.
int sig_pipe[2] = {-1, -1};
// The number of the stop signal caught; zero until then. Every wait loop rechecks it after waking.
volatile sig_atomic_t got_signal = 0;

// Only async-signal-safe steps: store the flag and write one byte. The pipe is non-blocking, so
// when it is already full the write fails instead of hanging the handler; the failure is ignored
// because one byte in the pipe is enough to wake poll.
void on_signal(int sig)
{
  got_signal = sig;
  const char c = 1;
  if (::write(sig_pipe[1], &c, 1) < 0) {
  }
}

void say(const std::string &text) { printer.put(stdout, text); }

void complain(const std::string &text) { printer.put(stderr, "readersim: " + text); }

// Sleeps up to ms (forever when negative); false when a signal came.
bool pause_ms(int ms)
{
  // The signal pipe is only a wake-up source: with no signal, poll simply times out after ms. An
  // EINTR restarts the poll with the full ms again, unless it was a stop signal.
  pollfd p{sig_pipe[0], POLLIN, 0};
  int r;
  do
    r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR && !got_signal);
  return !got_signal;
}

std::vector<std::string> split(const std::string &s)
{
  std::istringstream in(s);
  std::vector<std::string> v;
  for (std::string w; in >> w;)
    v.push_back(w);
  return v;
}

std::string lower(std::string s)
{
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decimal number from lo to hi; nothing for any other text, so that no
// count, time or speed wraps around on its way into an int.
std::optional<int> parse_dec(const std::string &s, long lo, long hi)
{
  // strtol would turn an empty string into 0 with end at the terminator, so empty text is rejected
  // here first.
  if (s.empty())
    return std::nullopt;
  char *end = nullptr;
  errno = 0;
  // ERANGE in errno catches values beyond long, a non-empty *end catches trailing text ("12ms"),
  // and the lo/hi check keeps the value inside int. strtol also takes a leading sign and spaces,
  // so "-5" parses when lo allows it.
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi)
    return std::nullopt;
  return static_cast<int>(v);
}

// The line speeds a host port can be set to, and so the reader's.
constexpr long kMinSpeed = 50, kMaxSpeed = 4000000;
// Millisecond counts (waits, delays, timeouts) may reach INT_MAX so that they fit in an int.
constexpr long kMaxMs = INT_MAX;

std::optional<uint64_t> parse_u64(const std::string &s)
{
  // strtoull would accept "-1" and wrap it to 18446744073709551615, so a minus sign is refused
  // before parsing.
  if (s.empty() || s[0] == '-')
    return std::nullopt;
  char *end = nullptr;
  errno = 0;
  // Base 0 follows C literal rules: "0x1F" gives 31, and a leading zero means octal, so "010"
  // gives 8.
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end)
    return std::nullopt;
  return v;
}

// At most four hex digits after an optional 0x, so the largest value is 0xFFFF, enough for the
// 16-bit SL500 command codes. A bare "0x" is kept whole and fails on the 'x'.
std::optional<int> parse_hex_int(std::string s)
{
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s = s.substr(2);
  if (s.empty() || s.size() > 4)
    return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return v;
}

// Hex bytes from words such as "04A1B2C3", "04:a1:b2:c3", "04 a1", "0x04 0xa1".
std::optional<std::vector<uint8_t>> parse_hex_bytes(const std::vector<std::string> &words, size_t from)
{
  std::string digits;
  for (size_t i = from; i < words.size(); ++i) {
    std::string w = words[i];
    // lower keeps the length, so a position found in the lowered copy is the same in w; this
    // strips "0x" and "0X" anywhere in the word.
    for (size_t p; (p = lower(w).find("0x")) != std::string::npos;)
      w.erase(p, 2);
    for (char c : w) {
      if (c == ':' || c == '-' || c == ',')
        continue;
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return std::nullopt;
      digits += c;
    }
  }
  // Each byte needs two digits: "4A1" is refused rather than guessed. No digits at all gives an
  // empty vector, which callers such as card reject themselves.
  if (digits.size() % 2)
    return std::nullopt;
  std::vector<uint8_t> v;
  for (size_t i = 0; i < digits.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return v;
}

// C-style escapes: \r \n \t \0 \\ \xHH.
std::string unescape(const std::string &s)
{
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      r += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'r':
        r += '\r';
        break;
      case 'n':
        r += '\n';
        break;
      case 't':
        r += '\t';
        break;
      case '0':
        r += '\0';
        break;
      case '\\':
        r += '\\';
        break;
      // \x takes exactly two hex digits: "\x41" gives 'A'. With fewer, the text "\x" is kept and
      // the following characters are read normally.
      case 'x':
        if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          r += "\\x";
        }
        break;
      // Unknown escapes such as \q are kept with their backslash, not dropped.
      default:
        r += '\\';
        r += c;
    }
  }
  return r;
}

// The text after the command word, spaces kept.
std::string rest_of_line(const std::string &line)
{
  // Skips the leading blanks and the command word, then exactly one blank; further blanks belong
  // to the text, so "ascii  hi" yields " hi". A line holding only the command word yields "".
  size_t p = line.find_first_not_of(" \t");
  p = line.find_first_of(" \t", p);
  if (p == std::string::npos)
    return "";
  ++p;
  return line.substr(p);
}

struct Session {
  Simulator &sim;
  std::string where;  // "script.txt" or "stdin"
  int line_no = 0;
  // Index into sim.received(): each received frame can satisfy at most one waitcmd, so two waitcmd
  // lines in a row need two frames.
  size_t cursor = 0;  // waitcmd looks at frames from here on
  bool done = false;
  // Fixed seed, so "noise" sends the same bytes on every run of a script.
  std::mt19937 rng{20240501u};

  void error(const std::string &msg) { complain(where + ":" + std::to_string(line_no) + ": " + msg); }

  std::vector<uint8_t> reply_bytes(int cmd, int status, const std::vector<uint8_t> &data)
  {
    // The sequence byte of the last valid frame received with this command is reused, so a CV
    // reply matches the host's request; 0x80 is the default because check_host_frame wants bit 7
    // set in a CV sequence byte.
    uint8_t seq = 0x80;
    for (const Received &r : sim.received())
      if (r.valid && r.cmd == cmd)
        seq = r.seq;
    return reader_frame(sim.family(), cmd, status, data, seq);
  }

  void show()
  {
    auto d = sim.display();
    Outputs o = sim.outputs();
    say("display: |" + d[0] + "|" + (sim.display_big() ? "  big text" : "") + "\n         |" + d[1] + "|");
    char buf[256];
    std::snprintf(buf, sizeof buf, "relay %s, backlight %s, lamp %d, %zu beeps, clock %s, speed %d (host port %d)%s",
                  o.relay ? "ON" : "OFF", o.backlight ? "ON" : "OFF", o.lamp, o.beeps_ms.size(),
                  o.clock.empty() ? "not set" : o.clock.c_str(), sim.speed(), sim.host_speed(),
                  sim.card() ? ", card present" : "");
    say(buf);
  }

  // Checks the frames received since cursor, then waits in 200 ms slices so that signals, a hangup
  // and the timeout are all seen. The timeout counts slices, not clock time: "waitcmd 30 500"
  // gives up after three slices, once waited reaches 600.
  void waitcmd(const std::string &what, long timeout_ms)
  {
    std::optional<int> cmd;
    if (lower(what) != "any") {
      cmd = parse_hex_int(what);
      if (!cmd)
        return error("waitcmd: bad command code '" + what + "'");
    }
    auto match = [&](const Received &r) { return r.valid && (!cmd || r.cmd == *cmd); };
    long waited = 0;
    while (!got_signal) {
      auto rx = sim.received();
      // Keeps cursor within the list if sim.received() ever returns fewer entries than before.
      if (cursor > rx.size())
        cursor = rx.size();
      for (size_t i = cursor; i < rx.size(); ++i)
        if (match(rx[i])) {
          cursor = i + 1;
          return;
        }
      if (sim.hung_up())
        return;
      if (timeout_ms >= 0 && waited >= timeout_ms)
        return error("waitcmd " + what + ": timed out");
      const int slice = 200;
      sim.wait_for(match, slice, nullptr, rx.size());
      waited += slice;
    }
  }

  void run(const std::string &raw_line)
  {
    ++line_no;
    std::string line = raw_line;
    // Removes the CR of a CRLF line end, as from a script written on Windows.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
      return;
    auto w = split(line);
    const std::string c = lower(w[0]);
    // n counts arguments after the command word: need(2) wants at least three words.
    auto need = [&](size_t n) {
      if (w.size() >= n + 1)
        return true;
      error(c + ": missing argument (see --help)");
      return false;
    };
    if (c == "card" || c == "present") {
      auto uid = parse_hex_bytes(w, 1);
      if (!uid || uid->empty())
        return error("card: give the UID in hexadecimal");
      sim.present_card(*uid);
    } else if (c == "remove") {
      sim.remove_card();
    } else if (c == "ascii") {
      sim.send_ascii(unescape(rest_of_line(line)));
    } else if (c == "binary" || c == "raw") {
      auto b = parse_hex_bytes(w, 1);
      if (!b)
        return error(c + ": give the bytes in hexadecimal");
      c == "raw" ? sim.send_raw(*b) : sim.send_binary(*b);
    } else if (c == "wiegand") {
      if (!need(2))
        return;
      auto bits = parse_dec(w[1], 3, 66);
      auto number = parse_u64(w[2]);
      if (!bits || !number)
        return error("wiegand: BITS (3-66) NUMBER");
      bool good = true;
      // With boundary -5, classes 0 to 3 count as one and 4 to 8 as zero, so wiegand_pulse_bytes
      // sends 0xC0 for a 1 and 0xFE for a 0.
      int boundary = -5;
      for (size_t i = 3; i < w.size(); ++i) {
        if (lower(w[i]) == "bad") {
          good = false;
        } else if (lower(w[i]) == "boundary" && i + 1 < w.size()) {
          // Classes run from 0 to 8; any boundary beyond these reads the same.
          auto b = parse_dec(w[++i], -100, 100);
          if (!b)
            return error("wiegand: boundary from -100 to 100");
          boundary = *b;
        } else {
          return error("wiegand: unknown word '" + w[i] + "'");
        }
      }
      sim.send_wiegand(wiegand_pulse_bytes(wiegand_bits(*bits, *number, good), boundary));
    } else if (c == "noise") {
      if (!need(1))
        return;
      auto n = parse_dec(w[1], 0, 65536);
      if (!n)
        return error("noise: N from 0 to 65536");
      // At most 65536 bytes, drawn from the session's seeded generator.
      std::vector<uint8_t> b(static_cast<size_t>(*n));
      for (auto &x : b)
        x = static_cast<uint8_t>(rng());
      sim.send_raw(b);
    } else if (c == "frame" || c == "badsum" || c == "short") {
      if (!need(2))
        return;
      auto cmd = parse_hex_int(w[1]);
      auto st = parse_hex_int(w[2]);
      auto data = parse_hex_bytes(w, 3);
      if (!cmd || !st || *st > 0xFF || !data)
        return error(c + ": CMD STATUS [HEX]");
      // "frame" goes through the simulator; "badsum" and "short" build the bytes here so they can
      // be damaged, then send them untouched with send_raw.
      if (c == "frame") {
        sim.send_frame(*cmd, *st, *data);
        return;
      }
      auto f = reply_bytes(*cmd, *st, *data);
      if (sim.family() == Family::Wiegand || sim.family() == Family::ASCII || sim.family() == Family::Binary)
        return error(c + ": this reader sends no frames");
      if (c == "badsum") {
        // The checksum sits last, or just before the CV end byte; an SL500
        // checksum of 0xAA carries its escape byte behind it.
        const bool sl500 = sim.family() == Family::SL500;
        // If the checksum was 0xAA, its escape byte 00 is removed first so that the checksum
        // itself is the byte flipped below.
        if (sl500 && f.size() >= 2 && f[f.size() - 2] == 0xAA && f.back() == 0x00)
          f.pop_back();
        const size_t at = is_cv_family() ? f.size() - 2 : f.size() - 1;
        // XOR with a non-zero constant always changes the byte, so the checksum can never still
        // match. Example: 0xF0 becomes 0xAA, which on SL500 then needs the escape byte added just
        // after.
        f[at] ^= 0x5A;
        if (sl500 && f[at] == 0xAA)
          f.push_back(0x00);
      } else {
        // Drops the last two bytes; a frame of two bytes or fewer is cut to its first byte.
        f.resize(f.size() > 2 ? f.size() - 2 : 1);
      }
      sim.send_raw(f);
    } else if (c == "reply") {
      if (!need(2))
        return;
      auto cmd = parse_hex_int(w[1]);
      if (!cmd)
        return error("reply: bad command code '" + w[1] + "'");
      // "default" is recognised only as the first word after CMD.
      if (lower(w[2]) == "default") {
        sim.clear_rule(*cmd);
        return;
      }
      ReplyRule rule;
      // Words come as key-value pairs, except "silent", which stands alone. When a key is unknown,
      // i has already moved past its value, so w[i - 1] names the key.
      for (size_t i = 2; i < w.size(); ++i) {
        const std::string k = lower(w[i]);
        if (k == "silent") {
          rule.silent = true;
          continue;
        }
        if (i + 1 >= w.size())
          return error("reply: '" + w[i] + "' needs a value");
        const std::string v = w[++i];
        if (k == "status") {
          auto s = parse_hex_int(v);
          if (!s || *s > 0xFF)
            return error("reply: status is a hexadecimal byte");
          rule.status = *s;
        } else if (k == "delay") {
          auto d = parse_dec(v, 0, kMaxMs);
          if (!d)
            return error("reply: delay in milliseconds");
          rule.delay_ms = *d;
        } else if (k == "times") {
          auto t = parse_dec(v, 1, INT_MAX);
          if (!t)
            return error("reply: times is a count from 1");
          rule.times = *t;
        } else if (k == "data") {
          auto d = parse_hex_bytes({v}, 0);
          if (!d)
            return error("reply: data in hexadecimal");
          rule.data = *d;
        } else {
          return error("reply: unknown word '" + w[i - 1] + "'");
        }
      }
      sim.on_command(*cmd, rule);
    } else if (c == "echo" || c == "silent") {
      if (!need(1))
        return;
      const std::string v = lower(w[1]);
      if (v != "on" && v != "off")
        return error(c + ": on or off");
      c == "echo" ? sim.set_echo(v == "on") : sim.set_silent(v == "on");
    } else if (c == "speed") {
      if (!need(1))
        return;
      auto b = parse_dec(w[1], kMinSpeed, kMaxSpeed);
      if (!b)
        return error("speed: a speed in baud (50 to 4000000)");
      sim.set_speed(*b);
    } else if (c == "version") {
      sim.set_version(unescape(rest_of_line(line)));
    } else if (c == "serial") {
      sim.set_serial(unescape(rest_of_line(line)));
    } else if (c == "wait") {
      if (!need(1))
        return;
      auto ms = parse_dec(w[1], 0, kMaxMs);
      if (!ms)
        return error("wait: milliseconds");
      // The result is ignored: after a signal, got_signal stops both the script loop and the stdin
      // loop in main.
      pause_ms(*ms);
    } else if (c == "waitcmd") {
      if (!need(1))
        return;
      long timeout = -1;
      if (w.size() > 2) {
        auto t = parse_dec(w[2], 0, kMaxMs);
        if (!t)
          return error("waitcmd: timeout in milliseconds");
        timeout = *t;
      }
      waitcmd(w[1], timeout);
    } else if (c == "show") {
      show();
    } else if (c == "hangup") {
      // done is set so that no further script or stdin line runs after the port is closed.
      sim.hang_up();
      done = true;
    } else if (c == "quit" || c == "exit") {
      done = true;
    } else if (c == "help") {
      // kUsage ends in a newline and the printer adds one more, leaving a blank line after it.
      say(kUsage);
    } else {
      error("unknown command '" + w[0] + "' (see --help)");
    }
  }

  bool is_cv_family() const
  {
    const Family f = sim.family();
    return f == Family::TE5000 || f == Family::CN5600 || f == Family::EL3000;
  }
};

// Lines that only configure the reader (or say nothing): comments, blank
// lines, reply, echo, silent, speed, version, serial.
bool is_configuration(const std::string &line)
{
  // A line counts as a comment here only when its first word starts with '#'. Any other command,
  // "wait" included, ends the run of configuration lines that main executes before announcing the
  // port.
  auto w = split(line);
  if (w.empty() || w[0][0] == '#')
    return true;
  const std::string c = lower(w[0]);
  return c == "reply" || c == "echo" || c == "silent" || c == "speed" || c == "version" || c == "serial";
}

// Longest command line taken from standard input; the longest command
// (a long "raw" or "ascii") is far shorter.
constexpr size_t kMaxLineBytes = 65536;
// Longest script; a script is read whole before the port is announced.
constexpr size_t kMaxScriptBytes = 1 << 20;

// Standard input, line by line.
struct LineReader {
  // Bytes read but not yet returned as a line; keeps any part after the last newline between
  // calls.
  std::string pending;
  bool eof = false;
  bool skipping = false;  // inside a line too long to take, until its end

  // The next line; nullopt at end of input or on a signal. A line longer
  // than kMaxLineBytes is dropped whole and comes back as too_long, so that
  // endless input without a line end (/dev/zero) cannot eat the memory.
  std::optional<std::string> next(bool &too_long)
  {
    too_long = false;
    for (;;) {
      // Once a line has overflowed, the newline that ends it is still looked for, so the rest of
      // that line is thrown away and the next line starts clean.
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (skipping) {
          skipping = false;
          too_long = true;
          return std::string();
        }
        return line;
      }
      // The buffer is dropped once it holds more than kMaxLineBytes with no newline, so memory
      // stays bounded; reading continues, discarding until the line ends.
      if (pending.size() > kMaxLineBytes) {
        pending.clear();
        skipping = true;
      }
      if (eof) {
        if (skipping) {
          skipping = false;
          too_long = true;
          return std::string();
        }
        // A last line without a newline is still returned; only an empty buffer means the input is
        // over.
        if (pending.empty())
          return std::nullopt;
        std::string line = std::move(pending);
        pending.clear();
        return line;
      }
      // Waits on standard input and the signal pipe together, so a stop signal ends a blocked read
      // at once.
      pollfd p[2] = {{0, POLLIN, 0}, {sig_pipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR)
        return std::nullopt;
      if (got_signal)
        return std::nullopt;
      // POLLHUP and POLLERR also lead to a read, so that a closed input is seen as 0 bytes (end of
      // input) rather than leaving poll spinning.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0)
          pending.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
          eof = true;
      }
    }
  }
};

// The lines of a script. Read whole and at most kMaxScriptBytes of it, so
// that /dev/zero or an endless pipe given as the script ends in a message
// instead of a reader that never starts.
std::optional<std::vector<std::string>> read_script(const std::string &path, std::string &why)
{
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  size_t n;
  // The size is checked before each append, so reading stops once the text is past the limit and
  // at most one buffer of 8192 bytes more is ever read.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxScriptBytes)
    text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int error = errno;
  std::fclose(f);
  if (failed) {
    why = std::strerror(error);
    return std::nullopt;
  }
  if (text.size() > kMaxScriptBytes) {
    why = "longer than " + std::to_string(kMaxScriptBytes) + " bytes";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Splits on '\n' only; a CR left at a line's end is removed later by Session::run.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void print_help(const char *) { std::fputs(kUsage, stdout); }

}  // namespace

int main(int argc, char **argv)
{
  if (platform::answered_help_or_version(argc, argv, "readersim", VELMORA_VERSION, print_help))
    return 0;
  std::optional<Family> family;
  std::string link, script, log_path;
  int speed = 0, vpcd_port = 0;
  // Usage mistakes end with status 2, failures to set up (script, log, pipe, pseudo-terminal,
  // link) with status 1.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "readersim: %s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--family") {
      const char *v = value("--family");
      family = family_from_name(v);
      if (!family) {
        std::fprintf(stderr, "readersim: unknown reader family '%s'\n", v);
        return 2;
      }
    } else if (a == "--link") {
      link = value("--link");
    } else if (a == "--script") {
      script = value("--script");
    } else if (a == "--log") {
      log_path = value("--log");
    } else if (a == "--speed") {
      auto s = parse_dec(value("--speed"), kMinSpeed, kMaxSpeed);
      if (!s) {
        std::fprintf(stderr, "readersim: --speed needs a speed in baud (50 to 4000000)\n");
        return 2;
      }
      speed = *s;
    } else if (a == "--vpcd") {
      auto p = parse_dec(value("--vpcd"), 1, 65535);
      if (!p) {
        std::fprintf(stderr, "readersim: --vpcd needs a TCP port (1 to 65535)\n");
        return 2;
      }
      vpcd_port = *p;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "readersim: unknown argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (!family) {
    std::fprintf(stderr, "readersim: --family is required\n%s", kUsage);
    return 2;
  }
  std::vector<std::string> script_lines;
  // The script is read before the pseudo-terminal exists, so a missing or oversized script fails
  // before anything is announced.
  if (!script.empty()) {
    std::string why;
    std::optional<std::vector<std::string>> lines = read_script(script, why);
    if (!lines) {
      std::fprintf(stderr, "readersim: cannot read script %s: %s\n", script.c_str(), why.c_str());
      return 1;
    }
    script_lines = std::move(*lines);
  }
  if (!log_path.empty()) {
    // Mode "w" truncates an existing log.
    log_file = std::fopen(log_path.c_str(), "w");
    if (!log_file) {
      std::fprintf(stderr, "readersim: cannot write log %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // The pipe must exist before the handlers are installed, because on_signal writes to
  // sig_pipe[1]. O_NONBLOCK keeps the handler's write from blocking.
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "readersim: cannot make a pipe for signals: %s\n", std::strerror(errno));
    return 1;
  }
  platform::on_stop_signals(on_signal);
  // With SIGPIPE ignored, writing to a closed stdout or port fails with EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  Simulator sim(*family);
  if (!sim.ok()) {
    std::fprintf(stderr, "readersim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  if (speed)
    sim.set_speed(speed);
  if (vpcd_port)
    sim.set_vpcd_port(vpcd_port);

  bool linked = false;
  if (!link.empty()) {
    struct stat st {};
    // Only a symbolic link may be replaced; a regular file or directory at PATH is refused.
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "readersim: %s exists and is not a symbolic link\n", link.c_str());
      return 1;
    }
    // Made beside the target and renamed over it, so the link never dangles
    // half-made and a stale link from an earlier run is replaced.
    const std::string tmp = link + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(sim.path().c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "readersim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
      ::unlink(tmp.c_str());
      return 1;
    }
    linked = true;
  }

  // Listening starts before the port is announced so that nothing the host
  // does right after reading it is missed; the printer holds those lines.
  printer.start();
  // Output events go to stdout unless --quiet; every other kind goes only to the log, prefixed
  // with its time t.
  sim.set_listener([](EventKind kind, double t, const std::string &text) {
    if (kind == EventKind::Output) {
      if (!quiet)
        say(text);
    } else if (log_file) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%12.3f ", t);
      printer.put(log_file, stamp + text);
    }
  });

  // Script lines are numbered from the script's first line, so error messages point to the right
  // line.
  Session session{sim, script.empty() ? "stdin" : script};
  // A script's opening configuration (answer rules, speed, texts) is in
  // place before the port is announced, so the host never meets the reader
  // unconfigured.
  size_t next_line = 0;
  // Runs only the leading configuration lines; the first line of any other kind stops this loop
  // and waits for the announcement.
  for (; next_line < script_lines.size() && is_configuration(script_lines[next_line]); ++next_line)
    session.run(script_lines[next_line]);

  printer.announce(sim.path());

  // A quit or hangup in the script sets done, which also skips the stdin loop below.
  for (; next_line < script_lines.size() && !session.done && !got_signal; ++next_line)
    session.run(script_lines[next_line]);
  // Commands from standard input are reported as stdin, numbered from 1.
  session.where = "stdin";
  session.line_no = 0;
  LineReader input;
  while (!session.done && !got_signal) {
    bool too_long = false;
    auto line = input.next(too_long);
    if (!line)
      break;
    // The overlong line still counts, so later lines keep their numbers.
    if (too_long) {
      ++session.line_no;
      session.error("line longer than " + std::to_string(kMaxLineBytes) + " bytes, skipped");
      continue;
    }
    session.run(*line);
  }
  // With a script, the end of standard input does not end the reader.
  if (!session.done && !got_signal && !script.empty())
    pause_ms(-1);

  // The listener is removed before the printer stops, so no new line is queued once finish has
  // started draining.
  sim.set_listener(nullptr);
  if (linked) {
    char target[256];
    // readlink does not add a NUL, so the length it returns is used. The link is removed only
    // while it still points to this port, so one that another run has since replaced is left
    // alone.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == sim.path())
      ::unlink(link.c_str());
  }
  printer.finish();
  if (log_file)
    std::fclose(log_file);
  return 0;
}
