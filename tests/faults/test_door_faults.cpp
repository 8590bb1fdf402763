// Fault runs of the door controller on the sandbox database: its server
// session ended under it, its reader's line gone, and a long run of cards
// that must leave no memory, no descriptors and no double decisions behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e_test.h"
#include "faults.h"

namespace {

using namespace e2e;

class DoorFaults : public DoorTest {};

// The server ends the door's session between two cards (an administrator,
// a restart of a pooler): the next card is still decided by what the
// database says now, not by what the cache remembers.
TEST_F(DoorFaults, BackendTerminatedBetweenSwipesTheNextCardIsStillDecidedByTheDatabase)
{
  struct Case {
    const char *name;
    Bytes uid;
    const char *state;  // the membership now: "valid" or "suspended"
    bool cache_allows;  // what the cache remembers of the card
    std::vector<FramePred> expected;
  };
  const std::vector<Case> cases = {
      {"allowed now, unknown to the cache",
       {0x7b, 0x01, 0x01, 0x01},
       "valid",
       false,
       {beep(1), text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31)}},
      {"suspended now, allowed by the cache",
       {0x7b, 0x02, 0x02, 0x02},
       "suspended",
       true,
       {beep(7), text(0, 0, "SUSPENDED"), relay(1, 58)}},
  };
  const Bytes warm_uid{0x7b, 0x00, 0x00, 0x00};
  add_member_card(connect().get(), hy805_id(warm_uid), 1);
  for (const Case &c : cases)
    add_member_card(connect().get(), hy805_id(c.uid), 1, c.state);
  Door &door = make_door();
  for (const Case &c : cases)
    if (c.cache_allows)
      door.seed_cache(hy805_id(c.uid), true);
  start(door);

  // A first card, so that the session has done real work.
  std::size_t m = door.mark();
  door.sim().present_card(warm_uid);
  ASSERT_TRUE(door.wait_frame(relay(3, 31), 10000, m));
  door.sim().remove_card();
  ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, m));

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pgtest::Conn admin = connect();
    ASSERT_GE(pgtest::terminate_backends(admin.get(), db().name), 1) << "no session of the door to end";
    // Time for the door to notice the closed session in its wait, as it
    // would between two members.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string card = hy805_id(c.uid);
    m = door.mark();
    door.sim().present_card(c.uid);
    EXPECT_TRUE(door.wait_in_order(c.expected, 15000, m)) << "decided by the cache instead";
    std::size_t asked = 0;
    ASSERT_TRUE(door.wait_frame(command(kSelectCard), 10000, &asked, m));
    door.sim().remove_card();
    ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, asked));
    EXPECT_EQ(pgtest::column(admin.get(), "SELECT serial FROM e2e_calls WHERE serial = $1", {card}),
              std::vector<std::string>{card});
  }
  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0);
}

// The reader's line goes away (an unplugged adapter): the door says so and
// stops in order, so that its supervisor can start it again.
TEST_F(DoorFaults, ReaderLineClosedStopsTheProgramWithItsMessage)
{
  Door &door = started_door();
  door.sim().hang_up();
  int status = door.wait_exit(20000);
  EXPECT_GE(status, 0) << "still running 20 s after the line closed";
  EXPECT_LT(status, 128) << "ended by a signal";
  EXPECT_NE(door.out().find("e-EOF!"), std::string::npos) << door.out();
  EXPECT_NE(door.out().find("DONE!!"), std::string::npos) << "no orderly stop";
  EXPECT_FALSE(faults::reports_live_memory(door.log())) << faults::memory_report(door.log());
  EXPECT_FALSE(faults::reports_sanitizer_error(door.err())) << door.err();
}

// A thousand presentations in a row, as a queue of members: two cards in
// turn, the next one shown while the door still waits for the last to be
// taken away, and every tenth taken away first. Each is decided exactly once,
// the door holds no more descriptors at the end than after 50 cards, and it
// stops with no tracked memory in use and nothing for LeakSanitizer.
TEST_F(DoorFaults, AThousandPresentationsLeaveNoLeakNoDescriptorAndNoDoubleDecision)
{
  constexpr int kCards = 1000;
  const Bytes a_uid{0x3c, 0x0a, 0x0a, 0x0a}, b_uid{0x3c, 0x0b, 0x0b, 0x0b};
  const std::string a = hy805_id(a_uid), b = hy805_id(b_uid);
  // A one-command program: the relay, no waits.
  for (const std::string &card : {a, b})
    set_card_behaviour(connect().get(), card, std::vector<pgtest::Value>{"RLY0A+rb"});
  Door &door = started_door();
  const pid_t pid = faults::door_pid(door);
  ASSERT_GT(pid, 0);

  int fds_at_50 = -1, fds_at_end = -1;
  for (int i = 0; i < kCards; ++i) {
    SCOPED_TRACE("presentation " + std::to_string(i + 1));
    door.sim().clear_records();  // a long run: keep the frame records short
    door.sim().present_card(i % 2 ? b_uid : a_uid);
    ASSERT_TRUE(door.wait_frame(relay(3, 31), 15000, std::size_t{0}));
    if (i % 10 != 9) {
      // The next member comes while the door waits for this card to be
      // taken away. (Shown at once, the card's event would be read with the
      // relay's answer and wait out the door's 100 ms removal check; either
      // way it is decided once.)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      std::size_t asked = 0;
      ASSERT_TRUE(door.wait_frame(command(kSelectCard), 10000, &asked, 0));
      door.sim().remove_card();
      ASSERT_TRUE(door.wait_frame(prompt("PRESENT CARD"), 5000, asked));
      if (i + 1 == 50)
        fds_at_50 = faults::open_descriptors(pid);
      if (i + 1 == kCards)
        fds_at_end = faults::open_descriptors(pid);
    }
  }
  EXPECT_GT(fds_at_50, 0);
  EXPECT_LE(fds_at_end, fds_at_50) << "descriptors grew over the run";

  std::vector<std::string> calls =
      pgtest::column(connect().get(), "SELECT serial FROM e2e_calls WHERE serial IN ($1, $2) ORDER BY id", {a, b});
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCards)) << "validations for " << kCards << " presentations";
  for (std::size_t i = 0; i < calls.size(); ++i)
    ASSERT_EQ(calls[i], i % 2 ? b : a) << "call " << i + 1 << ": a card decided twice or not at all";

  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(20000), 0) << door.err();
  EXPECT_FALSE(faults::reports_live_memory(door.log())) << faults::memory_report(door.log());
  EXPECT_FALSE(faults::reports_sanitizer_error(door.err())) << door.err();
}

