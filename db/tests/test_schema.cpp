// The reference database as the programs use it: the swipe decision and its
// display programs, the log step and its notification, the swipes a door
// decided offline, the door-mode notification, the nightly run, and every
// statement the door controller, the popup notifier and the launcher send, in
// the exact text they send it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pgtest.hpp"

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Expected result of a granted swipe_validate call, one string per returned row; the name row is
// "MS200" plus the first name, so it only fits names that are not empty (an empty name gives three
// rows, as MemberNamesFitTheReaderDisplay shows).
std::vector<std::string> welcome(const std::string &firstname)
{
  return {"BUZ001", "MS100WELCOME", "MS200" + firstname, "RLYJA+rb"};
}

// Expected result of a refused call; the same reason text is what the call writes to
// entryexit.notes, as the demo cases check row by row.
std::vector<std::string> refusal(const std::string &reason)
{
  return {"BUZ007", "MS100" + reason, "MS200SEE RECEPTION", "RLYJJ+b-r"};
}

// Each test gets a database of its own, freshly loaded, so counts such as 7 members and 9 cards,
// and sequence values such as the ids checked later, depend only on the reference data and the
// test itself.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override
  {
    db_ = pgtest::fresh_database("db_schema");
    conn_ = pgtest::connect(db_);
  }
  void TearDown() override
  {
    // The fixture's session is closed before the drop, since a database cannot be dropped while a
    // session is connected to it; listener connections are locals of the test body and are already
    // gone when TearDown runs.
    conn_.reset();
    pgtest::drop_database(db_);
  }

  PGconn *c() { return conn_.get(); }

  // The door controller's call: door id and database_local as literals, the
  // card identifier as a parameter.
  std::vector<std::string> validate(const std::string &door, const pgtest::Value &serial,
                                    const std::string &local = "FALSE")
  {
    // Door and local flag are pasted into the SQL text, so callers pass SQL literals such as
    // "NULL", "TRUE" or "-1"; only the card identifier is bound as $1, and the result is compared
    // as one string per row.
    return pgtest::column(c(), "SELECT * FROM swipe_validate(" + door + ",$1," + local + ")", {serial});
  }

  void sql(const std::string &statement)
  {
    auto r = pgtest::exec(c(), statement);
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after a failed statement; the statement text and error are printed to show which one it was.
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error;
  }

  // Opens a second session on the same database and runs the LISTEN there, so notifications raised
  // by statements on conn_ reach it; EXPECT rather than ASSERT because a fatal assertion cannot be
  // used in a function that returns a value.
  pgtest::Conn listener(const std::string &listen)
  {
    auto l = pgtest::connect(db_);
    auto r = pgtest::exec(l.get(), listen);
    EXPECT_TRUE(r.ok()) << r.error;
    return l;
  }

  // Also read by tests that need the cluster's socket, port and user, or that open further
  // sessions to the same database.
  pgtest::Database db_;
  pgtest::Conn conn_;
};

// The cases run in order and each is checked by the newest entryexit row, so every call must log
// exactly one row, granted or refused; with 12 cases swipe_pending ends up holding "12".
TEST_F(Schema, DemoCardsGetTheirProgramsAndAreLogged)
{
  struct Case {
    std::string door, serial;
    std::vector<std::string> program;
    std::string access, notes;
  };
  const std::vector<Case> cases = {
      {"1", "W26-0008065495", welcome("Alice"), "t", "WELCOME"},
      {"1", "ASC-0305419896", welcome("Ben"), "t", "WELCOME"},  // renewal beside a lapsed one
      {"1", "ASC-0012345678", refusal("EXPIRED"), "f", "EXPIRED"},
      {"1", "Mxd7117b", welcome("Dan"), "t", "WELCOME"},  // open-ended membership
      {"1", "Mx04a1b2", refusal("SUSPENDED"), "f", "SUSPENDED"},
      {"1", "Mv04a1b2c3d4e5f6", refusal("NOT YET VALID"), "f", "NOT YET VALID"},
      {"1", "Mx1a2b3c4d5e", refusal("NO MEMBERSHIP"), "f", "NO MEMBERSHIP"},
      {"1", "W26-0000000001", refusal("UNKNOWN CARD"), "f", "UNKNOWN CARD"},
      {"2", "W26-0008065495", welcome("Alice"), "t", "WELCOME"},            // unlocked door
      {"3", "W26-0008065495", refusal("DOOR LOCKED"), "f", "DOOR LOCKED"},  // locked door
      {"3", "ASC-0012345678", refusal("EXPIRED"), "f", "EXPIRED"},          // the card's reason first
      {"99", "Mxd7117b", welcome("Dan"), "t", "WELCOME"},                   // a door without a row
  };
  for (const auto &k : cases) {
    // Names the door and card in any failure message, since all cases share one loop.
    SCOPED_TRACE("door " + k.door + ", card " + k.serial);
    EXPECT_EQ(validate(k.door, k.serial), k.program);
    EXPECT_EQ(pgtest::rows(c(), "SELECT door, access, notes, cardserial FROM entryexit ORDER BY id DESC LIMIT 1"),
              (Rows{{k.door, k.access, k.notes, k.serial}}));
  }
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM swipe_pending"), std::to_string(cases.size()));
}

