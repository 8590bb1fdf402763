// The display program player on a fake reader with a fake clock: every beep,
// display write and relay switch is recorded with the time it happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player.h"

namespace {

// One recorded output call, stamped with the fake clock's time; the equality lets whole expected
// event lists be compared at once.
struct Event {
  long t;
  std::string what;
  bool operator==(const Event &o) const { return t == o.t && what == o.what; }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print events in failure
// messages.
void PrintTo(const Event &e, std::ostream *os) { *os << e.t << ":" << e.what; }

// Time moves only through sleep, so the clock equals the total the player waited, and each output
// is logged at the clock's current value.
class FakeReader : public PlayerIo {
 public:
  bool display = true;
  long clock = 0;
  // With the default of -1, different_card never turns true.
  long new_card_at = -1;  // another card is presented at this time
  std::vector<Event> events;

  long now() override { return clock; }
  void sleep(int msec) override { clock += msec; }
  bool has_display() override { return display; }
  void beep(int msec) override { log("beep " + std::to_string(msec)); }
  void displayclr() override { log("clr"); }
  void displaystr(int row, int col, const char *msg) override
  {
    log("str " + std::to_string(row) + " " + std::to_string(col) + " " + msg);
  }
  void displaybig(int col, const char *msg) override { log("big " + std::to_string(col) + " " + msg); }
  void relay_backlight(int duration, const char *cmd) override { log("relay " + std::to_string(duration) + " " + cmd); }
  bool different_card() override { return new_card_at >= 0 && clock >= new_card_at; }

 private:
  void log(const std::string &what) { events.push_back({clock, what}); }
};

// The table fixes the mapping: digits give 0–9, upper case 10–35, lower case 36–61, and most other
// characters give 0, except the cases listed.
TEST(Player, DigitRule)
{
  struct {
    int c;
    int v;
  } cases[] = {
      {'0', 0}, {'9', 9}, {'A', 10}, {'J', 19}, {'Z', 35}, {'a', 36}, {'z', 61},
      {' ', 0}, {':', 0}, {'/', 0},  {'\n', 0}, {0xC3, 0}, {';', 4},  {'[', 30},
  };
  for (auto [c, v] : cases)
    EXPECT_EQ(base36(c), v) << "character " << c;
}

// The table fixes which relay command strings count as opening the door (1) and which do not (0).
TEST(Player, RelayOutcome)
{
  struct {
    const char *cmd;
    int open;
  } cases[] = {
      {"+rb", 1}, {"+b-r", 0}, {"*", 0}, {"", 0}, {"r", 0}, {"+R", 1}, {"+r*", 0}, {"+r-b", 1},
  };
  for (auto [cmd, open] : cases)
    EXPECT_EQ(doorok(cmd), open) << cmd;
}

TEST(Player, CacheAllowProgramBeepsOpensAndHolds)
{
  FakeReader r;
  int opened = play_program(cache_allow_program, r, 3.0f, true);
  EXPECT_EQ(opened, 1);
  std::vector<Event> want = {{0, "beep 100"}, {0, "relay 30 +rb"}};
  EXPECT_EQ(r.events, want);
  // Output calls take no fake time, so both events carry time 0 and only the waiting afterwards
  // moves the clock.
  EXPECT_EQ(r.clock, 1900);  // 19 tenths of waiting after the relay command
}

TEST(Player, CacheProgramsDoNotCountAsOpenings)
{
  FakeReader r;
  EXPECT_EQ(play_program(cache_allow_program, r, 3.0f, false), 0);
  FakeReader d;
  EXPECT_EQ(play_program(cache_deny_program, d, 3.0f, true), 0);
  EXPECT_EQ(d.events.front(), (Event{0, "beep 700"}));
  EXPECT_EQ(d.events.back(), (Event{0, "relay 57 +b-r"}));
}

TEST(Player, TuneOfThreeDigits)
{
  FakeReader r;
  play_program({"BUZ003A2"}, r, 3.0f, true);
  // From these events, the first beep lasts 300 ms and the next one starts at 1300 ms. That gap is
  // the beep plus 1000 ms of waiting. The second beep adds 200 ms, so the clock ends at 1500.
  std::vector<Event> want = {{0, "beep 300"}, {1300, "beep 200"}};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.clock, 1500);
}

TEST(Player, MessageDelayDigitDecidesLineOrClear)
{
  FakeReader add;
  play_program({"Mx100HELLO", "Mx200THERE"}, add, 3.0f, true);
  std::vector<Event> lines = {{0, "clr"}, {0, "str 0 0 HELLO"}, {0, "str 1 0 THERE"}};
  EXPECT_EQ(add.events, lines);

  FakeReader clear;
  // With a nonzero delay digit, the player waits 500 ms and clears the display before the next
  // line. With a zero digit, the next line is added without clearing.
  play_program({"Mx150HELLO", "Mx200THERE"}, clear, 3.0f, true);
  std::vector<Event> cleared = {{0, "clr"}, {0, "str 0 0 HELLO"}, {500, "clr"}, {500, "str 1 0 THERE"}};
  EXPECT_EQ(clear.events, cleared);
  EXPECT_EQ(clear.clock, 500);
}

TEST(Player, BigTextAndColumns)
{
  FakeReader r;
  play_program({"MxG02WELCOME"}, r, 3.0f, true);
  EXPECT_EQ(r.events.back(), (Event{0, "big 16 WELCOME"}));
}

TEST(Player, NoDisplayMessagesTakeNoTime)
{
  FakeReader r;
  r.display = false;
  // Without a display, the message delays are skipped. The relay duration 0001 times the factor
  // 3.0 gives 3.
  play_program({"Mx190HELLO", "Mx290THERE", "R0001+rb"}, r, 3.0f, true);
  EXPECT_EQ(r.clock, 0);
  EXPECT_EQ(r.events.back(), (Event{0, "relay 3 +rb"}));
}

TEST(Player, ZeroDurationRelayIsNoOpening)
{
  FakeReader r;
  // A relay duration of zero is not counted as an opening, even with a command that opens.
  EXPECT_EQ(play_program({"R0000+rb"}, r, 3.0f, true), 0);
  EXPECT_EQ(r.events, (std::vector<Event>{{0, "relay 0 +rb"}}));
  FakeReader s;
  EXPECT_EQ(play_program({"R0001+rb"}, s, 0.5f, true), 0);  // 1 × 0.5 truncates to 0
}

TEST(Player, ShortAndUnknownCommandsAreSkipped)
{
  FakeReader r;
  // Commands that are too short, unknown or empty leave no event.
  play_program({"M1", "XABCD", "", "R0001+rb"}, r, 3.0f, true);
  EXPECT_EQ(r.events, (std::vector<Event>{{0, "relay 3 +rb"}}));
}

TEST(Player, DifferentCardCutsWaitsButRelaysStillRun)
{
  FakeReader r;
  r.new_card_at = 200;
  int opened = play_program({"BUZ009", "Mx190WAIT", "R00A1+rb", "Mx190MORE", "R0001-r"}, r, 3.0f, true);
  // the beep and the first message happen, then the card change at 200 ms
  // ends all waiting: the relay commands still run, the next message only
  // clears the display and writes nothing
  std::vector<Event> want = {{0, "beep 900"},      {0, "clr"},   {0, "str 0 0 WAIT"},
                             {200, "relay 3 +rb"}, {200, "clr"}, {200, "relay 3 -r"}};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(opened, 1);
  // Because waits are cut from 200 ms on, the clock stays short of the full delays.
  EXPECT_LT(r.clock, 300);
}

}  // namespace
