// The display program player: plays the tune, message and relay commands that
// a validation returns (or that the cache supplies) on the reader, with their
// timings, and tells whether the door was opened.
#pragma once

#include <string>
#include <vector>

// What the player needs of the reader and the clock. The door uses the reader
// driver and the millisecond clock; tests use a fake reader with a fake clock.
class PlayerIo {
 public:
  virtual ~PlayerIo() = default;
  virtual long now() = 0;  // milliseconds since the program started
  virtual void sleep(int msec) = 0;
  virtual bool has_display() = 0;
  virtual void beep(int msec) = 0;
  virtual void displayclr() = 0;
  virtual void displaystr(int row, int col, const char *msg) = 0;
  virtual void displaybig(int col, const char *msg) = 0;
  virtual void relay_backlight(int duration, const char *cmd) = 0;
  virtual bool different_card() = 0;  // another card has been presented
};

// The digit rule of the command strings: '0'..'9' give 0..9, 'A'..'Z' 10..35,
// 'a'..'z' 36..61; blanks, control characters, bytes from 128 and ':' give 0.
int base36(int c);

// Whether a switch string leaves the relay on: "+rb" yes, "+b-r" no, "*" no.
int doorok(const char *cmd);

// The longest relay time (tenths of a second) and door wait (milliseconds): a
// day.
constexpr float kDayTenths = 864000.0f, kDayMs = 86400000.0f;

// Coded units times the relay factor, truncated, kept between none and
// at_most. The factor comes from the settings and may be any float at all
// (inf, nan, 1e30, negative): converting such a product to an int would be
// undefined.
int stretched(float units, float stretch, float at_most);

// Plays the commands in order. Returns whether the door was opened: a relay
// command with a non-zero duration that leaves the relay on, counted only
// for a database program (count_openings).
int play_program(const std::vector<std::string> &commands, PlayerIo &io, float stretch, bool count_openings);

// The programs played when the cache decides.
extern const std::vector<std::string> cache_allow_program;
extern const std::vector<std::string> cache_deny_program;