// First names are cut and trimmed for the reader: 'Maximilianus-Alexander' (22 characters) comes
// back as its first 15, 'Maximilianus-Al'; the empty name drops the name row; '  Zoë  ' loses its
// blanks but keeps the two-byte letter whole.
TEST_F(Schema, MemberNamesFitTheReaderDisplay)
{
  sql("INSERT INTO member (id, firstname, lastname) VALUES (100, 'Maximilianus-Alexander', 'Long'), "
      "(101, '', 'Nameless'), (102, '  Zoë  ', 'Ünal')");
  sql("INSERT INTO idcard (id, serial) VALUES (100, 'T-LONG'), (101, 'T-NONAME'), (102, 'T-ZOE')");
  // The first membership starts and ends today and still grants, so an end date of today is still
  // valid; a NULL end date is open-ended.
  sql("INSERT INTO membership (memberid, cardno, startdate, enddate) VALUES "
      "(100, 100, current_date, current_date), (101, 101, current_date, NULL), (102, 102, current_date, NULL)");
  EXPECT_EQ(validate("1", "T-LONG"), welcome("Maximilianus-Al"));
  EXPECT_EQ(validate("1", "T-NONAME"), (std::vector<std::string>{"BUZ001", "MS100WELCOME", "RLYJA+rb"}));
  EXPECT_EQ(validate("1", "T-ZOE"), welcome("Zoë"));
}

// Every combination must return four rows and the unknown-card reason: 8 identifiers × 4 door
// literals × 3 flags gives 96 calls, none of which may raise.
TEST_F(Schema, OddInputNeverRaises)
{
  const std::vector<pgtest::Value> serials = {
      std::nullopt,           "",         "'; DROP TABLE idcard; --", "\\", "a\\'b\"c$1%s",
      std::string(1000, '9'), "Zoë \t\n", "W26-0008065495 ",  // a trailing blank is another card
  };
  for (const auto &serial : serials) {
    // The trace is cut to 40 characters so the 1000-digit identifier does not fill the output.
    SCOPED_TRACE(serial.value_or("<NULL>").substr(0, 40));
    // NULL, -1 and 2147483647 (the largest integer) name no door, and must still give a decision.
    for (const std::string door : {"1", "NULL", "-1", "2147483647"}) {
      for (const std::string local : {"FALSE", "TRUE", "NULL"}) {
        auto r = pgtest::exec(c(), "SELECT * FROM swipe_validate(" + door + ",$1," + local + ")", {serial});
        ASSERT_TRUE(r.ok()) << "door " << door << ": " << r.error;
        ASSERT_EQ(r.rows.size(), 4u);
        EXPECT_EQ(r.at(1, 0), "MS100UNKNOWN CARD");
      }
    }
  }
  // The quoted DROP TABLE text was only ever a bound parameter, and no call adds a card: idcard
  // still holds its 9 rows.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM idcard"), "9");
  // The 1000-character identifier is logged cut to 500 characters.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT max(length(cardserial)) FROM entryexit"), "500");
  // Each of the 96 calls queued one pending swipe; the log step processes them all and returns 96.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog(NULL::integer)"), std::to_string(serials.size() * 4 * 3));

  // Identifiers with quotes and backslashes are matched exactly.
  sql("INSERT INTO idcard (id, serial) VALUES (100, E'O''Brien\\\\')");
  // Card 100 gets a membership of member 1, so it is welcomed with that member's first name,
  // Alice.
  sql("INSERT INTO membership (memberid, cardno, enddate) VALUES (1, 100, NULL)");
  EXPECT_EQ(validate("1", "O'Brien\\"), welcome("Alice"));
}

