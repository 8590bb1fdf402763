// Fault run: the database server hangs (every process of it stopped) with
// the door's session open. Each card must still be answered from the cache
// within the door's answer bound, and once the server runs again the door
// connects by itself and the next card is decided by the database.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_door.h"
#include "faults.h"
#include "pgtest.hpp"

namespace {

using namespace e2e;

TEST(DatabaseHung, EveryCardIsAnsweredFromTheCacheInTimeAndTheDatabaseDecidesAgainOnceItRuns)
{
  pgtest::PrivateCluster cluster;
  const pgtest::Database db = cluster.velmora();
  const Bytes cached_uid{0x6a, 0x01, 0x02, 0x03}, member_uid{0x6a, 0x04, 0x05, 0x06};
  const std::string cached = hy805_id(cached_uid), member = hy805_id(member_uid);
  {
    pgtest::Conn c = pgtest::connect(db);
    install_validate_function(c.get());
    add_member_card(c.get(), member, 1);
  }
  Door door;
  ASSERT_TRUE(door.ok());
  door.use_database(db);
  door.set("sql_validate", "e2e_validate");
  door.seed_cache(cached, true);
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready()) << door.report();

  const std::vector<FramePred> welcome{text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31)};
  // The built-in allow program: a 100 ms beep, then relay and backlight.
  const std::vector<FramePred> cache_allows{beep(1), relay(3, 31)};

  // A first card through the database: the session is in use.
  ASSERT_TRUE(door.swipe(member_uid, welcome)) << door.report();

  cluster.pause();
  const std::size_t hung_from = door.mark();
  double longest = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("card " + std::to_string(i + 1) + " while the server hangs");
    const std::optional<double> took = door.swipe(cached_uid, cache_allows);
    ASSERT_TRUE(took) << door.report();
    longest = std::max(longest, *took);
  }
  // Within the validation's answer bound (30 x 100 ms) and a little.
  EXPECT_LE(longest, 3200.0) << door.report();
  EXPECT_FALSE(any_of(door.frames(hung_from), text_containing("WELCOME"))) << "the database's program played";

  const int connected = Door::occurrences(door.out(), "aSync connection status: PGRES_POLLING_OK");
  cluster.resume();
  ASSERT_TRUE(door.wait_output("aSync connection status: PGRES_POLLING_OK", 30000, connected + 1)) << door.report();
  ASSERT_TRUE(door.swipe(member_uid, welcome)) << door.report();
  EXPECT_EQ(pgtest::column(pgtest::connect(db).get(), "SELECT serial FROM e2e_calls WHERE serial = $1", {member}),
            (std::vector<std::string>{member, member}));

  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0) << door.report();
  EXPECT_FALSE(faults::reports_sanitizer_error(door.err())) << door.err();
}

}  // namespace
