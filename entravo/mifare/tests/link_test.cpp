// The link to the reader on a raw pseudo-terminal: the look-ahead byte, the
// notification waits, the timer, the error texts, a vanished port, and the
// speeds each family opens with.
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
  open_as(ASCII_READER, pty.path);
  pty.send({'A'});
  ASSERT_EQ(waitforinput(5000), 1);
  EXPECT_EQ(mifare_state.lastchar, 'A');
  pty.send({'B'});
  EXPECT_EQ(readbyte(), 'A');
  EXPECT_EQ(readbyte(), 'B');
  EXPECT_EQ(readbyte(), -1) << "a quiet line times out";
}

TEST_F(Link, APendingNotificationEndsTheWaitWithoutReadingThePort)
{
  Pty pty;
  open_as(ASCII_READER, pty.path);
  int asked = 0;
  mifare_set_notify_source([&asked]() -> char * { return ++asked == 1 ? mem_strdup("opendoor7") : nullptr; });
  pty.send({'x'});
  ASSERT_EQ(waitforinput(600000), 1);
  ASSERT_NE(mifare_state.notifz, nullptr);
  EXPECT_STREQ(mifare_state.notifz, "opendoor7");
  EXPECT_EQ(mifare_state.lastchar, -1) << "the port is not touched";
  EXPECT_EQ(waitforinput(600000), 1) << "still pending until queued";
  EXPECT_EQ(asked, 1);
}

TEST_F(Link, ANotificationOnTheDatabaseSocketEndsTheWaitAtOnce)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The database layer: a notification is whatever arrived on its socket.
  mifare_set_db_socket([&fds] { return fds[0]; });
  mifare_set_notify_source([&fds]() -> char * {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
      return nullptr;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    if (n <= 0)
      return nullptr;
    buf[n] = 0;
    return mem_strdup(buf);
  });
  std::thread db([&fds] {
    platform::sleep_ms(50);
    ASSERT_EQ(write(fds[1], "opendoor1", 9), 9);
  });
  // A wait of ten minutes: only the socket can end it in time.
  EXPECT_EQ(mifare_waitforinput(600000), 1);
  db.join();

  // Like a card event, it is queued by the request that reads it and handed
  // out by the next one.
  EXPECT_EQ(mifare_get_response(0, -1), nullptr);
  Reply r(mifare_get_response(0, -1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, mifare_seecard_cmd);
  EXPECT_EQ(r->status, 0);
  ASSERT_NE(r->notify, nullptr);
  EXPECT_STREQ(r->notify, "opendoor1");
  EXPECT_EQ(r->len, 9);
  Text id(mifare_getcardid(r.release()));
  EXPECT_EQ(text_of(id), "N_opendoor1");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Link, AReadableSocketWithoutNotificationDoesNotSpin)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "junk", 4), 4);  // stays readable: nobody consumes it
  mifare_set_db_socket([&fds] { return fds[0]; });
  mifare_set_notify_source([]() -> char * { return nullptr; });
  double before = thread_cpu_ms();
  EXPECT_EQ(waitforinput(400), 0);
  EXPECT_LT(thread_cpu_ms() - before, 150.0) << "a busy loop on the readable socket";
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Link, AnIdleWaitCostsNoCpu)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  double before = thread_cpu_ms();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(mifare_waitforinput(100), 0);
  EXPECT_LT(thread_cpu_ms() - before, 150.0);
}

TEST_F(Link, TheTimerFiresOnceAlsoAcrossTheWrap)
{
  for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 20u}) {
    fresh();
    // Move the clock so that now is `start`.
    mifare_state.clock_skew = start - platform::monotonic_ms32();
    settimeout(100);
    EXPECT_EQ(gettimeout(), 0) << start;
    mifare_state.clock_skew += 60;
    EXPECT_EQ(gettimeout(), 0) << start;
    mifare_state.clock_skew += 60;
    EXPECT_EQ(gettimeout(), 1) << start;
    EXPECT_EQ(gettimeout(), 0) << "reported once";
  }
  settimeout(100);
  settimeout(0);
  mifare_state.clock_skew += 1000;
  EXPECT_EQ(gettimeout(), 0) << "0 disarms";
  settimeout(100);
  settimeout(-5);
  mifare_state.clock_skew += 1000;
  EXPECT_EQ(gettimeout(), 0) << "a negative time disarms";
}

TEST_F(Link, ErrnoMapsOntoTheTextsAndStopsWhereItMust)
{
  struct Case {
    int error;
    const char *text;
    bool stops;
  };
  const Case cases[] = {
      {EACCES, "e-ADEN!\n", true}, {EPERM, "e-ADEN!\n", true},  {ENOMEM, "e-NEM\n", true},
      {ENODEV, "e-INVD!\n", true}, {ENXIO, "e-INVD!\n", true},  {EIO, "e-GENF!\n", true},
      {kHangup, "e-EOF!\n", true}, {EPIPE, "e-PIPE\n", false},  {EAGAIN, "e-IOP\n", false},
      {EFAULT, "e-BUF\n", true},   {ENOSPC, "e-NEQ\n", true},   {EDQUOT, "e-NEQ\n", true},
      {1234, "ERR# 1234\n", false}, {ETIMEDOUT, "ERR# 110\n", false},
  };
  for (const Case &c : cases) {
    server_running = 1;
    testing::internal::CaptureStdout();
    winioerror_code(c.error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.error;
    EXPECT_EQ(server_running == 0, c.stops) << c.error;
  }
  server_running = 1;
  errno = EPIPE;
  testing::internal::CaptureStdout();
  winioerror();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "e-PIPE\n");
}

