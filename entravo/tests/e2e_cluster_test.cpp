// The door controller end to end when its database server goes away: the card
// cache decides with the built-in programs, and a maintenance pass that
// cannot reconnect ends the process with status 1. The server is a private
// cluster that the tests stop and start.

#include <cstring>

#include "e2e_test.h"

namespace {

using namespace e2e;

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new pgtest::PrivateCluster(); }
  static void TearDownTestSuite()
  {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override
  {
    cluster_->start();
    door_ = std::make_unique<Door>();
    door_->use_database(cluster_->velmora());
    door_->set("sql_validate", "swipe_validate");
  }
  void TearDown() override
  {
    if (HasFailure())
      std::cerr << door_->report();
    door_.reset();
  }

  static pgtest::PrivateCluster *cluster_;
  std::unique_ptr<Door> door_;
};
pgtest::PrivateCluster *ClusterTest::cluster_ = nullptr;

// The built-in programs: allow beeps 100 ms and opens relay and backlight for
// 10 units (30 stretched); deny beeps 700 ms and lights the backlight with the
// relay shut for 19 units (57). Both hold 1.9 s and show no text.
// The server stops while the door runs, or is already away when it starts
// (the door then starts all the same, in the active mode).
class StoppedTest : public ClusterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedTest, CacheDecidesWhileTheDatabaseIsStopped)
{
  const bool stopped_before_start = GetParam();
  Door &door = *door_;
  const Bytes allowed{0xc1, 0xc2, 0xc3, 0xc4}, unknown{0xd1, 0xd2, 0xd3, 0xd4};
  door.seed_cache(hy805_id(allowed), true);
  if (stopped_before_start)
    cluster_->stop();
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready());
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 0));
  cluster_->stop();

  struct Case {
    const Bytes &uid;
    int beep_tenths;
    int relay_state, relay_duration;
    const char *log_line;
  };
  for (const Case &c : {Case{allowed, 1, 3, 31, "allow from cache"}, Case{unknown, 7, 1, 58, "deny from cache"}}) {
    SCOPED_TRACE(c.log_line);
    std::size_t m = door.mark();
    door.sim().present_card(c.uid);
    std::vector<Received> got;
    ASSERT_TRUE(door.wait_in_order(
        {relay(1, 101), beep(c.beep_tenths), relay(c.relay_state, c.relay_duration), command(kSelectCard)}, 15000, m,
        &got));
    double held = got[3].t_first_ms - got[1].t_first_ms;
    EXPECT_GE(held, 1900 - 50);
    EXPECT_LE(held, 1900 + 600);
    EXPECT_FALSE(any_of(between(door.frames(m), got[0].t_first_ms, got[3].t_first_ms), command(kText)))
        << "a built-in program showed a text";
    EXPECT_NE(door.log().find(c.log_line), std::string::npos);
    door.sim().remove_card();
    ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, m));
  }
  // The cache only answers; it learns nothing while the database is away.
  EXPECT_FALSE(door.cached(hy805_id(unknown)).has_value());
  EXPECT_NE(door.err().find("Failed to initalise database connection\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Server, StoppedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "away_at_start" : "stopped_while_running");
                         });

// With the database gone for good, the maintenance pass (about a minute
// after start) ends the door with status 1, so that its supervisor starts it
// afresh; it stops in order first, so the reader shows the locked prompt.
TEST_F(ClusterTest, DatabaseGoneForGoodEndsTheProcessAtTheMaintenancePass)
{
  Door &door = *door_;
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_ready());
  cluster_->stop();

  std::size_t m = door.mark();
  ASSERT_TRUE(door.wait_in_order({command(kClock), clear(), prompt("PRESENT CARD")}, 75000, m));
  EXPECT_EQ(door.wait_exit(30000), 1);
  EXPECT_NE(door.out().find("DONE!!"), std::string::npos) << "no orderly stop";
  EXPECT_TRUE(any_of(door.frames(m), prompt("NO ACCESS"))) << "the reader was left on its prompt";
}

// Swipes the cache decided while the server was away reach the database once
// it is back, oldest first, each once, even when the door was killed in
// between and started again.
TEST_F(ClusterTest, SwipesDecidedWithoutTheDatabaseReachItAfterACrash)
{
  {
    pgtest::Conn c = pgtest::connect(cluster_->velmora());
    must(c.get(), "CREATE TABLE offline_seen (n serial, door integer, serial text, at timestamptz, opened boolean)");
    must(c.get(),
         "CREATE FUNCTION e2e_offlinelog(integer, text, timestamptz, boolean) RETURNS void LANGUAGE sql AS "
         "'INSERT INTO offline_seen (door, serial, at, opened) VALUES ($1, $2, $3, $4)'");
  }
  const Bytes allowed{0xe1, 0xe2, 0xe3, 0xe4}, unknown{0xf1, 0xf2, 0xf3, 0xf4};
  door_->set("sql_offlinelog", "e2e_offlinelog");
  door_->seed_cache(hy805_id(allowed), true);
  ASSERT_TRUE(door_->start());
  ASSERT_TRUE(door_->wait_ready());
  cluster_->stop();
  const std::time_t before = std::time(nullptr);
  for (const auto &[uid, beep_tenths] : {std::pair{allowed, 1}, std::pair{unknown, 7}}) {
    std::size_t m = door_->mark();
    door_->sim().present_card(uid);
    ASSERT_TRUE(door_->wait_frame(beep(beep_tenths), 15000, m));
    door_->sim().remove_card();
    ASSERT_TRUE(door_->wait_frame(prompt("PRESENT CARD"), 5000, m));
  }
  const std::string journal_name = "journal." + door_->cache_file_name().substr(std::strlen("tag_cache."));
  const std::string journal = door_->read_file(journal_name);
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
  door_->signal(SIGKILL);
  door_->wait_exit(5000);

  // A new door process on the same port's files, the server back.
  cluster_->start();
  Door again;
  again.use_database(cluster_->velmora());
  again.set("sql_validate", "swipe_validate");
  again.set("sql_offlinelog", "e2e_offlinelog");
  const std::string again_journal = "journal." + again.cache_file_name().substr(std::strlen("tag_cache."));
  again.write_file(again_journal, journal);
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(again.wait_ready());
  pgtest::Conn c = pgtest::connect(cluster_->velmora());
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 150 && rows.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = pgtest::rows(c.get(),
                        "SELECT door::text, serial, opened::text, extract(epoch FROM at)::bigint FROM offline_seen "
                        "ORDER BY n");
  }
  ASSERT_EQ(rows.size(), 2u) << again.report();
  const std::string ids[] = {hy805_id(allowed), hy805_id(unknown)};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i][0], "1");
    EXPECT_EQ(rows[i][1], ids[i]);
    EXPECT_EQ(rows[i][2], i == 0 ? "true" : "false");
    const long at = std::stol(rows[i][3]);
    EXPECT_GE(at, before - 1);
    EXPECT_LE(at, before + 30);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(again.read_file(again_journal), "");
}

}  // namespace
