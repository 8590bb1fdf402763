// The reader as output device: relay state and its lines, lamps, relay
// times and their renewal, beeper, display and clock.
#include "entravo/mifare/tests/sim_support.h"

using namespace mtest;
using readersim::ReplyRule;

namespace {

// Fixture for the output tests; its two helpers read the reader's frames and its relay timer as
// the tests below check them.
class Outputs : public SimTest {
 protected:
  // The data of the reader's n-th frame of a command (waiting for it): a
  // relay timer that runs out may already have sent the next one.
  Bytes nth_data(int cmd, std::size_t n = 1)
  {
    // Polls every 5 ms for at most 2 s. If fewer than n frames arrived, it returns empty Bytes, so
    // the caller's comparison fails instead of indexing past the end.
    const std::uint64_t end = platform::monotonic_ms() + 2000;
    while (frames(*sim, cmd).size() < n && platform::monotonic_ms() < end)
      platform::sleep_ms(5);
    auto f = frames(*sim, cmd);
    return f.size() < n ? Bytes{} : f[n - 1].data;
  }
  // Milliseconds until the relay timer fires; -1 when it is not armed.
  int timer_left()
  {
    if (!r().timer_armed)
      return -1;
    // The unsigned 32-bit subtraction is cast to signed so a deadline just past the wrap still
    // reads as a small positive time. For example, deadline 10 and now 0xFFFFFFF6 give 20.
    return static_cast<std::int32_t>(r().timer_deadline - r().now32());
  }
};

}  // namespace

TEST_F(Outputs, TheRelayStateDrivesTheControlLines)
{
  struct Step {
    int doormode;
    const char *cmd;
    int state;
    bool dtr, rts;
  };
  // The steps run in order on one reader. A null command (mode 0 after "-b+r") still gives state 4
  // from the door mode alone, and an unknown "xyz" after "-r" leaves the state at 0.
  const Step steps[] = {
      {1, "*+r", 6, true, true},  {0, "*+r", 4, true, false},   {2, "*", 2, false, true},   {1, "*+b", 1, false, false},
      {1, "-b+r", 6, true, true}, {0, nullptr, 4, true, false}, {1, "-r", 0, false, false}, {1, "xyz", 0, false, false},
  };
  // The pattern is set before start(), which takes it from the settings; without it ASCII starts
  // with "33333333", as the next test shows.
  r().settings = settings_from({{"dtrrts", "00221133"}});
  start(Family::ASCII);
  for (const Step &st : steps) {
    set_door_mode(st.doormode);
    EXPECT_EQ(r().mifare_relay_backlight(10, st.cmd), 0);
    EXPECT_EQ(r().relay_status, st.state) << (st.cmd ? st.cmd : "NULL") << " mode " << st.doormode;
    EXPECT_EQ(r().port.dtr(), st.dtr) << (st.cmd ? st.cmd : "NULL");
    EXPECT_EQ(r().port.rts(), st.rts) << (st.cmd ? st.cmd : "NULL");
  }
}

TEST_F(Outputs, ThePlainAsciiPatternKeepsBothLinesHigh)
{
  start(Family::ASCII);
  EXPECT_EQ(r().dtrrts, "33333333");
  r().mifare_relay_backlight(0, "*");
  EXPECT_TRUE(r().port.dtr());
  EXPECT_TRUE(r().port.rts());
}

TEST_F(Outputs, LineDrivenRelayTimesAndTheirEnd)
{
  start(Family::Wiegand);
  r().mifare_relay_backlight(30, "+rb");
  // A duration of 30 gives a timer of about 3000 ms. The lower bound leaves room for time spent
  // between the call and the check.
  EXPECT_GT(timer_left(), 2900);
  EXPECT_LE(timer_left(), 3000);
  // Time's up: the next wait puts the outputs back to rest.
  r().clock_skew += 3001;
  r().mifare_waitforinput(10);
  EXPECT_EQ(r().relay_status, 0);
  EXPECT_EQ(timer_left(), -1);
  EXPECT_FALSE(r().port.dtr());
  // Held unlocked, rest is relay on.
  doormode = DoorMode::unlocked;
  r().mifare_relay_backlight(0, "*");
  EXPECT_EQ(r().relay_status, 2);
  EXPECT_EQ(timer_left(), -1) << "no time given, nothing to end";
}

