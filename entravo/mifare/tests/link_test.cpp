// The link to the reader on a raw pseudo-terminal: the look-ahead byte, the
// main loop's wait on the reader and the door's other descriptors, the
// timer, the error texts, a vanished port, and the speeds each family opens
// with.
#include <sys/resource.h>
#include <thread>

#include "entravo/mifare/tests/support.h"
#include "platform/clock.h"

using namespace mtest;

namespace {

class Link : public DriverTest {};

// CPU time this thread has used, in ms.
double thread_cpu_ms()
{
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1000.0 + u.ru_utime.tv_usec / 1000.0 + u.ru_stime.tv_sec * 1000.0 +
         u.ru_stime.tv_usec / 1000.0;
}

}  // namespace

TEST_F(Link, AByteTakenByAWaitIsReadFirst)
{
  Pty pty;
  open_as("ASCII", pty.path);
  pty.send({'A'});
  ASSERT_EQ(r().waitforinput(5000), 1);
  EXPECT_TRUE(r().port.has_lookahead());
  EXPECT_TRUE(r().input_pending());
  pty.send({'B'});
  EXPECT_EQ(r().readbyte(), 'A');
  EXPECT_EQ(r().readbyte(), 'B');
  EXPECT_EQ(r().readbyte(), -1) << "a quiet line times out";
}

// The database and the display are the door's, not the reader's: a wait ends
// when one of them has something, and nothing of theirs enters the reader's
// queue.
TEST_F(Link, AnOutsideDescriptorEndsTheMainWaitAtOnce)
{
  Pty pty;
  open_as("HY805", pty.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread db([&fds] {
    platform::sleep_ms(50);
    ASSERT_EQ(write(fds[1], "opendoor1", 9), 9);
  });
  // A wait of ten minutes: only the descriptor can end it in time.
  const pollfd outside[] = {{-1, POLLIN, 0}, {fds[0], POLLIN, 0}};
  EXPECT_EQ(r().mifare_waitforinput(600000, outside), 1);
  db.join();
  EXPECT_FALSE(r().input_pending());
  EXPECT_FALSE(r().next_event());
  EXPECT_EQ(r().waitforinput(100), 0) << "the plain link wait watches the reader alone";
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Link, AnIdleWaitCostsNoCpu)
{
  Pty pty;
  open_as("HY805", pty.path);
  double before = thread_cpu_ms();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(r().mifare_waitforinput(100), 0);
  EXPECT_LT(thread_cpu_ms() - before, 150.0);
}

TEST_F(Link, TheTimerFiresOnceAlsoAcrossTheWrap)
{
  for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 20u}) {
    fresh();
    // Move the clock so that now is `start`.
    r().clock_skew = start - platform::monotonic_ms32();
    r().settimeout(100);
    EXPECT_EQ(r().gettimeout(), 0) << start;
    r().clock_skew += 60;
    EXPECT_EQ(r().gettimeout(), 0) << start;
    r().clock_skew += 60;
    EXPECT_EQ(r().gettimeout(), 1) << start;
    EXPECT_EQ(r().gettimeout(), 0) << "reported once";
  }
  r().settimeout(100);
  r().settimeout(0);
  r().clock_skew += 1000;
  EXPECT_EQ(r().gettimeout(), 0) << "0 disarms";
  r().settimeout(100);
  r().settimeout(-5);
  r().clock_skew += 1000;
  EXPECT_EQ(r().gettimeout(), 0) << "a negative time disarms";
}

TEST_F(Link, ErrnoMapsOntoTheTextsAndStopsWhereItMust)
{
  struct Case {
    int error;
    const char *text;
    bool stops;
  };
  const Case cases[] = {
      {EACCES, "e-ADEN!\n", true},         {EPERM, "e-ADEN!\n", true},       {ENOMEM, "e-NEM\n", true},
      {ENODEV, "e-INVD!\n", true},         {ENXIO, "e-INVD!\n", true},       {EIO, "e-GENF!\n", true},
      {Reader::kHangup, "e-EOF!\n", true}, {EPIPE, "e-PIPE\n", false},       {EAGAIN, "e-IOP\n", false},
      {EFAULT, "e-BUF\n", true},           {ENOSPC, "e-NEQ\n", true},        {EDQUOT, "e-NEQ\n", true},
      {1234, "ERR# 1234\n", false},        {ETIMEDOUT, "ERR# 110\n", false},
  };
  for (const Case &c : cases) {
    fresh();
    testing::internal::CaptureStdout();
    r().winioerror(c.error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.error;
    EXPECT_EQ(!r().running(), c.stops) << c.error;
    if (c.stops) {
      ASSERT_TRUE(r().fault);
      EXPECT_EQ(r().fault->exit_code, 0) << "the door stops in order" << c.error;
    }
  }
  EXPECT_FALSE(stop.requested()) << "a fault is no stop request";
}

TEST_F(Link, AVanishedPortStopsTheDoorAndIsNotWatchedAgain)
{
  Pty pty;
  open_as("HY805", pty.path);
  close(pty.slave);
  pty.slave = -1;
  pty.hang_up();
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().mifare_waitforinput(1000), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "e-EOF!\n");
  EXPECT_FALSE(r().running());
  EXPECT_TRUE(r().vanished);

  // The stop sequence still runs its waits and commands: quietly, and without
  // spinning on the dead line.
  double before = thread_cpu_ms();
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().mifare_waitforinput(300), 0);
  EXPECT_EQ(r().readbyte(), -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.find("e-"), std::string::npos) << said;
  EXPECT_LT(thread_cpu_ms() - before, 150.0);
}

