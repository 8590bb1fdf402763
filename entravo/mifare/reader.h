// The card reader driver of the door controller: one Reader object owns the
// serial link to the reader, the frames of its family, set-up and detection,
// card identifiers and the reader's outputs (relay, backlight, lamps, beeper,
// display, clock).
//
// Everything runs on the door controller's one thread. The door makes one
// Reader and passes it to what needs it; tests make a fresh one each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "entravo/doormode.h"
#include "entravo/mifare/settings.h"
#include "platform/serial_port.h"

class Status;
class StopRequest;
struct ReaderFamily;
struct FamilyState;

// Flags of mifare_get_response. A negative value takes the first queued
// reply whatever its command.
enum {
  RESP_NOWAIT = 0x200,       // do not wait up to 400 ms for the first byte
  RESP_QUEUED_ONLY = 0x400,  // only look in the queue, never read the port
  RESP_PEEK = 0x800,         // hand out the reply but leave it queued
};

// A command for the reader: its code and data bytes. The family frames it.
struct Command {
  int code = 0;
  std::vector<std::uint8_t> data;
};

// One reader reply or event.
struct mifare_response {
  std::uint16_t len = 0;       // the length as the family's frame states it
  std::uint16_t deviceid = 0;  // SL500 device id; 0 for the others
  std::uint16_t cmd = 0;       // the command the reply answers (1 for readers that only send)
  std::uint8_t status = 0;     // the reader's status byte, 0 = success
  std::vector<std::uint8_t> data;

  std::size_t size() const { return data.size(); }
  std::string_view text() const { return {reinterpret_cast<const char *>(data.data()), data.size()}; }
};

// What the reader has to tell the door: a card with its identifier, or any
// other reply (late answers, answers to polls, card events with an error).
struct CardPresented {
  std::string id;
};
struct ReaderReply {
  mifare_response reply;
};
using ReaderEvent = std::variant<CardPresented, ReaderReply>;

// How set-up ended. Only the door's main decides what to print and whether
// to end the program.
enum class SetupOutcome {
  Ready,       // a reader port is open and the reader was set up
  NoReader,    // no port could be opened (or no reader found)
  ReportDone,  // the installer's report ran: end with status 0
};
struct SetupResult {
  SetupOutcome outcome = SetupOutcome::NoReader;
  // NoReader: why there is no reader (the port and the system's reason).
  std::string message;
};

// A fault that ends the door: the reader is gone, or the driver was asked to
// do what its family cannot.
struct ReaderFault {
  int exit_code = 0;
  std::string message;
};

class Reader {
 public:
  // The reader reports its health into status and reads the door's mode
  // for its relay rules. Set-up takes its settings anew; a reader opened
  // without set-up (tests, tools) works with these.
  Reader(Status &status, const DoorMode &doormode, ReaderSettings settings = {});
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // --- set-up ---------------------------------------------------------------

  // Opens the port that the settings name (scanning ports and families when
  // asked) and brings the reader into a known state; or, for ":report:",
  // runs the installer's report.
  SetupResult mifare_setup(ReaderSettings settings);
  // Closes the port, putting its settings back.
  void mifare_shutdown();

  // Opens a port at a speed index of bauds (-1: the family's speed) for the
  // family already chosen. 0, or -1 after a message.
  int openserial(const char *commdevice, int baudspeed);
  // Chooses the family, with a fresh working state (set-up does; tests
  // choose it themselves).
  void select_family(const ReaderFamily *f);
  // The family's fixed settings: card-event command, display, control lines.
  void reader_settings();
  // The family's start-up dialogue: 0 when the reader is ready.
  int readerinit(int force);

  // --- the main loop's side ---------------------------------------------------

  // Waits up to msec for the reader or one of the outside descriptors (the
  // database socket, the display connection). 1 when something is waiting,
  // else 0. Also switches the relay back when its time is up and polls the
  // readers that must be asked for cards.
  int mifare_waitforinput(int msec, std::span<const pollfd> outside = {});
  // The next event the reader has, without waiting for one.
  std::optional<ReaderEvent> next_event();
  // True while reader input waits to be taken (a queued reply, bytes read).
  bool input_pending() const;

