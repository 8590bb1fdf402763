// The door's database connection against the sandbox cluster: connecting,
// listening and notifications, the door's mode, single statements, the
// remote connection and what the console shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db.h"
#include "door_pg.h"
#include "status.h"

using namespace door_pg;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class DbTest : public door_pg::DatabaseTest {
 protected:
  static void SetUpTestSuite() { db_ = new TestDb(TestDb::fresh("entravo_db")); }
  static void TearDownTestSuite()
  {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override
  {
    settings = DatabaseSettings{};
    settings.local = db_->settings();
    swipe = SwipeSettings{};
    set_door_id("901");
    fresh_door();
    status = Status{};
    doormode = DoorMode::active;
    admin_ = db_->connect();
    ASSERT_NE(admin_, nullptr);
    exec(admin_, "DELETE FROM door WHERE id IN (901, 902)");
    exec(admin_, "INSERT INTO door (id, name, status) VALUES (901, 'Test door', 1), (902, 'Other', 1)");
  }
  void TearDown() override
  {
    door_.reset();
    PQfinish(admin_);
  }

  // Listens on the door's channel quietly (the connect prints its progress).
  void listen(const char *channel)
  {
    ConsoleCapture console;
    door().db_notify_listen(channel);
  }

  static TestDb *db_;
  PGconn *admin_ = nullptr;
};
TestDb *DbTest::db_ = nullptr;

TEST_F(DbTest, ConnectPrintsItsProgressButNeverThePassword)
{
  settings.local.password = "pw-not-for-eyes";
  settings.local_opts = "-c statement_timeout=5000";
  ConsoleCapture console;
  EXPECT_EQ(door().ConnectDB(), 0);
  console.stop();
  EXPECT_TRUE(door().connected());
  EXPECT_EQ(status.databaseStatus, 6);  // connected, nothing to listen to
  EXPECT_THAT(console.out, HasSubstr("connecting to: host=" + db_->host() + " port=" + db_->port() +
                                     " dbname=" + db_->name() + " user=" + db_->user() + "\n"));
  EXPECT_THAT(console.out, HasSubstr("\naSync connection status: PGRES_POLLING_OK\n"));
  EXPECT_THAT(console.out, HasSubstr("options=-c statement_timeout=5000 dbname=" + db_->name()));
  EXPECT_THAT(console.out + console.err, Not(HasSubstr("pw-not-for-eyes")));
  EXPECT_GE(door().db_socket(), 0);
  door().disConnectDB();
  EXPECT_FALSE(door().connected());
  EXPECT_EQ(door().db_socket(), -1);
}

// A NOTIFY on the door's channel reaches db_check_notify (waking a wait on
// the socket); one that comes with a change of the door's mode turns into
// "DELTA". Other channels are not heard.
TEST_F(DbTest, NotificationsOnTheDoorsChannel)
{
  listen("opendoor901");
  ASSERT_TRUE(door().connected());
  EXPECT_EQ(status.databaseStatus, 6);
  EXPECT_EQ(take_notification(door()), "");  // nothing pending: returns at once

  exec(admin_, "NOTIFY opendoor901, 'payload is not used'");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
  EXPECT_EQ(doormode, DoorMode::active);

  exec(admin_, "UPDATE door SET status = 2 WHERE id = 901");  // the table's trigger notifies
  EXPECT_EQ(wait_notification(door()), "DELTA");
  EXPECT_EQ(doormode, DoorMode::unlocked);

  exec(admin_, "NOTIFY opendoor902");
  exec(admin_, "NOTIFY opendoor901");
  exec(admin_, "NOTIFY opendoor901, 'again'");
  EXPECT_EQ(wait_notification(door()), "opendoor901");  // one per call
  EXPECT_EQ(wait_notification(door()), "opendoor901");
  EXPECT_EQ(wait_notification(door(), 500), "");  // 902 never arrives
}

// The channel is taken literally: case, blanks and quotes are part of the
// name, and nothing in it is SQL.
TEST_F(DbTest, ChannelNamesAreQuotedIdentifiers)
{
  const char *channel = "Door \"7\"; DROP TABLE door; --";
  listen(channel);
  EXPECT_EQ(status.databaseStatus, 6);
  exec(admin_, "SELECT pg_notify('door \"7\"; drop table door; --', '')");
  exec(admin_, std::string("SELECT pg_notify(") + literal(admin_, channel) + ", '')");
  EXPECT_EQ(wait_notification(door()), channel);
  EXPECT_EQ(wait_notification(door(), 300), "");
  EXPECT_EQ(query_value(admin_, "SELECT count(*) FROM door WHERE id = 901"), "1");
}

TEST_F(DbTest, ListenThatFailsStillLeavesAConnection)
{
  ConsoleCapture console;
  door().db_notify_listen("");  // an empty channel: the server refuses the LISTEN
  console.stop();
  EXPECT_THAT(console.err, HasSubstr("got error 7:"));  // PGRES_FATAL_ERROR
  EXPECT_EQ(status.databaseStatus, -6);
  ASSERT_TRUE(door().connected());
  exec(admin_, "UPDATE door SET status = 0 WHERE id = 901");
  EXPECT_EQ(door().getdoorstatus(), 1);
  EXPECT_EQ(doormode, DoorMode::locked);
}

// The door's row decides the mode; no row, a value that is no door mode, or
// a door id that is no number leave it as it was. The id is a parameter of
// the query, so any length works and nothing in it is SQL.
TEST_F(DbTest, DoorModeFromTheDoorsRow)
{
  listen("opendoor901");
  exec(admin_, "ALTER TABLE door DROP CONSTRAINT IF EXISTS door_status_check");
  int pid = door().backend_pid();

  struct Case {
    const char *door_id;
    const char *status;  // set on door 901 first; nullptr: unchanged
    int result, mode;
  } cases[] = {
      {"901", "0", 1, 0},  {"901", "0", 0, 0},
      {"901", "2", 1, 2},  {"99999", "1", 0, 2},  // no row for the door
      {"901", "5", 0, 2},                         // not a door mode
      {"901", "-1", 0, 2}, {"0000000000000000000000000000000000000000000000000000000000000901", "1", 1, 1},
      {"901", "0", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.door_id) + " status " + c.status);
    set_door_id(c.door_id);
    exec(admin_, std::string("UPDATE door SET status = ") + c.status + " WHERE id = 901");
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), c.result);
    console.stop();
    EXPECT_EQ(mode_index(doormode), c.mode);
    if (std::string(c.status) == "5") {
      EXPECT_THAT(console.err, HasSubstr("status 5, which is no door mode"));
    }
  }
  // None of that needed a new connection.
  EXPECT_EQ(door().backend_pid(), pid);
  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
}