TEST_F(Schema, ProcessLogAddsDoorMessagesAndNotifies)
{
  auto popup = listener("LISTEN doormsg");
  validate("1", "W26-0008065495");
  validate("1", "ASC-0012345678");
  validate("1", "W26-0000000001");
  // Validation alone must raise nothing; the 200 ms wait is the window in which an early
  // notification would show up.
  EXPECT_FALSE(pgtest::wait_notify(popup.get(), 200ms)) << "a door message before the log step";

  // The log step turns all three pending swipes into door messages, returns their count and raises
  // one doormsg notification.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog(NULL::integer)"), "3");
  auto n = pgtest::wait_notify(popup.get(), 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->channel, "doormsg");

  // The granted row carries the door's name as message2 and state 1; the refused ones carry their
  // reason and state 0; the unknown card has no membership or member (NULL reads as empty) and a
  // message built from its identifier.
  EXPECT_EQ(pgtest::rows(c(),
                         "SELECT doorid, membershipid, memberid, message, alerts, state, message2, colour, "
                         "colour2, soundid, image IS NULL FROM doormsg ORDER BY id"),
            (Rows{{"1", "1", "1", "Alice Baker", "", "1", "Main entrance", "00FF00", "FFFFFF", "1", "t"},
                  {"1", "4", "3", "Chloe Dunn", "E", "0", "EXPIRED", "FF0000", "FFFF00", "2", "t"},
                  {"1", "", "", "Card W26-0000000001", "U", "0", "UNKNOWN CARD", "FF0000", "FFFF00", "2", "t"}}));
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM swipe_pending"), "0");

  // Nothing pending: nothing added, nothing raised.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog(NULL::integer)"), "0");
  EXPECT_FALSE(pgtest::wait_notify(popup.get(), "doormsg", 300ms));

  // The popup notifier's fetch, as it sends it.
  auto fetch = pgtest::exec(
      c(),
      "SELECT doormsg.id,doormsg.doorid,doormsg.membershipid,doormsg.memberid,doormsg.date,doormsg.message,"
      "doormsg.alerts,doormsg.state,door.name,member.image,doormsg.message2,doormsg.colour,doormsg.colour2,"
      "doormsg.soundid,doormsg.image FROM doormsg LEFT OUTER JOIN door  ON doormsg.doorid=door.id\tLEFT OUTER "
      "JOIN member ON doormsg.memberid=member.id  where doormsg.id > 1");
  ASSERT_TRUE(fetch.ok()) << fetch.error;
  // The database is new, so the three messages got ids 1 to 3; "id > 1" leaves Chloe's message and
  // the unknown card's.
  ASSERT_EQ(fetch.rows.size(), 2u);
  EXPECT_EQ(fetch.at(0, 5), "Chloe Dunn");
  EXPECT_EQ(fetch.at(0, 8), "Main entrance");
  // rfind at position 0 is a starts-with test: the joined member.image must begin with this
  // prefix.
  EXPECT_EQ(fetch.at(0, 9).rfind("1|/9j/", 0), 0u) << "a base64 JPEG picture value";
  // The left join finds no member for the unknown card, so member.image is NULL, read here as an
  // empty value.
  EXPECT_FALSE(fetch.rows[1][9]) << "no member, no photo";
}

// A notification raised inside a transaction is delivered only at commit: the log step already
// returns 1 within the open transaction, yet the listener hears nothing until COMMIT.
TEST_F(Schema, DoorMessagesAreAnnouncedAtCommitOnly)
{
  auto popup = listener("LISTEN doormsg");
  sql("BEGIN");
  validate("2", "Mxd7117b");
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog(NULL::integer)"), "1");
  EXPECT_FALSE(pgtest::wait_notify(popup.get(), 300ms));
  sql("COMMIT");
  EXPECT_TRUE(pgtest::wait_notify(popup.get(), "doormsg", 10s));
  EXPECT_EQ(pgtest::column(c(), "SELECT message2 FROM doormsg"), (std::vector<std::string>{"Studio"}));
}