  // --- replies and commands ---------------------------------------------------

  // The queued reply to command cmd (see the RESP_ flags), or nothing.
  std::optional<mifare_response> mifare_get_response(int cmd, int flags);
  // Sends a command and collects what the reader answers.
  void sendbuf(const Command &command);
  // Sends a command with retries: 0, the reader's non-zero status, or -1 when
  // no reply came.
  int sendcmd(const Command &command);
  // Logs a failed reply with the caller's source place.
  void mifare_perror_raw(const char *file, int line, const char *func, const mifare_response &resp);
  const char *cmdname(int n);
  const char *statusname(int n);

  // --- card identifiers -------------------------------------------------------

  // The identifier of a card event, or nothing.
  std::optional<std::string> mifare_getcardid(const mifare_response &intro);
  // 1 while the card called name is still in front of the reader.
  int mifare_card_still_here(const std::string &name);
  // 1 when another card than name has been presented.
  int mifare_different_card(const std::string &name);
  // An identifier from a text card number (ASCII readers, EL3000 numbers).
  std::optional<std::string> ascii_munge(std::string_view text);

  // --- outputs ------------------------------------------------------------------

  // Relay and backlight: cmd is a switch string ("*" rest state, "+"/"-" on/off
  // for the letters that follow, "r" relay, "b" backlight); duration in tenths
  // of a second. 0 on success.
  int mifare_relay_backlight(int duration, const char *cmd);
  void mifare_beep(int msec);
  int mifare_displayclr();
  void mifare_displaystr(int row, int col, const char *msg);
  void mifare_displaybig(int col, const char *msg);
  int mifare_setclock(std::time_t datestamp);

  // --- the link -------------------------------------------------------------------

  // 1 when a reader byte is waiting (kept for the next readbyte), else 0
  // after msec.
  int waitforinput(int msec);
  // One byte within the per-byte time-out, or -1.
  int readbyte();
  // A byte that has arrived already, or -1 (no waiting).
  int byte_now();
  // A byte within timeout_ms from the look-ahead, the test source or the
  // port, or -1; a hang-up or port error is noted on the way.
  int take_byte(int timeout_ms);
  // Waits as the plain link wait does.
  int mifare_delay(int msec) { return waitforinput(msec); }
  // The one-shot relay timer.
  void settimeout(int msecs);
  int gettimeout();
  // Reports an I/O error (errno, or kHangup for a line that ended).
  static constexpr int kHangup = -1;
  void winioerror(int error);

  // --- the door's view --------------------------------------------------------

  int mifare_seecard_cmd() const { return seecard_cmd; }
  bool mifare_reader_has_display() const { return has_display; }
  // The port's descriptor for a wait, -1 when none.
  int fd() const;
  // True while the door may go on: no stop was asked for and the reader is
  // not gone.
  bool running() const;

  // Run once per wait and per command sent, to keep the tray answering while
  // the reader is busy. Set by the door.
  std::function<void()> event_pump;
  // The door's stop request: the reader's waits and retries end once it is
  // made. Set by the door; without one only a fault stops the reader.
  const StopRequest *stop_request = nullptr;
  // Stands in for the port when set: the next byte, or -1 when there is none
  // (no waiting). Fuzz targets feed the frame layer this way.
  std::function<int()> byte_source;

  // --- state (the family files and tests work on it) -------------------------

  Status &status;
  const DoorMode &doormode;
  ReaderSettings settings;

  // the link
  platform::SerialPort port;
  int source_lookahead = -1;         // a byte the byte source already gave
  int waitratio = 10;                // per-byte read time-out, ms
  std::uint32_t timer_deadline = 0;  // of the one-shot timer (32-bit ms clock)
  bool timer_armed = false;
  bool vanished = false;  // the device went away while open
  bool modem_lines_warned = false;
  std::uint32_t clock_skew = 0;     // added to the 32-bit clock (tests move it near the wrap)
  std::span<const pollfd> outside;  // what the main loop's wait also watches
  bool outside_woke = false;

