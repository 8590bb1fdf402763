// door-fleet: many doors on one database server. Each door is the real door
// controller with its own simulated HY805 reader (the end-to-end tests' door
// fixture); every door shows a member's card about once a second (with
// jitter) for the run's length, and the figure is the time from the last
// byte of the card event to the first byte of the relay command that opens
// the door, over every card of every door. It also prints the server
// connections the doors used (pg_stat_activity, at the busiest moment seen)
// and the processor time each door used.
//
//   door-fleet [--doors N] [--seconds S]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_door.h"
#include "pgtest.hpp"

namespace {

using namespace e2e;

double cpu_seconds_of_children()
{
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
  int doors = 64, seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--doors") == 0 && i + 1 < argc) {
      doors = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: door-fleet [--doors N] [--seconds S]\n");
      return 2;
    }
  }
  if (doors < 1 || seconds < 1) {
    std::fprintf(stderr, "door-fleet: --doors and --seconds need whole numbers from 1\n");
    return 2;
  }

  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.velmora();
  std::vector<std::unique_ptr<Door>> fleet;
  std::vector<Bytes> cards;
  {
    pgtest::Conn c = pgtest::connect(db);
    for (int d = 0; d < doors; ++d) {
      cards.push_back({0x5a, static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d), 0x01});
      add_member_card(c.get(), hy805_id(cards.back()), 1);
    }
  }
  for (int d = 0; d < doors; ++d) {
    fleet.push_back(std::make_unique<Door>());
    Door &door = *fleet.back();
    door.use_database(db);
    door.set("sql_validate", "swipe_validate");
    if (!door.start()) {
      std::fprintf(stderr, "door-fleet: door %d did not start\n", d);
      return 1;
    }
  }
  for (int d = 0; d < doors; ++d)
    if (!fleet[d]->wait_ready(60000)) {
      std::fprintf(stderr, "door-fleet: door %d never showed its first screen\n%s\n", d, fleet[d]->report().c_str());
      return 1;
    }
  // Children count once reaped: the doors' time, start-up included, shows
  // after their end.
  const double cpu_before = cpu_seconds_of_children();

  std::mutex mu;
  std::vector<double> took;
  std::atomic<int> failed{0}, busiest{0};
  std::atomic<bool> running{true};
  const std::vector<FramePred> opens{beep(1), relay(3, 31)};
  std::vector<std::thread> threads;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int d = 0; d < doors; ++d)
    threads.emplace_back([&, d] {
      std::mt19937 random(static_cast<unsigned>(d) * 7919u + 1);
      std::uniform_int_distribution<int> jitter(0, 400);
      Door &door = *fleet[d];
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random) * 2));
      while (std::chrono::steady_clock::now() < end) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(800 + jitter(random));
        const std::size_t m = door.mark();
        door.sim().present_card(cards[d]);
        std::vector<Received> got;
        const bool ok = door.wait_in_order(opens, 10000, m, &got);
        const std::optional<double> card_at = door.last_card_event_ms();
        door.sim().remove_card();
        if (!ok || !card_at) {
          ++failed;
        } else {
          std::lock_guard<std::mutex> g(mu);
          took.push_back(got.back().t_first_ms - *card_at);
        }
        door.wait_frame(prompt("PRESENT CARD"), 5000, m);
        std::this_thread::sleep_until(next);
      }
    });
  std::thread watcher([&] {
    pgtest::Conn c = pgtest::connect(db);
    while (running) {
      const int n = static_cast<int>(
          pgtest::rows(c.get(), "SELECT 1 FROM pg_stat_activity WHERE application_name = 'entravo'").size());
      busiest = std::max(busiest.load(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (std::thread &t : threads)
    t.join();
  running = false;
  watcher.join();
  for (auto &door : fleet) {
    door->signal(SIGTERM);
    door->wait_exit(15000);
  }
  const double cpu = cpu_seconds_of_children() - cpu_before;

  if (took.empty()) {
    std::fprintf(stderr, "door-fleet: no card opened a door\n");
    return 1;
  }
  std::sort(took.begin(), took.end());
  auto rank = [&](double q) { return took[std::min(took.size() - 1, static_cast<std::size_t>(q * took.size()))]; };
  std::printf("%d doors, %d s, %zu cards opened, %d without an answer\n", doors, seconds, took.size(), failed.load());
  std::printf("card event to relay command (ms): median %.1f  p99 %.1f  max %.1f  (goal: p99 <= 20)\n", rank(0.5),
              rank(0.99), took.back());
  std::printf("server connections of the doors at the busiest: %d\n", busiest.load());
  std::printf("processor time per door: %.2f %% of a core (start-up included)\n",
              100.0 * cpu / doors / seconds);
  return failed.load() == 0 ? 0 : 1;
}
