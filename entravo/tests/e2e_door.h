// Runs the real door controller against a simulated reader and a database:
// the entravo program as a child process in a working folder of its own, a
// readersim reader on a pseudo-terminal in this process, and the frames, the
// console and the log to look at afterwards.
//
// Shared by the end-to-end tests, fault runs and benchmarks. It needs no test
// framework: failures are results, and report() tells what the door did.
//
// Typical use:
//   e2e::Door door;                      // HY805 reader, temp folder
//   door.use_database(db);               // db_host, db_port, db_name, db_username
//   door.set("sql_validate", "e2e_validate");
//   door.start();  door.wait_ready();
//   size_t m = door.mark();
//   door.sim().present_card({0x11, 0x22, 0x33, 0x44});
//   door.wait_frame(e2e::relay(3, 31), 5000, m);
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pgtest.hpp"
#include "readersim.h"

#ifndef E2E_ENTRAVO
#error "E2E_ENTRAVO must name the entravo program"
#endif

namespace e2e {

namespace fs = std::filesystem;
using readersim::Family;
using readersim::Received;
using readersim::Sent;
using readersim::Simulator;

// HY805 command codes the door sends.
constexpr int kSelectCard = 0x01, kClear = 0x43, kText = 0x44, kRelay = 0x49, kBeep = 0x4B, kClock = 0x4C;

using Bytes = std::vector<std::uint8_t>;
using FramePred = std::function<bool(const Received &)>;

// Cards ---------------------------------------------------------------------

inline std::string hex(const Bytes &bytes)
{
  std::string out;
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The identifier an HY805 reader gives a card with a 4-byte UID: "Mx", the
// UID and its check byte.
inline std::string hy805_id(const Bytes &uid)
{
  std::uint8_t bcc = 0;
  for (std::uint8_t b : uid)
    bcc ^= b;
  Bytes five = uid;
  five.push_back(bcc);
  return "Mx" + hex(five);
}

// HY805 frames ----------------------------------------------------------------

inline Bytes bytes_of(int first, int second, const std::string &text)
{
  Bytes b{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// The glyph codes of big text: the upper (top = true) or lower half of each
// of the first 15 characters.
inline std::string big_glyphs(const std::string &text, bool top)
{
  std::string g;
  for (std::size_t i = 0; i < text.size() && i < 15; ++i) {
    unsigned c = static_cast<unsigned char>(text[i]);
    g += static_cast<char>((2 * c + (top ? 68 : 69)) % 256);
  }
  return g;
}

inline FramePred command(int cmd, std::optional<Bytes> data = std::nullopt)
{
  return [cmd, data](const Received &r) { return r.valid && r.cmd == cmd && (!data || r.data == *data); };
}
inline FramePred clear() { return command(kClear, Bytes{}); }
inline FramePred beep(int tenths) { return command(kBeep, Bytes{static_cast<std::uint8_t>(tenths)}); }
inline FramePred relay(int state, int duration)
{
  return command(kRelay, Bytes{static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(duration)});
}
// Text on a row as the door names it (0 top, 1 bottom) at a pixel column.
inline FramePred text(int row, int col, const std::string &msg)
{
  return command(kText, bytes_of(1 - row, col, msg.substr(0, 15)));
}
// The upper half of big text (the lower half follows it).
inline FramePred big(int col, const std::string &msg)
{
  return command(kText, bytes_of(1, col, big_glyphs(msg, true)));
}
inline FramePred big_lower(int col, const std::string &msg)
{
  return command(kText, bytes_of(0, col, big_glyphs(msg, false)));
}
// Any text frame whose characters contain needle (plain text only).
inline FramePred text_containing(const std::string &needle)
{
  return [needle](const Received &r) {
    return r.valid && r.cmd == kText && r.data.size() >= 2 &&
           std::string(r.data.begin() + 2, r.data.end()).find(needle) != std::string::npos;
  };
}
// Any big-text frame (either half) of capitals, digits and blanks: their
// glyph codes all lie from 128 up, where plain text never does.
inline bool is_big_text(const Received &r)
{
  if (!(r.valid && r.cmd == kText && r.data.size() > 2))
    return false;
  for (std::size_t i = 2; i < r.data.size(); ++i)
    if (r.data[i] < 128)
      return false;
  return true;
}
// The door-mode prompt as start-up and the main loop place it.
inline int prompt_column(const std::string &prompt)
{
  return 62 - 4 * static_cast<int>(std::min<std::size_t>(prompt.size(), 15));
}
inline FramePred prompt(const std::string &msg) { return big(prompt_column(msg), msg); }

// A readable line for a frame, for failure reports.
inline std::string describe(const Received &r)
{
  std::ostringstream s;
  char t[32];
  std::snprintf(t, sizeof t, "%9.1f ", r.t_first_ms);
  s << t;
  if (!r.valid) {
    s << "raw " << hex(r.raw);
    return s.str();
  }
  std::snprintf(t, sizeof t, "cmd 0x%02x", r.cmd);
  s << t;
  if (r.cmd == kText && r.data.size() >= 2) {
    s << " row " << int(r.data[0]) << " col " << int(r.data[1]) << " ";
    std::string chars(r.data.begin() + 2, r.data.end());
    if (is_big_text(r)) {
      std::string decoded;
      for (unsigned char g : chars)
        decoded += static_cast<char>((g - (r.data[0] ? 68 : 69) + 256) / 2 % 128);
      s << "big [" << decoded << "]";
    } else {
      s << "[" << chars << "]";
    }
  } else {
    s << " " << hex(r.data);
  }
  return s.str();
}

// Looks for preds in this order (other frames may lie between); the index of
// the first one that is missing, or -1 when all were found.
inline int find_in_order(const std::vector<Received> &frames, const std::vector<FramePred> &preds,
                         std::vector<std::size_t> *where = nullptr)
{
  std::size_t at = 0;
  for (std::size_t i = 0; i < preds.size(); ++i) {
    while (at < frames.size() && !preds[i](frames[at]))
      ++at;
    if (at == frames.size())
      return static_cast<int>(i);
    if (where)
      where->push_back(at);
    ++at;
  }
  return -1;
}

// Whether any frame is one pred accepts.
inline bool any_of(const std::vector<Received> &frames, const FramePred &pred)
{
  return std::any_of(frames.begin(), frames.end(), pred);
}
// The frames whose first byte came between two times (simulator clock).
inline std::vector<Received> between(const std::vector<Received> &frames, double from_ms, double to_ms)
{
  std::vector<Received> out;
  for (const Received &r : frames)
    if (r.t_first_ms >= from_ms && r.t_first_ms <= to_ms)
      out.push_back(r);
  return out;
}

// Database -------------------------------------------------------------------

// A validation function for tests, e2e_validate(door, serial, islocal): it
// records every call in e2e_calls and answers like swipe_validate, unless
// e2e_cards has a row for the card, which may make it sleep, fail or return a
// program of its own (an empty array: no rows).
inline const char *validate_function_sql()
{
  return R"SQL(
CREATE TABLE IF NOT EXISTS e2e_calls (
    id      serial PRIMARY KEY,
    door    integer,
    serial  text,
    islocal boolean,
    at      timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE TABLE IF NOT EXISTS e2e_cards (
    serial  text PRIMARY KEY,
    sleep_s float8 NOT NULL DEFAULT 0,
    fail    boolean NOT NULL DEFAULT false,
    program text[]);
CREATE OR REPLACE FUNCTION e2e_validate(door integer, serial text, islocal boolean)
RETURNS SETOF text LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    b e2e_cards;
BEGIN
    INSERT INTO e2e_calls (door, serial, islocal) VALUES ($1, $2, $3);
    SELECT * INTO b FROM e2e_cards c WHERE c.serial = $2;
    IF FOUND THEN
        IF b.sleep_s > 0 THEN
            PERFORM pg_sleep(b.sleep_s);
        END IF;
        IF b.fail THEN
            RAISE EXCEPTION 'e2e_validate: refusing to decide %', $2;
        END IF;
        IF b.program IS NOT NULL THEN
            RETURN QUERY SELECT unnest(b.program);
            RETURN;
        END IF;
    END IF;
    RETURN QUERY SELECT * FROM swipe_validate($1, $2, $3);
END
$$;
)SQL";
}

inline void install_validate_function(PGconn *c)
{
  // Several statements: the simple query protocol.
  PGresult *r = PQexec(c, validate_function_sql());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok)
    throw std::runtime_error("e2e: cannot install e2e_validate: " + error);
}

inline void must(PGconn *c, const std::string &sql, const std::vector<pgtest::Value> &params = {})
{
  pgtest::Result r = pgtest::exec(c, sql, params);
  if (!r.ok())
    throw std::runtime_error("e2e: " + sql + ": " + r.error);
}

// A card of a demo member (1 Alice, 2 Ben...) with a membership in the given
// state: "valid", "expired" or "suspended".
inline void add_member_card(PGconn *c, const std::string &serial, int member = 1, const std::string &state = "valid")
{
  must(c, "INSERT INTO idcard (serial) VALUES ($1) ON CONFLICT (serial) DO NOTHING", {serial});
  std::string start = "current_date - 30", end = "current_date + 300", status = "active";
  if (state == "expired")
    end = "current_date - 3";
  else if (state == "suspended")
    status = "suspended";
  must(c,
       "INSERT INTO membership (memberid, cardno, plan, startdate, enddate, status) "
       "SELECT $1::integer, id, 'E2E', " +
           start + ", " + end + ", $3 FROM idcard WHERE serial = $2",
       {std::to_string(member), serial, status});
}

// How e2e_validate answers a card: a program of its own (nullopt: as
// swipe_validate), a sleep, a failure. Elements of the program may be NULL.
inline void set_card_behaviour(PGconn *c, const std::string &serial,
                               const std::optional<std::vector<pgtest::Value>> &program, double sleep_s = 0,
                               bool fail = false)
{
  std::string array = "NULL";
  std::vector<pgtest::Value> params{serial};
  if (program) {
    array = "ARRAY[";
    for (std::size_t i = 0; i < program->size(); ++i) {
      params.push_back((*program)[i]);
      array += (i ? ", $" : "$") + std::to_string(params.size()) + "::text";
    }
    array += "]::text[]";
  }
  must(c,
       "INSERT INTO e2e_cards (serial, sleep_s, fail, program) VALUES ($1, " + std::to_string(sleep_s) + ", " +
           (fail ? "true" : "false") + ", " + array +
           ") ON CONFLICT (serial) DO UPDATE SET sleep_s = EXCLUDED.sleep_s, fail = EXCLUDED.fail, "
           "program = EXCLUDED.program",
       params);
}

// The door ---------------------------------------------------------------------

class Door {
 public:
  explicit Door(Family family = Family::HY805) : sim_(family)
  {
    std::string tmpl = (fs::temp_directory_path() / "entravo-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()))
      dir_ = tmpl;
    set("mifare_device", sim_.path());
    set("mifare_devicetype", readersim::family_name(family));
    set("door_id", "1");
    set("debug_level", "99");
    set("log_file", (dir_ / "entravo.log").string());
  }

  ~Door()
  {
    if (started_ && !reaped_) {
      signal(SIGTERM);
      wait_exit(10000);
    }
    stop_pump();
    if (!std::getenv("E2E_KEEP")) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  Door(const Door &) = delete;
  Door &operator=(const Door &) = delete;

  Simulator &sim() { return sim_; }
  const fs::path &dir() const { return dir_; }
  bool ok() const { return sim_.ok() && !dir_.empty(); }

  // Settings (-v key=value) for the next start; unset removes one.
  void set(const std::string &key, const std::string &value) { settings_[key] = value; }
  void unset(const std::string &key) { settings_.erase(key); }
  // db_host, db_port, db_name and db_username (prefix "remote_" for the
  // remote database).
  void use_database(const pgtest::Database &db, const std::string &prefix = "") { use(db.settings(), prefix); }
  // Settings given as "key=value" (a replicated cluster's host lists, say).
  void use(const std::vector<std::string> &settings, const std::string &prefix = "")
  {
    for (const std::string &kv : settings) {
      std::size_t eq = kv.find('=');
      set(prefix + kv.substr(0, eq), kv.substr(eq + 1));
    }
  }

  // A file in the door's working folder (a quill.conf, a cache to start from).
  void write_file(const std::string &name, const std::string &content) const
  {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string read_file(const std::string &name) const
  {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The card cache file the door keeps for its port.
  std::string cache_file_name() const
  {
    std::string name = "tag_cache." + sim_.path().substr(0, 80) + ".txt";
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '_');
    return name;
  }
  std::string cache_text() const { return read_file(cache_file_name()); }
  // Lets the cache allow a card (or not) from the start, as an earlier run
  // would have left it.
  void seed_cache(const std::string &card, bool allow) const
  {
    std::ofstream(dir_ / cache_file_name(), std::ios::binary | std::ios::app)
        << card << '\t' << static_cast<long long>(std::time(nullptr)) << '\t' << (allow ? 1 : 0) << '\n';
  }
  // The decision the cache file holds for a card (the last line wins).
  std::optional<int> cached(const std::string &card) const
  {
    std::optional<int> found;
    std::istringstream in(cache_text());
    for (std::string line; std::getline(in, line);) {
      std::size_t t1 = line.find('\t'), t2 = line.rfind('\t');
      if (t1 != std::string::npos && t2 > t1 && line.substr(0, t1) == card)
        found = std::atoi(line.c_str() + t2 + 1);
    }
    return found;
  }
  std::string log() const { return settings_.count("log_file") ? read_file("entravo.log") : err(); }

  // Starts entravo in the working folder without a display (no tray).
  bool start(const std::vector<std::string> &extra_args = {})
  {
    std::vector<std::string> args;
    for (const auto &[k, v] : settings_) {
      args.push_back("-v");
      args.push_back(k + "=" + v);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QUILL_CONF");
    std::error_code ec;
    fs::path old = fs::current_path(ec);
    fs::current_path(dir_, ec);
    bool started = !ec && child_.start(E2E_ENTRAVO, args);
    fs::current_path(old, ec);
    if (!started)
      return false;
    started_ = true;
    stop_pump_ = false;
    pump_ = std::thread([this] { pump(); });
    return true;
  }

  // Until the first screen is complete: the start-up beep, then the prompt in
  // big text (both halves).
  bool wait_ready(int timeout_ms = 20000)
  {
    return wait_frame([](const Received &r) { return is_big_text(r) && r.data[0] == 0; }, timeout_ms, nullptr, 0)
        .has_value();
  }

  // Frames ---------------------------------------------------------------------
  std::size_t mark() const { return sim_.received_count(); }
  std::vector<Received> frames(std::size_t from = 0) const
  {
    std::vector<Received> all = sim_.received();
    return from < all.size() ? std::vector<Received>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<Received>{};
  }
  // The first frame at index >= from that pred accepts, waiting up to
  // timeout_ms; index_out gets its index.
  std::optional<Received> wait_frame(const FramePred &pred, int timeout_ms, std::size_t *index_out = nullptr,
                                     std::size_t from = 0)
  {
    Received r;
    if (!sim_.wait_for(pred, timeout_ms, &r, from))
      return std::nullopt;
    if (index_out) {
      std::vector<Received> all = sim_.received();
      for (std::size_t i = from; i < all.size(); ++i)
        if (pred(all[i])) {
          *index_out = i;
          break;
        }
    }
    return r;
  }
  std::optional<Received> wait_frame(const FramePred &pred, int timeout_ms, std::size_t from)
  {
    return wait_frame(pred, timeout_ms, nullptr, from);
  }
  // Waits for preds in order, each after the one before.
  bool wait_in_order(const std::vector<FramePred> &preds, int timeout_ms, std::size_t from,
                     std::vector<Received> *got = nullptr)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t at = from;
    for (const FramePred &p : preds) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      std::size_t idx = 0;
      std::optional<Received> r = wait_frame(p, std::max(left, 0), &idx, at);
      if (!r)
        return false;
      if (got)
        got->push_back(*r);
      at = idx + 1;
    }
    return true;
  }

  // The time (simulator clock) of the last byte of the latest card event the
  // reader sent.
  std::optional<double> last_card_event_ms() const
  {
    std::vector<Sent> s = sim_.sent();
    for (auto it = s.rbegin(); it != s.rend(); ++it)
      if (it->what == "card event")
        return it->t_last_ms;
    return std::nullopt;
  }

  // A member's whole visit: shows the card, waits for the answer (preds in
  // order), takes the card away once the door asks for it and waits for the
  // prompt again. The time from the card event to the answer's first frame
  // (simulator clock), or nothing when a step did not come.
  std::optional<double> swipe(const Bytes &uid, const std::vector<FramePred> &answer, int timeout_ms = 15000)
  {
    const std::size_t m = mark();
    sim_.present_card(uid);
    std::vector<Received> played;
    if (!wait_in_order(answer, timeout_ms, m, &played))
      return std::nullopt;
    const std::optional<double> card_at = last_card_event_ms();
    std::size_t asked = 0;
    if (!card_at || !wait_frame(command(kSelectCard), 10000, &asked, m))
      return std::nullopt;
    sim_.remove_card();
    if (!wait_frame(prompt("PRESENT CARD"), 5000, asked))
      return std::nullopt;
    return played.front().t_first_ms - *card_at;
  }

  // Console -------------------------------------------------------------------
  std::string out() const
  {
    std::lock_guard<std::mutex> g(mu_);
    return child_.out();
  }
  std::string err() const
  {
    std::lock_guard<std::mutex> g(mu_);
    return child_.err();
  }
  // Waits until standard output or error holds text count times.
  bool wait_output(const std::string &text, int timeout_ms, int count = 1) const
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (occurrences(out() + err(), text) >= count)
        return true;
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static int occurrences(const std::string &hay, const std::string &needle)
  {
    int n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
      ++n;
    return n;
  }

  // The process ----------------------------------------------------------------
  void signal(int sig)
  {
    std::lock_guard<std::mutex> g(mu_);
    if (started_ && !reaped_)
      child_.signal(sig);
  }
  // Its exit status (128 + signal when a signal ended it), or -1 when it did
  // not end within timeout_ms (it is then killed).
  int wait_exit(int timeout_ms)
  {
    if (reaped_)
      return status_;
    stop_pump();
    status_ = child_.wait(timeout_ms);
    reaped_ = true;
    return status_;
  }

  // What the door did, for a failure message: its console, the frames the
  // reader got and the end of its log.
  std::string report(std::size_t log_tail_lines = 60) const
  {
    std::ostringstream s;
    s << "--- entravo in " << dir_ << " on " << sim_.path() << "\n--- stdout:\n"
      << out() << "\n--- stderr:\n"
      << err() << "\n--- frames:\n";
    for (const Received &r : sim_.received())
      s << describe(r) << "\n";
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.size() > 300 ? line.substr(0, 300) + "..." : line);
    s << "--- log (last " << log_tail_lines << " lines):\n";
    for (std::size_t i = lines.size() > log_tail_lines ? lines.size() - log_tail_lines : 0; i < lines.size(); ++i)
      s << lines[i] << "\n";
    return s.str();
  }

 private:
  // Reads the child's output as it comes, so that a chatty door never blocks
  // on a full pipe while a test waits on the reader.
  void pump()
  {
    while (!stop_pump_) {
      auto t0 = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> g(mu_);
        child_.read_until([this](const std::string &) { return stop_pump_.load(); }, 20);
      }
      if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pipes closed
    }
  }
  void stop_pump()
  {
    stop_pump_ = true;
    if (pump_.joinable())
      pump_.join();
  }

  Simulator sim_;
  fs::path dir_;
  std::map<std::string, std::string> settings_;
  mutable std::mutex mu_;
  mutable tooltest::ChildProcess child_;
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
  bool started_ = false, reaped_ = false;
  int status_ = -1;
};

// Median and 95th percentile of samples (nearest rank).
struct Spread {
  double median = 0, p95 = 0, min = 0, max = 0;
};
inline Spread spread(std::vector<double> v)
{
  Spread s;
  if (v.empty())
    return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[std::min(v.size(), std::max<std::size_t>(k, 1)) - 1];
  };
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p95 = rank(0.95);
  s.min = v.front();
  s.max = v.back();
  return s;
}

}  // namespace e2e
