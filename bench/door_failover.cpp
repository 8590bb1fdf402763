// door-failover: a door whose db_host lists a primary and its streaming
// standby (standby first), a card a second; the primary stops and the
// standby is promoted. It prints, per round, the time from the promotion to
// the first card that the new primary decided (its answer shows the
// welcome text, which the cache's built-in answer has not), and the longest
// wait of any card meanwhile (card event to the first frame of the answer).
// Goals: the first within 15 s of the promotion, every card within 3.2 s.
//
//   door-failover [--rounds N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_door.h"
#include "pgtest.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char **argv)
{
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: door-failover [--rounds N]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "door-failover: --rounds needs a whole number from 1\n");
    return 2;
  }
  const Bytes uid{0x7d, 0x11, 0x22, 0x33};
  const std::string card = hy805_id(uid);
  const std::vector<FramePred> answered{beep(1), relay(3, 31)};
  std::printf("round  promotion -> first card decided by the new primary  longest card wait meanwhile\n");
  bool all = true;
  for (int round = 1; round <= rounds; ++round) {
    pgtest::ReplicatedCluster rc;
    {
      pgtest::Conn c = pgtest::connect(rc.primary().velmora());
      add_member_card(c.get(), card, 1);
    }
    rc.wait_streamed();
    Door door;
    door.use(rc.settings("velmora", pgtest::ReplicatedCluster::Order::standby_first));
    door.set("sql_validate", "swipe_validate");
    door.seed_cache(card, true);
    if (!door.start() || !door.wait_ready() || !door.swipe(uid, answered)) {
      std::fprintf(stderr, "door-failover: the door did not start\n%s\n", door.report().c_str());
      return 1;
    }
    rc.primary().stop();
    rc.standby().promote();
    const Clock::time_point promoted = Clock::now();
    double longest = 0, first = -1;
    while (first < 0 && Clock::now() - promoted < std::chrono::seconds(60)) {
      const Clock::time_point shown = Clock::now();
      const std::size_t m = door.mark();
      std::optional<double> waited = door.swipe(uid, answered);
      if (!waited) {
        std::fprintf(stderr, "door-failover: a card got no answer\n%s\n", door.report().c_str());
        return 1;
      }
      longest = std::max(longest, *waited);
      if (any_of(door.frames(m), text(0, 0, "WELCOME")))
        first = std::chrono::duration<double>(shown - promoted).count();
      std::this_thread::sleep_until(shown + std::chrono::seconds(1));
    }
    std::printf("%5d  %10.1f s%43.1f ms\n", round, first, longest);
    all = all && first >= 0 && first <= 15 && longest <= 3200;
    door.signal(SIGTERM);
    door.wait_exit(15000);
  }
  return all ? 0 : 1;
}
