// What a reader family is: one row of the family registry (registry.cpp).
//
// A family supplies its framing as pure functions over bytes (encode a
// command, check whether received bytes hold a whole frame, turn a frame
// into a reply) and its behaviour as functions over the Reader (start-up
// dialogue, polling, card identifiers, outputs). The core does the byte
// loop, the resynchronisation after noise and the limits once for all.
//
// Adding a family: its file pair (family_<name>.h/.cpp), which defines its
// row, the row's line in the registry (registry.cpp), and its mode in the
// reader simulator (tools/readersim). The registry walk of the family tests
// says what else a family must bring: a fuzzing seed and a framing row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entravo/mifare/reader.h"

// The longest stretch of bytes the core holds for one frame; also the
// noise a request skips before it gives up and lets the door go on.
constexpr std::size_t kIbufSize = 1600;

// The families that only send (a line, a number, a burst) end a message when
// the reader stops sending: after each one the collection waits this long
// for more.
constexpr int kQuietMs = 3;

// What the bytes at the start of the receive buffer are.
struct FrameCheck {
  enum Kind {
    NeedMore,  // the start of a frame: wait for more bytes
    Frame,     // a whole frame of `size` bytes
    Invalid,   // `size` bytes that are no frame: dropped
  } kind = NeedMore;
  std::size_t size = 0;
  // Invalid: stray bytes before a frame's start rather than a broken frame;
  // the hunt for the start goes on. `counted` of them count as noise; they
  // are shown the family's way.
  bool stray_bytes = false;
  std::size_t counted = 0;
  // Invalid: what is wrong, for the log; empty says nothing.
  std::string why = {};
  // The message is written even while the driver's debug lines are off.
  bool always = false;

  static FrameCheck need_more() { return {}; }
  static FrameCheck frame(std::size_t n) { return {Frame, n}; }
  // A frame cut where the buffer ends, with a message that always shows.
  static FrameCheck frame_at_limit(std::size_t n) { return {Frame, n, false, 0, "read buffer overflow", true}; }
  static FrameCheck stray(std::size_t n, std::size_t counted) { return {Invalid, n, true, counted}; }
  static FrameCheck stray(std::size_t n) { return stray(n, n); }
  static FrameCheck broken(std::size_t n, std::string why, bool always = false)
  {
    return {Invalid, n, false, 0, std::move(why), always};
  }
};

// A command code with its name, for log lines.
struct CodeName {
  int code;
  const char *name;
};

// A `mifare_devicetype` value and what it chooses besides the family.
struct DeviceType {
  const char *name = nullptr;
  int form = -1;                   // card-number form (0 text, 1..3 hexadecimal); -1 leaves it
  int waitratio = 0;               // per-byte time-out; 0 leaves it, -1 the Wiegand rule
  bool dtrrts_default = false;     // writes the default control-line pattern back
  const char *baudrate = nullptr;  // the speed when none is configured
};

// The control-line pattern of the CV and Wiegand readers; also what the
// device types that drive lamps through DTR/RTS write back as `dtrrts`.
inline constexpr const char *kLinesPattern = "00221133";

// What a family keeps between calls to its operations (polling countdowns,
// the last command seen...). A family that needs any derives its own; the
// Reader makes a fresh one whenever the family is chosen.
struct FamilyState {
  virtual ~FamilyState() = default;
};

struct ReaderFamily {
  const char *name = nullptr;  // display name (the status line, the log)
  DeviceType types[6] = {};    // its mifare_devicetype values
  int probe_rank = 0;          // order in which a scan tries it; 0: never tried
  int fixed_baud = 0;          // 0: the configured speed or default_baud
  int default_baud = 9600;
  int seecard_cmd = -1;  // the command code of its card event
  bool has_display = false;
  const char *dtrrts_default = nullptr;  // NULL: drives no control lines
  // Frames without a length of their own end when the line goes quiet: the
  // collection then waits this long for more input after each.
  int quiet_ms = 0;

