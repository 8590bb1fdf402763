// The byte-level link to the reader: opening the port, one-byte reads under a
// time-out, the wait that watches the port and the door's other descriptors
// together, the one-shot timer, and the I/O error texts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "entravo/mifare/driver.h"
#include "entravo/runstate.h"
#include "entravo/status.h"
#include "platform/clock.h"

namespace {

using platform::SerialPort;

// The baud rate is chosen in this order: the family's fixed rate, then table entry 0 to 10, then
// the family default, then 9600 when there is no family.
int line_speed(const ReaderFamily *fam, int baudspeed)
{
  if (fam && fam->fixed_baud)
    return fam->fixed_baud;
  if (baudspeed >= 0 && baudspeed < 11)
    return bauds[baudspeed].baud;
  return fam ? fam->default_baud : 9600;
}

}  // namespace

Reader::Reader(Status &status, const DoorMode &doormode, ReaderSettings settings)
    : status(status), doormode(doormode), settings(std::move(settings))
{
  waitratio = this->settings.waitratio;
  select_family(this->settings.family);
}

Reader::~Reader() = default;

int Reader::fd() const { return port.fd(); }

// This turns false for good once a fault is recorded, even when no stop was asked for.
bool Reader::running() const { return !(stop_request && stop_request->requested()) && !fault; }

// The 32-bit value wraps; gettimeout compares against it with signed differences for that reason.
std::uint32_t Reader::now32() const { return platform::monotonic_ms32() + clock_skew; }

void Reader::fail(int exit_code, std::string message)
{
  // Only the first fault is kept, so a later error cannot overwrite the reason the door stopped.
  if (!fault)
    fault = ReaderFault{exit_code, std::move(message)};
}

int Reader::openserial(const char *commdevice, int baudspeed)
{
  // A port that is already open is left alone and reported as a failure.
  if (port.is_open())
    return -1;
  reader_settings();
  if (!commdevice) {
    RERROR(*this, "No mifare_device specified.");
    return -1;
  }
  // A family with its own open bypasses the serial port entirely, but the receive state is still
  // reset.
  if (family && family->open) {
    if (family->open(*this, commdevice) != 0)
      return -1;
    // Leftover bytes, a held lookahead or a hang-up flag from an earlier port must not carry over
    // to the new one.
    rx.clear();
    source_lookahead = -1;
    vanished = false;
    return 0;
  }
  RDEBUG(*this, 40, "%s", opening_text(commdevice).c_str());
  std::fflush(stdout);

  SerialPort::OpenResult r = port.open(commdevice, line_speed(family, baudspeed));
  if (r.stage != SerialPort::OpenStage::Ok) {
    RERROR(*this, "%s", open_failure_text(r.stage, commdevice).c_str());
    open_failure = open_failure_reason(r.stage, commdevice, r.error);
    return -1;
  }
  rx.clear();
  source_lookahead = -1;
  vanished = false;
  // Both control lines start low: the relay of a line-driven reader is off.
  if (int err = port.set_modem_lines(false, false); err && !modem_lines_warned) {
    modem_lines_warned = true;
    QERROR("%s has no modem lines (%s): DTR/RTS cannot drive the relay or lamps", commdevice, std::strerror(err));
  }
  return 0;
}

void Reader::mifare_shutdown()
{
  port.close();
  rx.clear();
  // The flag is reset so that a port opened later is read and waited on again.
  vanished = false;
}

