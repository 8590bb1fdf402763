// The connection when its server hangs (SIGSTOP: it holds every connection
// open and answers nothing) or restarts. A private cluster of this test's
// own, never the shared one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver.h"
#include "pgtest.hpp"

using namespace pgconn_test;
using ::testing::HasSubstr;

namespace {

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new pgtest::PrivateCluster(); }
  static void TearDownTestSuite()
  {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->start(); }
  void TearDown() override
  {
    cluster_->resume();
    cluster_->start();
  }
  pgconn::Settings settings() const
  {
    pgconn::Settings s = settings_of(cluster_->velmora(), "pgconn_fault_test");
    s.connect_timeout_seconds = 1;
    return s;
  }

  static pgtest::PrivateCluster *cluster_;
};
pgtest::PrivateCluster *FaultTest::cluster_ = nullptr;

// The server stops answering with a statement under way: the statement's
// time runs out while the loop goes on, the connection is given up, and the
// new attempts fail within their connect time until the server is back.
TEST_F(FaultTest, AServerThatHangsNeverHoldsTheLoop)
{
  pgconn::Connection c(settings(), {.retry = 200ms});
  c.listen("doormsg");
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());

  cluster_->pause();
  const int passes = d.passes;
  pgconn::Ticket t = c.send("SELECT 1", 1s);
  std::optional<pgconn::Result> r = d.answer(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome(), pgconn::Result::Outcome::timed_out);
  EXPECT_GE(d.passes - passes, 10) << "the loop ran while the statement waited";
  ASSERT_NE(d.last<pgconn::event::Lost>(), nullptr);

  // A new connection hangs in its start-up: each attempt ends at its
  // deadline, and statements meanwhile are answered within their time.
  const pgconn::event::ConnectFailed *f = d.next<pgconn::event::ConnectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->failure.message, "timeout expired");
  std::optional<pgconn::Result> meanwhile = d.answer(c.send("SELECT 2", 300ms));
  ASSERT_TRUE(meanwhile);
  EXPECT_NE(meanwhile->outcome(), pgconn::Result::Outcome::ok);

  cluster_->resume();
  ASSERT_TRUE(d.until([&] { return c.listening(); }, 30s));
  EXPECT_EQ(d.answer(c.send("SELECT 3", 3s))->text(0, 0), "3");
}

// A restart ends the session with the server's reason; the connection comes
// back by itself once the server does, listening as before.
TEST_F(FaultTest, AServerRestartIsToldInTheServersWords)
{
  pgconn::Connection c(settings(), {.retry = 200ms});
  c.listen("doormsg");
  Driver d{c};
  c.open();
  ASSERT_TRUE(d.connected());

  cluster_->stop();
  const pgconn::event::Lost *lost = d.next<pgconn::event::Lost>();
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->failure.message, "terminating connection due to administrator command");
  EXPECT_EQ(lost->failure.sqlstate, "57P01");

  // While it is down, attempts fail (refused) and statements are answered at
  // once.
  const pgconn::event::ConnectFailed *f = d.next<pgconn::event::ConnectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->failure.text, HasSubstr("failed"));
  std::optional<pgconn::Result> down = d.answer(c.send("SELECT 1", 3s));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->outcome(), pgconn::Result::Outcome::lost);

  cluster_->start();
  ASSERT_TRUE(d.until([&] { return c.listening(); }, 30s));
  pgtest::Conn admin = pgtest::connect(cluster_->velmora());
  pgtest::exec(admin.get(), "NOTIFY doormsg, 'after the restart'");
  const pgconn::event::Notification *n = d.next<pgconn::event::Notification>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->payload, "after the restart");
}

}  // namespace
