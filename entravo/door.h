// The door: what one door controller owns (its reader, its database, its card
// cache and its health) and the main loop that waits on the reader, the
// database and the display together and handles what arrives by its kind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "db.h"
#include "mifare/reader.h"
#include "runstate.h"
#include "settings.h"
#include "status.h"

// The prompt of each door mode and where it starts on the display.
struct Prompts {
  std::string msg[3];
  int mpos[3] = {};

  explicit Prompts(const PromptSettings &settings);
  void show(Reader &reader, DoorMode mode) const;
};

// When the periodic work of the main loop is due, on the monotonic clock.
struct Deadlines {
  // The maintenance pass: the reader's clock and display refreshed and the
  // database connected anew. About a minute after start, then every six
  // minutes.
  static constexpr std::uint64_t kFirstMaintenanceMs = 60000;
  static constexpr std::uint64_t kMaintenanceMs = 360000;
  // The nightly-run call: about ten seconds after start, then every six
  // minutes, never within the quiet time after a card.
  static constexpr std::uint64_t kFirstNightrunMs = 10200;
  static constexpr std::uint64_t kNightrunMs = 360200;
  // After a card the door keeps its database connection this long before an
  // idle door without a channel lets it go.
  static constexpr std::uint64_t kCardQuietMs = 3000;

  std::uint64_t maintenance = 0;
  std::uint64_t nightrun = 0;
  std::uint64_t card_quiet_until = 0;  // 0: no card since the last idle disconnect

  void start(std::uint64_t now);
};

class Door {
 public:
  // The door runs on its settings, read and checked by main; it keeps its
  // own copy, which its modules refer to.
  explicit Door(EntravoSettings settings);
  Door(const Door &) = delete;
  Door &operator=(const Door &) = delete;

  // The database side of start-up: the card cache, the channel and its
  // connection, the door's mode. 1 when the mode could not be read.
  int setup();
  // The door's first screen, the main loop until a stop, and the orderly
  // stop. The exit status: 0, or what a fault of the reader asks for.
  int run();

  // Opens the door on a notification; "DELTA" (the door's mode changed)
  // only brings the relay to the new mode's rest state. 1 when the door's
  // mode could not be read afterwards.
  int remote_open_door(const std::string &why);
  // Decides a card and plays the answer on the reader.
  void swipe(const std::string &cardserial);

  // What the door needs of its display (the tray); unset without one: the
  // descriptors that say it has events to run, and the pump that runs them
  // (once per pass, and whenever those descriptors wake a wait).
  struct Display {
    std::function<std::vector<int>()> fds;
    std::function<void()> pump;
  } display;

  // Asks the loop to stop in order (the tray's Exit, a stop signal); the
  // current pass ends first.
  StopRequest stop;

  const EntravoSettings settings;
  Status status;
  DoorMode doormode = DoorMode::active;
  Reader reader{status, doormode};
  Database db{settings.database, settings.swipe, status, doormode};
  CardCache cache;
  Prompts prompts{settings.prompts};
  Deadlines deadlines;

 private:
  void pass();
  // Waits up to msec on the reader, the database and the display together:
  // clicks on the tray are answered as they come, and the wait ends early for
  // reader input or a notification. 1 when one of those is waiting.
  int wait(int msec);
  // Sleeps msec, answering the display meanwhile (the player's pauses, the
  // wait for a card to be taken away).
  void idle(int msec);
  // False for a card the reader could not finish reading (nothing decided).
  bool handle_card(const std::string &name);
  void after_presentation(const std::string &name);
  void periodic(std::uint64_t now);
  // The orderly stop: the reader shows the locked prompt, the database and
  // the cache are closed, the status says "terminated".
  void orderly_stop();
  // A notification waiting to be handled (taken now if the database has one).
  bool notification_waiting();
  int play(const std::vector<std::string> &program, const std::string &cardserial, bool database_program);

  std::optional<Notification> pending_;
  bool lost_database_ = false;  // the maintenance pass could not reconnect
};