TEST_F(Outputs, Hy805RelayTimesAndRenewal)
{
  struct Case {
    int doormode;
    int duration;
    const char *cmd;
    Bytes data;  // state bits, duration byte
    int timer;   // -1: not armed
  };
  // HY805 sends the duration one step longer than asked and rearms earlier. For example, 30 goes
  // out as 31 with a 2710 ms timer, and 3 goes out as 4 with a 10 ms timer. In door mode 0 the
  // relay bit stays clear even for "+rb".
  const Case cases[] = {
      {2, 0, "*", {0x02, 100}, 5000}, {2, 30, "*+b", {0x03, 31}, 2710}, {1, 30, "+rb", {0x03, 31}, 2710},
      {1, 3, "+r", {0x02, 4}, 10},    {1, 0, "-rb", {0x00, 0}, -1},     {0, 30, "+rb", {0x01, 31}, 2710},
  };
  for (const Case &c : cases) {
    fresh();
    start(Family::HY805);
    set_door_mode(c.doormode);
    EXPECT_EQ(r().mifare_relay_backlight(c.duration, c.cmd), 0);
    // Each case starts fresh, so the first 0x49 frame belongs to this case.
    EXPECT_EQ(nth_data(0x49), c.data) << c.cmd << " " << c.duration;
    if (c.timer < 0) {
      EXPECT_EQ(timer_left(), -1);
    } else {
      EXPECT_GT(timer_left(), c.timer - 100) << c.cmd << " " << c.duration;
      EXPECT_LE(timer_left(), c.timer);
    }
    sim.reset();
  }
}

TEST_F(Outputs, Hy805HeldUnlockedIsRenewedByTheTimer)
{
  start(Family::HY805);
  doormode = DoorMode::unlocked;
  r().mifare_relay_backlight(0, "*");
  // Either the simulator has already applied the relay or the frame is checked, since the
  // simulator may not have handled it yet.
  EXPECT_TRUE(sim->outputs().relay || nth_data(0x49) == Bytes({0x02, 100}));
  // Passing the 5000 ms timer makes the next wait resend the same hold frame and rearm the timer.
  r().clock_skew += 5001;
  r().mifare_waitforinput(10);
  EXPECT_EQ(nth_data(0x49, 2), Bytes({0x02, 100}));
  EXPECT_GT(timer_left(), 4900);
  EXPECT_TRUE(sim->outputs().relay);
}

TEST_F(Outputs, LampTables)
{
  struct Case {
    int doormode;
    const char *cmd;
    int sl500, cv;
  };
  const Case cases[] = {
      {1, "-rb", 1, 1}, {1, "+b", 0, 0},  {1, "-b+r", 3, 3}, {1, "+rb", 2, 2},
      {2, "*", 2, 3},   {2, "*+b", 1, 1}, {2, "+r-b", 3, 0}, {2, "+rb", 0, 0},
  };
  // One table serves the three families. TE5000 and EL3000 share the cv column; SL500 uses command
  // 0x0701, the others 0x24. Each call sends one lamp frame, so n counts them, and the lamp value
  // is the frame's last data byte.
  for (Family f : {Family::SL500, Family::TE5000, Family::EL3000}) {
    fresh();
    start(f);
    const int cmd = f == Family::SL500 ? 0x0701 : 0x24;
    std::size_t n = 0;
    for (const Case &c : cases) {
      set_door_mode(c.doormode);
      EXPECT_EQ(r().mifare_relay_backlight(20, c.cmd), 0);
      Bytes d = nth_data(cmd, ++n);
      const int want = f == Family::SL500 ? c.sl500 : c.cv;
      EXPECT_EQ(d.empty() ? -1 : d.back(), want) << readersim::family_name(f) << " " << c.cmd << " " << c.doormode;
      EXPECT_EQ(sim->outputs().lamp, want);
    }
    sim.reset();
  }
}

TEST_F(Outputs, Cn5600RelayInWholeSecondsAndTheLampOnlyAfterIt)
{
  start(Family::CN5600);
  EXPECT_EQ(r().mifare_relay_backlight(30, "+rb"), 0);
  EXPECT_EQ(nth_data(0x29), Bytes({0x00, 4})) << "3.1 s rounded up";
  // The lamp frame follows the relay frame.
  EXPECT_EQ(nth_data(0x24), Bytes({0x00, 2}));
  EXPECT_EQ(r().mifare_relay_backlight(0, "-r+b"), 0);
  EXPECT_EQ(nth_data(0x29, 2), Bytes({0x00, 0}));

  // A relay command the reader refuses: no lamp command, and a failure.
  r().max_tries = 2;
  ReplyRule refuse;
  refuse.status = 1;
  sim->on_command(0x29, refuse);
  const std::size_t lamps = frames(*sim, 0x24).size();
  // With max_tries 2 a single attempt is made, and the call returns the reader's refusal status 1.
  // The sleep gives a wrongly sent lamp frame time to arrive.
  EXPECT_EQ(r().mifare_relay_backlight(10, "+r"), 1);
  platform::sleep_ms(50);
  EXPECT_EQ(frames(*sim, 0x24).size(), lamps);
}