TEST_F(DbTest, DoorIdsThatAreNoNumberChangeNothing)
{
  listen("opendoor901");
  doormode = DoorMode::unlocked;
  for (const char *id : {"abc", "1' OR '1'='1", "901; UPDATE door SET status = 0", ""}) {
    SCOPED_TRACE(id);
    set_door_id(id);
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), 0);
    console.stop();
    EXPECT_EQ(doormode, DoorMode::unlocked);
  }
  EXPECT_EQ(query_value(admin_, "SELECT status FROM door WHERE id = 901"), "1");
  // After the refused queries the connection still listens.
  exec(admin_, "NOTIFY opendoor901");
  set_door_id("901");
  EXPECT_EQ(wait_notification(door()), "DELTA");  // and the mode is read again: 1
  EXPECT_EQ(doormode, DoorMode::active);
}

// A statement is sent without holding the door; one the server refuses is
// tried once more on the same connection: it is healthy, and a new one would
// only cost the door time.
TEST_F(DbTest, StatementsRunAndRecoverFromAFailure)
{
  listen("opendoor901");
  const int pid = door().backend_pid();
  exec(admin_, "CREATE SEQUENCE IF NOT EXISTS attempts_here");
  exec(admin_, "SELECT setval('attempts_here', 1, false)");
  ConsoleCapture console;
  door().dbexec("SELECT nightrun();");
  // The sequence counts each attempt: its value survives the failure.
  door().dbexec("SELECT nextval('attempts_here') / 0");
  door().dbexec("INSERT INTO door (id, name) VALUES (903, 'sent')");
  EXPECT_TRUE(step_until(door(), [&] {
    return query_value(admin_, "SELECT count(*) FROM door WHERE id = 903") == "1" &&
           query_value(admin_, "SELECT last_value FROM attempts_here") == "2";
  }));
  // No third attempt comes.
  step_until(
      door(), [] { return false; }, 300);
  console.stop();
  EXPECT_EQ(query_value(admin_, "SELECT last_value FROM attempts_here"), "2");
  EXPECT_EQ(door().backend_pid(), pid);

  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
}

