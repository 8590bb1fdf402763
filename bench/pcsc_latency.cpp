// pcsc-latency: a door on a USB reader through PC/SC. A private PostgreSQL
// cluster, a private pcscd with the virtual reader driver (vpcd), readersim's
// virtual card and the real entravo (the end-to-end tests' door fixture) with
// its relay on the DTR line of a pseudo-terminal. A probe loaded into the
// door (relay_probe, LD_PRELOAD) notes the moment it raises DTR.
//
// It prints, for N cards of a member (median, p95), the card's insertion at
// the virtual reader (the virtual card connects) to the relay command at the
// output device, and where the time goes: pcscd noticing the card (it asks
// the card for its ATR), the door reading the UID (the "get data" APDU
// reaches the card), the door's decision up to the relay. Then the CPU that
// the idle door and pcscd use over a window.
//
//   pcsc-latency [--cards N] [--idle SECONDS]
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_door.h"
#include "pcscd.h"
#include "platform/clock.h"

namespace {

using readersim::Received;
using readersim::Sent;

const std::vector<uint8_t> kUid = {0x04, 0xa1, 0xb2, 0xc3};
const char *const kCardId = "Mx04a1b2c3d4";  // as an HY805 reader gives the same card

struct Stats {
  double median = 0, p95 = 0, max = 0;
};

Stats stats_of(std::vector<double> v)
{
  Stats s;
  if (v.empty())
    return s;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p95 = v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
  s.max = v.back();
  return s;
}

void print(const char *what, const std::vector<double> &v)
{
  Stats s = stats_of(v);
  std::printf("  %-44s median %8.2f ms   p95 %8.2f ms   max %8.2f ms\n", what, s.median, s.p95, s.max);
}

// The moments (monotonic ms) at which the door raised DTR, from the probe's file.
std::vector<double> dtr_raised(const std::string &probe)
{
  std::vector<double> at;
  std::ifstream in(probe);
  double t;
  std::string what;
  int bits;
  while (in >> t >> what >> bits)
    if (what == "raise" && (bits & TIOCM_DTR))
      at.push_back(t);
  return at;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14)
      utime = std::stoull(f);
    if (i == 15)
      stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The door's process: the one working in its folder.
pid_t door_pid(const std::string &dir)
{
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "cwd", ec) == dir &&
        std::filesystem::read_symlink(e.path() / "exe", ec).filename() == "entravo")
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

