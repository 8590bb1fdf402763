// door-latency: how quickly the door opens after a card, and after a remote
// opening on its notification channel, measured on the reader line.
//
// A private PostgreSQL cluster, an HY805 reader simulated in this process
// (it answers every command at once) and the real door controller as a child
// process (the end-to-end tests' door fixture, e2e_door.h). Every time is
// taken from the simulator's clock: the last byte of the card event it sent,
// and the first byte of the relay-on command the door wrote. Beside each figure it prints the least the same work could
// take: the line time of the frames the door must exchange before the relay command, at the reader's 57600 baud (8N1:
// 10 bits a byte), plus a database round trip of the same query measured on a connection of its own, paced as the cards
// are (an idle gap of 20-120 ms before each, as the door meets its database: a query after a pause takes about four
// times one that follows another at once).
//
// A pseudo-terminal moves bytes in microseconds, whatever the line speed, so
// the measured figure holds almost no line time while the bound holds all of
// it. The figure is therefore also printed with the line time of its frames
// added ("+ line"), and that estimate is what is held against the bound. With
// --paced, a second series has the simulator hold each relay/backlight
// answer for the line time of the command and its answer (rounded up to whole
// milliseconds, the simulator's step), as a real line would.
//
//   door-latency [--cards N] [--notifies N] [--paced] [--keep] [--log]
//
// --keep leaves the door's working folder (its console output in
// entravo.out and, with --log, its log at debug level 99 with millisecond
// timestamps in entravo.log).

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_door.h"
#include "pgtest.hpp"
#include "readersim.h"

namespace {

using readersim::Received;
using readersim::Sent;
using readersim::Simulator;

constexpr int kBaud = 57600;
constexpr double kBitsPerByte = 10.0;  // 8N1: start bit, 8 data bits, stop bit

// A card with a 4-byte UID reads as "Mx" + UID + BCC.
const std::vector<uint8_t> kUid = {0x04, 0xa1, 0xb2, 0xc3};
const char *const kCardId = "Mx04a1b2c3d4";
const char *const kDoor = "1";
const char *const kChannel = "opendoor1";

double wire_ms(std::size_t bytes) { return static_cast<double>(bytes) * kBitsPerByte * 1000.0 / kBaud; }

struct Stats {
  std::size_t n = 0;
  double median = 0, p95 = 0, max = 0;
};

Stats stats_of(std::vector<double> v)
{
  Stats s;
  s.n = v.size();
  if (v.empty())
    return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Nearest rank: the smallest value with at least q of the samples at or below it.
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p95 = at(0.95);
  s.max = v.back();
  return s;
}

bool is_relay_on(const Received &r) { return r.valid && r.cmd == e2e::kRelay && !r.data.empty() && (r.data[0] & 2); }

// One measured opening: the figure and what the line carried before the relay
// command.
struct Sample {
  double figure_ms = 0;     // start (card event's last byte, or NOTIFY sent) to the relay command's first byte
  double wire_ms = 0;       // line time of the frames exchanged in between, at 57600 baud
  int host_frames = 0;      // frames the door wrote before the relay command
  int replies = 0;          // reader answers in between
  double first_gap_ms = 0;  // start to the door's first frame
  double last_gap_ms = 0;   // the last answer's last byte to the relay command
};

class Bench {
 public:
  Bench(int cards, int notifies, bool paced, bool keep, bool log)
      : cards_(cards), notifies_(notifies), paced_(paced), keep_(keep), log_(log)
  {
  }

  int run();