  // --- framing (pure) ---
  // The wire bytes of a command; seq is the sequence number of sequenced
  // families. Empty for families that take no commands.
  std::vector<std::uint8_t> (*encode)(const Command &command, int seq) = nullptr;
  // Whether the received bytes start with a frame. silences: how many
  // per-byte time-outs passed since the last byte (0 while bytes flow).
  FrameCheck (*check)(std::span<const std::uint8_t> bytes, int silences) = nullptr;
  // The reply of a whole frame; seq_commands maps sequence numbers to the
  // commands sent with them.
  mifare_response (*parse)(std::span<const std::uint8_t> frame, const int *seq_commands) = nullptr;
  // Shows stray bytes on the console the family's way (NULL: silently).
  void (*echo_noise)(std::span<const std::uint8_t> bytes) = nullptr;
  bool sequenced = false;  // frames carry a sequence number

  // --- behaviour ---
  // Its working state, when it keeps any (see FamilyState).
  std::unique_ptr<FamilyState> (*new_state)() = nullptr;
  // A family whose reader is no serial port brings its own link: it finds
  // the reader that mifare_device names and opens r.port on a line that
  // carries the reader's frames. 0, or -1 with r.open_failure saying why.
  // NULL: mifare_device is the serial port itself.
  int (*open)(Reader &r, const std::string &device) = nullptr;
  // The family's part of the main loop's wait: -1 to go on with the plain
  // wait for what is left of msec, else the result to return.
  int (*poll)(Reader &r, int &msec) = nullptr;
  // The start-up dialogue: 0 when the reader is ready.
  int (*init)(Reader &r, int force) = nullptr;
  // The identifier of a card event.
  std::optional<std::string> (*card_id)(Reader &r, const mifare_response &intro) = nullptr;
  // Asks the reader once whether a card is there (the reply is queued).
  void (*ask_card)(Reader &r) = nullptr;
  // Drives the outputs for the relay state already worked out.
  int (*relay)(Reader &r, int &duration, const char *cmd) = nullptr;
  void (*beep)(Reader &r, int msec) = nullptr;
  int (*display_clear)(Reader &r) = nullptr;
  void (*display_text)(Reader &r, int rowbyte, int col, std::span<const std::uint8_t> bytes) = nullptr;
  int (*set_clock)(Reader &r, std::time_t datestamp) = nullptr;

  // Names of command and status codes for log lines.
  std::span<const CodeName> commands = {};
  const char *command_fmt = nullptr;  // for codes not in the table
  int command_mask = 0;               // the part of a code the table is searched by
  std::span<const CodeName> statuses = {};
};

// --- the registry ------------------------------------------------------------

// Every family, in the order their device types are listed to the user.
std::span<const ReaderFamily *const> reader_families();
// The family and device type a mifare_devicetype value names; NULLs when none.
struct FoundType {
  const ReaderFamily *family = nullptr;
  const DeviceType *type = nullptr;
};
FoundType find_device_type(std::string_view name);
// The family a device type names; NULL when none.
const ReaderFamily *family_named(std::string_view device_type);
// The device type that names the family itself ("WIEGAND" rather than the
// older "WEIGAND"; "EL3000" for the family shown as TE3000): how the
// simulator, the fuzzing seeds and the tests call a family.
const char *family_key(const ReaderFamily &family);
// The families a scan tries, in order.
std::vector<const ReaderFamily *> probe_order();

// --- protocol facts shared with the installer tools --------------------------

// XOR of the bytes.
std::uint8_t xorsum(std::span<const std::uint8_t> bytes);

// Line speeds by index, and the per-byte read time-out at each.
struct LineSpeed {
  int baud;
  int waitratio;  // ms per byte: 300 doubled per step down, / 256, + 1
};
extern const LineSpeed bauds[11];
// The index of a speed in bauds, or -1.
int speed_index(int baud);

// The console text of an I/O error (errno, or Reader::kHangup for a line
// that ended); NULL for errors without one ("ERR# %lu").
const char *io_error_text(int error);
// The console line for an I/O error, without its line end: the text above,
// or "ERR# " and the number.
std::string io_error_line(int error);

// What opening a port says: "Opening comm device PATH\n" before, and after a
// failure "Failed to open comm device PATH", "Can't get state!" or "Can't set
// state!" (no line end); empty for a port that opened.
std::string opening_text(std::string_view device);
std::string open_failure_text(platform::SerialPort::OpenStage stage, std::string_view device);
// Why a port could not be opened, in a line for the console: what failed,
// the port, the system's reason and, where there is one, the usual mend
// ("cannot open the reader's port /dev/ttyUSB0: Permission denied (the
// door's user needs the group dialout)").
std::string open_failure_reason(platform::SerialPort::OpenStage stage, std::string_view device, int error);