TEST_F(Link, APortVanishingInTheMiddleOfAFrameStopsTheDoor)
{
  Pty pty;
  open_as("HY805", pty.path);
  pty.send({0xBD, 0x07, 0x01});
  ASSERT_EQ(r().waitforinput(1000), 1);
  close(pty.slave);
  pty.slave = -1;
  pty.hang_up();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(r().readmsg());
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("e-EOF!\n"), std::string::npos) << said;
  EXPECT_FALSE(r().running());
}

TEST_F(Link, EachFamilyOpensAtItsSpeed)
{
  struct Case {
    const char *family;
    int baudspeed;
    speed_t expected;
  };
  const Case cases[] = {
      {"HY805", -1, B57600}, {"HY805", 4, B57600},    {"SL500", -1, B19200}, {"SL500", 0, B19200},
      {"TE5000", -1, B9600}, {"CN5600", -1, B9600},   {"EL3000", -1, B9600}, {"ASCII", -1, B9600},
      {"BINARY", -1, B9600}, {"WIEGAND", -1, B38400}, {"WIEGAND", 4, B9600}, {"TE5000", 4, B9600},
      {"ASCII", 0, B115200}, {"EL3000", 10, B110},    {"CN5600", 3, B19200},
  };
  for (const Case &c : cases) {
    fresh();
    Pty pty;
    open_as(family_named(c.family), pty.path, c.baudspeed);
    termios t{};
    tcgetattr(r().port.fd(), &t);
    EXPECT_EQ(cfgetospeed(&t), c.expected) << family_named(c.family)->name << " index " << c.baudspeed;
  }
}

TEST_F(Link, ASecondOpenLeavesTheOpenPortAlone)
{
  Pty a, b;
  open_as("ASCII", a.path);
  int fd = r().port.fd();
  EXPECT_EQ(r().openserial(b.path.c_str(), -1), -1);
  EXPECT_EQ(r().port.fd(), fd);
  EXPECT_EQ(r().port.path(), a.path);

  // And no one else gets the open port.
  platform::SerialPort other;
  EXPECT_EQ(other.open(a.path, 9600).error, EBUSY);
  r().mifare_shutdown();
  EXPECT_EQ(other.open(a.path, 9600).stage, platform::SerialPort::OpenStage::Ok);
}

TEST_F(Link, OpenFailuresLeaveThePortClosed)
{
  r().select_family(family_named("ASCII"));
  EXPECT_EQ(r().openserial(nullptr, -1), -1);
  EXPECT_EQ(r().openserial("/nonexistent/tty", -1), -1);
  EXPECT_EQ(r().openserial("/dev/null", -1), -1) << "not a terminal";
  EXPECT_FALSE(r().port.is_open());
}

TEST_F(Link, TheEventPumpRunsOncePerWaitAndPerCommand)
{
  Pty pty;
  open_as("HY805", pty.path);
  int pumped = 0;
  r().event_pump = [&pumped] { ++pumped; };
  r().mifare_waitforinput(10);
  EXPECT_EQ(pumped, 1);
  r().waitforinput(10);
  EXPECT_EQ(pumped, 1) << "the plain link wait does not pump";
  r().sendbuf({0x43, {}});
  EXPECT_EQ(pumped, 2);
  EXPECT_EQ(hex(pty.drain()), "BA 02 43 FB");

  // A stop taken by the pump ends a command's retries.
  r().event_pump = [this] { stop.request(); };
  EXPECT_EQ(r().sendcmd({0x43, {}}), -1);
  EXPECT_EQ(hex(pty.drain()), "BA 02 43 FB") << "one attempt only";
}
