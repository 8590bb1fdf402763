// The door controller end to end when it is told to stop: a signal during a
// display program (the program plays to its end) or during the wait for the
// card's removal (the wait ends at once); and the reader going away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "e2e_test.h"

namespace {

using namespace e2e;

struct Stop {
  const char *name;
  int sig;
  bool during_program;  // else during the removal wait
};
void PrintTo(const Stop &s, std::ostream *os) { *os << s.name; }

class StopTest : public DoorTest, public ::testing::WithParamInterface<Stop> {};

// After the stop the reader shows the locked prompt, the program prints
// "DONE!!" and exits with 0.
TEST_P(StopTest, SignalStopsTheDoorInOrder)
{
  const Stop &s = GetParam();
  const Bytes uid{0xe1, 0xe2, 0xe3, static_cast<std::uint8_t>(s.sig)};
  const std::string card = hy805_id(uid);
  // 300 ms beep at 0, relay at 0.5 s, 200 ms beep and "BYE" at 1.3 s, end at 1.5 s.
  set_card_behaviour(connect().get(), card,
                     std::vector<pgtest::Value>{"BUZ003A2", "MS150ONE", "MS200TWO", "RLY8A+rb", "MSG00BYE"});
  Door &door = started_door();

  std::size_t m = door.mark();
  door.sim().present_card(uid);
  std::size_t at = 0;
  std::optional<Received> first_beep = door.wait_frame(beep(3), 8000, &at, m);
  ASSERT_TRUE(first_beep);
  if (!s.during_program) {
    ASSERT_TRUE(door.wait_frame(command(kSelectCard), 8000, &at, at));
  }
  double signalled_at = door.sim().now_ms();
  door.signal(s.sig);

  std::vector<Received> got;
  if (s.during_program) {
    // The rest of the program still plays, with its timing.
    ASSERT_TRUE(door.wait_in_order({relay(3, 31), beep(2), big(0, "BYE")}, 5000, at, &got));
    EXPECT_GE(got[1].t_first_ms - first_beep->t_first_ms, 1300 - 50);
  }
  ASSERT_TRUE(door.wait_in_order({clear(), prompt("NO ACCESS"), big_lower(prompt_column("NO ACCESS"), "NO ACCESS")},
                                 10000, at, &got));
  double stopped_at = got[got.size() - 2].t_first_ms;
  if (s.during_program)
    EXPECT_GE(stopped_at - first_beep->t_first_ms, 1500 - 50) << "the program was cut short";
  else
    EXPECT_LE(stopped_at - signalled_at, 2000) << "the removal wait went on";
  EXPECT_EQ(door.wait_exit(20000), 0);
  EXPECT_NE(door.out().find("DONE!!\n"), std::string::npos);
  EXPECT_EQ(door.log().find("live tracked memory"), std::string::npos) << "memory left at the stop";
  EXPECT_NE(door.sim().display()[0].find("NO ACCESS"), std::string::npos);
  EXPECT_EQ(door.cached(card), 1) << "the program's outcome was not recorded";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(Stop{"sigint_removal_wait", SIGINT, false},
                                           Stop{"sighup_removal_wait", SIGHUP, false},
                                           Stop{"sigterm_program", SIGTERM, true},
                                           Stop{"sigint_program", SIGINT, true}),
                         [](const ::testing::TestParamInfo<Stop> &i) { return std::string(i.param.name); });

// A database server that takes the connection and never answers holds the
// door's start-up at most its connect time-out; a stop signal meanwhile
// stops the door in order without waiting for it.
TEST_F(StopTest, ASignalWhileTheFirstConnectionHangsStopsTheDoorInOrder)
{
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len);

  Door &door = make_door();
  door.set("db_host", "127.0.0.1");
  door.set("db_port", std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(door.start());
  ASSERT_TRUE(door.wait_output("connecting to: host=127.0.0.1", 10000));
  const std::size_t m = door.mark();
  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(20000), 0);
  EXPECT_NE(door.out().find("DONE!!\n"), std::string::npos);
  EXPECT_EQ(door.out().find("PGRES_POLLING_FAILED"), std::string::npos) << "the wait ran to its time-out";
  EXPECT_TRUE(door.wait_frame(prompt("NO ACCESS"), 5000, nullptr, m));
  ::close(silent);
}

// A reader that vanishes (an unplugged adapter) stops the door with the
// port's message, so that its supervisor starts it afresh.
class ReaderGoneTest : public DoorTest {};

TEST_F(ReaderGoneTest, DoorStopsWithThePortsMessage)
{
  Door &door = started_door();
  door.sim().hang_up();
  EXPECT_EQ(door.wait_exit(30000), 0);
  EXPECT_NE(door.out().find("e-EOF!\n"), std::string::npos);
  EXPECT_NE(door.out().find("DONE!!\n"), std::string::npos);
  EXPECT_EQ(door.log().find("live tracked memory"), std::string::npos) << "memory left at the stop";
}

}  // namespace