// A reader that sends garbage for seconds (a bad cable, a motor beside the
// line): the door gives the reader its clock and screen back, but the
// database connection is not touched, and the next card is decided there.
TEST_F(DoorFaults, ANoiseFloodRefreshesTheReaderAndLeavesTheDatabaseConnectionAlone)
{
  const Bytes uid{0x7c, 0x01, 0x01, 0x01};
  add_member_card(connect().get(), hy805_id(uid), 1);
  Door &door = started_door();
  const int connects = Door::occurrences(door.out(), "connecting to:");

  std::size_t m = door.mark();
  faults::noise_flood(door);
  EXPECT_TRUE(door.wait_frame(command(kClock), 5000, m)) << "the reader was not refreshed";
  EXPECT_EQ(Door::occurrences(door.out(), "connecting to:"), connects) << door.out();

  m = door.mark();
  door.sim().present_card(uid);
  EXPECT_TRUE(door.wait_in_order({text(0, 0, "WELCOME"), text(1, 0, "Alice"), relay(3, 31)}, 15000, m))
      << door.report();
  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(15000), 0);
}

// A settings file that is no regular file (a FIFO nobody writes to, a link
// to a device that never ends) is refused with a message and the door starts
// on its command-line settings, and stops on SIGTERM as always. The card
// cache and the status file it keeps are its owner's alone, even when they
// were there before, readable by others.
TEST_F(DoorFaults, ASettingsFileThatIsNoRegularFileIsRefusedAndTheDoorsFilesAreItsOwnersAlone)
{
  const Bytes uid{0x7c, 0x02, 0x02, 0x02};
  add_member_card(connect().get(), hy805_id(uid), 1);
  const struct {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;
    const char *kind;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"a link to /dev/zero", [](const std::filesystem::path &p) { std::filesystem::create_symlink("/dev/zero", p); },
       "a character device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Door &door = make_door();
    door.set("status_file", "door.status");
    c.make(door.dir() / "quill.conf");
    door.write_file(door.cache_file_name(), "");
    door.write_file("door.status", "left by someone\n");
    for (const std::string &name : {door.cache_file_name(), std::string("door.status")})
      ASSERT_EQ(::chmod((door.dir() / name).c_str(), 0644), 0);
    start(door);
    EXPECT_TRUE(door.wait_output("cannot read settings file " + (door.dir() / "quill.conf").string() + " (" + c.kind +
                                     ", not a regular file), using defaults",
                                 5000))
        << door.report();

    std::size_t m = door.mark();
    door.sim().present_card(uid);
    ASSERT_TRUE(door.wait_frame(relay(3, 31), 15000, m)) << door.report();
    door.signal(SIGTERM);
    EXPECT_EQ(door.wait_exit(15000), 0);
    for (const std::string &name : {door.cache_file_name(), std::string("door.status")}) {
      struct stat st {};
      ASSERT_EQ(::stat((door.dir() / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}

// An ASCII reader's line longer than any card text it can send (a stuck
// keyboard wedge, a bad magnetic stripe) is one bad read: dropped whole with
// a message, never decided as a card or cut into two; the next card is
// decided as always.
TEST_F(DoorFaults, AnOverlongAsciiLineIsDroppedWholeAndTheNextCardIsDecided)
{
  Door &door = make_door(Family::ASCII);
  door.set("ascii_format", "%s");
  start(door);
  int shown = Door::occurrences(door.out(), "[PRESENT CARD]");
  door.sim().send_ascii(std::string(2000, 'L') + "\r\n");
  door.sim().send_ascii("SHORT7\r\n");
  ASSERT_TRUE(door.wait_output("[PRESENT CARD]", 10000, shown + 1)) << door.report();
  EXPECT_NE(door.log().find("a reader line of 2000 characters (more than 1599) was dropped"), std::string::npos)
      << door.report();
  EXPECT_EQ(
      pgtest::column(connect().get(), "SELECT serial FROM e2e_calls WHERE serial LIKE 'L%' OR serial = $1", {"SHORT7"}),
      std::vector<std::string>{"SHORT7"});
}

}  // namespace
