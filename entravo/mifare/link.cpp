// The byte-level link to the reader: opening the port, one-byte reads under a
// time-out, the wait that watches the port and the database together, the
// one-shot timer, and the I/O error texts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "entravo/mifare/core.h"
#include "entravo/status.h"
#include "platform/clock.h"
#include "quill/qc.h"

const int bauds[11] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300, 110};

namespace {

using platform::SerialPort;

// The port can be watched and read: open, and not gone.
bool port_usable(const MifareState &st)
{
  return st.connecttype == CT_tty && st.port.is_open() && !st.vanished;
}

int line_speed(const ReaderFamily *fam, int baudspeed)
{
  if (fam && fam->fixed_baud)
    return fam->fixed_baud;
  if (baudspeed >= 0 && baudspeed < 11)
    return bauds[baudspeed];
  return fam ? fam->default_baud : 9600;
}

// Turns a failed read into its report; a line that has ended is not read
// again.
void read_failed(const SerialPort::ReadResult &r)
{
  if (r.status == SerialPort::ReadStatus::HangUp)
    winioerror_code(kHangup);
  else if (r.status == SerialPort::ReadStatus::Error)
    winioerror_code(r.error);
}

}  // namespace

std::uint32_t mifare_now32() { return platform::monotonic_ms32() + mifare_state.clock_skew; }

int openserial(const char *commdevice, int baudspeed)
{
  MifareState &st = mifare_state;
  st.connecttype = CT_tty;
  if (st.port.is_open())
    return -1;
  reader_settings();
  if (!commdevice) {
    MERROR_DEBUG("No mifare_device specified.");
    return -1;
  }
  MDEBUG(40, "Opening comm device %s\n", commdevice);
  std::fflush(stdout);

  SerialPort::OpenResult r = st.port.open(commdevice, line_speed(current_family(), baudspeed));
  switch (r.stage) {
  case SerialPort::OpenStage::Ok:
    break;
  case SerialPort::OpenStage::Open:
    MERROR_DEBUG("Failed to open comm device %s", commdevice);
    return -1;
  case SerialPort::OpenStage::GetState:
    MERROR_DEBUG("Can't get state!");
    return -1;
  case SerialPort::OpenStage::SetState:
    MERROR_DEBUG("Can't set state!");
    return -1;
  }
  // A byte looked ahead on the previous port does not belong to this one.
  st.lastchar = -1;
  st.vanished = false;
  // Both control lines start low: the relay of a line-driven reader is off.
  if (int err = st.port.set_modem_lines(false, false); err && !st.modem_lines_warned) {
    st.modem_lines_warned = true;
    QERROR("%s has no modem lines (%s): DTR/RTS cannot drive the relay or lamps", commdevice,
           std::strerror(err));
  }
  return 0;
}

void mifare_shutdown()
{
  MifareState &st = mifare_state;
  st.port.close();
  st.vanished = false;
}

int waitforinput(int msec)
{
  MifareState &st = mifare_state;
  if (st.notifz)
    return 1;
  if ((st.notifz = fetch_notification()))
    return 1;
  if (st.lastchar >= 0)
    return 1;
  if (st.byte_source) {
    // Bytes that are not there now never come: no waiting.
    if (int c = st.byte_source(); c >= 0) {
      st.lastchar = c;
      return 1;
    }
    st.notifz = fetch_notification();
    return st.notifz ? 1 : 0;
  }

  const std::uint64_t deadline = platform::monotonic_ms() + static_cast<std::uint64_t>(std::max(msec, 0));
  bool watch_db = static_cast<bool>(st.db_socket);
  for (;;) {
    std::uint64_t now = platform::monotonic_ms();
    int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
    int dbfd = watch_db ? st.db_socket() : -1;
    bool with_port = port_usable(st);
    SerialPort::WaitResult w = st.port.wait(remaining, dbfd, with_port);
    if (with_port && (w.port_readable || w.port_hangup)) {
      SerialPort::ReadResult r = st.port.read_byte(0);
      if (r.status == SerialPort::ReadStatus::Byte) {
        st.lastchar = r.byte;
        return 1;
      }
      read_failed(r);
      if (!port_usable(st))
        break;
    }
    if (w.extra_readable) {
      if ((st.notifz = fetch_notification()))
        return 1;
      // Readable but no notification (a result, or a closed connection): stop
      // watching it for the rest of this wait rather than spin on it.
      watch_db = false;
    }
    if (w.interrupted && !server_running)
      break;
    if (remaining == 0 || platform::monotonic_ms() >= deadline)
      break;
  }
  st.notifz = fetch_notification();
  return st.notifz ? 1 : 0;
}

