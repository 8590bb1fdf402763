// The reader driver's inner workings, shared by the common core and the
// family files. Not for the door controller's other modules (they use
// mifare.h); tests include it to reach the link and the frame layer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "entravo/mifare/mifare.h"
#include "platform/serial_port.h"
#include "quill/qcdebug.h"

// How the reader is connected. The network kind is reserved: nothing selects
// it yet.
enum connecttype_t { CT_NULL = 0, CT_tty, CT_udp };

constexpr std::size_t kIbufSize = 1600;
constexpr std::size_t kObufSize = 300;

struct ReaderFamily;

// The whole state of the driver: one instance for the program, reset by tests.
struct MifareState {
  // --- the link ---
  platform::SerialPort port;
  connecttype_t connecttype = CT_NULL;
  int lastchar = -1;           // a byte a wait already took, or -1
  int waitratio = 10;          // per-byte read time-out, ms
  std::uint32_t tv = 0;        // deadline of the one-shot timer (32-bit ms clock)
  int timerrunning = 0;
  char *notifz = nullptr;      // a notification a wait fetched, not yet queued
  bool vanished = false;       // the device went away while open
  bool modem_lines_warned = false;
  std::uint32_t clock_skew = 0;  // added to the 32-bit clock (tests move it near the wrap)

  // --- frames and the queue ---
  unsigned char ibuf[kIbufSize] = {};
  std::size_t ilen = 0;        // bytes of the frame in ibuf
  unsigned char obuf[kObufSize] = {};
  mifare_response *responses = nullptr;
  int cv_seq = 0;
  int cv_seqbuffer[8] = {};
  int sendcnt = 0;
  int max_tries = 20;
  int successes = 0;
  int mifare_noisecount = 0;
  int mifare_seecard_cmd = -1;
  int debugmsgs = 1;
  std::vector<std::uint8_t> last_frame;  // the last frame written, as on the wire

  // --- set-up ---
  readermode_t readermode = RM_NULL;
  int readerformat = 0;
  int mifare_reader_has_display = 0;
  std::string dtrrts;          // control-line pattern; empty when not used
  int weigandboundary = -5;

  // --- card identifiers ---
  char *gotcard = nullptr;
  bool formats_ready = false;
  std::string munge_format;    // ready-to-use printf formats (checked, portable)
  std::string weigand_format;  // "MX6"/"MX8" kept as they are
  std::string ascii_format_raw, ascii_format;

  // --- outputs ---
  int relay_status = 0;        // bit 0 backlight, bit 1 relay, bit 2 relay by command
  char *reader_display = nullptr;

  // --- polling state of the waits ---
  int cn_countdown = 300;
  int cn_misses = 0;
  int el_readmode_sendcnt = -1;

  // --- hooks ---
  // Stands in for the port when set: the link takes the reader's bytes from
  // here (the next byte, or -1 when there is none) and never waits, so that
  // a test or a fuzzing target can feed the frame layer a byte stream.
  std::function<int()> byte_source;
  std::function<char *()> notify_source;
  std::function<int()> db_socket;
  std::function<void()> event_pump;

  char cmdname_buf[32] = {};   // cmdname/statusname of codes not in the tables
  char statusname_buf[32] = {};
};

extern MifareState mifare_state;

// Frees what the state owns, closes the port and starts afresh (hooks too).
void mifare_reset();

// --- the family interface ---------------------------------------------------

struct CodeName {
  int code;
  const char *name;
};

// One reader family: its framing, start-up dialogue, card event and outputs.
// Families without a feature leave its pointer NULL.
// A member left out of a family's table means the family lacks it.
struct ReaderFamily {
  readermode_t mode = RM_NULL;
  int seecard_cmd = -1;
  int has_display = 0;
  const char *dtrrts_default = nullptr;  // NULL: the family drives no control lines
  int fixed_baud = 0;          // 0: the configured speed or default_baud
  int default_baud = 9600;

  // Reads one frame into ibuf (after the start has been found); false when
  // there is none.
  bool (*read_frame)(MifareState &st) = nullptr;
  // Builds a reply from the frame in ibuf.
  mifare_response *(*store)(MifareState &st) = nullptr;
  // Frames the command prepared in obuf into wire; false when the family
  // takes no commands.
  bool (*frame)(MifareState &st, std::vector<std::uint8_t> &wire) = nullptr;
  // The command code of the command prepared in obuf; -1 when unknown.
  int (*command_code)(const MifareState &st) = nullptr;
  // The family's part of the main loop's wait: -1 to go on with the plain wait
  // for what is left of msec, else the result to return.
  int (*poll)(MifareState &st, int &msec) = nullptr;
  // The start-up dialogue: 0 when the reader is ready.
  int (*init)(MifareState &st, int force) = nullptr;
  // The identifier of a card event (consumes it).
  char *(*card_id)(MifareState &st, mifare_response *intro) = nullptr;
  // Asks the reader once whether a card is there (the reply is queued).
  void (*ask_card)(MifareState &st) = nullptr;
  // Drives the outputs for the relay state already worked out.
  int (*relay)(MifareState &st, int &duration, const char *cmd) = nullptr;
  void (*beep)(MifareState &st, int msec) = nullptr;
  int (*display_clear)(MifareState &st) = nullptr;
  void (*display_text)(MifareState &st, int rowbyte, int col, const unsigned char *bytes,
                       std::size_t n) = nullptr;
  int (*set_clock)(MifareState &st, std::time_t datestamp) = nullptr;

