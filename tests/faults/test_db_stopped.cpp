// Fault run: the database server stops while the door waits for a validation.
// The door must answer the card from its cache without waiting past its
// answer bound, keep running while the server is away, and use the database
// again for the first card after the server is back.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e_door.h"
#include "faults.h"
#include "pgtest.hpp"

namespace {

using namespace e2e;

// Until a session of the database runs a call of e2e_validate (the door's
// validation, sleeping in the server).
bool wait_validation_running(const pgtest::Database &db, int timeout_ms)
{
  pgtest::Conn c = pgtest::connect(db);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (pgtest::scalar(c.get(),
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                       "state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%e2e_validate%'") != "0")
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(DatabaseStopped, InTheMiddleOfASwipeTheCacheDecidesAndTheNextSwipeUsesTheDatabaseAgain)
{
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.velmora();
  const Bytes slow_uid{0x5e, 0x01, 0x02, 0x03}, next_uid{0x5e, 0x04, 0x05, 0x06};
  const std::string slow = hy805_id(slow_uid), next = hy805_id(next_uid);
  {
    pgtest::Conn c = pgtest::connect(db);
    install_validate_function(c.get());
    add_member_card(c.get(), slow, 1);
    set_card_behaviour(c.get(), slow, std::nullopt, 60);  // the database would allow it, a minute later
    add_member_card(c.get(), next, 1);
  }
  Door door;
  ASSERT_TRUE(door.ok());
  door.use_database(db);
  door.set("sql_validate", "e2e_validate");
  door.seed_cache(slow, true);  // let in before: the cache allows it
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready()) << door.report();

  std::size_t m = door.mark();
  door.sim().present_card(slow_uid);
  ASSERT_TRUE(wait_validation_running(db, 10000)) << door.report();
  const double card_at = *door.last_card_event_ms();
  cluster.stop();

  // The built-in allow program: a 100 ms beep, then relay and backlight on
  // (10 units stretched by 3, and one tenth more for the reader).
  std::vector<Received> played;
  ASSERT_TRUE(door.wait_in_order({beep(1), relay(3, 31)}, 10000, m, &played)) << door.report();
  // Decided within the validation's answer bound (30 x 100 ms) and a little;
  // times on the simulator's clock, from the card event's last byte.
  EXPECT_LE(played[0].t_first_ms - card_at, 3200.0) << door.report();
  EXPECT_TRUE(door.wait_output("allow from cache", 2000) || door.log().find("allow from cache") != std::string::npos)
      << door.report();
  std::size_t asked = 0;
  ASSERT_TRUE(door.wait_frame(command(kSelectCard), 10000, &asked, m)) << door.report();
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, asked)) << door.report();
  EXPECT_FALSE(any_of(door.frames(m), text_containing("WELCOME"))) << "the database's program played";

  // While the server is away, a card is still answered: with no connection to
  // use, the cache decides at once (the door goes on trying to connect in the
  // background).
  m = door.mark();
  door.sim().present_card(slow_uid);
  EXPECT_TRUE(door.wait_in_order({beep(1), relay(3, 31)}, 15000, m)) << door.report();
  EXPECT_TRUE(door.wait_output("Failed to initalise database connection", 5000)) << door.report();
  ASSERT_TRUE(door.wait_frame(command(kSelectCard), 10000, &asked, m)) << door.report();
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, asked)) << door.report();

  // The server comes back: the door connects again by itself, and the next
  // card is decided there.
  const int connected = Door::occurrences(door.out(), "aSync connection status: PGRES_POLLING_OK");
  cluster.start();
  ASSERT_TRUE(door.wait_output("aSync connection status: PGRES_POLLING_OK", 20000, connected + 1)) << door.report();
  m = door.mark();
  door.sim().present_card(next_uid);
  EXPECT_TRUE(door.wait_in_order({text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31)}, 20000, m))
      << door.report();
  EXPECT_EQ(pgtest::column(pgtest::connect(db).get(), "SELECT serial FROM e2e_calls WHERE serial = $1", {next}),
            std::vector<std::string>{next});
  door.sim().remove_card();

  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0) << door.report();
  EXPECT_FALSE(faults::reports_sanitizer_error(door.err())) << door.err();
}

// Reader noise while the server is down: the noise only makes the door give
// the reader its clock and screen back; the door keeps running (its upkeep
// runs by the clock, not by the bytes it reads) and a cached card opens.
TEST(DatabaseStopped, ANoiseFloodLeavesTheDoorRunningAndACachedCardOpens)
{
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.velmora();
  const Bytes uid{0x5e, 0x07, 0x08, 0x09};
  install_validate_function(pgtest::connect(db).get());
  Door door;
  ASSERT_TRUE(door.ok());
  door.use_database(db);
  door.set("sql_validate", "e2e_validate");
  door.seed_cache(hy805_id(uid), true);
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready()) << door.report();
  cluster.stop();

  const std::size_t m = door.mark();
  faults::noise_flood(door);
  EXPECT_TRUE(door.wait_frame(command(kClock), 5000, m)) << "the reader was not refreshed";
  EXPECT_TRUE(door.swipe(uid, {beep(1), relay(3, 31)})) << door.report();
  EXPECT_EQ(door.out().find("DONE!!"), std::string::npos) << "the door stopped\n" << door.report();

  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0) << door.report();
}

}  // namespace