int readbyte()
{
  MifareState &st = mifare_state;
  if (st.lastchar >= 0) {
    int c = st.lastchar;
    st.lastchar = -1;
    return c;
  }
  if (st.byte_source)
    return st.byte_source();
  if (!port_usable(st))
    return -1;
  SerialPort::ReadResult r = st.port.read_byte(st.waitratio + 10);
  if (r.status == SerialPort::ReadStatus::Byte)
    return r.byte;
  read_failed(r);
  return -1;
}

int mifare_delay(int msec) { return waitforinput(msec); }

void settimeout(int msecs)
{
  MifareState &st = mifare_state;
  if (msecs <= 0) {
    st.timerrunning = 0;
    return;
  }
  st.tv = mifare_now32() + static_cast<std::uint32_t>(msecs);
  QDEBUG(6, "win-timeout:%f\n", static_cast<double>(st.tv));
  st.timerrunning = 1;
}

int gettimeout()
{
  MifareState &st = mifare_state;
  if (!st.timerrunning)
    return 0;
  if (static_cast<std::int32_t>(mifare_now32() - st.tv) >= 0) {
    st.timerrunning = 0;
    return 1;
  }
  return 0;
}

void winioerror() { winioerror_code(errno); }

void winioerror_code(int error)
{
  MifareState &st = mifare_state;
  const char *text = nullptr;
  bool stop = false;
  // A device that is gone (unplugged adapter, closed pseudo-terminal) stops
  // the door controller, so that its supervisor starts it again and the port
  // is found anew.
  bool gone = false;
  switch (error) {
  case kHangup: text = "e-EOF!"; gone = true; break;
  case EACCES:
  case EPERM: text = "e-ADEN!"; stop = true; break;
  case ENOMEM: text = "e-NEM"; stop = true; break;
  case ENODEV:
  case ENXIO: text = "e-INVD!"; gone = true; break;
  case EIO: text = "e-GENF!"; gone = true; break;
  case EPIPE: text = "e-PIPE"; break;
  case EAGAIN: text = "e-IOP"; break;
  case EFAULT: text = "e-BUF"; stop = true; break;
  case ENOSPC:
  case EDQUOT: text = "e-NEQ"; stop = true; break;
  default: break;
  }
  if (text)
    std::puts(text);
  else
    std::printf("ERR# %lu\n", static_cast<unsigned long>(error));
  std::fflush(nullptr);
  if (gone)
    st.vanished = true;
  if (stop || gone)
    server_running = 0;
}

// The network connection is reserved: the placeholders keep its shape.
int open_networkreader_connection(const char *commdevice)
{
  (void)commdevice;
  return 0;
}

char *recv_networkreader_packet() { return mifare_state.notifz; }

int send_networkreader_packet(const unsigned char *buff, int bufflength)
{
  if (::send(mifare_state.port.fd(), buff, static_cast<std::size_t>(std::max(bufflength, 0)), MSG_NOSIGNAL) < 0)
    setStatus(STATUS_READER, -5);
  return -1;
}

int close_networkreader_connection()
{
  if (!mifare_state.port.is_open())
    return -1;
  mifare_state.port.close();
  return 0;
}
