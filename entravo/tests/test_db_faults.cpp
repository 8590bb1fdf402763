// The door's database connection when the server goes away under it: stopped
// and started again, or its session terminated. A private cluster of this
// test's own, never the shared one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db.h"
#include "door_pg.h"
#include "status.h"

using namespace door_pg;
using ::testing::HasSubstr;

namespace {

class DbFaultTest : public door_pg::DatabaseTest {
 protected:
  void SetUp() override
  {
    cluster_ = std::make_unique<TestCluster>();
    settings = DatabaseSettings{};
    settings.local = cluster_->settings();
    set_door_id("911");
    fresh_door();
    status = Status{};
    doormode = DoorMode::active;
    PGconn *admin = cluster_->connect();
    ASSERT_NE(admin, nullptr);
    exec(admin, "INSERT INTO door (id, name, status) VALUES (911, 'Fault door', 2)");
    PQfinish(admin);
    ConsoleCapture console;
    door().db_notify_listen("opendoor911");
    ASSERT_TRUE(door().connected());
  }
  void TearDown() override
  {
    door_.reset();
    cluster_.reset();
  }

  std::unique_ptr<TestCluster> cluster_;
};

// While the server is down every use fails within its bounds and keeps the
// door's mode; once it is back, a reconnect listens again.
TEST_F(DbFaultTest, ServerStoppedAndStartedAgain)
{
  ASSERT_EQ(door().getdoorstatus(), 1);
  ASSERT_EQ(doormode, DoorMode::unlocked);
  cluster_->stop();

  {
    // The server's farewell ends the session; the connection made anew at
    // once is refused.
    ConsoleCapture console;
    EXPECT_EQ(take_notification(door()), "");
    EXPECT_TRUE(step_until(door(), [&] { return status.databaseStatus == -6; }));
    EXPECT_FALSE(door().connected());
    console.stop();
    EXPECT_EQ(status.databaseStatus, -6);
    EXPECT_THAT(console.err, HasSubstr("Connection to database '"));
  }
  {
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), -1);  // no connection to begin with
    door().dbexec("SELECT nightrun();");
    EXPECT_EQ(door().reConnectDB(), 1);
    console.stop();
    EXPECT_THAT(console.err, HasSubstr("Failed to initalise database conncetion\n"));
  }
  EXPECT_EQ(doormode, DoorMode::unlocked);
  EXPECT_EQ(door().db_socket(), -1);

  cluster_->start();
  {
    ConsoleCapture console;
    EXPECT_EQ(door().reConnectDB(), 0);
  }
  EXPECT_EQ(status.databaseStatus, 6);
  PGconn *admin = cluster_->connect();
  exec(admin, "NOTIFY opendoor911");
  EXPECT_EQ(wait_notification(door()), "opendoor911");
  exec(admin, "UPDATE door SET status = 0 WHERE id = 911");
  EXPECT_EQ(wait_notification(door()), "DELTA");
  EXPECT_EQ(doormode, DoorMode::locked);
  PQfinish(admin);
}

// The session is ended by the server: the notification poll notices without
// spinning and starts a new connection in the background, which reads the
// mode and listens on the new session once it is there.
TEST_F(DbFaultTest, BackendTerminated)
{
  PGconn *admin = cluster_->connect();
  int pid = door().backend_pid();
  exec(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");

  // The socket turns readable (the server's farewell, then end of file);
  // taking that in drops the connection, so a wait does not spin on it.
  ASSERT_TRUE(wait_readable(door().db_socket(), 5000));
  {
    ConsoleCapture console;
    for (int i = 0; i < 10 && door().backend_pid() == pid && wait_readable(door().db_socket(), 1000); ++i)
      EXPECT_EQ(take_notification(door()), "");
  }
  EXPECT_NE(door().backend_pid(), pid);

  exec(admin, "UPDATE door SET status = 0 WHERE id = 911");
  {
    ConsoleCapture console;
    ASSERT_TRUE(wait_connected(door()));
    EXPECT_EQ(door().getdoorstatus(), 1);
  }
  EXPECT_EQ(doormode, DoorMode::locked);
  EXPECT_NE(door().backend_pid(), pid);

  exec(admin, "NOTIFY opendoor911");
  EXPECT_EQ(wait_notification(door()), "opendoor911");

  // A statement whose session was ended fails; the connection is made anew in
  // the background (nobody waits for it), and the next statement runs there.
  exec(admin, "SELECT pg_terminate_backend(" + std::to_string(door().backend_pid()) + ")");
  {
    ConsoleCapture console;
    door().dbexec("UPDATE door SET name = 'after terminate' WHERE id = 911");
    step_until(
        door(), [&] { return !door().connected(); }, 2000);
    ASSERT_TRUE(wait_connected(door()));
    door().dbexec("UPDATE door SET name = 'after terminate' WHERE id = 911");
    EXPECT_TRUE(step_until(
        door(), [&] { return query_value(admin, "SELECT name FROM door WHERE id = 911") == "after terminate"; }));
  }
  PQfinish(admin);
}

// The server stops answering (SIGSTOP) while the door listens: the door's
// mode query is given up within its bound, and the door goes on; once the
// server runs again the connection is made anew and listens.
TEST_F(DbFaultTest, AHungServerHoldsNoQueryLongerThanItsBound)
{
  ASSERT_EQ(door().getdoorstatus(), 1);
  cluster_->cluster.pause();
  {
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), 0);
  }
  EXPECT_EQ(doormode, DoorMode::unlocked);
  EXPECT_FALSE(door().connected());
  cluster_->cluster.resume();
  {
    ConsoleCapture console;
    ASSERT_TRUE(wait_connected(door(), 30000));
  }
  PGconn *admin = cluster_->connect();
  exec(admin, "NOTIFY opendoor911");
  EXPECT_EQ(wait_notification(door()), "opendoor911");
  PQfinish(admin);
}

}  // namespace
