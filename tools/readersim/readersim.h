// readersim: a card reader on a pseudo-terminal.
//
// The simulator opens a pseudo-terminal, keeps the slave side raw and open for
// its whole life (so the line exists before, between and after the host's
// opens, as a reader that stays plugged in), and plays the reader on the
// master side from its own thread.  The host (the door controller, an
// installer tool, a test) opens path() like any serial port.  Like a real
// port, the line forgets exclusive use (TIOCEXCL) once the host's last
// descriptor has closed (noticed a moment later: a host that reopens at
// once must clear it itself with TIOCNXCL before closing).
//
// Every family answers in its own wire format; card presentations use the
// family's own card event; HY805 display, relay, beeper, clock and lamp
// commands are mirrored.  Everything the host writes is recorded with
// timestamps (first and last byte), and so is everything the reader writes.
//
// A second reading of the protocol, on purpose: the frames, checksums,
// escapes, sequence bytes, speed codes and Wiegand bursts here are written
// from the reader documents, separately from the door's reader driver, and
// must stay so. Tests run the driver against this simulator; if both took
// their framing from one source, a mistake in it would pass every test. The
// only things taken from the driver are the family names (device types) and
// the speeds readers run at out of the box (names.cpp), which are settings
// the two must agree on rather than protocol.
//
// Thread-safety: every member may be called from any thread while the
// serving thread runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace readersim {

// PCSC is a virtual card for pcsc-lite's virtual reader driver (vpcd, of
// vsmartcard): presenting a card connects it to the driver's TCP port,
// removing it disconnects; the driver asks for the ATR and sends APDUs, two
// bytes of length (big-endian) before each message. The card answers the
// contactless "get data" (FF CA 00 00 00) with its UID and 90 00. Its
// received() frames are the APDUs (cmd: the INS byte, data: the whole APDU).
enum class Family { HY805, SL500, TE5000, CN5600, EL3000, Wiegand, ASCII, Binary, PCSC };

// Device-type names, the door's own (its family registry): "HY805",
// "SL500", "TE5000", "CN5600", "EL3000", "WIEGAND", "ASCII", "BINARY", and
// every other device type the door takes ("CV5500", "WEIGAND", "ASCII+",
// "ASCII-HEX", "ASCII-HEX32", "ASCII-HEX24", "TE125", "BINARY-24"); case
// does not matter.
std::optional<Family> family_from_name(std::string_view name);
const char *family_name(Family family);
// The speed a reader of the family runs at out of the box.
int default_speed(Family family);

struct Received {                        // one frame (or unframed chunk) the host wrote
  double t_first_ms = 0, t_last_ms = 0;  // since the simulator started (steady clock)
  std::vector<uint8_t> raw{};            // bytes as on the wire
  bool valid = false;                    // framing and checksum good
  int cmd = -1;                          // command code (SL500 16-bit; others 8-bit); -1 when invalid
  std::vector<uint8_t> data{};           // command data, unescaped
  // Added members.
  uint8_t seq = 0;              // CV family: the frame's sequence byte (0x80 + seq * 16)
  uint16_t device_id = 0;       // SL500: the frame's device id
  bool speed_mismatch = false;  // the host wrote at another speed than the reader's:
                                // the reader heard garbage and ignored the chunk
};

struct Sent {  // what the reader wrote
  double t_first_ms = 0, t_last_ms = 0;
  std::vector<uint8_t> raw{};   // the bytes as the reader sent them
  std::string what{};           // "reply 0x43", "card event", "echo", "raw", ...
  bool speed_mismatch = false;  // sent at a speed the host's port was not set to:
                                // the host received these bytes garbled
};

struct ReplyRule {
  int status = 0;                              // non-zero: the reader refuses the command (no effect);
                                               // PCSC: the status word the card answers instead
  int delay_ms = 0;                            // answer this much later (the command acts at once)
  bool silent = false;                         // no answer and no effect, as if the frame got lost
  std::optional<std::vector<uint8_t>> data{};  // answer with these data bytes instead
  int times = -1;                              // -1: always; N: for the next N commands, then back to normal
};

struct Outputs {
  bool relay = false, backlight = false;
  int lamp = -1;                // last lamp value (SL500 "LED colour", CV lamp); -1: never set
  int relay_duration = 0;       // tenths of a second, as last commanded (0: no limit)
  std::vector<int> beeps_ms{};  // every beep, in order
  std::string clock{};          // "YYYY-MM-DD HH:MM:SS" as last set (HY805)
  // DTR and RTS do not exist on a pseudo-terminal (TIOCMGET fails with
  // ENOTTY), so the relay and lamp lines of the line-driven families cannot
  // be observed here; these stay false.
  bool dtr = false, rts = false;
};

