// The door's database connection against the sandbox cluster: connecting,
// listening and notifications, the door's mode, single statements, the
// remote connection and what the console shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db.h"
#include "door_pg.h"
#include "quill/quill.hpp"
#include "runstate.h"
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
    fresh_door();
    status = Status{};
    doormode = 1;
    clear_db_settings();
    db_->apply_settings("");
    quill::set("door_id", "901");
    admin_ = db_->connect();
    ASSERT_NE(admin_, nullptr);
    exec(admin_, "DELETE FROM door WHERE id IN (901, 902)");
    exec(admin_, "INSERT INTO door (id, name, status) VALUES (901, 'Test door', 1), (902, 'Other', 1)");
  }
  void TearDown() override
  {
    fresh_door();
    PQfinish(admin_);
    doormode = 1;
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
  quill::set("db_password", "pw-not-for-eyes");
  quill::set("db_opts", "-c statement_timeout=5000");
  ConsoleCapture console;
  EXPECT_EQ(door().ConnectDB(), 0);
  console.stop();
  EXPECT_NE(door().conn, nullptr);
  EXPECT_EQ(status.databaseStatus, 6);  // connected, nothing to listen to
  EXPECT_THAT(console.out, HasSubstr("connecting to: host=" + db_->host() + " port=" + db_->port() +
                                     " dbname=" + db_->name() + " user=" + db_->user() + "\n"));
  EXPECT_THAT(console.out, HasSubstr("\naSync connection status: PGRES_POLLING_OK\n"));
  EXPECT_THAT(console.out, HasSubstr("options=-c statement_timeout=5000 dbname=" + db_->name()));
  EXPECT_THAT(console.out + console.err, Not(HasSubstr("pw-not-for-eyes")));
  EXPECT_GE(door().db_socket(), 0);
  door().disConnectDB();
  EXPECT_EQ(door().conn, nullptr);
  EXPECT_EQ(door().db_socket(), -1);
}

// A NOTIFY on the door's channel reaches db_check_notify (waking a wait on
// the socket); one that comes with a change of the door's mode turns into
// "DELTA". Other channels are not heard.
TEST_F(DbTest, NotificationsOnTheDoorsChannel)
{
  listen("opendoor901");
  ASSERT_NE(door().conn, nullptr);
  EXPECT_EQ(door().now_listen_to_this, "LISTEN \"opendoor901\";");
  EXPECT_EQ(status.databaseStatus, 6);
  EXPECT_EQ(take_notification(door()), "");  // nothing pending: returns at once

  exec(admin_, "NOTIFY opendoor901, 'payload is not used'");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
  EXPECT_EQ(doormode, 1);

  exec(admin_, "UPDATE door SET status = 2 WHERE id = 901");  // the table's trigger notifies
  EXPECT_EQ(wait_notification(door()), "DELTA");
  EXPECT_EQ(doormode, 2);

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
  ASSERT_NE(door().conn, nullptr);
  exec(admin_, "UPDATE door SET status = 0 WHERE id = 901");
  EXPECT_EQ(door().getdoorstatus(), 1);
  EXPECT_EQ(doormode, 0);
}

// The door's row decides the mode; no row, a value that is no door mode, or
// a door id that is no number leave it as it was. The id is a parameter of
// the query, so any length works and nothing in it is SQL.
TEST_F(DbTest, DoorModeFromTheDoorsRow)
{
  listen("opendoor901");
  exec(admin_, "ALTER TABLE door DROP CONSTRAINT IF EXISTS door_status_check");
  int pid = PQbackendPID(door().conn);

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
    quill::set("door_id", c.door_id);
    exec(admin_, std::string("UPDATE door SET status = ") + c.status + " WHERE id = 901");
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), c.result);
    console.stop();
    EXPECT_EQ(doormode, c.mode);
    if (std::string(c.status) == "5") {
      EXPECT_THAT(console.err, HasSubstr("status 5, which is no door mode"));
    }
  }
  // None of that needed a new connection.
  EXPECT_EQ(PQbackendPID(door().conn), pid);
  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
}

TEST_F(DbTest, DoorIdsThatAreNoNumberChangeNothing)
{
  listen("opendoor901");
  doormode = 2;
  for (const char *id : {"abc", "1' OR '1'='1", "901; UPDATE door SET status = 0", ""}) {
    SCOPED_TRACE(id);
    quill::set("door_id", id);
    ConsoleCapture console;
    EXPECT_EQ(door().getdoorstatus(), 0);
    console.stop();
    EXPECT_EQ(doormode, 2);
  }
  EXPECT_EQ(query_value(admin_, "SELECT status FROM door WHERE id = 901"), "1");
  // After the failed queries the connection was made anew: it still listens.
  exec(admin_, "NOTIFY opendoor901");
  quill::set("door_id", "901");
  EXPECT_EQ(wait_notification(door()), "DELTA");  // and the mode is read again: 1
  EXPECT_EQ(doormode, 1);
}

TEST_F(DbTest, StatementsRunAndRecoverFromAFailure)
{
  listen("opendoor901");
  int pid = PQbackendPID(door().conn);
  ConsoleCapture console;
  door().dbexec("SELECT nightrun();");
  EXPECT_EQ(PQbackendPID(door().conn), pid);  // no reconnect on success
  door().dbexec("SELECT no_such_function_here();");
  door().dbexec("INSERT INTO door (id, name) VALUES (902, 'duplicate')");
  console.stop();
  // A statement the server refuses is tried once more on the same connection:
  // it is healthy, and a new one would only cost the door time.
  ASSERT_NE(door().conn, nullptr);
  EXPECT_EQ(PQbackendPID(door().conn), pid);

  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door()), "opendoor901");
}

// While a statement sent without waiting is still running, its results stay
// for its sender; the notification that came meanwhile is handed out later.
TEST_F(DbTest, NotificationWaitsForAStatementInFlight)
{
  listen("opendoor901");
  ASSERT_EQ(PQsendQuery(door().conn, "SELECT 42 FROM pg_sleep(0.3)"), 1);
  exec(admin_, "NOTIFY opendoor901");
  EXPECT_EQ(wait_notification(door(), 200), "");
  PGresult *res = PQgetResult(door().conn);
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  PQclear(res);
  while ((res = PQgetResult(door().conn)))
    PQclear(res);
  EXPECT_EQ(wait_notification(door()), "opendoor901");
}

TEST_F(DbTest, RemoteConnection)
{
  db_->apply_settings("remote_");
  listen("opendoor901");
  EXPECT_NE(door().conn, nullptr);
  // The remote connection is made in the background.
  EXPECT_TRUE(step_until(door(), [&] { return door().remoteconn != nullptr; }));

  quill::set("remote_db_name", "no_such_database_here");
  ConsoleCapture console;
  EXPECT_EQ(door().reConnectDB(), 0);
  console.stop();
  EXPECT_EQ(door().remoteconn, nullptr);  // the local connection goes on alone
  EXPECT_NE(door().conn, nullptr);
  EXPECT_THAT(console.err, HasSubstr("Connection to database 'no_such_database_here' failed: "));
  EXPECT_THAT(console.err, HasSubstr("Check config file has correct db_name/db_host etc"));
}

}  // namespace