  // frames and the queue
  std::vector<std::uint8_t> rx;  // bytes read, not yet framed
  std::deque<mifare_response> responses;
  int seq = 0;                     // sequence number of the last frame (sequenced families)
  std::array<int, 8> seqbuffer{};  // command code sent with each sequence number
  int sendcnt = 0;
  int max_tries = 20;
  int successes = 0;          // run of command successes (1..100) or failures (0..-100)
  int mifare_noisecount = 0;  // stray bytes since the door last reset the count
  bool debugmsgs = true;
  std::vector<std::uint8_t> last_frame;  // the last frame written, as on the wire
  char cmdname_buf[32] = {};
  char statusname_buf[32] = {};

  // set-up
  std::string open_failure;  // why the last port that failed to open did
  const ReaderFamily *family = nullptr;
  std::unique_ptr<FamilyState> family_state;  // the family's own, when it keeps any
  int seecard_cmd = -1;
  bool has_display = false;
  std::string dtrrts;  // control-line pattern; empty when not used

  // card identifiers
  std::optional<std::string> gotcard;

  // outputs
  int relay_status = 0;                       // bit 0 backlight, bit 1 relay, bit 2 relay by command
  std::optional<std::string> reader_display;  // what the display shows, one write per line

  // The fault that must end the door, once there is one.
  std::optional<ReaderFault> fault;

  // --- shared by the core and the family files -------------------------------

  // The working state of the chosen family, as that family defines it.
  template <typename State>
  State &state_of()
  {
    return static_cast<State &>(*family_state);
  }

  enum class Input { None, Byte, Outside };
  // The link wait: a reader byte, an outside descriptor, or nothing.
  Input wait_input(int msec);
  // One frame from what the reader sent, or nothing.
  std::optional<mifare_response> readmsg();
  void check_relay_timer();
  std::uint32_t now32() const;
  // Ends the door with this status and message (the door's main prints it).
  void fail(int exit_code, std::string message);
  // Writes bytes as they are, without framing.
  void write_raw(std::span<const std::uint8_t> bytes);
  // Sends the command and takes its reply; when it is missing or has a
  // non-zero status, sends it once more.
  std::optional<mifare_response> exchange_retry_once(const Command &command);
  // The polling loop of readers that must be asked for cards: about every
  // 200 ms ask() sends, in between the port is watched. -1 when msec ran out
  // without input, else 1.
  int poll_loop(int &msec, const Command &ask);
  // Applies the control-line pattern for the relay state to the modem lines
  // of a port (the reader's own, or a relay board's).
  void drive_lines(platform::SerialPort &lines, const char *cmd);
  // Line-driven relay: the pattern's lines, and the timer for the duration;
  // on the reader's port unless another is given.
  int relay_by_lines(int &duration, const char *cmd);
  int relay_by_lines(platform::SerialPort &lines, int &duration, const char *cmd);
  // The relay timer rule of readers with a relay time of their own.
  void relay_timer_rule(int &duration, int zero_becomes);
  // The lamp index of the relay state.
  int lamp_index() const;

 private:
  void collect(int want);
  void count_noise(std::span<const std::uint8_t> bytes, void (*echo)(std::span<const std::uint8_t>));
  void mirror_append(const char *msg);
  std::optional<std::string> card_id(const mifare_response &intro);
  void name_reader(const std::string &port);
  // Set-up's ways to a reader: the configured port, a scan of ports (and
  // families), and the installer's report of every port.
  SetupResult open_configured();
  SetupResult scan_for_reader();
  SetupResult installer_report();
  // Chooses the family, opens port_name for it and runs its start-up
  // dialogue (the probing one when probing): whether the reader answered,
  // the port opened but nothing answered, or the port could not be opened.
  enum class Tried { Ready, NoAnswer, NotOpened };
  Tried try_family(const std::string &port_name, const ReaderFamily *f, bool probing);
  // What a found reader shows: its port on the display, backlight on.
  void greet(const std::string &port_name);
};

// Logs a failed reply with the caller's source place.
#define mifare_perror(reader, resp) (reader).mifare_perror_raw(__FILE__, __LINE__, __func__, (resp))
