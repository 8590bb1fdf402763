// The door controller end to end when its inputs are bad: validation
// functions that fail, answer nothing, NULL, over-long or too late; card
// identifiers made to break SQL; settings it must refuse at start-up.

#include "e2e_test.h"

namespace {

using namespace e2e;

class FaultsTest : public DoorTest {};

// What the door played for one card: every beep, every relay switching of
// the program (not the backlight at the presentation, nor the timer's return
// to rest), and the texts.
struct Played {
  std::vector<int> beeps;
  std::vector<std::pair<int, int>> relays;
  std::vector<Received> frames;
};

Played played(const std::vector<Received> &frames)
{
  Played p;
  p.frames = frames;
  for (const Received &r : frames) {
    if (command(kBeep)(r) && r.data.size() == 1)
      p.beeps.push_back(r.data[0]);
    if (command(kRelay)(r) && r.data.size() == 2 && !relay(1, 101)(r) && r.data[0] != 0)
      p.relays.emplace_back(r.data[0], r.data[1]);
  }
  return p;
}

// One card through a validation that misbehaves (or not), in the order
// given: the slow validation is followed by a card that must work.
struct Fault {
  const char *name;
  Bytes uid;
  std::optional<std::vector<pgtest::Value>> program;  // nullopt: swipe_validate's answer
  double sleep_s;
  bool fail;
  bool cache_allows;  // the cache allows the card before the swipe
  std::vector<int> beeps;
  std::vector<std::pair<int, int>> relays;
  std::vector<FramePred> texts;
  std::optional<int> cached_after;
  const char *log_line;
  double decided_after_ms[2];  // the first beep after the card event, or {0, 0}
};

TEST_F(FaultsTest, MisbehavingValidationFallsBackToTheCacheOrPlaysWhatIsUsable)
{
  const std::string long_text(100000, 'W');
  const std::string long_switch = "+rb" + std::string(30000, 'b');
  // clang-format off
  const std::vector<Fault> faults = {
      {"error, card in the cache", {0xa1, 1, 2, 3}, std::vector<pgtest::Value>{}, 0, true, true, {1}, {{3, 31}},
       {}, 1, "failed twice", {0, 0}},
      {"error, card not in the cache", {0xa2, 1, 2, 3}, std::vector<pgtest::Value>{}, 0, true, false, {7},
       {{1, 58}}, {}, std::nullopt, "deny from cache", {0, 0}},
      // No rows: nothing plays, and the cache forgets the card.
      {"no rows", {0xa3, 1, 2, 3}, std::vector<pgtest::Value>{}, 0, false, true, {}, {}, {}, 0, "ROWS=0", {0, 0}},
      {"NULL commands", {0xa4, 1, 2, 3},
       std::vector<pgtest::Value>{std::nullopt, "BUZ002", std::nullopt, "RLY0A+rb"}, 0, false, false, {2},
       {{3, 31}}, {}, 1, "ROWS=4", {0, 0}},
      {"over-long commands", {0xa5, 1, 2, 3},
       std::vector<pgtest::Value>{"BUZ001", "MS100" + long_text, "RLY0A" + long_switch, "XYZZY" + long_text}, 0,
       false, false, {1}, {{3, 31}}, {text(0, 0, long_text.substr(0, 15))}, 1, "unexpecrted command: XYZZY", {0, 0}},
      // Too late: the cache decides at about 3 s and the late answer is
      // never shown...
      {"answer after 5 s", {0xa6, 1, 2, 3}, std::vector<pgtest::Value>{"MS100LATE", "BUZ009", "RLY0A+rb"}, 5,
       false, true, {1}, {{3, 31}}, {}, 1, "no response from db", {2500, 6000}},
      // ... and the next card is decided by the database again.
      {"next card", {0xa7, 1, 2, 3}, std::nullopt, 0, false, false, {1}, {{3, 31}},
       {text(0, 0, "WELCOME"), text(1, 0, "Alice")}, 1, "ROWS=4", {0, 0}},
  };
  // clang-format on
  Door &door = make_door();
  for (const Fault &f : faults) {
    std::string card = hy805_id(f.uid);
    if (f.program || f.sleep_s > 0 || f.fail)
      set_card_behaviour(connect().get(), card, f.program, f.sleep_s, f.fail);
    else
      add_member_card(connect().get(), card);
    if (f.cache_allows)
      door.seed_cache(card, true);
  }
  start(door);

  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    std::string card = hy805_id(f.uid);
    std::size_t m = door.mark();
    door.sim().present_card(f.uid);
    double card_at = *door.last_card_event_ms();
    // The removal wait asks the reader whether the card is still there.
    std::size_t poll_at = 0;
    ASSERT_TRUE(door.wait_frame(command(kSelectCard), 15000, &poll_at, m));
    door.sim().remove_card();
    ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, poll_at));

    Played p = played(door.frames(m));
    EXPECT_EQ(p.beeps, f.beeps);
    EXPECT_EQ(p.relays, f.relays);
    EXPECT_EQ(find_in_order(p.frames, f.texts), -1);
    EXPECT_EQ(door.cached(card), f.cached_after);
    EXPECT_TRUE(door.wait_output(f.log_line, 1000) || door.log().find(f.log_line) != std::string::npos) << f.log_line;
    if (f.decided_after_ms[1] > 0) {
      std::optional<Received> first_beep = door.wait_frame(command(kBeep), 0, m);
      ASSERT_TRUE(first_beep);
      EXPECT_GE(first_beep->t_first_ms - card_at, f.decided_after_ms[0]);
      EXPECT_LE(first_beep->t_first_ms - card_at, f.decided_after_ms[1]);
    }
  }
  // The late answer arrived in the database long ago; the door never read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(any_of(door.frames(), text_containing("LATE")));
  EXPECT_FALSE(any_of(door.frames(), beep(9)));
}

