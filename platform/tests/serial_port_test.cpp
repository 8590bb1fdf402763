// The serial port on real pseudo-terminals: settings, exclusive use, restore
// on close, modem lines, reads, waits and the end of the line.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/serial_port.h"

using platform::SerialPort;

namespace {

// A pseudo-terminal pair: path names the slave side, which the port opens as its device. It stays
// empty when openpty fails, which each test checks before opening.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty()
  {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
      path = name;
  }
  // Only ends still held are closed, so a test that closed one itself and set it to -1 does not
  // close it twice.
  ~Pty()
  {
    if (master >= 0)
      close(master);
    if (slave >= 0)
      close(slave);
  }
  // The hang-up test closes the master this way, so that the port sees its other end gone.
  void close_master()
  {
    close(master);
    master = -1;
  }
};

// The tcgetattr result is not checked; on failure the tests compare against an all-zero termios.
termios settings_of(int fd)
{
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

}  // namespace

TEST(SerialPort, ConfiguresRaw8N1AtEverySpeed)
{
  // The same pairs as kSpeeds in serial_port.cpp, so a speed added there and not here goes
  // untested.
  const std::pair<int, speed_t> speeds[] = {{110, B110},     {300, B300},     {600, B600},      {1200, B1200},
                                            {2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                                            {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (auto [baud, code] : speeds) {
    // A fresh pseudo-terminal for each speed, so every open starts from the default settings and
    // nothing of the previous speed carries over.
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    SerialPort port;
    ASSERT_EQ(port.open(pty.path, baud).stage, SerialPort::OpenStage::Ok) << baud;
    termios t = settings_of(port.fd());
    EXPECT_EQ(cfgetospeed(&t), code) << baud;
    EXPECT_EQ(cfgetispeed(&t), code) << baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // ICRNL, ISTRIP, ICANON, ECHO, ISIG and OPOST are cleared by cfmakeraw; open clears IXON and
    // IXOFF itself.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0) << "reads must block under poll's time-out";
  }
  // 14400 is not in the table, so it is refused.
  EXPECT_FALSE(platform::serial_speed_supported(14400));
}

TEST(SerialPort, FailuresSayWhereTheyStopped)
{
  SerialPort port;
  auto r = port.open("/nonexistent/ttyX", 9600);
  EXPECT_EQ(r.stage, SerialPort::OpenStage::Open);
  // ENOENT comes from ::open itself, so the stage is Open.
  EXPECT_EQ(r.error, ENOENT);
  // Not a terminal: its settings cannot be read.
  r = port.open("/dev/null", 9600);
  EXPECT_EQ(r.stage, SerialPort::OpenStage::GetState);
  // The fail path closed the descriptor that was opened before tcgetattr failed.
  EXPECT_FALSE(port.is_open());
}

TEST(SerialPort, SecondOpenerIsRefusedEvenAsRoot)
{
  Pty pty;
  SerialPort first, second;
  ASSERT_EQ(first.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  auto r = second.open(pty.path, 9600);
  EXPECT_EQ(r.stage, SerialPort::OpenStage::Open);
  // As non-root the second open is refused by TIOCEXCL, and as root by the flock; either way the
  // result is EBUSY at stage Open.
  EXPECT_EQ(r.error, EBUSY);
  first.close();
  EXPECT_EQ(second.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok) << "free again once closed";
}

TEST(SerialPort, PutsTheSettingsBackOnClose)
{
  Pty pty;
  termios before = settings_of(pty.slave);
  // Echo, canonical mode and 1200 baud are unlike anything open sets, so their return after close
  // is visible.
  before.c_lflag |= ECHO | ICANON;
  cfsetspeed(&before, B1200);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
  {
    SerialPort port;
    ASSERT_EQ(port.open(pty.path, 57600).stage, SerialPort::OpenStage::Ok);
    EXPECT_EQ(cfgetospeed(&port.saved_settings()), static_cast<speed_t>(B1200));
  }
  // The destructor ran close, which wrote saved_ back with TCSADRAIN.
  termios after = settings_of(pty.slave);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

TEST(SerialPort, ModemLinesOnAPseudoTerminalFailButAreRemembered)
{
  Pty pty;
  SerialPort port;
  ASSERT_EQ(port.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  // The first ioctl, for DTR, fails with ENOTTY, yet both asked-for levels are still stored.
  EXPECT_EQ(port.set_modem_lines(true, false), ENOTTY);
  EXPECT_TRUE(port.dtr());
  EXPECT_FALSE(port.rts());
  port.set_modem_lines(false, true);
  EXPECT_FALSE(port.dtr());
  EXPECT_TRUE(port.rts());
}

TEST(SerialPort, ReadsWritesAndTimeOuts)
{
  Pty pty;
  SerialPort port;
  ASSERT_EQ(port.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  // Nothing has been written yet, so the 20 ms poll ends empty and the default status, Timeout, is
  // returned.
  EXPECT_EQ(port.read_byte(20).status, SerialPort::ReadStatus::Timeout);

  // A zero byte, the highest byte and a newline, which input translation or stripping would alter
  // if raw mode had not taken effect.
  const unsigned char in[] = {0x00, 0xFF, 0x0A};
  ASSERT_EQ(write(pty.master, in, 3), 3);
  for (unsigned char expected : in) {
    auto r = port.read_byte(1000);
    ASSERT_EQ(r.status, SerialPort::ReadStatus::Byte);
    EXPECT_EQ(r.byte, expected);
  }

  const std::uint8_t out[] = {0xAA, 0xBB, 0x0D, 0x0A};
  EXPECT_EQ(port.write_all(out, sizeof out), sizeof out);
  unsigned char got[8];
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  // With OPOST off, the CR LF pair arrives unchanged: exactly 4 bytes.
  ASSERT_EQ(read(pty.master, got, sizeof got), 4) << "no CR/LF translation on output";
  EXPECT_EQ(0, memcmp(got, out, 4));
}

TEST(SerialPort, WaitEndsForTheOtherDescriptor)
{
  Pty pty;
  SerialPort port;
  ASSERT_EQ(port.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The write comes 30 ms later, while the main thread is blocked in wait.
  std::thread later([&] {
    platform::sleep_ms(30);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
  });
  // Without the other descriptors this wait would last ten minutes.
  const pollfd others[] = {{-1, POLLIN, 0}, {pipefd[0], POLLIN, 0}};
  // The -1 entry is left out, so only the port and the pipe are polled.
  auto w = port.wait(600000, others);
  later.join();
  EXPECT_TRUE(w.extra_readable);
  EXPECT_FALSE(w.port_readable);

  ASSERT_EQ(write(pty.master, "z", 1), 1);
  // An empty span: only the port is watched, and the byte written just before makes it readable.
  w = port.wait(600000, {});
  EXPECT_TRUE(w.port_readable);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(SerialPort, AByteLookedAtIsReadFirstAndNeverLost)
{
  Pty pty;
  SerialPort port;
  ASSERT_EQ(port.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  ASSERT_EQ(write(pty.master, "ab", 2), 2);
  auto peeked = port.peek_byte(1000);
  ASSERT_EQ(peeked.status, SerialPort::ReadStatus::Byte);
  EXPECT_EQ(peeked.byte, 'a');
  EXPECT_TRUE(port.has_lookahead());
  // The port counts as readable at once, whatever the time-out.
  EXPECT_TRUE(port.wait(600000, {}).port_readable);
  // The lookahead is handed back without a poll, so even a zero time-out gets the byte.
  EXPECT_EQ(port.read_byte(0).byte, 'a');
  EXPECT_EQ(port.read_byte(1000).byte, 'b');

  // A byte looked at on one port does not belong to the next.
  ASSERT_EQ(write(pty.master, "c", 1), 1);
  ASSERT_EQ(port.peek_byte(1000).byte, 'c');
  // close clears the lookahead before anything else, even a byte that was never read.
  port.close();
  EXPECT_FALSE(port.has_lookahead());
}

TEST(SerialPort, AClosedOtherEndIsAHangUp)
{
  Pty pty;
  SerialPort port;
  ASSERT_EQ(port.open(pty.path, 9600).stage, SerialPort::OpenStage::Ok);
  // With both ends of the pair closed, only the port's own descriptor on the slave remains.
  close(pty.slave);
  pty.slave = -1;
  pty.close_master();
  auto w = port.wait(1000, {});
  EXPECT_TRUE(w.port_hangup || w.port_readable);
  auto r = port.read_byte(0);
  // Both outcomes are accepted: read_byte maps EIO to HangUp only when its own poll reported
  // POLLHUP, otherwise it returns Error with EIO.
  EXPECT_TRUE(r.status == SerialPort::ReadStatus::HangUp ||
              (r.status == SerialPort::ReadStatus::Error && r.error == EIO))
      << static_cast<int>(r.status) << " " << r.error;
}

TEST(Clock, ThirtyTwoBitsAreTheLowPartOfTheMonotonicClock)
{
  std::uint64_t wide = platform::monotonic_ms();
  std::uint32_t narrow = platform::monotonic_ms32();
  // The subtraction is done in 32 bits, so it still holds if the low part wraps between the two
  // calls; up to 1000 ms may pass between them.
  EXPECT_LE(static_cast<std::uint32_t>(narrow - static_cast<std::uint32_t>(wide)), 1000u);
  platform::sleep_ms(20);
  EXPECT_GE(platform::monotonic_ms() - wide, 20u);
}
