// The door controller end to end with what the database starts: a door
// opened by a notification on its channel (also a locked one), a change of
// the door's mode ("DELTA"), and a remote database deciding a card that the
// local one does not know.

#include "e2e_test.h"

namespace {

using namespace e2e;

class NotifyTest : public DoorTest {
 protected:
  // Puts door 1 back to active whatever the test did to it.
  void TearDown() override
  {
    pgtest::exec(connect().get(), "UPDATE door SET status = 1 WHERE id = 1");
    DoorTest::TearDown();
  }
};

struct Opening {
  const char *name;
  const char *door_id;
  std::string prompt;
  std::string channel;
  bool channel_setting;       // set as remote_listen
  const char *relay_stretch;  // the setting, or nullptr
  int relay_byte;             // 11 units stretched, + 1 on the HY805
  double open_ms;             // two waits of 500 units stretched
};
void PrintTo(const Opening &o, std::ostream *os) { *os << o.name; }

class OpeningTest : public NotifyTest, public ::testing::WithParamInterface<Opening> {};

// A notification on "opendoor<id>" (or remote_listen) opens the door: relay
// and backlight for 11 units (33 stretched), "ENTER" for 2 × 1.5 s, then the
// door's prompt again. A locked door opens too.
TEST_P(OpeningTest, NotificationOnTheDoorsChannelOpensIt)
{
  const Opening &o = GetParam();
  Door &door = make_door();
  door.set("door_id", o.door_id);
  if (o.channel_setting)
    door.set("remote_listen", o.channel);
  if (o.relay_stretch)
    door.set("relay_stretch", o.relay_stretch);
  start(door);
  ASSERT_TRUE(door.wait_frame(prompt(o.prompt), 0));

  std::size_t m = door.mark();
  if (o.channel_setting) {  // the default channel is no longer heard
    pgtest::exec(connect().get(), "SELECT pg_notify($1, '')", {std::string("opendoor") + o.door_id});
    EXPECT_FALSE(door.wait_frame(relay(3, o.relay_byte), 1500, m)) << "opened by the default channel";
  }
  pgtest::exec(connect().get(), "SELECT pg_notify($1, 'from the desk')", {o.channel});
  std::vector<Received> got;
  ASSERT_TRUE(door.wait_in_order(
      {relay(1, 101), relay(3, o.relay_byte), big(6, "    ENTER    "), clear(), prompt(o.prompt)}, 10000, m, &got));
  EXPECT_TRUE(door.wait_output("\n OPEN DOOR! \n\n", 1000));
  EXPECT_EQ(Door::occurrences(door.out(), "OPEN DOOR!"), 1);
  double open_for = got[4].t_first_ms - got[2].t_first_ms;
  EXPECT_GE(open_for, o.open_ms - 100);
  EXPECT_LE(open_for, o.open_ms + 2000);
  // A notification is no card: nothing was validated.
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial LIKE '%opendoor%'"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Doors, OpeningTest,
    ::testing::Values(Opening{"active", "1", "PRESENT CARD", "opendoor1", false, nullptr, 34, 3000},
                      Opening{"locked", "3", "NO ACCESS", "opendoor3", false, nullptr, 34, 3000},
                      // Taken literally: case and blanks count.
                      Opening{"remote_listen", "1", "PRESENT CARD", "Front Door", true, nullptr, 34, 3000},
                      // The factor 3.0 times 0.5: 16 units, 2 x 750 ms.
                      Opening{"relay_stretch", "1", "PRESENT CARD", "opendoor1", false, "0.5", 17, 1500},
                      // Not a number, or none that makes relay times: the factor stays 3.0.
                      Opening{"relay_stretch_nan", "1", "PRESENT CARD", "opendoor1", false, "nan", 34, 3000},
                      Opening{"relay_stretch_zero", "1", "PRESENT CARD", "opendoor1", false, "0", 34, 3000}),
    [](const ::testing::TestParamInfo<Opening> &i) { return std::string(i.param.name); });

// A change of the door's mode raises the channel too; then the door only
// switches the relay to the new resting state and shows the new prompt.
TEST_F(NotifyTest, DoorModeChangeOnlyShowsTheNewPrompt)
{
  Door &door = started_door();
  std::size_t m = door.mark();
  pgtest::exec(connect().get(), "UPDATE door SET status = 2 WHERE id = 1");
  // Held unlocked: the relay rests on.
  ASSERT_TRUE(door.wait_in_order({relay(3, 101), relay(2, 34), clear(), prompt("WELCOME")}, 10000, m));

  std::size_t back = door.mark();
  pgtest::exec(connect().get(), "UPDATE door SET status = 1 WHERE id = 1");
  ASSERT_TRUE(door.wait_in_order({relay(1, 101), relay(0, 34), clear(), prompt("PRESENT CARD")}, 10000, back));

  EXPECT_FALSE(any_of(door.frames(m), big(6, "    ENTER    "))) << "the door was opened";
  EXPECT_EQ(door.out().find("OPEN DOOR!"), std::string::npos);
}

// With a remote database, a card without a local membership is decided there;
// the local database then gets the entry and the card.
TEST_F(NotifyTest, RemoteDatabaseDecidesACardTheLocalOneDoesNotKnow)
{
  pgtest::Database remote = pgtest::fresh_database("e2e_remote");
  pgtest::Conn rc = pgtest::connect(remote);
  install_validate_function(rc.get());
  const Bytes remote_uid{0x81, 0x82, 0x83, 0x84}, local_uid{0x91, 0x92, 0x93, 0x94};
  const std::string remote_card = hy805_id(remote_uid), local_card = hy805_id(local_uid);
  add_member_card(rc.get(), remote_card, 2);  // Ben, only over there
  add_member_card(connect().get(), local_card, 1);
  Door &door = make_door();
  door.use_database(remote, "remote_");
  start(door);

  std::size_t m = door.mark();
  door.sim().present_card(remote_uid);
  ASSERT_TRUE(door.wait_in_order(
      {beep(1), text(0, 0, "WELCOME"), text(1, 0, "Ben"), relay(3, 31), command(kSelectCard)}, 10000, m));
  EXPECT_EQ(pgtest::rows(rc.get(), "SELECT door, serial, islocal FROM e2e_calls"),
            (std::vector<std::vector<std::string>>{{"1", remote_card, "f"}}));
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {remote_card}), 0u);
  // The remote entry, copied: its time and access, this door, and a note.
  std::string remote_time =
      pgtest::scalar(rc.get(), "SELECT time::text FROM entryexit WHERE cardserial = $1", {remote_card});
  EXPECT_EQ(pgtest::rows(connect().get(), "SELECT time::text, door, access FROM entryexit WHERE notes = $1",
                         {"remote access for card serial:" + remote_card}),
            (std::vector<std::vector<std::string>>{{remote_time, "1", "t"}}));
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM idcard WHERE serial = $1", {remote_card}), 1u);
  EXPECT_EQ(door.cached(remote_card), 1);
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, m));

  // A card with a local membership is decided locally.
  std::size_t l = door.mark();
  door.sim().present_card(local_uid);
  ASSERT_TRUE(door.wait_in_order(
      {beep(1), text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31), command(kSelectCard)}, 10000, l));
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {local_card}), 1u);
  EXPECT_EQ(rows_of(rc.get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {local_card}), 0u);
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM entryexit WHERE notes LIKE 'remote access%'"), 1u);
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, l));

  // A validation that fails closes the local connection (the cache decides);
  // the remote card is still decided remotely afterwards.
  set_card_behaviour(connect().get(), local_card, std::nullopt, 0, true);
  std::size_t f = door.mark();
  door.sim().present_card(local_uid);
  ASSERT_TRUE(door.wait_in_order({beep(1), relay(3, 31), command(kSelectCard)}, 10000, f));
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, f));
  std::size_t again = door.mark();
  door.sim().present_card(remote_uid);
  ASSERT_TRUE(door.wait_in_order({beep(1), text(0, 0, "WELCOME"), text(1, 0, "Ben"), relay(3, 31)}, 10000, again));
  EXPECT_EQ(rows_of(rc.get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {remote_card}), 2u);
  door.sim().remove_card();
}