// Passing the smallest pending id processes only that swipe, Alice's, which was made first; the
// NULL call then takes what is left, Dan's.
TEST_F(Schema, ProcessLogTakesOnePendingSwipeByItsId)
{
  validate("1", "W26-0008065495");
  validate("1", "Mxd7117b");
  auto first = pgtest::scalar(c(), "SELECT min(id) FROM swipe_pending");
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog($1::integer)", {first}), "1");
  EXPECT_EQ(pgtest::column(c(), "SELECT message FROM doormsg"), (std::vector<std::string>{"Alice Baker"}));
  EXPECT_EQ(pgtest::scalar(c(), "SELECT swipe_processlog(NULL::integer)"), "1");
  EXPECT_EQ(pgtest::column(c(), "SELECT message FROM doormsg ORDER BY id"),
            (std::vector<std::string>{"Alice Baker", "Dan Evans"}));
}

// Only door 1's listener is open: a change to door 2 must not reach it, and door 1 is announced
// only when its status really changes.
TEST_F(Schema, DoorModeChangeNotifiesThatDoor)
{
  // The door controller listens on a quoted identifier.
  auto door1 = listener("LISTEN \"opendoor1\";");
  sql("UPDATE door SET status = 0 WHERE id = 2");
  EXPECT_FALSE(pgtest::wait_notify(door1.get(), 300ms)) << "another door's change";

  sql("UPDATE door SET status = 0 WHERE id = 1");
  auto n = pgtest::wait_notify(door1.get(), 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->channel, "opendoor1");
  // The door controller's check, sent on the listening session with the id quoted; the update was
  // committed, so the new status is visible there.
  EXPECT_EQ(pgtest::scalar(door1.get(), "SELECT status FROM door where id='1'"), "0");

  // Writing the same status with another column changed raises nothing.
  sql("UPDATE door SET status = 0, name = 'Front' WHERE id = 1");
  EXPECT_FALSE(pgtest::wait_notify(door1.get(), 300ms)) << "the mode did not change";

  // The front desk opens the door: same channel, mode unchanged.
  sql("SELECT opendoor(1)");
  n = pgtest::wait_notify(door1.get(), 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->channel, "opendoor1");

  // A status value of 3 is refused by the database, so the statement fails.
  EXPECT_FALSE(pgtest::exec(c(), "UPDATE door SET status = 3 WHERE id = 1").ok()) << "no such door mode";
}

TEST_F(Schema, NightRunMarksLapsedMembershipsAndDropsStalePendingSwipes)
{
  // An hour-old pending swipe counts as stale for the night run; the swipe made just after stays.
  sql("INSERT INTO swipe_pending (time, door, serial, granted, reason) VALUES "
      "(localtimestamp - interval '1 hour', 1, 'old', false, 'UNKNOWN CARD')");
  validate("1", "W26-0008065495");
  // The night run returns the number of memberships it marked: one, membership 4, which becomes
  // 'expired'; a second run finds nothing and returns 0.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT nightrun();"), "1");
  EXPECT_EQ(pgtest::scalar(c(), "SELECT status FROM membership WHERE id = 4"), "expired");
  EXPECT_EQ(pgtest::column(c(), "SELECT serial FROM swipe_pending"), (std::vector<std::string>{"W26-0008065495"}));
  // After marking, the card is still refused with the same reason as before the run.
  EXPECT_EQ(validate("1", "ASC-0012345678"), refusal("EXPIRED"));
  EXPECT_EQ(pgtest::scalar(c(), "SELECT nightrun();"), "0");
}