int run(int cards, int idle_s)
{
  pgtest::PrivateCluster cluster;
  pgtest::Database db = cluster.velmora();
  {
    pgtest::Conn c = pgtest::connect(db);
    pgtest::exec(c.get(), "INSERT INTO idcard (serial) VALUES ($1) ON CONFLICT DO NOTHING", {kCardId});
    pgtest::exec(c.get(),
                 "INSERT INTO membership (memberid, cardno, plan, startdate, enddate, status) "
                 "SELECT 4, id, 'Staff', current_date - 1, NULL, 'active' FROM idcard WHERE serial = $1",
                 {kCardId});
    // As door-latency: the reference validation with its relay command first.
    pgtest::Result r = pgtest::exec(c.get(), R"SQL(
CREATE OR REPLACE FUNCTION bench_validate(door integer, serial text, islocal boolean)
RETURNS SETOF text LANGUAGE sql VOLATILE AS $$
  SELECT CASE WHEN c LIKE 'R%' THEN overlay(c placing '0' from 4) ELSE c END
  FROM swipe_validate(door, serial, islocal) WITH ORDINALITY AS p(c, n)
  ORDER BY (c LIKE 'R%') DESC, n
$$)SQL");
    if (!r.ok())
      throw std::runtime_error("bench_validate: " + r.error);
  }

  readersim::PrivatePcscd pcscd;
  if (!pcscd.start())
    throw std::runtime_error(pcscd.why());
  ::setenv("PCSCLITE_CSOCK_NAME", pcscd.socket_path().c_str(), 1);

  int relay_master = -1, relay_slave = -1;
  char relay_path[128];
  if (openpty(&relay_master, &relay_slave, relay_path, nullptr, nullptr) != 0)
    throw std::runtime_error("no pseudo-terminal for the relay board");

  e2e::Door door(readersim::Family::PCSC);
  const std::string probe = (door.dir() / "relay.probe").string();
  door.sim().set_vpcd_port(pcscd.vpcd_port());
  door.use_database(db);
  door.set("sql_validate", "bench_validate");
  door.set("mifare_device", readersim::PrivatePcscd::reader_name());
  door.set("relay_device", relay_path);
  door.set("relay_line", "DTR");
  door.set("relay_stretch", "0.1");
  door.unset("debug_level");
  door.unset("log_file");
  ::setenv("LD_PRELOAD", RELAY_PROBE, 1);
  ::setenv("VELMORA_RELAY_PROBE", probe.c_str(), 1);
  const bool started = door.start();
  ::unsetenv("LD_PRELOAD");
  if (!started || !door.wait_output("[PRESENT CARD]", 20000))
    throw std::runtime_error("the door did not start:\n" + door.report());

  std::mt19937 rng(12345);
  std::vector<double> total, detect, read, decide;
  std::printf("cards: %d ", cards);
  for (int i = 0; i < cards; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
    const double offset = static_cast<double>(platform::monotonic_ms()) - door.sim().now_ms();
    const std::size_t rx = door.mark(), tx = door.sim().sent().size();
    const std::size_t raised = dtr_raised(probe).size();
    const int prompts = e2e::Door::occurrences(door.out(), "[PRESENT CARD]");
    door.sim().present_card(kUid);
    std::optional<double> relay_at;
    for (int w = 0; w < 5000 && !relay_at; ++w) {
      std::vector<double> at = dtr_raised(probe);
      if (at.size() > raised)
        relay_at = at[raised];
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<Received> apdu =
        door.wait_frame([](const Received &r) { return r.valid && r.cmd == 0xCA; }, 1000, rx);
    std::vector<Sent> sent = door.sim().sent();
    double inserted = -1, atr = -1;
    for (std::size_t k = tx; k < sent.size(); ++k) {
      if (sent[k].what == "card event" && inserted < 0)
        inserted = sent[k].t_first_ms;
      if (sent[k].what == "atr" && atr < 0)
        atr = sent[k].t_last_ms;
    }
    if (!relay_at || !apdu || inserted < 0 || atr < 0)
      throw std::runtime_error("card " + std::to_string(i) + " did not open the door:\n" + door.report());
    const double relay_sim = *relay_at - offset;
    total.push_back(relay_sim - inserted);
    detect.push_back(atr - inserted);
    read.push_back(apdu->t_first_ms - atr);
    decide.push_back(relay_sim - apdu->t_first_ms);
    door.sim().remove_card();
    if (!door.wait_output("[PRESENT CARD]", 10000, prompts + 1))
      throw std::runtime_error("the door did not come back to its prompt:\n" + door.report());
    if (i % 10 == 0)
      std::printf(".");
    std::fflush(stdout);
  }
  std::printf("\n\nPC/SC reader \"%s\" (pcscd with vpcd, a virtual card), relay on DTR of %s\n",
              readersim::PrivatePcscd::reader_name().c_str(), relay_path);
  std::printf("(a) card inserted (virtual card connects) -> relay command at the output device (%d cards)\n", cards);
  print("insertion -> relay", total);
  print("  insertion -> pcscd asks for the ATR", detect);
  print("  ATR -> the door's get data reaches the card", read);
  print("  get data -> relay (identifier, database, player)", decide);

  const pid_t pid = door_pid(door.dir().string());
  if (pid > 0 && idle_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double d0 = cpu_seconds(pid), p0 = cpu_seconds(pcscd.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const double d1 = cpu_seconds(pid), p1 = cpu_seconds(pcscd.pid());
    std::printf("(b) idle over %d s: the door %.2f %% of a core (goal <= 0.5 %%: %s), pcscd %.2f %%\n", idle_s,
                100 * (d1 - d0) / idle_s, 100 * (d1 - d0) / idle_s <= 0.5 ? "met" : "NOT met",
                100 * (p1 - p0) / idle_s);
  }
  door.signal(SIGTERM);
  door.wait_exit(10000);
  ::close(relay_master);
  ::close(relay_slave);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  int cards = 100, idle_s = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cards" && i + 1 < argc)
      cards = std::atoi(argv[++i]);
    else if (a == "--idle" && i + 1 < argc)
      idle_s = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: pcsc-latency [--cards N] [--idle SECONDS]\n");
      return 2;
    }
  }
  try {
    return run(std::max(cards, 1), std::max(idle_s, 0));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pcsc-latency: %s\n", e.what());
    return 1;
  }
}
