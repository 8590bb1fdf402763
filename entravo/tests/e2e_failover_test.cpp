// The door controller across a failover: its db_host lists a primary and a
// streaming standby; the primary stops and the standby is promoted. Cards
// meanwhile are decided by the cache without waiting long, the first card
// after the promotion that the database decides is decided by the new
// primary, and the swipes the cache decided reach the new primary's entryexit.

#include <chrono>
#include <thread>

#include "e2e_test.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

TEST(Failover, TheDoorFollowsAPromotedStandbyAndLosesNoSwipe)
{
  pgtest::ReplicatedCluster rc;
  const Bytes uid{0x7c, 0x11, 0x22, 0x33};
  const std::string card = hy805_id(uid);
  {
    pgtest::Conn c = pgtest::connect(rc.primary().velmora());
    add_member_card(c.get(), card, 1);
  }
  rc.wait_streamed();

  Door door;
  door.use(rc.settings("velmora", pgtest::ReplicatedCluster::Order::standby_first));
  door.set("sql_validate", "swipe_validate");
  door.seed_cache(card, true);
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready());
  const std::vector<FramePred> welcome{beep(1), text(0, 0, "WELCOME")};
  const std::vector<FramePred> from_cache{beep(1), relay(3, 31)};
  ASSERT_TRUE(door.swipe(uid, welcome)) << door.report();

  rc.primary().stop();
  rc.standby().promote();
  const Clock::time_point promoted = Clock::now();

  // A card a second: the cache answers until the door is on the new primary.
  int by_cache = 0;
  bool by_database = false;
  while (!by_database && Clock::now() - promoted < std::chrono::seconds(40)) {
    const std::size_t m = door.mark();
    std::optional<double> waited = door.swipe(uid, from_cache);
    ASSERT_TRUE(waited) << door.report();
    EXPECT_LE(*waited, 3500) << "a card waited past the door's bound";
    by_database = any_of(door.frames(m), text(0, 0, "WELCOME"));
    if (!by_database)
      ++by_cache;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(by_database) << "no card was decided by the promoted standby\n" << door.report();
  const double after_s = std::chrono::duration<double>(Clock::now() - promoted).count();
  std::printf("first card decided by the new primary %.1f s after the promotion (%d by the cache before)\n", after_s,
              by_cache);

  // The cache's swipes arrive on the new primary, each once.
  pgtest::Conn c = pgtest::connect(rc.standby().velmora());
  std::size_t offline = 0;
  for (int i = 0; i < 100 && offline < static_cast<std::size_t>(by_cache); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    offline =
        pgtest::rows(c.get(), "SELECT 1 FROM entryexit WHERE cardserial = $1 AND notes LIKE 'decided offline%'", {card})
            .size();
  }
  EXPECT_EQ(offline, static_cast<std::size_t>(by_cache)) << door.report();
}

}  // namespace