// The controller reads entryexit by column position, so the test pins column 1 to time and column
// 4 to access; the newest row is Alice's grant, made after the suspended card's refusal.
TEST_F(Schema, DoorControllerStatements)
{
  validate("1", "Mx04a1b2");
  validate("1", "W26-0008065495");

  // The newest entry, read by position: column 1 time, column 4 access.
  auto newest = pgtest::exec(c(), "SELECT * FROM entryexit ORDER BY time DESC limit 1");
  ASSERT_TRUE(newest.ok()) << newest.error;
  ASSERT_GE(newest.columns.size(), 5u);
  EXPECT_EQ(newest.columns[1], "time");
  EXPECT_EQ(newest.columns[4], "access");
  EXPECT_EQ(newest.at(0, 4), "t");

  // A remote decision copied into this database: both values as text.
  auto copy = pgtest::exec(c(), "INSERT INTO entryexit (time, door, notes, access) VALUES ($1, $2, $3, $4)",
                           {newest.at(0, 1), "1", "remote access for card serial:Mx99", newest.at(0, 4)});
  ASSERT_TRUE(copy.ok()) << copy.error;
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM idcard WHERE serial = $1", {"Mx99"}), "0");
  ASSERT_TRUE(pgtest::exec(c(), "INSERT INTO idcard (serial) VALUES ($1)", {"Mx99"}).ok());

  // The remote pre-check: memberships of the card.
  const std::string precheck =
      "SELECT count(*) FROM membership WHERE cardno IN (SELECT id FROM idcard WHERE serial = $1)";
  // ASC-0305419896 has two memberships, a lapsed one and its renewal; Mx99, just added, has none.
  EXPECT_EQ(pgtest::scalar(c(), precheck, {"ASC-0305419896"}), "2");
  EXPECT_EQ(pgtest::scalar(c(), precheck, {"Mx99"}), "0");

  EXPECT_EQ(pgtest::scalar(c(), "SELECT status FROM door where id='1'"), "1");
  EXPECT_TRUE(pgtest::exec(c(), "SELECT nightrun();").ok());
}

TEST_F(Schema, LauncherStatements)
{
  // The UNION with SELECT 1 gives a row even when config holds no version; the version read must
  // be at least 90, and config holds exactly one row.
  EXPECT_GE(std::stoi(pgtest::scalar(c(),
                                     "SELECT schemaversion FROM config WHERE schemaversion IS NOT NULL UNION "
                                     "SELECT 1 ORDER BY schemaversion DESC LIMIT 1")),
            90);
  EXPECT_EQ(pgtest::rows(c(), "SELECT te_username, te_password FROM config;").size(), 1u);

  // A new station: number, templates, load.
  const std::string next_station =
      "SELECT COALESCE((SELECT max(to_number('0' || machineid::TEXT, '999999')) AS stationid FROM "
      "managedprogram), '0') AS stationid";
  // '0' || NULL is NULL, so templates without a machine id add nothing to max; with no station max
  // is NULL and COALESCE gives '0'; after the copy below the result is 1.
  EXPECT_EQ(pgtest::scalar(c(), next_station), "0");
  EXPECT_EQ(
      pgtest::scalar(c(), "SELECT COALESCE((SELECT count(id) FROM managedprogram WHERE machineid = '1'),0) as cnt"),
      "0");
  // The three rows with a NULL machine id are the templates, copied for station 1; the C++ text
  // e'...O''Neil\\' stores O'Neil followed by one backslash.
  sql("INSERT INTO managedprogram (name, executable, arguments, runonstart, restartonfailure, path, machineid) "
      "SELECT name, executable, arguments, runonstart, restartonfailure, e'/opt/velmora/O''Neil\\\\', 1 "
      "FROM managedprogram WHERE machineid IS NULL");
  EXPECT_EQ(pgtest::scalar(c(), next_station), "1");
  EXPECT_EQ(
      pgtest::scalar(c(), "SELECT COALESCE((SELECT count(id) FROM managedprogram WHERE machineid = '1'),0) as cnt"),
      "3");
  // The copies all have an executable, so nothing is deleted here and the three copies, ids 4 to
  // 6, remain.
  sql("Delete from managedprogram WHERE executable = '' AND machineid='1'");
  EXPECT_EQ(pgtest::rows(c(),
                         "SELECT id, name, path, executable, arguments, runonstart, restartonfailure, machineid "
                         "FROM managedprogram WHERE machineid='1'"),
            (Rows{{"4", "Velmora", "/opt/velmora/O'Neil\\", "run.sh", "", "t", "f", "1"},
                  {"5", "Popup notifier", "/opt/velmora/O'Neil\\", "popup", "", "t", "t", "1"},
                  {"6", "Door controller", "/opt/velmora/O'Neil\\", "entravo", "-v door_id=1", "f", "t", "1"}}));

  // The program manager: edit, add.
  sql("UPDATE managedprogram SET name=e'Door ''A''', executable=e'entravo', path=e'/opt/velmora/', "
      "arguments=e'-v door_id=2 -v x=C:\\\\x', runonstart=True, restartonfailure=False WHERE id=6;");
  EXPECT_EQ(pgtest::rows(c(), "SELECT name, arguments, runonstart, restartonfailure FROM managedprogram WHERE id=6"),
            (Rows{{"Door 'A'", "-v door_id=2 -v x=C:\\x", "t", "f"}}));
  // The copies used ids 4 to 6, so the sequence hands out 7; the insert gives that id explicitly
  // and leaves runonstart and restartonfailure to their defaults, both true.
  const std::string id = pgtest::scalar(c(), "SELECT nextval('managedprogram_id_seq') AS id;");
  EXPECT_EQ(id, "7");
  sql("INSERT INTO managedprogram (id, name, executable, path, arguments, machineid)VALUES (" + id +
      ", 'New Program', '', '', '', '1');");
  EXPECT_EQ(pgtest::rows(c(), "SELECT runonstart, restartonfailure FROM managedprogram WHERE id=7"),
            (Rows{{"t", "t"}}));

  // The receipt queue and its notification.
  auto launcher = listener("LISTEN poscommands");
  for (const char *channel : {"shutdown", "test", "launcherlistentest"})
    EXPECT_TRUE(pgtest::exec(launcher.get(), std::string("LISTEN ") + channel).ok());
  // One statement inserts rows for two stations, including a NULL command and an escape byte
  // written as \x1b in the E'' literal.
  sql("INSERT INTO poscommands (stationid, device, command) VALUES (1, 1, E'Receipt\\n\\x1b|fP'), (1, 2, NULL), "
      "(2, 1, 'other station')");
  // The launcher's session hears the insert on poscommands.
  EXPECT_TRUE(pgtest::wait_notify(launcher.get(), "poscommands", 10s));
  auto queue = pgtest::exec(c(),
                            "Select * from poscommands where stationid =1 AND ( 0 = 1  OR device=1 OR device=2) "
                            "ORDER BY id ");
  ASSERT_TRUE(queue.ok()) << queue.error;
  // Only station 1's rows for devices 1 and 2 come back, in id order: two rows, read by position
  // (column 3 the command, column 2 the device).
  ASSERT_EQ(queue.rows.size(), 2u);
  EXPECT_EQ(queue.at(0, 3), "Receipt\n\x1b|fP");
  EXPECT_EQ(queue.at(1, 2), "2");
  // Deleted by id, as the launcher removes a command it has handled; the SELECT 1 then shows the
  // fixture's session still works.
  sql("DELETE FROM poscommands WHERE id = " + queue.at(0, 0));
  EXPECT_EQ(pgtest::scalar(c(), "SELECT 1"), "1");
}