// Identifiers that would break SQL or a format string reach the database as
// values: stored and matched exactly, executing nothing.
TEST_F(FaultsTest, CardIdentifiersWithQuotesBackslashesAndSemicolonsAreValuesOnly)
{
  const std::vector<std::string> texts = {
      "O'Brien'--", "back\\slash\\\\", "x';DROP/**/TABLE/**/idcard;--", "');DELETE/**/FROM/**/door;--",
      "\"dq\"\\'",  "%s%n%x$1"};
  for (const std::string &t : texts)
    add_member_card(connect().get(), "ASC-" + t);
  std::string idcards = pgtest::scalar(connect().get(), "SELECT count(*) FROM idcard");
  Door &door = started_door(Family::ASCII);

  int shown = Door::occurrences(door.out(), "[PRESENT CARD]");
  for (const std::string &t : texts) {
    SCOPED_TRACE(t);
    const std::string card = "ASC-" + t;
    door.sim().send_ascii(t + "\r\n");
    // The welcome plays, then the prompt comes back (no removal to wait for).
    ASSERT_TRUE(door.wait_output("[PRESENT CARD]", 10000, ++shown));
    EXPECT_EQ(pgtest::column(connect().get(), "SELECT serial FROM e2e_calls WHERE serial = $1", {card}),
              std::vector<std::string>{card});
    EXPECT_EQ(pgtest::column(connect().get(), "SELECT access::text FROM entryexit WHERE cardserial = $1", {card}),
              std::vector<std::string>{"true"});
    EXPECT_EQ(door.cached(card), 1);
  }
  EXPECT_EQ(Door::occurrences(door.out(), "[WELCOME]"), static_cast<int>(texts.size()));
  EXPECT_EQ(pgtest::scalar(connect().get(), "SELECT count(*) FROM idcard"), idcards);
  EXPECT_EQ(pgtest::scalar(connect().get(), "SELECT count(*) FROM door"), "3");
}

// A card (or a magnetic stripe, a keyboard-wedge reader) whose text reads like
// a message from the database is a card: the database decides it, and
// nothing a reader sends opens the door by itself.
TEST_F(FaultsTest, ACardThatReadsLikeANotificationIsDecidedByTheDatabase)
{
  Door &door = make_door(Family::ASCII);
  door.set("ascii_format", "%s");
  start(door);
  int shown = Door::occurrences(door.out(), "[PRESENT CARD]");
  for (const char *text : {"N_opendoor1", "N_DELTA"}) {
    SCOPED_TRACE(text);
    door.sim().send_ascii(std::string(text) + "\r\n");
    ASSERT_TRUE(door.wait_output("[PRESENT CARD]", 10000, ++shown));
    EXPECT_EQ(pgtest::column(connect().get(), "SELECT serial FROM e2e_calls WHERE serial = $1", {text}),
              std::vector<std::string>{text});
  }
  EXPECT_EQ(door.out().find("OPEN DOOR!"), std::string::npos) << door.out();
}

// Settings that cannot be used end the program before it touches the reader
// or the database, with a message naming the setting.
struct BadSetting {
  const char *name;
  const char *key;
  const char *value;
  const char *message;
};
void PrintTo(const BadSetting &b, std::ostream *os) { *os << b.key << "=" << b.value; }

class BadSettingTest : public DoorTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, IsRefusedAtStartUp)
{
  const BadSetting &b = GetParam();
  Door &door = make_door();
  door.unset("log_file");  // errors on standard error
  door.set(b.key, b.value);
  ASSERT_TRUE(door.start());
  EXPECT_EQ(door.wait_exit(15000), 1);
  EXPECT_NE((door.out() + door.err()).find(b.message), std::string::npos) << b.message;
  EXPECT_EQ(door.sim().received_count(), 0u) << "the reader was used";
  EXPECT_EQ(door.out().find("connecting to:"), std::string::npos) << "the database was used";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(
        BadSetting{"validate_blank", "sql_validate", "swipe validate", "sql_validate: \"swipe validate\""},
        BadSetting{"validate_quote", "sql_validate", "swipe_validate'--", "sql_validate: \"swipe_validate'--\""},
        BadSetting{"validate_two_dots", "sql_validate", "a.b.c", "sql_validate: \"a.b.c\""},
        BadSetting{"processlog_call", "sql_processlog", "swipe_processlog()", "sql_processlog: "},
        // Cut to 50 characters this would be a valid name: the whole value is
        // what is checked.
        BadSetting{"validate_long", "sql_validate",
                   "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'); drop table door; --",
                   "sql_validate: \"aaaaaaaaaa"},
        BadSetting{"validate_too_long", "sql_validate", "a23456789_123456789_123456789_123456789_1234567890x",
                   "is longer than 50 characters"},
        BadSetting{"door_id_sql", "door_id", "1 or 1=1", "door_id: \"1 or 1=1\" is not a whole number"},
        BadSetting{"door_id_blank", "door_id", " 1", "door_id: \" 1\" is not a whole number"},
        BadSetting{"local_maybe", "database_local", "maybe", "database_local: \"maybe\" is not a boolean"},
        BadSetting{"local_blank", "database_local", " ", "database_local: \" \" is not a boolean"},
        BadSetting{"devicetype", "mifare_devicetype", "HY806", "unrecognised device type: HY806"},
        BadSetting{"weigand_format", "weigand_format", "W%s-%n", "weigand_format \"W%s-%n\" cannot be used"}),
    [](const ::testing::TestParamInfo<BadSetting> &i) { return std::string(i.param.name); });

}  // namespace
