// A private cluster can be stopped, started again and killed, keeping its
// data, so that fault tests can take the database away under a program.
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

}  // namespace
