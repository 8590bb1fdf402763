// pgconn-failover: from a standby's promotion to a connection of the database
// layer up and listening on it. Each round makes a primary with a streaming
// standby (pgtest::ReplicatedCluster), connects with both servers in a host
// list and LISTENs, takes the primary away, waits a random 0-3 s (so that the
// promotion falls anywhere in the connection's cycle of attempts), promotes
// the standby and takes the time from the promotion (the promoted server
// takes writes) to the connection listening there. The connection runs in a
// thread of its own, as a program's loop would, and sends a statement every
// second (bounded at 3 s, a door's card), which is what tells it that a hung
// server hangs. Default settings: connect time 10 s per server, retries
// 2 s apart with a host list.
//
//   stopped   the primary is stopped (fast shutdown), the standby listed first;
//   killed    the primary is killed (SIGKILL), listed first, over TCP;
//   hung      the primary is stopped by SIGSTOP, listed first, over TCP: each
//             attempt waits out its connect time there before it tries the
//             standby (the worst case of the three).
//
// The goal: connected and listening within 15 s of the promotion.
//
//   pgconn-failover [--rounds N]

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pgconn/connection.h"
#include "pgtest.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Order = pgtest::ReplicatedCluster::Order;

enum class Away { stopped, killed, hung };

struct Case {
  const char *name;
  Away away;
  Order order;
  bool tcp;
};

// The connection's own loop, on its own thread; the other thread only reads
// what it publishes.
class Loop {
 public:
  explicit Loop(pgconn::Settings settings) : settings_(std::move(settings)), thread_([this] { run(); }) {}
  ~Loop()
  {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_; }
  std::string port() const
  {
    std::lock_guard<std::mutex> g(lock_);
    return port_;
  }
  // When the connection last became listening; time_point{} while it is not.
  Clock::time_point listening_since() const { return Clock::time_point(Clock::duration(since_.load())); }
  int attempts() const { return attempts_; }

 private:
  void run()
  {
    pgconn::Connection c(settings_);
    c.listen("opendoor1");
    c.open();
    Clock::time_point next_statement = Clock::now() + 1s;
    while (!stop_) {
      ::pollfd p = c.pollfd();
      ::poll(p.fd >= 0 ? &p : nullptr, p.fd >= 0 ? 1 : 0, c.timeout_ms(10));
      c.step();
      while (std::optional<pgconn::Event> e = c.next_event())
        if (std::holds_alternative<pgconn::event::Connecting>(*e))
          ++attempts_;
      const bool now_listening = c.listening();
      if (now_listening && !listening_) {
        since_ = Clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> g(lock_);
        port_ = c.endpoint().port;
      }
      if (!now_listening)
        since_ = 0;
      listening_ = now_listening;
      if (c.ready() && Clock::now() >= next_statement) {
        c.send("SELECT 1", 3s);
        next_statement = Clock::now() + 1s;
      }
    }
  }

  pgconn::Settings settings_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::atomic<Clock::rep> since_{0};
  std::atomic<int> attempts_{0};
  mutable std::mutex lock_;
  std::string port_;
  std::thread thread_;
};

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char **argv)
{
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: pgconn-failover [--rounds N]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "pgconn-failover: --rounds needs a whole number from 1\n");
    return 2;
  }

  const Case cases[] = {
      {"stopped", Away::stopped, Order::standby_first, false},
      {"killed", Away::killed, Order::primary_first, true},
      {"hung", Away::hung, Order::primary_first, true},
  };
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 3000);

  std::printf("promotion to connected and listening, %d rounds each (ms; goal: max <= 15000)\n", rounds);
  std::printf("%-8s %9s %9s %9s %9s\n", "case", "median", "max", "min", "attempts");
  bool all_met = true;
  for (const Case &k : cases) {
    std::vector<double> times;
    int attempts_after = 0;
    for (int r = 0; r < rounds; ++r) {
      pgtest::ReplicatedCluster rc;
      const pgtest::ReplicatedCluster::HostList h = rc.hosts(k.order, k.tcp);
      pgconn::Settings s;
      s.host = h.host;
      s.port = h.port;
      s.dbname = "velmora";
      s.user = "postgres";
      s.application_name = "pgconn-failover";
      Loop loop(s);
      if (!wait_for([&] { return loop.listening(); }, 30s) || loop.port() != rc.primary().info().port) {
        std::fprintf(stderr, "pgconn-failover: the connection did not listen on the primary\n");
        return 1;
      }
      switch (k.away) {
        case Away::stopped:
          rc.primary().stop();
          break;
        case Away::killed:
          rc.primary().kill();
          break;
        case Away::hung:
          rc.primary().pause();
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      rc.standby().promote();
      const Clock::time_point promoted = Clock::now();
      const int attempts_before = loop.attempts();
      if (!wait_for([&] { return loop.listening() && loop.port() == rc.standby().info().port; }, 60s)) {
        std::fprintf(stderr, "pgconn-failover: %s: not listening on the promoted server after 60 s\n", k.name);
        return 1;
      }
      times.push_back(ms(std::max(loop.listening_since(), promoted) - promoted));
      attempts_after = std::max(attempts_after, loop.attempts() - attempts_before);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    all_met = all_met && times.back() <= 15000;
    std::printf("%-8s %9.0f %9.0f %9.0f %9d\n", k.name, median, times.back(), times.front(), attempts_after);
  }
  std::printf("attempts: the most connection attempts started after a promotion (1: the first one found it)\n");
  std::printf("%s\n", all_met ? "goal met" : "goal NOT met");
  return 0;
}