// The pre-check is bounded like the validation: a local database that does
// not answer (here a lock that holds it) leaves the decision to the cache at
// about 3 s, and the door goes on.
TEST_F(NotifyTest, UnansweredPreCheckLeavesTheDecisionToTheCache)
{
  pgtest::Database remote = pgtest::fresh_database("e2e_remote");
  pgtest::Conn rc = pgtest::connect(remote);
  install_validate_function(rc.get());
  const Bytes uid{0x85, 0x86, 0x87, 0x88};
  const std::string card = hy805_id(uid);
  add_member_card(rc.get(), card, 2);
  Door &door = make_door();
  door.use_database(remote, "remote_");
  door.seed_cache(card, true);
  start(door);

  pgtest::Conn locker = connect();
  must(locker.get(), "BEGIN");
  must(locker.get(), "LOCK TABLE membership IN ACCESS EXCLUSIVE MODE");
  std::size_t m = door.mark();
  door.sim().present_card(uid);
  double card_at = *door.last_card_event_ms();
  std::vector<Received> got;
  bool decided = door.wait_in_order({beep(1), relay(3, 31), command(kSelectCard)}, 8000, m, &got);
  must(locker.get(), "COMMIT");
  ASSERT_TRUE(decided) << "the door waited for the locked database";
  EXPECT_GE(got[0].t_first_ms - card_at, 2500);
  EXPECT_LE(got[0].t_first_ms - card_at, 6000);
  EXPECT_FALSE(any_of(door.frames(m), text_containing("Ben"))) << "the database decided";
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, m));

  // The database answers again: the next presentation is decided remotely.
  std::size_t again = door.mark();
  door.sim().present_card(uid);
  ASSERT_TRUE(door.wait_in_order({beep(1), text(0, 0, "WELCOME"), text(1, 0, "Ben"), relay(3, 31)}, 10000, again));
  door.sim().remove_card();
}

}  // namespace