  const CodeName *commands = nullptr;  // command names for log lines
  std::size_t ncommands = 0;
  const char *command_fmt = nullptr;  // for codes not in the table
  int command_mask = 0;               // the part of a code the table is searched by
  const CodeName *statuses = nullptr;  // status names (HY805 only)
  std::size_t nstatuses = 0;
};

// The family of a mode; NULL for RM_NULL.
const ReaderFamily *family_of(readermode_t mode);
const ReaderFamily *current_family();

// --- the link ---------------------------------------------------------------

int openserial(const char *commdevice, int baudspeed);
int waitforinput(int msec);
int readbyte();
void settimeout(int msecs);
int gettimeout();
void winioerror();
// winioerror for a given error number; kHangup for a line that ended.
constexpr int kHangup = -1;
void winioerror_code(int error);
// The 32-bit millisecond clock the timer runs on.
std::uint32_t mifare_now32();

extern const int bauds[11];

int open_networkreader_connection(const char *commdevice);
char *recv_networkreader_packet();
int send_networkreader_packet(const unsigned char *buff, int bufflength);
int close_networkreader_connection();

// --- frames, queue and commands ----------------------------------------------

const char *readmsg();
void sendbuf();
int sendcmd();
int xorsum(const unsigned char *p, int l);
void form_sl500cmd0(int cmdcode);
void form_sl500cmd1(int cmdcode, int data);
// Prepares a CV-family command in obuf.
void form_cvcmd(int cmdcode, std::initializer_list<std::uint8_t> data);
// Prepares an HY805 command in obuf (LEN = data + 2).
void form_hy805cmd(int cmdcode, const std::uint8_t *data, std::size_t n);
void form_hy805cmd(int cmdcode, std::initializer_list<std::uint8_t> data);
const char *cmdname(int n);
const char *statusname(int n);

// A reply with n data bytes (zeroed, NUL after them).
mifare_response *new_response(std::size_t n);
// The reply of a family that only sends (Wiegand, ASCII, BINARY): the bytes
// read, with command 1 and status 0.
mifare_response *store_unframed(MifareState &st);
// A copy of a reply (not linked).
mifare_response *copy_response(const mifare_response *r);
void free_response(mifare_response *r);
void queue_append(mifare_response *r);
void queue_push_front(mifare_response *r);
// The relay timer: switches the outputs back when it has run out.
void check_relay_timer();
// Asks the notification hook; NULL when none is set.
char *fetch_notification();
// Counts a stray byte.
void count_noise();

// --- set-up -----------------------------------------------------------------

void reader_settings();
int readerinit(int force);
// The ports a scan tries: mifare_scan_ports, else the existing /dev/ttyS*,
// /dev/ttyUSB*, /dev/ttyACM*.
std::vector<std::string> scan_candidates();

// --- card identifiers and formats ------------------------------------------

extern const int numbits[256];
char *ascii_munge(const unsigned char *form);
// Checks and translates the three identifier formats; false (after a message
// naming the setting) when one cannot be used safely.
bool load_card_formats();
// The checked printf format for one kind of argument list, or an error text.
enum class FormatKind { Munge, Ascii, Wiegand };
bool translate_format(FormatKind kind, const std::string &in, std::string &out, std::string &why);
// "Mx"/"Mv"/"M?" + lower-case hex of the bytes.
char *hex_identifier(const char *prefix, const unsigned char *bytes, std::size_t n);
void log_cardid(const char *id);

// --- outputs ----------------------------------------------------------------

// Applies the control-line pattern for the relay state (line-driven families).
void drive_lines(MifareState &st, const char *cmd);
// Line-driven relay: the pattern's lines, and the timer for the duration.
int relay_by_lines(MifareState &st, int &duration, const char *cmd);
// The lamp index of the relay state.
int lamp_index(const MifareState &st);

// --- console output ---------------------------------------------------------

// printf to standard output and flush (our own formats only).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Raw bytes to standard output, flushed.
void out_bytes(const void *bytes, std::size_t n);
// Flushes and ends the program.
[[noreturn]] void mifare_exit(int code);

#define MDEBUG(level, ...) \
  do { \
    if (mifare_state.debugmsgs) \
      QDEBUG(level, __VA_ARGS__); \
  } while (0)
#define MERROR_DEBUG(...) \
  do { \
    if (mifare_state.debugmsgs) \
      QERROR(__VA_ARGS__); \
  } while (0)

// --- shared by the families ---------------------------------------------------

// The polling loop of readers that must be asked for cards: every 200 ms or so
// send_poll() asks, in between the port is watched. -1 when msec ran out
// without input (the caller goes on with the plain wait), else 1.
int poll_loop(MifareState &st, int &msec, void (*send_poll)());
// Writes bytes to the port without framing.
void write_raw(const std::uint8_t *bytes, std::size_t n);
// Sends the command in obuf and takes its reply; when the reply is missing or
// has a non-zero status, sends it once more.
mifare_response *exchange_retry_once(int cmd);
// The relay timer rule of the readers with a relay time of their own: while
// the door is held unlocked a zero duration becomes zero_becomes and the timer
// renews it every 5 s; a given duration is renewed just before the reader's
// own time runs out, and the reader is given one tenth more.
void relay_timer_rule(MifareState &st, int &duration, int zero_becomes);
