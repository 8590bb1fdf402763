// The door controller end to end when its inputs are bad: validation
// functions that fail, answer nothing, NULL, over-long or too late; card
// identifiers made to break SQL; settings it must refuse at start-up.

#include <sys/stat.h>

#include <cstring>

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

// A server that answers, but slowly, holds only the first card its full
// bound: the cards after it are decided by the cache at once while it stays
// slow, and a card shown once it answers in time again is validated as usual.
TEST_F(FaultsTest, ASlowDatabaseHoldsOnlyTheFirstCardOfAQueue)
{
  Door &door = make_door();
  std::vector<Bytes> queue;
  for (std::uint8_t i = 0; i < 5; ++i) {
    queue.push_back({0xb1, 0x10, 0x20, i});
    set_card_behaviour(connect().get(), hy805_id(queue.back()), std::nullopt, 10);
  }
  const Bytes member{0xb2, 0x10, 0x20, 0x30};
  add_member_card(connect().get(), hy805_id(member));
  start(door);

  // When each card's answer started (its first beep), after its card event.
  auto decided_after = [&door](const Bytes &uid) -> double {
    std::size_t m = door.mark();
    door.sim().present_card(uid);
    const double card_at = *door.last_card_event_ms();
    std::optional<Received> first_beep = door.wait_frame(command(kBeep), 15000, m);
    door.sim().remove_card();
    EXPECT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, m));
    return first_beep ? first_beep->t_first_ms - card_at : -1;
  };
  std::vector<double> waits;
  for (const Bytes &uid : queue)
    waits.push_back(decided_after(uid));
  EXPECT_GE(waits[0], 2500);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 0) << "card " << i;
    // Clearly less than the 3 s bound the first card waited out (0.4 s for
    // the database, then the cache), however loaded the machine.
    EXPECT_LE(waits[i], 2500) << "card " << i << " waited for the slow database";
  }
  EXPECT_NE(door.log().find("the database is slow"), std::string::npos);

  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  std::size_t m = door.mark();
  ASSERT_TRUE(door.swipe(member, {text(0, 0, "WELCOME"), text(1, 0, "Alice")}).has_value()) << "not validated";
  EXPECT_TRUE(door.wait_output("ROWS=4", 2000));
  EXPECT_FALSE(any_of(door.frames(m), beep(7)));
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

// What start-up cannot work with ends the program with status 1, so that
// its supervisor sees a failure, and says why on standard error even when
// the log goes to a file: a setting (before the reader or the database is
// touched), a reader port that cannot be opened or set up (before the
// database is touched).
struct StartupFailure {
  const char *name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> said;  // each on standard error, in this order
};
void PrintTo(const StartupFailure &f, std::ostream *os) { *os << f.name; }

class StartupFailureTest : public DoorTest, public ::testing::WithParamInterface<StartupFailure> {};

