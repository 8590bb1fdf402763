// door-faults: how long a card waits for its answer while the database is
// in trouble. Four cases, each with a fresh door and ten cards the door's
// cache allows:
//
//   up        the database answers (the validation decides);
//   refused   the server is stopped: connections are refused;
//   hung      every process of the server is stopped by signal: the
//             connection stays open and nothing answers;
//   slow      the server runs but the validation answers only after 10 s.
//
// A private PostgreSQL cluster, an HY805 reader simulated in this process and
// the real door controller (the end-to-end tests' door fixture). The time is
// the simulator's: from the last byte of the card event to the first byte of
// the answer the door plays (its first beep). The door's bound for an answer
// that does not come is 3 s; the goal is that no card waits more than 3.2 s.
//
//   door-faults [--cards N]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_door.h"
#include "pgtest.hpp"

namespace {

using namespace e2e;

const Bytes kUid{0x6b, 0x10, 0x20, 0x30};

struct Case {
  const char *name;
  std::vector<FramePred> answer;                         // what the door plays
  std::function<void(pgtest::PrivateCluster &)> before;  // trouble, made before the cards
  std::function<void(pgtest::PrivateCluster &)> after;   // and mended afterwards
  double slow_s = 0;                                     // the validation's own delay
};

}  // namespace

int main(int argc, char **argv)
{
  int cards = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cards") == 0 && i + 1 < argc) {
      cards = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: door-faults [--cards N]\n");
      return 2;
    }
  }
  if (cards < 1) {
    std::fprintf(stderr, "door-faults: --cards needs a whole number from 1\n");
    return 2;
  }

  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.velmora();
  const std::string card = hy805_id(kUid);
  {
    pgtest::Conn c = pgtest::connect(db);
    install_validate_function(c.get());
    add_member_card(c.get(), card, 1);
  }
  const std::vector<FramePred> welcome{beep(1), text(0, 0, "WELCOME"), relay(3, 31)};
  const std::vector<FramePred> from_cache{beep(1), relay(3, 31)};
  const auto nothing = [](pgtest::PrivateCluster &) {};
  const std::vector<Case> cases = {
      {"up", welcome, nothing, nothing},
      {"refused", from_cache, [](pgtest::PrivateCluster &c) { c.stop(); },
       [](pgtest::PrivateCluster &c) { c.start(); }},
      {"hung", from_cache, [](pgtest::PrivateCluster &c) { c.pause(); }, [](pgtest::PrivateCluster &c) { c.resume(); }},
      {"slow", from_cache, nothing, nothing, 10},
  };

  std::printf("card event to the first frame of the answer, %d cards each (ms; goal: max <= 3200)\n", cards);
  std::printf("%-8s %9s %9s %9s\n", "database", "median", "max", "first");
  bool all = true;
  for (const Case &k : cases) {
    set_card_behaviour(pgtest::connect(db).get(), card, std::nullopt, k.slow_s);
    Door door;
    door.use_database(db);
    door.set("sql_validate", "e2e_validate");
    door.seed_cache(card, true);
    if (!door.start() || !door.wait_ready()) {
      std::fprintf(stderr, "door-faults: the door did not start\n%s\n", door.report().c_str());
      return 1;
    }
    k.before(cluster);
    std::vector<double> took;
    for (int i = 0; i < cards; ++i) {
      std::optional<double> t = door.swipe(kUid, k.answer);
      if (!t) {
        std::fprintf(stderr, "door-faults: %s: card %d got no answer\n%s\n", k.name, i + 1, door.report().c_str());
        all = false;
        break;
      }
      took.push_back(*t);
    }
    k.after(cluster);
    door.signal(SIGTERM);
    door.wait_exit(15000);
    if (took.empty())
      continue;
    const Spread s = spread(took);
    std::printf("%-8s %9.1f %9.1f %9.1f%s\n", k.name, s.median, s.max, took.front(),
                s.max <= 3200 ? "" : "  over the goal");
  }
  set_card_behaviour(pgtest::connect(db).get(), card, std::nullopt, 0);
  return all ? 0 : 1;
}
