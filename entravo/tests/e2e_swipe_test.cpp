// The door controller end to end on an HY805 reader: the first screen, an
// allowed card, the timings of a display program, refused cards, a card the
// reader could not finish reading, and another card during a program.

#include <ctime>

#include "e2e_test.h"

namespace {

using namespace e2e;

// The frames of a door's screen at start-up, in order, after the reader's
// own start-up dialogue (clear, clock, everything off).
struct FirstScreen {
  const char *name;
  const char *door_id;
  std::vector<std::pair<const char *, const char *>> settings;
  std::string prompt;
  Bytes rest_relay;  // "*" at start-up: the door mode's resting state
};

void PrintTo(const FirstScreen &c, std::ostream *os) { *os << c.name; }

class FirstScreenTest : public DoorTest, public ::testing::WithParamInterface<FirstScreen> {};

TEST_P(FirstScreenTest, StartUpDialogueThenDoorIdBeepAndPrompt)
{
  const FirstScreen &c = GetParam();
  Door &door = make_door();
  door.set("door_id", c.door_id);
  for (const auto &[k, v] : c.settings)
    door.set(k, v);
  start(door);

  std::vector<Received> valid;
  for (const Received &r : door.frames())
    if (r.valid)
      valid.push_back(r);
  ASSERT_GE(valid.size(), 9u);

  // The reader's start-up dialogue: clear, clock, relay and lamps off.
  EXPECT_TRUE(clear()(valid[0])) << describe(valid[0]);
  ASSERT_TRUE(command(kClock)(valid[1])) << describe(valid[1]);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ASSERT_EQ(valid[1].data.size(), 6u);
  EXPECT_EQ(valid[1].data[3], local.tm_year % 100);
  EXPECT_EQ(valid[1].data[4], local.tm_mon + 1);
  int apart = std::abs(valid[1].data[0] * 60 + valid[1].data[1] - (local.tm_hour * 60 + local.tm_min));
  EXPECT_LE(std::min(apart, 24 * 60 - apart), 2) << "the reader's clock is not the time of day";
  EXPECT_TRUE(relay(0, 0)(valid[2])) << describe(valid[2]);

  // The door's first screen, frame by frame.
  std::vector<FramePred> screen = {text(0, 0, "Door_id:"),
                                   text(0, 64, c.door_id),
                                   command(kRelay, c.rest_relay),
                                   beep(2),
                                   big(prompt_column(c.prompt), c.prompt),
                                   big_lower(prompt_column(c.prompt), c.prompt)};
  for (std::size_t i = 0; i < screen.size(); ++i)
    EXPECT_TRUE(screen[i](valid[3 + i])) << "frame " << 3 + i << ": " << describe(valid[3 + i]);
  EXPECT_EQ(door.sim().display()[0].find(c.prompt.substr(0, 15)) != std::string::npos, true) << door.sim().display()[0];

  EXPECT_TRUE(door.wait_output("aSync connection status: PGRES_POLLING_OK", 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Doors, FirstScreenTest,
    ::testing::Values(
        FirstScreen{"active", "1", {}, "PRESENT CARD", {0, 0}},
        // Held unlocked: the relay rests on (the door renews it every 5 s).
        FirstScreen{"unlocked", "2", {}, "WELCOME", {2, 100}}, FirstScreen{"locked", "3", {}, "NO ACCESS", {0, 0}},
        // A prompt longer than 15 characters starts at column 2 and is cut.
        FirstScreen{"long_prompt", "1", {{"reader_prompt", "SWIPE YOUR CARD HERE"}}, "SWIPE YOUR CARD HERE", {0, 0}}),
    [](const ::testing::TestParamInfo<FirstScreen> &i) { return std::string(i.param.name); });

class SwipeTest : public DoorTest {};

// The welcome program of the reference database: a 100 ms beep, "WELCOME"
// over the first name, relay and backlight for 10 units (30 stretched), and
// 1.9 s before the removal wait. Then the prompt once the card is gone.
TEST_F(SwipeTest, AllowedCardIsValidatedOncePlayedLoggedCachedAndThePromptComesBack)
{
  const Bytes uid{0x11, 0x22, 0x33, 0x44};
  const std::string card = hy805_id(uid);
  add_member_card(connect().get(), card);
  const int doormsgs_before = std::stoi(pgtest::scalar(connect().get(), "SELECT count(*) FROM doormsg"));
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card(uid);
  std::vector<Received> got;
  ASSERT_TRUE(door.wait_in_order(
      {relay(1, 101), beep(1), clear(), text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31)}, 8000, m, &got));
  // Nothing else on the way: the frames from the card to the relay are exactly these.
  std::size_t relay_at = 0;
  ASSERT_TRUE(door.wait_frame(relay(3, 31), 0, &relay_at, m));
  EXPECT_EQ(relay_at - m, 5u);

  // The program holds 1.9 s from its start; then the removal wait polls the card.
  std::size_t poll_at = 0;
  std::optional<Received> poll = door.wait_frame(command(kSelectCard), 6000, &poll_at, relay_at);
  ASSERT_TRUE(poll);
  double held = poll->t_first_ms - got[1].t_first_ms;
  EXPECT_GE(held, 1900 - 50);
  EXPECT_LE(held, 1900 + 600);

  // Decided once, with the identifier and the door, although the card stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto calls = pgtest::rows(connect().get(), "SELECT door, serial, islocal FROM e2e_calls WHERE serial = $1", {card});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"1", card, "f"}));
  // The log function ran: the pending swipe became a door message.
  EXPECT_EQ(std::stoi(pgtest::scalar(connect().get(), "SELECT count(*) FROM doormsg")), doormsgs_before + 1);
  EXPECT_EQ(pgtest::rows(connect().get(), "SELECT message, message2, state FROM doormsg ORDER BY id DESC LIMIT 1"),
            (std::vector<std::vector<std::string>>{{"Alice Baker", "Main entrance", "1"}}));
  EXPECT_EQ(pgtest::scalar(connect().get(), "SELECT count(*) FROM swipe_pending"), "0");
  EXPECT_EQ(door.cached(card), 1);
  EXPECT_TRUE(door.wait_output("ROWS=4 CMD=\"<NULL>\"", 1000));

  // The card is taken away: the prompt comes back on a cleared display.
  std::size_t before_removal = door.mark();
  door.sim().remove_card();
  EXPECT_TRUE(
      door.wait_in_order({clear(), prompt("PRESENT CARD"), big_lower(14, "PRESENT CARD")}, 3000, before_removal));
}

// A program with a tune, delays 5 and 0 and a relay command: each frame when
// its command is due (the first beep is the program's start).
TEST_F(SwipeTest, DisplayProgramKeepsItsTimings)
{
  const Bytes uid{0x12, 0x34, 0x56, 0x78};
  const std::string card = hy805_id(uid);
  // Tune 3, A, 2: beep 300 ms, pause 1 s, beep 200 ms. "ONE" holds 0.5 s and
  // the next message clears it; "TWO" (delay 0) lets the relay follow at
  // once; the relay holds 0.8 s; "BYE" (big) ends the program with the tune.
  set_card_behaviour(connect().get(), card,
                     std::vector<pgtest::Value>{"BUZ003A2", "MS150ONE", "MS200TWO", "RLY8A+rb", "MSG00BYE"});
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card(uid);
  struct Due {
    FramePred pred;
    double at_ms;
    const char *what;
  };
  std::vector<Due> due = {{beep(3), 0, "beep 300"},        {clear(), 0, "clear"},
                          {text(0, 0, "ONE"), 0, "ONE"},   {clear(), 500, "clear"},
                          {text(1, 0, "TWO"), 500, "TWO"}, {relay(3, 31), 500, "relay"},
                          {beep(2), 1300, "beep 200"},     {clear(), 1300, "clear"},
                          {big(0, "BYE"), 1300, "BYE"},    {command(kSelectCard), 1500, "end of program"}};
  std::vector<FramePred> preds;
  for (const Due &d : due)
    preds.push_back(d.pred);
  std::vector<Received> got;
  ASSERT_TRUE(door.wait_in_order(preds, 8000, m, &got));
  for (std::size_t i = 0; i < due.size(); ++i) {
    double t = got[i].t_first_ms - got[0].t_first_ms;
    EXPECT_GE(t, due[i].at_ms - 50) << due[i].what;
    EXPECT_LE(t, due[i].at_ms + 300) << due[i].what;
  }
  // The relay command with a duration counts as an opening.
  EXPECT_EQ(door.cached(card), 1);
  door.sim().remove_card();
}

// Refusals of the reference database: a 700 ms beep, the reason over "SEE
// RECEPTION", backlight on with the relay shut for 19 units (57 stretched).
// A refused card is not kept in the cache.
TEST_F(SwipeTest, RefusedCardsPlayTheRefusalAndAreNotCached)
{
  struct Refusal {
    Bytes uid;
    const char *state;  // membership, or nullptr for a card unknown to the database
    std::string reason;
  };
  const std::vector<Refusal> refusals = {{{0x21, 0x22, 0x23, 0x24}, nullptr, "UNKNOWN CARD"},
                                         {{0x31, 0x32, 0x33, 0x34}, "expired", "EXPIRED"},
                                         {{0x41, 0x42, 0x43, 0x44}, "suspended", "SUSPENDED"}};
  for (const Refusal &r : refusals)
    if (r.state)
      add_member_card(connect().get(), hy805_id(r.uid), 2, r.state);
  Door &door = started_door();

  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.reason);
    const std::string card = hy805_id(r.uid);
    std::size_t m = door.mark();
    door.sim().present_card(r.uid);
    ASSERT_TRUE(door.wait_in_order({relay(1, 101), beep(7), clear(), text(0, 0, r.reason), text(1, 0, "SEE RECEPTION"),
                                    relay(1, 58), command(kSelectCard)},
                                   8000, m));
    door.sim().remove_card();
    ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 3000, m));
    EXPECT_FALSE(door.cached(card).has_value());
    auto entry = pgtest::rows(connect().get(), "SELECT access, notes FROM entryexit WHERE cardserial = $1", {card});
    EXPECT_EQ(entry, (std::vector<std::vector<std::string>>{{"f", r.reason}}));
  }
}