// What the reader shows and does, in words (for the CLI), and a frame log.
enum class EventKind { Output, Received, Sent };
using Listener = std::function<void(EventKind kind, double t_ms, const std::string &text)>;

class Simulator {
 public:
  explicit Simulator(Family family);  // opens a pseudo-terminal, serves it on its own thread
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &path() const;  // slave path to give the door as mifare_device
  Family family() const;
  double now_ms() const;  // the clock of Received/Sent
  bool ok() const;        // the pseudo-terminal opened and is being served

  void on_command(int cmd, ReplyRule rule);  // answer rule per command (default: status 0 at once)
  void clear_rule(int cmd);
  void set_silent(bool);               // answer no command at all (card events still go out)
  void set_echo(bool);                 // looped-back line: every byte comes straight back, no reader
  void set_version(std::string text);  // CV version text, SL500 model text
  void set_serial(std::string text);   // CV serial number text
  void set_device_id(uint16_t id);     // SL500 device id in replies
  // PCSC: the loopback TCP port of the virtual reader's driver (vpcd's
  // DEVICENAME /dev/null:PORT); 35963 unless set.
  void set_vpcd_port(int port);

  void present_card(std::vector<uint8_t> uid);  // the family's own card event; "still here" until removed
  void remove_card();
  std::optional<std::vector<uint8_t>> card() const;

  void send_ascii(std::string bytes);  // an ASCII reader's text, terminator included as given
  void send_binary(std::vector<uint8_t> bytes);
  void send_wiegand(std::vector<uint8_t> pulse_bytes);  // one byte per pulse
  void send_raw(std::vector<uint8_t> bytes);            // noise, bad checksums, short frames
  // An unsolicited frame in the family's reply format.  CV family: seq -1
  // takes the sequence byte of the host's latest frame with this command.
  void send_frame(int cmd, int status, std::vector<uint8_t> data, int seq = -1);

  // Line speed.  The reader understands the host only while the host's port
  // runs at the reader's speed; otherwise both directions arrive garbled.
  void set_speed(int baud);
  int speed() const;
  int host_speed() const;  // the speed the host's port is set to (0: unknown)

  bool host_open() const;  // the host holds the port open (seen through inotify)

  void hang_up();  // close the master: the port vanishes
  bool hung_up() const;

  std::vector<Received> received() const;  // everything the host sent, in order
  std::vector<Sent> sent() const;
  size_t received_count() const;
  void clear_records();  // forget received() and sent() (long runs)
  // Waits (real time) until a received frame at index >= from satisfies
  // pred; frames already received count.  false on time-out.
  bool wait_for(const std::function<bool(const Received &)> &pred, int timeout_ms, Received *out = nullptr,
                size_t from = 0);

  std::array<std::string, 2> display() const;  // HY805 rows as shown (15 characters each; big text
                                               // decoded and shown on both rows)
  bool display_big() const;                    // the display holds big text
  Outputs outputs() const;
  bool read_mode() const;  // EL3000: read-mode command received

  void set_listener(Listener listener);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Frames as the family's reader writes them.  HY805: 0xBD LEN cmd status data
// XOR; SL500: AA BB LEN(lo,hi) device-id cmd status data XOR, escaped; CV:
// STX seq 00 LEN status data XOR ETX (cmd is not on the wire).
std::vector<uint8_t> reader_frame(Family family, int cmd, int status, const std::vector<uint8_t> &data,
                                  uint8_t seq = 0x90, uint16_t device_id = 0);
// Frames as the host writes them (for host-side clients in tests).
std::vector<uint8_t> host_frame(Family family, int cmd, const std::vector<uint8_t> &data, uint8_t seq = 0x90);

// What a UART at rx_baud makes of bytes sent back to back at tx_baud
// (8N1; a byte with a framing error reads as 0x00, as a raw tty delivers it).
std::vector<uint8_t> uart_resample(const std::vector<uint8_t> &bytes, int tx_baud, int rx_baud);

// A pulse byte per bit: a 1 as a byte whose leading-ones class lies in
// [boundary, boundary + 9), a 0 otherwise.
std::vector<uint8_t> wiegand_pulse_bytes(const std::vector<int> &bits, int boundary = -5);
// Leading even parity over the first half, trailing odd parity over the
// second half, the number in the middle, most significant bit first.
// good_parity false breaks the leading parity bit.
std::vector<int> wiegand_bits(int nbits, uint64_t number, bool good_parity = true);

}  // namespace readersim