// The door's replay of a swipe it decided from its cache, as the door sends it.
pgtest::Result offlinelog(PGconn *conn, const pgtest::Value &door, const pgtest::Value &serial, const pgtest::Value &at,
                          const pgtest::Value &opened)
{
  // Every argument is bound with an explicit cast, so an empty value arrives as a typed NULL
  // rather than an untyped one.
  return pgtest::exec(conn, "SELECT swipe_offlinelog($1::integer, $2::text, $3::timestamptz, $4::boolean)",
                      {door, serial, at, opened});
}

// Each swipe is recorded once, at its own time, with its member and the
// membership of the swipe's day; the same call again records nothing; the
// same card at another time or door is another swipe. No door message.
TEST_F(Schema, OfflineSwipesAreLoggedOnceEach)
{
  // A card whose membership changed since: lapsed 10 days ago, renewed 5 days ago.
  sql("INSERT INTO member (id, firstname, lastname) VALUES (100, 'Olga', 'Offline')");
  sql("INSERT INTO idcard (id, serial) VALUES (100, 'T-OFF')");
  // Membership 100 ran from 20 to 10 days ago, 101 from 5 days ago on; a swipe 15 days ago falls
  // in 100, one made now in 101.
  sql("INSERT INTO membership (id, memberid, cardno, startdate, enddate) VALUES "
      "(100, 100, 100, current_date - 20, current_date - 10), (101, 100, 100, current_date - 5, NULL)");
  // Both times come from the server as text, so each case compares the server's own instants.
  const std::string now = pgtest::scalar(c(), "SELECT now()::text");
  const std::string old = pgtest::scalar(c(), "SELECT (now() - interval '15 days')::text");
  const std::string opened = "decided offline: opened", shut = "decided offline: not opened";

  struct Case {
    pgtest::Value door, serial;
    std::string at;
    pgtest::Value opened;
    std::string notes, access, memberid, membershipid;
  };
  const std::vector<Case> cases = {
      {"1", "W26-0008065495", now, "true", opened, "t", "1", "1"},
      {"1", "ASC-0305419896", now, "true", opened, "t", "2", "3"},  // the renewal, not the lapsed one
      {"3", "T-OFF", old, "false", shut, "f", "100", "100"},        // the membership of that day
      {"3", "T-OFF", now, "true", opened, "t", "100", "101"},       // the same card later
      {"2", "W26-0008065495", now, "true", opened, "t", "1", "1"},  // the same card and time, another door
      {"1", "W26-0000000001", now, "false", shut, "f", "", ""},     // unknown card
      {"1", "Mx1a2b3c4d5e", now, "false", shut, "f", "", ""},       // a card without membership
      {"1", "'; DROP TABLE idcard; --", now, "false", shut, "f", "", ""},
      {std::nullopt, std::nullopt, now, std::nullopt, "decided offline", "", "", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.door.value_or("<NULL>") + " " + k.serial.value_or("<NULL>") + " " + k.at);
    auto first = offlinelog(c(), k.door, k.serial, k.at, k.opened);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.at(0, 0), "t");
    // The stored local timestamp must equal the bound instant converted to the session's time
    // zone; a NULL door or serial reads as empty.
    EXPECT_EQ(pgtest::rows(c(),
                           "SELECT door, notes, access, memberid, membershipid, cardserial, "
                           "time = $1::timestamptz::timestamp FROM entryexit ORDER BY id DESC LIMIT 1",
                           {k.at}),
              (Rows{{k.door.value_or(""), k.notes, k.access, k.memberid, k.membershipid, k.serial.value_or(""), "t"}}));
    // The same four arguments again must record nothing and return false.
    auto repeat = offlinelog(c(), k.door, k.serial, k.at, k.opened);
    ASSERT_TRUE(repeat.ok()) << repeat.error;
    EXPECT_EQ(repeat.at(0, 0), "f");
  }
  // One entry per case, 9 in all; idcard keeps 10 rows, the 9 reference cards plus T-OFF, so
  // unknown identifiers are not added.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM entryexit"), std::to_string(cases.size()));
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM swipe_pending"), "0");
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM doormsg"), "0");
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM idcard"), "10") << "no card is made up";
}