Reader::Input Reader::wait_input(int msec)
{
  // Bytes already held are reported at once, without any waiting.
  if (port.has_lookahead() || source_lookahead >= 0)
    return Input::Byte;
  // The byte read here is kept in source_lookahead, where take_byte picks it up first.
  if (byte_source) {
    // Bytes that are not there now never come: no waiting.
    if (int c = byte_source(); c >= 0) {
      source_lookahead = c;
      return Input::Byte;
    }
    return Input::None;
  }

  // A negative msec counts as 0, which makes the call a single poll.
  const std::uint64_t deadline = platform::monotonic_ms() + static_cast<std::uint64_t>(std::max(msec, 0));
  for (;;) {
    std::uint64_t now = platform::monotonic_ms();
    // The wait left is recomputed on each pass, so an empty wake-up does not stretch the total
    // wait.
    int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
    // A vanished port is left out of the wait, so its dead descriptor cannot wake the loop again
    // and again.
    bool with_port = port.is_open() && !vanished;
    SerialPort::WaitResult w = port.wait(remaining, outside, with_port);
    if (with_port && (w.port_readable || w.port_hangup)) {
      // The byte is only peeked here; it stays in place for the next read.
      SerialPort::ReadResult r = port.peek_byte(0);
      if (r.status == SerialPort::ReadStatus::Byte)
        return Input::Byte;
      if (r.status == SerialPort::ReadStatus::HangUp)
        winioerror(kHangup);
      else if (r.status == SerialPort::ReadStatus::Error)
        winioerror(r.error);
      // After a hang-up or a fatal error the wait ends; after any other error it goes on.
      if (vanished)
        return Input::None;
    }
    if (w.extra_readable) {
      outside_woke = true;
      return Input::Outside;
    }
    // A signal ends the wait only when a stop was asked for; otherwise the loop waits out the
    // remaining time.
    if (w.interrupted && stop_request && stop_request->requested())
      return Input::None;
    if (remaining == 0 || platform::monotonic_ms() >= deadline)
      return Input::None;
  }
}

int Reader::waitforinput(int msec) { return wait_input(msec) == Input::Byte ? 1 : 0; }

// The time-out is waitratio + 10 ms, so 25 ms for a waitratio of 15; it is 0 when the port already
// holds a byte.
int Reader::readbyte() { return take_byte(port.has_lookahead() ? 0 : waitratio + 10); }

int Reader::byte_now() { return take_byte(0); }

int Reader::take_byte(int timeout_ms)
{
  // A byte already peeked from byte_source comes before any new one.
  if (source_lookahead >= 0)
    return std::exchange(source_lookahead, -1);
  if (byte_source)
    return byte_source();
  if (!port.is_open() || vanished)
    return -1;
  SerialPort::ReadResult r = port.read_byte(timeout_ms);
  if (r.status == SerialPort::ReadStatus::Byte)
    return r.byte;
  if (r.status == SerialPort::ReadStatus::HangUp)
    winioerror(kHangup);
  else if (r.status == SerialPort::ReadStatus::Error)
    winioerror(r.error);
  return -1;
}

void Reader::settimeout(int msecs)
{
  // A zero or negative value disarms the timer instead of arming one that fires at once.
  if (msecs <= 0) {
    timer_armed = false;
    return;
  }
  timer_deadline = now32() + static_cast<std::uint32_t>(msecs);
  QDEBUG(6, "win-timeout:%f\n", static_cast<double>(timer_deadline));
  timer_armed = true;
}

int Reader::gettimeout()
{
  if (!timer_armed)
    return 0;
  // The signed difference stays right across the wrap: with a deadline of 0xFFFFFFF0 and now at
  // 0x10 it is 0x20, so the timer has expired.
  if (static_cast<std::int32_t>(now32() - timer_deadline) >= 0) {
    timer_armed = false;
    return 1;
  }
  return 0;
}

void Reader::winioerror(int error)
{
  const std::string line = io_error_line(error);
  std::puts(line.c_str());
  // All streams are flushed, so the error line appears in order with any buffered output.
  std::fflush(nullptr);
  const std::string why = (error == kHangup ? std::string("the reader's port hung up")
                                            : "the reader's port failed: " + std::string(std::strerror(error))) +
                          " (" + line + ")";
  switch (error) {
    // A device that is gone (unplugged adapter, closed pseudo-terminal) stops
    // the door controller, so that its supervisor starts it again and the port
    // is found anew. The dead port is not read or written again.
    case kHangup:
    case ENODEV:
    case ENXIO:
    case EIO:
      vanished = true;
      fail(0, why);
      break;
    // These errors stop the door too, but the port is not marked vanished.
    case EACCES:
    case EPERM:
    case ENOMEM:
    case EFAULT:
    case ENOSPC:
    case EDQUOT:
      fail(0, why);
      break;
    // Any other error is only printed, and reading goes on.
    default:
      break;
  }
}