// The nightly run is sent without holding the door: held up by a lock, it
// leaves the door's own queries to their bound, and it completes once the
// lock is gone.
TEST_F(DbTest, TheNightlyRunNeverHoldsTheDoor)
{
  listen("opendoor901");
  exec(admin_,
       "UPDATE membership SET status = 'active', enddate = current_date - 1 WHERE id = "
       "(SELECT min(id) FROM membership)");
  PGconn *holder = db_->connect();
  exec(holder, "BEGIN");
  exec(holder, "LOCK TABLE membership IN ACCESS EXCLUSIVE MODE");
  ConsoleCapture console;
  door().dbexec("SELECT nightrun();");
  // Queued behind it, the mode query is answered within its own bound; the
  // connection stays, and so does the nightly run on it.
  EXPECT_EQ(door().getdoorstatus(), 0);
  EXPECT_TRUE(door().connected());
  exec(holder, "ROLLBACK");
  PQfinish(holder);
  EXPECT_TRUE(step_until(door(), [&] {
    return query_value(admin_, "SELECT status FROM membership WHERE id = (SELECT min(id) FROM membership)") ==
           "expired";
  }));
}

// While the log call sent before a display program is still under way, a
// notification waits for it: its outcome stays the log call's, and the mode
// is read afterwards.
TEST_F(DbTest, NotificationWaitsForTheLogCallInFlight)
{
  exec(admin_, "CREATE OR REPLACE FUNCTION slow_log_here(integer) RETURNS void LANGUAGE sql AS 'SELECT pg_sleep(0.3)'");
  swipe.processlog_function = "\"slow_log_here\"";
  listen("opendoor901");
  ASSERT_EQ(door().swipe_processlog_async_start(), 0);
  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door(), 150), "");
  EXPECT_EQ(door().swipe_processlog_async_end(), 0);  // it succeeded, nothing swallowed it
  EXPECT_EQ(wait_notification(door()), "opendoor901");

  // A log call that fails says so.
  swipe.processlog_function = "\"no_such_log_function\"";
  ConsoleCapture console;
  ASSERT_EQ(door().swipe_processlog_async_start(), 0);
  EXPECT_EQ(door().swipe_processlog_async_end(), 1);
}

TEST_F(DbTest, RemoteConnection)
{
  settings.remote = db_->settings();
  fresh_door();
  listen("opendoor901");
  EXPECT_TRUE(door().connected());
  // The remote connection is made in the background.
  EXPECT_TRUE(step_until(door(), [&] { return door().has_remote(); }));

  settings.remote->dbname = "no_such_database_here";
  fresh_door();
  ConsoleCapture console;
  EXPECT_EQ(door().reConnectDB(), 0);
  console.stop();
  EXPECT_FALSE(door().has_remote());  // the local connection goes on alone
  EXPECT_TRUE(door().connected());
  EXPECT_THAT(console.err, HasSubstr("Connection to database 'no_such_database_here' failed: "));
  EXPECT_THAT(console.err, HasSubstr("Check config file has correct db_name/db_host etc"));
}

}  // namespace
