// A private cluster can be stopped, started again and killed, keeping its
// data, so that fault tests can take the database away under a program; a
// replicated one fails over to its standby.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pgtest.hpp"

namespace {

TEST(PrivateCluster, StopsStartsAndSurvivesAKill)
{
  std::string dir;
  {
    pgtest::PrivateCluster pc;
    dir = pc.dir();
    ASSERT_TRUE(pc.running());
    const std::string port = pc.info().port;

    auto conn = pgtest::connect(pc.velmora());
    EXPECT_EQ(pgtest::scalar(conn.get(), "SELECT count(*) FROM member"), "7");
    ASSERT_TRUE(pgtest::exec(conn.get(), "CREATE TABLE kept (x integer)").ok());
    ASSERT_TRUE(pgtest::exec(conn.get(), "INSERT INTO kept VALUES (42)").ok());

    pc.stop();
    EXPECT_FALSE(pc.running());
    EXPECT_FALSE(pgtest::exec(conn.get(), "SELECT 1").ok());
    EXPECT_FALSE(pgtest::try_connect(pc.velmora().params()));
    pc.stop();  // stopping a stopped cluster is fine

    pc.start();
    EXPECT_TRUE(pc.running());
    EXPECT_EQ(pc.info().port, port);
    conn = pgtest::connect(pc.velmora().tcp_params());
    EXPECT_EQ(pgtest::scalar(conn.get(), "SELECT x FROM kept"), "42");
    pc.start();  // starting a running cluster is fine

    // Another session ended from the outside.
    auto other = pgtest::connect(pc.velmora());
    EXPECT_EQ(pgtest::terminate_backends(conn.get(), "velmora"), 1);
    EXPECT_FALSE(pgtest::exec(other.get(), "SELECT 1").ok());

    pc.kill();
    EXPECT_FALSE(pc.running());
    EXPECT_FALSE(pgtest::exec(conn.get(), "SELECT 1").ok());

    pc.start();
    conn = pgtest::connect(pc.velmora());
    EXPECT_EQ(pgtest::scalar(conn.get(), "SELECT x FROM kept"), "42");
    auto fresh = pc.fresh_database("pc");
    auto fc = pgtest::connect(fresh);
    EXPECT_EQ(pgtest::scalar(fc.get(), "SELECT count(*) FROM member"), "7");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The standby takes read-only sessions and streams what the primary writes;
// with the primary stopped and the standby promoted, the standby takes writes
// and the primary's data is all there. Both go with the object.
TEST(ReplicatedCluster, StreamsAndFailsOver)
{
  std::string primary_dir, standby_dir;
  {
    pgtest::ReplicatedCluster rc;
    primary_dir = rc.primary().dir();
    standby_dir = rc.standby().dir();
    EXPECT_NE(rc.primary().info().port, rc.standby().info().port);
    EXPECT_NE(rc.primary().info().socket_dir, rc.standby().info().socket_dir);
    EXPECT_FALSE(rc.primary().in_recovery());
    EXPECT_TRUE(rc.standby().in_recovery());

    auto p = pgtest::connect(rc.primary().velmora());
    ASSERT_TRUE(pgtest::exec(p.get(), "CREATE TABLE streamed (x integer)").ok());
    ASSERT_TRUE(pgtest::exec(p.get(), "INSERT INTO streamed VALUES (1)").ok());
    rc.wait_streamed();
    auto s = pgtest::connect(rc.standby().velmora());
    EXPECT_EQ(pgtest::scalar(s.get(), "SELECT count(*) FROM member"), "7");
    EXPECT_EQ(pgtest::scalar(s.get(), "SELECT x FROM streamed"), "1");
    pgtest::Result refused = pgtest::exec(s.get(), "INSERT INTO streamed VALUES (2)");
    EXPECT_EQ(refused.sqlstate, "25006");  // read-only transaction

    // A standby stopped and started again is still a standby, and still
    // streams.
    rc.standby().stop();
    rc.standby().start();
    EXPECT_TRUE(rc.standby().in_recovery());
    ASSERT_TRUE(pgtest::exec(p.get(), "INSERT INTO streamed VALUES (3)").ok());
    rc.wait_streamed();

    // Both servers as one host list, the standby first.
    const pgtest::ReplicatedCluster::HostList h = rc.hosts(pgtest::ReplicatedCluster::Order::standby_first);
    EXPECT_EQ(h.host, rc.standby().info().socket_dir + "," + rc.primary().info().socket_dir);
    EXPECT_EQ(h.port, rc.standby().info().port + "," + rc.primary().info().port);
    pgtest::Params writable = {{"host", h.host},
                               {"port", h.port},
                               {"dbname", "velmora"},
                               {"user", "postgres"},
                               {"target_session_attrs", "read-write"}};
    auto w = pgtest::connect(writable);
    EXPECT_EQ(std::string(PQport(w.get())), rc.primary().info().port);

    rc.primary().stop();
    EXPECT_FALSE(pgtest::try_connect(writable));
    rc.standby().promote();
    EXPECT_FALSE(rc.standby().in_recovery());
    w = pgtest::connect(writable);
    EXPECT_EQ(std::string(PQport(w.get())), rc.standby().info().port);
    ASSERT_TRUE(pgtest::exec(w.get(), "INSERT INTO streamed VALUES (4)").ok());
    EXPECT_EQ(pgtest::scalar(w.get(), "SELECT string_agg(x::text, ',' ORDER BY x) FROM streamed"), "1,3,4");
  }
  EXPECT_FALSE(std::filesystem::exists(primary_dir));
  EXPECT_FALSE(std::filesystem::exists(standby_dir));
}

}  // namespace
