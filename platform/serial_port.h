// A serial port on POSIX termios, for the card readers.
//
// The port is held for exclusive use (TIOCEXCL and an flock, so that a second
// opener is refused even as root), set raw 8N1 without flow control, and put
// back as it was found when it is closed. Reads are one byte at a time under a
// time-out; waits use poll so that an idle reader costs no CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>
#include <string>
#include <termios.h>

namespace platform {

// Speeds the readers use; anything else is refused by open().
bool serial_speed_supported(int baud);

class SerialPort {
 public:
  // Where open() stopped.
  enum class OpenStage { Ok, Open, GetState, SetState };
  struct OpenResult {
    OpenStage stage = OpenStage::Ok;
    int error = 0;  // errno of the failing call
  };

  enum class ReadStatus { Byte, Timeout, Error, HangUp };
  struct ReadResult {
    ReadStatus status = ReadStatus::Timeout;
    int byte = -1;  // 0..255 for Byte
    int error = 0;  // errno for Error
  };

  // What a wait saw. Several may be set at once.
  struct WaitResult {
    bool port_readable = false;   // a byte (or the end of the line) can be read
    bool extra_readable = false;  // an extra descriptor is ready
    bool port_hangup = false;     // the device is gone (POLLHUP/POLLERR/POLLNVAL)
    bool interrupted = false;     // a signal arrived
  };

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;
  SerialPort(SerialPort &&other) noexcept;
  SerialPort &operator=(SerialPort &&other) noexcept;

  // Opens and configures the port: O_RDWR|O_NOCTTY, exclusive, raw 8N1, no
  // flow control, CLOCAL|CREAD, the given speed. On failure nothing stays open.
  // A port held by someone else fails at OpenStage::Open with EBUSY.
  OpenResult open(const std::string &path, int baud);

  // Restores the settings saved at open and closes. Harmless when closed.
  void close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // The settings the port had when it was opened.
  const termios &saved_settings() const { return saved_; }

  // Raises or drops DTR, then RTS. 0, or the errno of the ioctl (ENOTTY on a
  // pseudo-terminal, which has no modem lines). The wanted levels are kept
  // either way, so that callers and tests can see what was asked for.
  int set_modem_lines(bool dtr, bool rts);
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }

  // Reads one byte, waiting at most timeout_ms (0: only what is there). A
  // byte already looked at comes first, without touching the port.
  ReadResult read_byte(int timeout_ms);

  // Waits at most timeout_ms for a byte and keeps it for the next read_byte:
  // what a wait takes from the line is never lost. Byte when one is waiting.
  ReadResult peek_byte(int timeout_ms);
  bool has_lookahead() const { return lookahead_ >= 0; }

  // Writes every byte unless an error stops it. Returns the number written;
  // on a shortfall errno tells why.
  std::size_t write_all(const std::uint8_t *data, std::size_t length);

  // Waits up to timeout_ms for the port to become readable or one of the
  // extra descriptors to be ready for what its events ask (negative
  // descriptors are left out). A negative timeout waits without limit. With
  // with_port false (or the port closed) only the extras are watched, or the
  // call just sleeps. A byte already looked at makes the port readable at
  // once.
  WaitResult wait(int timeout_ms, std::span<const pollfd> extra, bool with_port = true) const;

 private:
  int fd_ = -1;
  std::string path_;
  termios saved_{};
  bool dtr_ = false, rts_ = false;
  int lookahead_ = -1;  // a byte peek_byte took, or -1
};

}  // namespace platform
