// The door controller end to end when its database server goes away: the card
// cache decides with the built-in programs, and a maintenance pass that
// cannot reconnect ends the process with status 1. The server is a private
// cluster that the tests stop and start.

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

}  // namespace