TEST_F(Outputs, BeepDataPerFamily)
{
  struct Case {
    Family family;
    int msec;
    int cmd;
    Bytes data;
  };
  // SL500 counts in 10 ms units capped at 255: 200 gives 20, 2549 gives 254 and 3000 gives 255.
  // TE5000 gives 1 for 200 and 5 for 1000. EL3000 puts its count in the fifth byte, and 100 ms
  // still gives 1.
  const Case cases[] = {
      {Family::SL500, 200, 0x0601, {20}},
      {Family::SL500, 3000, 0x0601, {255}},
      {Family::SL500, 2549, 0x0601, {254}},
      {Family::HY805, 200, 0x4B, {2}},
      {Family::TE5000, 200, 0x26, {0x00, 0x04, 1, 0x00, 0x00, 0x00, 0x01}},
      {Family::TE5000, 1000, 0x26, {0x00, 0x04, 5, 0x00, 0x00, 0x00, 0x01}},
      {Family::CN5600, 200, 0x26, {0x00, 0x04, 1, 0x00, 0x00, 0x00, 0x01}},
      {Family::EL3000, 200, 0x26, {0x00, 0x04, 0x00, 0x00, 1, 0x00, 0x01}},
      {Family::EL3000, 100, 0x26, {0x00, 0x04, 0x00, 0x00, 1, 0x00, 0x01}},
      {Family::EL3000, 1000, 0x26, {0x00, 0x04, 0x00, 0x00, 9, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    r().mifare_beep(c.msec);
    EXPECT_EQ(nth_data(c.cmd), c.data) << readersim::family_name(c.family) << " " << c.msec;
    sim.reset();
  }
  // These families take no beep; the sleep gives any stray frame time to reach the simulator.
  for (Family f : {Family::Wiegand, Family::ASCII, Family::Binary}) {
    fresh();
    start(f);
    r().mifare_beep(200);
    platform::sleep_ms(30);
    EXPECT_TRUE(sim->received().empty());
    sim.reset();
  }
}

TEST_F(Outputs, TheHy805DisplayAndItsMirror)
{
  start(Family::HY805);
  EXPECT_EQ(r().mifare_displayclr(), 0);
  // Clearing empties the mirror.
  EXPECT_FALSE(r().reader_display);
  r().mifare_displaystr(0, 0, "Door_id:");
  // The 20 characters at column 8 go out cut to 15, while the mirror below keeps all 20.
  r().mifare_displaystr(1, 8, "ABCDEFGHIJKLMNOPQRST");
  auto text = frames(*sim, 0x44);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].data, Bytes({1, 0, 'D', 'o', 'o', 'r', '_', 'i', 'd', ':'}));
  EXPECT_EQ(text[1].raw[1], 19) << "LEN of 15 characters";
  EXPECT_EQ(std::string(text[1].data.begin() + 2, text[1].data.end()), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(text[1].data[0], 0) << "row 1 is the reader's row byte 0";
  EXPECT_EQ(text[1].data[1], 8);
  ASSERT_TRUE(r().reader_display);
  EXPECT_EQ(*r().reader_display, "\nDoor_id:\nABCDEFGHIJKLMNOPQRST");

  EXPECT_EQ(r().mifare_displayclr(), 0);
  EXPECT_FALSE(r().reader_display);
  EXPECT_EQ(frames(*sim, 0x43).size(), 2u);

  // Big text is drawn as two rows of glyph codes, upper 2c+68 and lower 2c+69. For example, 'W'
  // (87) gives 242 and 243. These are the third and fourth 0x44 frames.
  r().mifare_displaybig(6, "WELCOME");
  text = frames(*sim, 0x44);
  ASSERT_EQ(text.size(), 4u);
  Bytes upper = {1, 6}, lower = {0, 6};
  for (char c : std::string("WELCOME")) {
    upper.push_back(static_cast<std::uint8_t>(2 * c + 68));
    lower.push_back(static_cast<std::uint8_t>(2 * c + 69));
  }
  EXPECT_EQ(text[2].data, upper);
  EXPECT_EQ(text[3].data, lower);
  EXPECT_EQ(*r().reader_display, "\nWELCOME");
  // The sleep lets the simulator draw the text before its display is read.
  platform::sleep_ms(100);
  EXPECT_NE(sim->display()[0].find("WELCOME"), std::string::npos) << sim->display()[0];
}

TEST_F(Outputs, ReadersWithoutDisplayEchoOnTheConsole)
{
  start(Family::Wiegand);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().mifare_displayclr(), 0);
  r().mifare_displaystr(0, 0, "Door_id:");
  r().mifare_displaybig(6, "WELCOME");
  // Without a display the text goes to stdout and into the same mirror as on the HY805.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n[Door_id:][WELCOME]\n");
  EXPECT_EQ(*r().reader_display, "\nDoor_id:\nWELCOME");
  platform::sleep_ms(30);
  EXPECT_TRUE(sim->received().empty());
  // Setting the clock on a reader without one still returns 0, and nothing is sent.
  EXPECT_EQ(r().mifare_setclock(std::time(nullptr)), 0);
}

TEST_F(Outputs, TheHy805Clock)
{
  start(Family::HY805);
  std::tm tm{};
  tm.tm_year = 126;  // 2026
  // tm_mon counts from 0, so 4 is the fifth month, sent as 5 below.
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 8;
  tm.tm_min = 9;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  EXPECT_EQ(r().mifare_setclock(t), 0);
  // The bytes are hour, minute, second, the year's last two digits, month and day.
  EXPECT_EQ(nth_data(0x4C), Bytes({8, 9, 30, 26, 5, 17}));
  EXPECT_EQ(sim->outputs().clock, "2026-05-17 08:09:30");
}