// A read the reader could not finish ("Mx000000...") is reported and
// decided by nobody; the next card is handled as usual.
TEST_F(SwipeTest, UnfinishedReadIsReportedAndNotDecided)
{
  const Bytes good{0x51, 0x52, 0x53, 0x54};
  add_member_card(connect().get(), hy805_id(good));
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card({0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(
      door.wait_output("Card is not clearly presented and reader is unable to finish read. (Mx0000000000)\n", 5000));
  door.sim().remove_card();

  door.sim().present_card(good);
  ASSERT_TRUE(door.wait_in_order({beep(1), text(0, 0, "WELCOME"), relay(3, 31)}, 8000, m));
  // Nothing was switched or asked for the unfinished read.
  std::vector<Received> f = door.frames(m);
  EXPECT_EQ(std::count_if(f.begin(), f.end(), relay(1, 101)), 1) << "the backlight went on for the unfinished read";
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial LIKE 'Mx000000%'"), 0u);
  door.sim().remove_card();
}

// Another card during a program: the rest of the program runs at once, its
// relay commands still switch, its beeps and texts do not come; the display
// is not cleared for the prompt and the new card is decided next.
TEST_F(SwipeTest, AnotherCardCutsTheProgramShortButItsRelayCommandsStillRun)
{
  const Bytes first{0x61, 0x62, 0x63, 0x64}, second{0x71, 0x72, 0x73, 0x74};
  const std::string first_id = hy805_id(first), second_id = hy805_id(second);
  set_card_behaviour(connect().get(), first_id,
                     std::vector<pgtest::Value>{"MS1A0ONE", "RLYA5+rb", "MS100TWO", "RLY0A+b-r", "BUZ005"});
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card(first);
  std::size_t one_at = 0;
  ASSERT_TRUE(door.wait_frame(text(0, 0, "ONE"), 8000, &one_at, m));
  // "ONE" holds 1 s; the second card comes well before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  door.sim().present_card(second);
  double second_at = *door.last_card_event_ms();

  std::vector<Received> got;
  ASSERT_TRUE(door.wait_in_order(
      {relay(3, 16), relay(1, 31), prompt("PRESENT CARD"), relay(1, 101), beep(7), text(0, 0, "UNKNOWN CARD")}, 8000,
      one_at, &got));
  EXPECT_LT(got[0].t_first_ms - second_at, 600) << "the relay command waited for its time";
  std::vector<Received> after = door.frames(one_at);
  EXPECT_FALSE(any_of(after, text_containing("TWO"))) << "a text was shown after the new card";
  EXPECT_FALSE(any_of(after, beep(5))) << "a beep was played after the new card";
  // The prompt for the second card's turn comes without a clear before it.
  std::size_t prompt_at = 0;
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 0, &prompt_at, one_at));
  std::vector<Received> all = door.frames();
  EXPECT_FALSE(clear()(all[prompt_at - 1])) << describe(all[prompt_at - 1]);

  EXPECT_EQ(door.cached(first_id), 1) << "the relay opened for the first card";
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {first_id}), 1u);
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {second_id}), 1u);
  door.sim().remove_card();
}

// Another card during the wait for the removal: the prompt comes back without
// a clear, and the new card is decided in the next pass.
TEST_F(SwipeTest, AnotherCardDuringTheRemovalWaitIsDecidedNext)
{
  const Bytes first{0x65, 0x66, 0x67, 0x68}, second{0x75, 0x76, 0x77, 0x78};
  add_member_card(connect().get(), hy805_id(first));
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card(first);
  std::size_t poll_at = 0;
  ASSERT_TRUE(door.wait_in_order({relay(3, 31)}, 8000, m));
  ASSERT_TRUE(door.wait_frame(command(kSelectCard), 8000, &poll_at, m));
  door.sim().present_card(second);
  std::size_t prompt_at = 0;
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, &prompt_at, poll_at));
  std::vector<Received> all = door.frames();
  EXPECT_FALSE(clear()(all[prompt_at - 1])) << describe(all[prompt_at - 1]);
  ASSERT_TRUE(door.wait_in_order({relay(1, 101), beep(7), text(0, 0, "UNKNOWN CARD")}, 8000, prompt_at));
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {hy805_id(first)}), 1u);
  EXPECT_EQ(rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {hy805_id(second)}), 1u);
  door.sim().remove_card();
}

}  // namespace
