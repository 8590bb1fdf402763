#include "platform/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

struct SpeedCode {
  int baud;
  speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {110, B110},   {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool speed_code(int baud, speed_t *code)
{
  for (const SpeedCode &s : kSpeeds)
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  return false;
}

}  // namespace

bool serial_speed_supported(int baud)
{
  speed_t code;
  return speed_code(baud, &code);
}

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort &&other) noexcept { *this = std::move(other); }

SerialPort &SerialPort::operator=(SerialPort &&other) noexcept
{
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    saved_ = other.saved_;
    dtr_ = other.dtr_;
    rts_ = other.rts_;
    lookahead_ = std::exchange(other.lookahead_, -1);
  }
  return *this;
}

SerialPort::OpenResult SerialPort::open(const std::string &path, int baud)
{
  close();
  OpenResult result;
  auto fail = [&](OpenStage stage, int error) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    result.stage = stage;
    result.error = error;
    return result;
  };

  speed_t speed;
  if (!speed_code(baud, &speed))
    return fail(OpenStage::SetState, EINVAL);

  // Non-blocking only for the open itself: a port whose carrier line is low
  // must not hang us here.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    return fail(OpenStage::Open, errno);

  // TIOCEXCL keeps other users out but not root; the lock keeps out a second
  // copy of ourselves whoever runs it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return fail(OpenStage::Open, EBUSY);

  if (::tcgetattr(fd_, &saved_) != 0)
    return fail(OpenStage::GetState, errno);

  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(OpenStage::SetState, errno);

  termios tio = saved_;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
    return fail(OpenStage::SetState, errno);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
    return fail(OpenStage::SetState, errno);
  // Set last, so that no failure above leaves the port barred to others.
  ::ioctl(fd_, TIOCEXCL);
  path_ = path;
  dtr_ = rts_ = false;
  return result;
}

void SerialPort::close()
{
  // A byte looked at on this port does not belong to the next one.
  lookahead_ = -1;
  if (fd_ < 0)
    return;
  // Let the last frame (the locked prompt at a stop) leave at our speed
  // before the old settings come back. Exclusive use ends before the close:
  // on a pseudo-terminal it would outlive us and bar the next opener.
  ::tcsetattr(fd_, TCSADRAIN, &saved_);
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

int SerialPort::set_modem_lines(bool dtr, bool rts)
{
  dtr_ = dtr;
  rts_ = rts;
  if (fd_ < 0)
    return EBADF;
  int error = 0;
  int bit = TIOCM_DTR;
  if (::ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &bit) != 0)
    error = errno;
  bit = TIOCM_RTS;
  if (::ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &bit) != 0 && error == 0)
    error = errno;
  return error;
}

SerialPort::ReadResult SerialPort::peek_byte(int timeout_ms)
{
  ReadResult r = read_byte(timeout_ms);
  if (r.status == ReadStatus::Byte)
    lookahead_ = r.byte;
  return r;
}

SerialPort::ReadResult SerialPort::read_byte(int timeout_ms)
{
  ReadResult r;
  if (lookahead_ >= 0) {
    r.status = ReadStatus::Byte;
    r.byte = lookahead_;
    lookahead_ = -1;
    return r;
  }
  if (fd_ < 0) {
    r.status = ReadStatus::Error;
    r.error = EBADF;
    return r;
  }
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (n <= 0)
    return r;  // time-out, or a signal: no byte this time
  if (p.revents & POLLNVAL) {
    r.status = ReadStatus::Error;
    r.error = EBADF;
    return r;
  }
  // Also after POLLHUP/POLLERR: a read drains what is left and then tells
  // how the line ended (0 for a hang-up, or the device's errno).
  unsigned char byte;
  ssize_t got = ::read(fd_, &byte, 1);
  if (got == 1) {
    r.status = ReadStatus::Byte;
    r.byte = byte;
  } else if (got == 0) {
    r.status = ReadStatus::HangUp;
  } else if (errno == EIO && (p.revents & POLLHUP)) {
    // The other end has gone and the terminal is being hung up: until the
    // hang-up completes a read fails with EIO, after it a read returns 0.
    // Both are the line's end.
    r.status = ReadStatus::HangUp;
  } else if (errno != EINTR && errno != EAGAIN) {
    r.status = ReadStatus::Error;
    r.error = errno;
  }
  return r;
}

std::size_t SerialPort::write_all(const std::uint8_t *data, std::size_t length)
{
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd_, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (n == 0) {
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

SerialPort::WaitResult SerialPort::wait(int timeout_ms, std::span<const pollfd> extra, bool with_port) const
{
  WaitResult w;
  if (lookahead_ >= 0 && with_port) {
    w.port_readable = true;
    return w;
  }
  constexpr std::size_t kMaxExtra = 8;
  pollfd p[1 + kMaxExtra];
  nfds_t n = 0;
  int port_index = -1;
  if (fd_ >= 0 && with_port) {
    p[n] = pollfd{fd_, POLLIN, 0};
    port_index = static_cast<int>(n++);
  }
  const nfds_t first_extra = n;
  for (const pollfd &e : extra.first(std::min(extra.size(), kMaxExtra)))
    if (e.fd >= 0)
      p[n++] = pollfd{e.fd, e.events, 0};
  int r = ::poll(n ? p : nullptr, n, timeout_ms);
  if (r < 0) {
    w.interrupted = errno == EINTR;
    return w;
  }
  if (r == 0)
    return w;
  if (port_index >= 0) {
    short ev = p[port_index].revents;
    w.port_readable = (ev & POLLIN) != 0;
    w.port_hangup = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  for (nfds_t i = first_extra; i < n; ++i)
    w.extra_readable |= p[i].revents != 0;
  return w;
}

}  // namespace platform