 private:
  void prepare_database();
  void start_door();
  void stop_door();
  std::optional<Received> wait_frame(const e2e::FramePred &pred, size_t from, int timeout_ms, size_t *index = nullptr)
  {
    return door_->wait_frame(pred, timeout_ms, index, from);
  }
  // The door is back at rest: it asked for the card (Select) after `from`,
  // was told it is gone and drew the prompt (two display writes).
  bool wait_rest(size_t from);
  Sample measure_between(double t_start, size_t rx_from, size_t tx_from, const Received &relay);
  std::vector<Sample> card_series(const char *label, bool pace);
  std::vector<Sample> notify_series();
  // The median time of a query; `after`, when given, runs after each one
  // (outside the time), as the door runs its log call after each validation.
  double query_round_trip(const std::string &sql, const std::vector<pgtest::Value> &params, int times,
                          const char *after = nullptr);
  double notify_delivery(int times);
  void settle();

  int cards_, notifies_;
  bool paced_, keep_, log_;
  std::optional<pgtest::PrivateCluster> cluster_;
  pgtest::Database db_;
  std::unique_ptr<e2e::Door> door_;
  Simulator *sim_ = nullptr;
  std::mt19937 rng_{12345};
};

void Bench::prepare_database()
{
  pgtest::Conn c = pgtest::connect(db_);
  // An allowed card for the simulated reader (Dan's staff membership, open ended).
  pgtest::exec(c.get(), "INSERT INTO idcard (serial) VALUES ($1) ON CONFLICT DO NOTHING", {kCardId});
  pgtest::exec(c.get(),
               "INSERT INTO membership (memberid, cardno, plan, startdate, enddate, status) "
               "SELECT 4, id, 'Staff', current_date - 1, NULL, 'active' FROM idcard WHERE serial = $1",
               {kCardId});
  // The reference validation does the real work (memberships, entryexit,
  // pending door message); this wrapper plays its relay command first, with
  // no hold after it, so that the door's first output is the opening and a
  // card takes a few hundred milliseconds instead of two seconds.
  pgtest::Result r = pgtest::exec(c.get(), R"SQL(
CREATE OR REPLACE FUNCTION bench_validate(door integer, serial text, islocal boolean)
RETURNS SETOF text LANGUAGE sql VOLATILE AS $$
  SELECT CASE WHEN c LIKE 'R%' THEN overlay(c placing '0' from 4) ELSE c END
  FROM swipe_validate(door, serial, islocal) WITH ORDINALITY AS p(c, n)
  ORDER BY (c LIKE 'R%') DESC, n
$$)SQL");
  if (!r.ok())
    throw std::runtime_error("bench_validate: " + r.error);
  std::vector<std::string> program = pgtest::column(c.get(), "SELECT * FROM bench_validate(1, $1, FALSE)", {kCardId});
  if (program.empty() || program[0].rfind("RLY0", 0) != 0)
    throw std::runtime_error("bench_validate does not start with the relay command for " + std::string(kCardId));
  std::printf("display program of the card:");
  for (const std::string &cmd : program)
    std::printf(" \"%s\"", cmd.c_str());
  std::printf("\n");
  pgtest::exec(c.get(), "SELECT swipe_processlog(NULL::integer)");
}

void Bench::start_door()
{
  door_ = std::make_unique<e2e::Door>(readersim::Family::HY805);
  if (!door_->ok())
    throw std::runtime_error("the reader simulator or the door's working folder could not be made");
  sim_ = &door_->sim();
  door_->use_database(db_);
  door_->set("sql_validate", "bench_validate");
  // Relay times (and the remote opening's two waits) a tenth of the usual:
  // the figures end at the relay command, and a remote opening takes 0.3 s
  // instead of 3 s.
  door_->set("relay_stretch", "0.1");
  if (!log_) {
    // Logging costs time in the door; only --log pays it.
    door_->unset("debug_level");
    door_->unset("log_file");
  }
  if (!door_->start())
    throw std::runtime_error("cannot start the door controller");
  if (!door_->wait_ready(30000))
    throw std::runtime_error("the door did not show its prompt within 30 s");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Bench::stop_door()
{
  door_->signal(SIGTERM);
  int status = door_->wait_exit(10000);
  door_->write_file("entravo.out", door_->out() + "\n--- standard error ---\n" + door_->err());
  if (status != 0)
    std::printf("note: the door ended with status %d (console in %s)\n", status,
                (door_->dir() / "entravo.out").c_str());
}

bool Bench::wait_rest(size_t from)
{
  size_t select_at = 0, first = 0;
  return wait_frame(e2e::command(e2e::kSelectCard), from, 10000, &select_at) &&
         wait_frame(e2e::command(e2e::kText), select_at + 1, 5000, &first) &&
         wait_frame(e2e::command(e2e::kText), first + 1, 5000);
}

// A pause of 20 to 120 ms before the next opening, so that openings meet the
// main loop at every point of its 100 ms wait.
void Bench::settle()
{
  std::uniform_int_distribution<int> d(20, 120);
  std::this_thread::sleep_for(std::chrono::milliseconds(d(rng_)));
}

Sample Bench::measure_between(double t_start, size_t rx_from, size_t tx_from, const Received &relay)
{
  Sample s;
  s.figure_ms = relay.t_first_ms - t_start;
  std::vector<Received> rx = sim_->received();
  bool first = true;
  for (size_t i = rx_from; i < rx.size(); ++i) {
    const Received &r = rx[i];
    if (r.t_first_ms >= relay.t_first_ms)
      break;
    if (r.t_first_ms < t_start)
      continue;
    if (first) {
      s.first_gap_ms = r.t_first_ms - t_start;
      first = false;
    }
    s.wire_ms += wire_ms(r.raw.size());
    ++s.host_frames;
  }
  std::vector<Sent> tx = sim_->sent();
  for (size_t i = tx_from; i < tx.size(); ++i) {
    const Sent &t = tx[i];
    if (t.t_first_ms >= relay.t_first_ms)
      break;
    if (t.t_first_ms < t_start || t.what.rfind("reply", 0) != 0)
      continue;
    s.wire_ms += wire_ms(t.raw.size());
    ++s.replies;
    s.last_gap_ms = relay.t_first_ms - t.t_last_ms;
  }
  return s;
}

std::vector<Sample> Bench::card_series(const char *label, bool pace)
{
  if (pace) {
    // Command (6 bytes) and answer (5 bytes) of a relay/backlight exchange
    // take 1.91 ms on a 57600 baud line: the answer comes 2 ms after the
    // command (the simulator counts whole milliseconds).
    readersim::ReplyRule rule;
    rule.delay_ms = static_cast<int>(std::ceil(wire_ms(6 + 5)));
    sim_->on_command(e2e::kRelay, rule);
  }
  std::vector<Sample> samples;
  std::printf("%s: %d cards ", label, cards_);
  std::fflush(stdout);
  for (int i = 0; i < cards_; ++i) {
    sim_->clear_records();
    size_t rx0 = 0, tx0 = 0;
    sim_->present_card(kUid);
    size_t relay_at = 0;
    std::optional<Received> relay = wait_frame(is_relay_on, rx0, 10000, &relay_at);
    if (!relay)
      throw std::runtime_error("card " + std::to_string(i + 1) + ": no relay command within 10 s");
    std::optional<Sent> event;
    for (const Sent &t : sim_->sent())
      if (t.what == "card event") {
        event = t;
        break;
      }
    if (!event)
      throw std::runtime_error("card " + std::to_string(i + 1) + ": the card event was not recorded");
    samples.push_back(measure_between(event->t_last_ms, rx0, tx0, *relay));
    sim_->remove_card();
    if (!wait_rest(relay_at + 1))
      throw std::runtime_error("card " + std::to_string(i + 1) + ": the door did not come back to its prompt");
    if ((i + 1) % 20 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    settle();
  }
  std::printf("\n");
  if (pace)
    sim_->clear_rule(e2e::kRelay);
  return samples;
}

std::vector<Sample> Bench::notify_series()
{
  pgtest::Conn c = pgtest::connect(db_);
  std::vector<Sample> samples;
  std::printf("notifications: %d ", notifies_);
  std::fflush(stdout);
  const std::string notify = std::string("NOTIFY ") + kChannel;
  for (int i = 0; i < notifies_; ++i) {
    sim_->clear_records();
    double t0 = sim_->now_ms();
    PGresult *res = PQexec(c.get(), notify.c_str());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok)
      throw std::runtime_error(std::string("NOTIFY failed: ") + PQerrorMessage(c.get()));
    size_t relay_at = 0;
    std::optional<Received> relay = wait_frame(is_relay_on, 0, 10000, &relay_at);
    if (!relay)
      throw std::runtime_error("notification " + std::to_string(i + 1) + ": no relay command within 10 s");
    samples.push_back(measure_between(t0, 0, 0, *relay));
    if (!wait_rest(relay_at + 1))
      throw std::runtime_error("notification " + std::to_string(i + 1) + ": the door did not come back to its prompt");
    if ((i + 1) % 20 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    settle();
  }
  std::printf("\n");
  return samples;
}

double Bench::query_round_trip(const std::string &sql, const std::vector<pgtest::Value> &params, int times,
                               const char *after)
{
  pgtest::Conn c = pgtest::connect(db_);
  std::vector<const char *> values;
  for (const pgtest::Value &v : params)
    values.push_back(v ? v->c_str() : nullptr);
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    settle();
    auto t0 = std::chrono::steady_clock::now();
    PGresult *r = PQexecParams(c.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    auto t1 = std::chrono::steady_clock::now();
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!ok)
      throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (after)
      PQclear(PQexec(c.get(), after));
  }
  return stats_of(ms).median;
}

// NOTIFY sent on one connection until the listening one has it in hand.
double Bench::notify_delivery(int times)
{
  pgtest::Conn sender = pgtest::connect(db_);
  pgtest::Conn listener = pgtest::connect(db_);
  const std::string channel = "bench_probe";
  pgtest::exec(listener.get(), "LISTEN " + channel);
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    settle();
    auto t0 = std::chrono::steady_clock::now();
    PQclear(PQexec(sender.get(), ("NOTIFY " + channel).c_str()));
    if (!pgtest::wait_notify(listener.get(), channel, std::chrono::milliseconds(2000)))
      throw std::runtime_error("probe notification not delivered");
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return stats_of(ms).median;
}

void print_series(const char *title, const std::vector<Sample> &samples, double db_ms, double goal_median,
                  double goal_ratio)
{
  if (samples.empty())
    return;
  std::vector<double> fig, est, wire, first_gap, last_gap;
  // The frames most samples exchanged (a sample that met the upkeep's
  // refresh of the reader holds more).
  std::map<std::pair<int, int>, int> exchanges;
  for (const Sample &s : samples) {
    fig.push_back(s.figure_ms);
    est.push_back(s.figure_ms + s.wire_ms);
    wire.push_back(s.wire_ms);
    first_gap.push_back(s.first_gap_ms);
    last_gap.push_back(s.last_gap_ms);
    ++exchanges[{s.host_frames, s.replies}];
  }
  const auto [frames, replies] = std::max_element(exchanges.begin(), exchanges.end(), [](const auto &a, const auto &b) {
                                   return a.second < b.second;
                                 })->first;
  Stats f = stats_of(fig), e = stats_of(est), w = stats_of(wire), g = stats_of(first_gap), l = stats_of(last_gap);
  double bound = w.median + db_ms;
  std::printf("\n%s (%zu samples)\n", title, f.n);
  std::printf("  measured on the pseudo-terminal   median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", f.median, f.p95,
              f.max);
  std::printf("  + line time of its frames         median %7.2f ms   p95 %7.2f ms\n", e.median, e.p95);
  std::printf("  bound: line %.2f ms (%d host frame(s) + %d answer(s) at %d baud) + database %.2f ms = %.2f ms\n",
              w.median, frames, replies, kBaud, db_ms, bound);
  std::printf("  ratio (figure + line) / bound     median %7.2f         p95 %7.2f\n", e.median / bound, e.p95 / bound);
  std::printf("  where it goes (medians): start -> door's first frame %.2f ms; last answer -> relay %.2f ms\n",
              g.median, l.median);
  if (f.max > 400)
    std::printf("  a 400 ms first-byte wait was hit (max %.1f ms)\n", f.max);
  bool median_met = e.median <= goal_median;
  std::printf("  goal: median <= %.0f ms: %s", goal_median, median_met ? "met" : "MISSED");
  if (goal_ratio > 0)
    std::printf("; ratio <= %.1f: %s", goal_ratio, e.median / bound <= goal_ratio ? "met" : "MISSED");
  std::printf("\n");
}

int Bench::run()
{
  std::printf("starting a private PostgreSQL cluster...\n");
  std::fflush(stdout);
  cluster_.emplace();
  db_ = cluster_->velmora();
  prepare_database();

  // Database bounds first, on connections of their own.
  double validate_ms = query_round_trip("SELECT * FROM bench_validate($1::integer, $2::text, $3::boolean)",
                                        {kDoor, kCardId, "FALSE"}, 200, "SELECT swipe_processlog(NULL::integer)");
  double door_ms = query_round_trip("SELECT status FROM door where id=$1", {kDoor}, 200);
  double notify_ms = notify_delivery(200);
  {
    pgtest::Conn c = pgtest::connect(db_);
    pgtest::exec(c.get(), "SELECT swipe_processlog(NULL::integer)");
  }

  if (keep_)
    ::setenv("E2E_KEEP", "1", 1);  // the door fixture then leaves its folder
  start_door();
  std::printf("door working folder %s\n", door_->dir().c_str());

  std::vector<Sample> cards = card_series("cards", false);
  std::vector<Sample> paced;
  if (paced_)
    paced = card_series("cards, answers paced to the line", true);
  std::vector<Sample> notes = notify_series();
  stop_door();

  std::printf("\nreader HY805 at %d baud on a pseudo-terminal (no line timing: bytes arrive in microseconds)\n", kBaud);
  std::printf(
      "database round trips (median of 200, own connection): validation %.3f ms, door mode %.3f ms, "
      "NOTIFY delivery %.3f ms\n",
      validate_ms, door_ms, notify_ms);
  print_series("(a) card event's last byte -> relay-on command's first byte", cards, validate_ms, 25, 1.5);
  if (paced_) {
    // Here the line time of the relay/backlight exchange is inside the
    // figure already; the estimate would count it twice.
    std::vector<double> fig;
    for (const Sample &s : paced)
      fig.push_back(s.figure_ms);
    Stats f = stats_of(fig);
    std::printf("\n(a') the same with each relay/backlight answer held 2 ms (line pacing)\n");
    std::printf("  measured                          median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", f.median, f.p95,
                f.max);
  }
  // A remote opening: the notification, the door's mode read again, then the
  // backlight command and its answer before the relay command.
  print_series("(b) NOTIFY sent -> relay-on command's first byte", notes, notify_ms + door_ms, 10, 1.5);

  if (keep_)
    std::printf("\nkept %s\n", door_->dir().c_str());
  return 0;
}

void usage()
{
  std::fprintf(stderr, "usage: door-latency [--cards N] [--notifies N] [--paced] [--keep] [--log]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
  int cards = 200, notifies = 200;
  bool paced = false, keep = false, log = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cards" && i + 1 < argc)
      cards = std::atoi(argv[++i]);
    else if (a == "--notifies" && i + 1 < argc)
      notifies = std::atoi(argv[++i]);
    else if (a == "--paced")
      paced = true;
    else if (a == "--keep")
      keep = true;
    else if (a == "--log")
      log = keep = true;
    else
      usage();
  }
  if (cards < 1 || notifies < 0)
    usage();
  try {
    Bench bench(cards, notifies, paced, keep, log);
    return bench.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "door-latency: %s\n", e.what());
    return 1;
  }
}
