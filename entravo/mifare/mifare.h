// The card reader driver of the door controller: the serial link to the
// reader, the frames of each reader family, reader set-up and detection, card
// identifiers and the reader's outputs (relay, backlight, lamps, beeper,
// display, clock).
//
// Everything runs on the door controller's one thread. Replies and card
// identifiers handed out here are tracked memory of the common library; the
// caller frees them with mem_free.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "entravo/runstate.h"  // doormode, server_running

// One reader reply or event. The data bytes follow the header in the same
// allocation and are always followed by a NUL, so a text payload can be used
// as a C string.
struct mifare_response {
  mifare_response *next;  // NULL in every reply handed out of the queue
  char *notify;           // a database notification: its text (in data); else NULL
  std::uint16_t len;      // the length as the family's frame states it
  std::uint16_t deviceid; // SL500 device id; 0 for the others
  std::uint16_t cmd;      // the command the reply answers (1 for unframed readers)
  std::uint8_t status;    // the reader's status byte, 0 = success
  std::uint16_t size;     // how many data bytes follow (not counting the NUL)
  unsigned char data[];
};

// Flags of mifare_get_response. A negative value takes the first queued
// reply whatever its command.
enum {
  RESP_NOWAIT = 0x200,      // do not wait up to 400 ms for the first byte
  RESP_QUEUED_ONLY = 0x400, // only look in the queue, never read the port
  RESP_PEEK = 0x800,        // hand out the reply but leave it queued
};

// The reader families.
enum readermode {
  RM_NULL = 0,
  HengYu805 = 1,
  SL500 = 2,
  ASCII_READER = 3,
  WEIGAND26 = 4,
  CV5600 = 5,  // device type "TE5000"
  CN5600 = 6,
  EL3000 = 7,  // device types "EL3000" and "CV5500"
  BINARY_READER = 8,
};
using readermode_t = enum readermode;

// The family in use, and its display names indexed by family.
extern readermode_t &readermode;
extern const char *const readermodenames[9];

// Non-zero when the reader has a text display (HY805).
extern int &mifare_reader_has_display;
// The command code of the family's card-present event.
extern int &mifare_seecard_cmd;
// Bytes the reader sent outside its frames since the main loop last reset it.
extern int &mifare_noisecount;
// Run of consecutive command successes (1..100) or failures (0..-100).
extern int &successes;
// What the display shows since it was last cleared, one write per line; NULL
// when cleared.
extern char *&reader_display;

// Set-up: reads the reader settings, opens the port (scanning ports and
// families when asked) and brings the reader into a known state. 0 when a
// reader port is open, -1 when none could be opened. Ends the program (exit
// code 1) on a setting it cannot work with, and in report mode (exit code 0).
int mifare_setup();
// Closes the port, putting its settings back.
void mifare_shutdown();

// The main loop's wait: up to msec milliseconds; 1 when a reply, card event,
// byte or database notification is waiting. Also runs the event pump once,
// switches the relay back when its time is up and polls the readers that must
// be asked for cards.
int mifare_waitforinput(int msec);
// Waits as the plain link wait does (no polling, no event pump).
int mifare_delay(int msec);

// The queued reply to command cmd (see the RESP_ flags), or NULL.
mifare_response *mifare_get_response(int cmd, int flags);
// Logs a failed reply with the caller's source place.
void mifare_perror_raw(const char *file, int line, const char *func, const mifare_response *resp);
#define mifare_perror(resp) mifare_perror_raw(__FILE__, __LINE__, __func__, (resp))

// The card identifier of a card event (consumed on every path), or NULL. A
// database notification gives "N_" followed by its text.
char *mifare_getcardid(mifare_response *intro);
// 1 while the card called name is still in front of the reader.
int mifare_card_still_here(const char *name);
// 1 when another card than name has been presented.
int mifare_different_card(const char *name);

// Relay and backlight: cmd is a switch string ("*" rest state, "+"/"-" on/off
// for the letters that follow, "r" relay, "b" backlight); duration in tenths
// of a second. 0 on success.
int mifare_relay_backlight(int duration, const char *cmd);
void mifare_beep(int msec);
int mifare_displayclr();
void mifare_displaystr(int row, int col, const char *msg);
void mifare_displaybig(int col, const char *msg);
int mifare_setclock(std::time_t datestamp);

// Hooks the door controller sets. With none set there is no database and no
// GUI.
//  - notify source: a new notification text (tracked memory, the driver frees
//    it) or NULL; asked by every reader wait;
//  - database socket: the descriptor the waits watch together with the port,
//    so that a notification ends a wait at once; -1 for none;
//  - event pump: run once per wait and per command sent, to keep the tray
//    responsive; a close request there clears server_running.
void mifare_set_notify_source(std::function<char *()> source);
void mifare_set_db_socket(std::function<int()> socket);
void mifare_set_event_pump(std::function<void()> pump);

// Runs the event pump once. Waits outside the driver that may last longer
// than a pass (the swipe's database waits) call it too.
void mifare_pump_events();