TEST_P(StartupFailureTest, EndsWithStatusOneAndSaysWhy)
{
  const StartupFailure &f = GetParam();
  Door &door = make_door();
  for (const auto &[key, value] : f.settings)
    door.set(key, value);
  ASSERT_TRUE(door.start());
  EXPECT_EQ(door.wait_exit(30000), 1);
  const std::string err = door.err();
  std::size_t at = 0;
  for (const std::string &line : f.said) {
    at = err.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  EXPECT_EQ(door.sim().received_count(), 0u) << "the reader was used";
  EXPECT_EQ(door.out().find("connecting to:"), std::string::npos) << "the database was used";
  // The log file has the reasons too.
  EXPECT_NE(door.log().find(f.said.front().substr(std::strlen("entravo: "))), std::string::npos);
}

const std::string kNoReader = "entravo: unable to initialise reader\n";

INSTANTIATE_TEST_SUITE_P(
    Start, StartupFailureTest,
    ::testing::Values(
        StartupFailure{
            "validate_blank", {{"sql_validate", "swipe validate"}}, {"entravo: sql_validate: \"swipe validate\""}},
        StartupFailure{"validate_quote",
                       {{"sql_validate", "swipe_validate'--"}},
                       {"entravo: sql_validate: \"swipe_validate'--\""}},
        StartupFailure{"validate_two_dots", {{"sql_validate", "a.b.c"}}, {"entravo: sql_validate: \"a.b.c\""}},
        StartupFailure{"processlog_call", {{"sql_processlog", "swipe_processlog()"}}, {"entravo: sql_processlog: "}},
        // Cut to 50 characters this would be a valid name: the whole value is
        // what is checked.
        StartupFailure{"validate_long",
                       {{"sql_validate", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'); drop table door; --"}},
                       {"entravo: sql_validate: \"aaaaaaaaaa"}},
        StartupFailure{"validate_too_long",
                       {{"sql_validate", "a23456789_123456789_123456789_123456789_1234567890x"}},
                       {"is longer than 50 characters"}},
        // PostgreSQL would cut it to 63 characters and call another function.
        StartupFailure{"processlog_cut_by_the_server",
                       {{"sql_processlog", "audit." + std::string(64, 'p')}},
                       {"entravo: sql_processlog: \"audit." + std::string(64, 'p') + "\": \"" + std::string(64, 'p') +
                        "\" is longer than 63 characters: PostgreSQL would cut the name"}},
        StartupFailure{
            "door_id_sql", {{"door_id", "1 or 1=1"}}, {"entravo: door_id: \"1 or 1=1\" is not a whole number"}},
        StartupFailure{"door_id_blank", {{"door_id", " 1"}}, {"entravo: door_id: \" 1\" is not a whole number"}},
        StartupFailure{
            "local_maybe", {{"database_local", "maybe"}}, {"entravo: database_local: \"maybe\" is not a boolean"}},
        StartupFailure{"local_blank", {{"database_local", " "}}, {"entravo: database_local: \" \" is not a boolean"}},
        StartupFailure{"devicetype",
                       {{"mifare_devicetype", "HY-805"}},
                       {"entravo: unrecognised device type: HY-805 (did you mean HY805?); mifare_devicetype is one "
                        "of HY805, SL500, ASCII, ASCII+, ASCII-HEX, ASCII-HEX32, ASCII-HEX24, TE125, WEIGAND, "
                        "WIEGAND, TE5000, CN5600, EL3000, CV5500, BINARY, BINARY-24, PCSC, or :scan:\n"}},
        StartupFailure{"weigand_format", {{"weigand_format", "W%s-%n"}}, {"weigand_format \"W%s-%n\" cannot be used"}},
        StartupFailure{
            "no_such_port",
            {{"mifare_device", "/nonexistent/ttyUSB9"}},
            {"entravo: cannot open the reader's port /nonexistent/ttyUSB9: No such file or directory\n", kNoReader}},
        StartupFailure{
            "not_a_serial_port",
            {{"mifare_device", "/dev/null"}},
            {"entravo: cannot set up /dev/null as a serial port: Inappropriate ioctl for device\n", kNoReader}},
        StartupFailure{"scan_without_ports",
                       {{"mifare_device", ":scan:"}, {"mifare_scan_ports", "/nonexistent/a /nonexistent/b"}},
                       {"entravo: none of the ports tried could be opened: /nonexistent/a /nonexistent/b (the last: "
                        "cannot open the reader's port /nonexistent/b: No such file or directory)\n",
                        kNoReader}}),
    [](const ::testing::TestParamInfo<StartupFailure> &i) { return std::string(i.param.name); });

// A reader port that hangs up while the reader is being set up leaves no
// reader to run the door with: a start-up failure, not the orderly end of a
// door whose reader was unplugged.
TEST_F(FaultsTest, AReaderThatHangsUpDuringSetUpEndsWithStatusOne)
{
  Door &door = make_door();
  door.sim().set_silent(true);
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.sim().wait_for([](const Received &) { return true; }, 20000)) << "the door sent nothing";
  door.sim().hang_up();
  EXPECT_EQ(door.wait_exit(30000), 1);
  EXPECT_NE(door.err().find("entravo: the reader's port hung up (e-EOF!)\n" + kNoReader), std::string::npos);
  EXPECT_EQ(door.out().find("connecting to:"), std::string::npos) << "the database was used";
}

// A misspelt setting, in the settings file or on the command line, is named
// at start with the key it likely meant, on standard error and in the log; a
// settings file holding a password that others may read is named with the
// command that mends it. The door runs on.
TEST_F(FaultsTest, UnknownSettingsAndAReadablePasswordAreWarnedAboutAtStart)
{
  Door &door = make_door();
  door.write_file(
      "quill.conf",
      "db_pasword = s3cret\nremote_db_password = s3cret\nsoundwave[0] = beep.wav\nwelcome_prompt = HELLO\n");
  ASSERT_EQ(::chmod((door.dir() / "quill.conf").c_str(), 0644), 0);
  door.set("relay_strech", "2");
  door.set("stationid", "3");
  start(door);
  const std::string conf = (door.dir() / "quill.conf").string();
  const std::vector<std::string> warnings = {
      "entravo: settings file " + conf +
          " holds a password and can be read by other users (mode 0644): make it owner-only with chmod 600 " + conf,
      "entravo: unknown setting \"db_pasword\" in " + conf + " (did you mean db_password?)",
      "entravo: unknown setting \"soundwave[0]\" in " + conf + "\n",
      "entravo: unknown setting \"relay_strech\" on the command line (did you mean relay_stretch?)",
  };
  const std::string err = door.err();
  for (const std::string &w : warnings) {
    EXPECT_NE(err.find(w), std::string::npos) << w;
    EXPECT_NE(door.log().find(w.substr(std::strlen("entravo: "), w.find_last_not_of('\n') - 8)), std::string::npos)
        << w;
  }
  EXPECT_EQ(Door::occurrences(err, "unknown setting"), 3) << err;
  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0);
}

}  // namespace