// The time is an instant: written in the session's local time as every entry
// is, and the same instant in another offset is a repeat. A swipe without a
// time cannot be told from its repeats: it is refused with a clear reason.
TEST_F(Schema, OfflineSwipeTimesAreInstants)
{
  // Berlin is two hours ahead of UTC on 1 July, so 10:00+00 is stored as 12:00 and 12:00+02 is the
  // same instant.
  sql("SET TimeZone = 'Europe/Berlin'");
  auto r = offlinelog(c(), "1", "W26-0008065495", "2026-07-01 10:00:00+00", "true");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(pgtest::scalar(c(), "SELECT time::text FROM entryexit"), "2026-07-01 12:00:00");
  EXPECT_EQ(offlinelog(c(), "1", "W26-0008065495", "2026-07-01 12:00:00+02", "true").at(0, 0), "f");
  // One microsecond later is another instant, hence a second entry.
  EXPECT_EQ(offlinelog(c(), "1", "W26-0008065495", "2026-07-01 10:00:00.000001+00", "true").at(0, 0), "t");

  auto none = offlinelog(c(), "1", "W26-0008065495", std::nullopt, "true");
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.error.find("swipe_offlinelog: the swipe has no time"), std::string::npos) << none.error;
  // The call without a time failed, so entryexit holds the two entries made above.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM entryexit"), "2");

  // A long identifier is cut as the validation cuts it.
  ASSERT_TRUE(offlinelog(c(), "1", std::string(100000, '9'), "2026-07-01 10:00:00+00", "false").ok());
  EXPECT_EQ(pgtest::scalar(c(), "SELECT max(length(cardserial)) FROM entryexit"), "500");
}