TEST_F(Link, AVanishedPortStopsTheDoorAndIsNotWatchedAgain)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  close(pty.slave);
  pty.slave = -1;
  pty.hang_up();
  testing::internal::CaptureStdout();
  EXPECT_EQ(mifare_waitforinput(1000), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "e-EOF!\n");
  EXPECT_EQ(server_running, 0);
  EXPECT_TRUE(mifare_state.vanished);

  // The stop sequence still runs its waits and commands: quietly, and without
  // spinning on the dead line.
  double before = thread_cpu_ms();
  testing::internal::CaptureStdout();
  EXPECT_EQ(mifare_waitforinput(300), 0);
  EXPECT_EQ(readbyte(), -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.find("e-"), std::string::npos) << said;
  EXPECT_LT(thread_cpu_ms() - before, 150.0);
}

TEST_F(Link, APortVanishingInTheMiddleOfAFrameStopsTheDoor)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  pty.send({0xBD, 0x07, 0x01});
  ASSERT_EQ(waitforinput(1000), 1);
  close(pty.slave);
  pty.slave = -1;
  pty.hang_up();
  testing::internal::CaptureStdout();
  EXPECT_EQ(readmsg(), nullptr);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("e-EOF!\n"), std::string::npos) << said;
  EXPECT_EQ(server_running, 0);
}

TEST_F(Link, EachFamilyOpensAtItsSpeed)
{
  struct Case {
    readermode_t mode;
    int baudspeed;
    speed_t expected;
  };
  const Case cases[] = {
      {HengYu805, -1, B57600},   {HengYu805, 4, B57600},     {SL500, -1, B19200},     {SL500, 0, B19200},
      {CV5600, -1, B9600},       {CN5600, -1, B9600},        {EL3000, -1, B9600},     {ASCII_READER, -1, B9600},
      {BINARY_READER, -1, B9600}, {WEIGAND26, -1, B38400},   {WEIGAND26, 4, B9600},   {CV5600, 4, B9600},
      {ASCII_READER, 0, B115200}, {EL3000, 10, B110},        {CN5600, 3, B19200},
  };
  for (const Case &c : cases) {
    fresh();
    Pty pty;
    open_as(c.mode, pty.path, c.baudspeed);
    termios t{};
    tcgetattr(mifare_state.port.fd(), &t);
    EXPECT_EQ(cfgetospeed(&t), c.expected) << readermodenames[c.mode] << " index " << c.baudspeed;
  }
}

TEST_F(Link, ASecondOpenLeavesTheOpenPortAlone)
{
  Pty a, b;
  open_as(ASCII_READER, a.path);
  int fd = mifare_state.port.fd();
  EXPECT_EQ(openserial(b.path.c_str(), -1), -1);
  EXPECT_EQ(mifare_state.port.fd(), fd);
  EXPECT_EQ(mifare_state.port.path(), a.path);

  // And no one else gets the open port.
  platform::SerialPort other;
  EXPECT_EQ(other.open(a.path, 9600).error, EBUSY);
  mifare_shutdown();
  EXPECT_EQ(other.open(a.path, 9600).stage, platform::SerialPort::OpenStage::Ok);
}

TEST_F(Link, OpenFailuresLeaveThePortClosed)
{
  mifare_state.readermode = ASCII_READER;
  EXPECT_EQ(openserial(nullptr, -1), -1);
  EXPECT_EQ(openserial("/nonexistent/tty", -1), -1);
  EXPECT_EQ(openserial("/dev/null", -1), -1) << "not a terminal";
  EXPECT_FALSE(mifare_state.port.is_open());
  EXPECT_EQ(mifare_state.connecttype, CT_tty);
}

TEST_F(Link, TheEventPumpRunsOncePerWaitAndPerCommand)
{
  Pty pty;
  open_as(HengYu805, pty.path);
  int pumped = 0;
  mifare_set_event_pump([&pumped] { ++pumped; });
  mifare_waitforinput(10);
  EXPECT_EQ(pumped, 1);
  waitforinput(10);
  EXPECT_EQ(pumped, 1) << "the plain link wait does not pump";
  form_hy805cmd(0x43, {});
  sendbuf();
  EXPECT_EQ(pumped, 2);
  EXPECT_EQ(hex(pty.drain()), "BA 02 43 FB");

  // A close request taken by the pump ends a command's retries.
  mifare_set_event_pump([] { server_running = 0; });
  form_hy805cmd(0x43, {});
  EXPECT_EQ(sendcmd(), -1);
  EXPECT_EQ(hex(pty.drain()), "BA 02 43 FB") << "one attempt only";
}