// Two doors' (or one door's two) sends of the same swipe at once: the second
// waits for the first and records nothing when it commits, the swipe when it
// rolls back.
TEST_F(Schema, OfflineSwipeSentTwiceAtOnceIsRecordedOnce)
{
  struct Case {
    const char *end;
    const char *second;
  };
  // Each round ends the first transaction one way and expects this return from the second call:
  // false after COMMIT, true after ROLLBACK.
  for (const Case &k : {Case{"COMMIT", "f"}, Case{"ROLLBACK", "t"}}) {
    SCOPED_TRACE(k.end);
    // Both tables start empty each round, so the single-row checks below hold in either.
    sql("TRUNCATE entryexit, swipe_offline");
    auto a = pgtest::connect(db_), b = pgtest::connect(db_);
    ASSERT_TRUE(pgtest::exec(a.get(), "BEGIN").ok());
    EXPECT_EQ(offlinelog(a.get(), "1", "Mxd7117b", "2026-12-01 07:30:00+00", "true").at(0, 0), "t");

    const char *values[] = {"1", "Mxd7117b", "2026-12-01 07:30:00+00", "true"};
    // Sent without waiting for the result, so the test can watch session b block while a's
    // transaction is still open; 1 means the query was dispatched.
    ASSERT_EQ(PQsendQueryParams(b.get(), "SELECT swipe_offlinelog($1::integer, $2::text, $3::timestamptz, $4::boolean)",
                                4, nullptr, values, nullptr, nullptr, 0),
              1);
    // The second waits on the first one's key.
    const std::string pid = std::to_string(PQbackendPID(b.get()));
    bool waits = false;
    // Polls pg_stat_activity up to 1000 times, 10 ms apart (about ten seconds), for b's backend
    // waiting on a lock; only then does ending a's transaction test the waiting.
    for (int i = 0; i < 1000 && !waits; ++i) {
      waits = pgtest::scalar(c(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = 'Lock'",
                             {pid}) == "1";
      if (!waits)
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waits) << "the second call never waited for the first";

    ASSERT_TRUE(pgtest::exec(a.get(), k.end).ok());
    // After COMMIT the second call finds the swipe recorded and returns false; after ROLLBACK the
    // first record is gone and the second records it, returning true; either way one entry and one
    // swipe_offline row remain.
    PGresult *second = PQgetResult(b.get());
    ASSERT_EQ(PQresultStatus(second), PGRES_TUPLES_OK) << PQresultErrorMessage(second);
    EXPECT_STREQ(PQgetvalue(second, 0, 0), k.second);
    PQclear(second);
    // libpq needs PQgetResult called until it returns NULL before the session can take another
    // command.
    while (PGresult *rest = PQgetResult(b.get()))
      PQclear(rest);
    EXPECT_EQ(pgtest::rows(c(), "SELECT door, cardserial, access FROM entryexit"), (Rows{{"1", "Mxd7117b", "t"}}));
    EXPECT_EQ(pgtest::scalar(c(), "SELECT count(*) FROM swipe_offline"), "1");
  }
}

TEST_F(Schema, LoadingAgainChangesNothing)
{
  // Row counts of four tables before loading the reference script a second time.
  auto before = pgtest::rows(c(),
                             "SELECT (SELECT count(*) FROM member), (SELECT count(*) FROM membership), "
                             "(SELECT count(*) FROM managedprogram), (SELECT count(*) FROM config)");
  // -X skips the user's psql start-up file; ON_ERROR_STOP=1 makes psql stop with a nonzero status
  // at the first failing statement, so status 0 means every statement ran.
  auto r = pgtest::run_command({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", db_.cluster.socket_dir, "-p",
                                db_.cluster.port, "-U", db_.cluster.user, "-d", db_.name, "-f",
                                pgtest::source_dir() + "/db/load.sql"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(pgtest::rows(c(),
                         "SELECT (SELECT count(*) FROM member), (SELECT count(*) FROM membership), "
                         "(SELECT count(*) FROM managedprogram), (SELECT count(*) FROM config)"),
            before);
  // With 7 members the sequence's next value is 8, so the second load did not move it.
  EXPECT_EQ(pgtest::scalar(c(), "SELECT nextval('member_id_seq')"), "8");
}

}  // namespace
