// The door-message feed: the database connection (on the database layer,
// pgconn: made in the background, every statement bounded), the LISTEN on
// the door message channel and on "shutdown", the fetch of the door messages
// not yet seen, and the door message made of each row for the popup queue.
// Driven by the frame loop through waitfornotify; no thread of its own, and
// nothing in it waits longer than the frame loop asks: a server that hangs
// never holds the notifier, its tray or its stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "doormessage.h"
#include "frameloop.h"
#include "pgconn/connection.h"
#include "repeats.h"
#include "seen.h"
#include "settings.h"

namespace popup {

// The fetch text with the id put in as a number.
std::string formatQuery(const std::string &query, std::int64_t id);

// The colour of a text when the door message gives none that can be read:
// white, which shows on the popups' black as on a desktop's usual colours.
inline constexpr long kDefaultTextColour = 0xFFFFFF;

// The door-message colour: hexadecimal RRGGBB (one to six digits, either
// case, after an optional "#" or "0x"; blanks around it allowed). Empty, NULL
// or anything else gives kDefaultTextColour: a bad colour must not hide the
// text (black on black).
long readColour(const char *text);

// A door message id or door id as a column gives it: the whole number at the
// start, as atoi reads it, but 64 bits wide; nothing when there is no number
// or it does not fit.
std::optional<std::int64_t> readId(const char *text);

// How long the fetch may take before the connection is given up (and made
// again in the background): a server that stops answering is noticed, and a
// fetch of a few thousand rows takes milliseconds.
inline constexpr std::chrono::milliseconds kFetchTimeout{10000};

class Feed {
 public:
  // Takes a door message for its popup; false when it cannot take more now
  // (the row stays in the database and is fetched again once `room` says so).
  using Deliver = std::function<bool(DoorMessage)>;
  using Room = std::function<bool()>;

  // `stop` is set by a "shutdown" notification; nothing is started once it
  // is asked for.
  Feed(const DisplaySettings &s, FeedSettings fs, StopRequest &stop, Deliver deliver, Room room = {},
       std::FILE *out = stdout, std::FILE *err = stderr);
  ~Feed();
  Feed(const Feed &) = delete;
  Feed &operator=(const Feed &) = delete;

  // Called when the state changes: working or not, and the state in words
  // (see status()).
  using StatusListener = std::function<void(bool ok, const std::string &status)>;

  // Starts connecting now, with the configured parameters, giving up a
  // connection there is; the connection then comes (and comes again after a
  // loss, or a second after a failed attempt) in the background. A failure
  // is said on standard error, once while it repeats, then counted, until
  // another comes or the connection is back.
  void ConnectDB();
  // Closes the connection, if there is one; nothing reconnects.
  void disConnectDB();

  // Waits up to msecs for the database: the connection, a notification, the
  // fetch's answer; handles what came. Returns as soon as a fetch was
  // handled (with updatelast's result), else after msecs: -1 without a
  // usable connection or when stopping, 0 when nothing came.
  int waitfornotify(int msecs);

  // Turns fetched rows into door messages: the rows not seen before, in id
  // order. 0 without such rows, else 1.
  int updatelast(const pgconn::Result &res);

  // 1 when the door's messages are not shown.
  int ignoredoor(std::int64_t doorid) const;

  // The newest door message id taken; 0 before any.
  std::int64_t lastid() const { return seen_.newest(); }
  const SeenIds &seen() const { return seen_; }
  // Connected, and listening on both channels.
  bool connected() const { return db_ && db_->listening(); }
  // The connection's parameters; a change counts from the next ConnectDB.
  pgconn::Settings &connection() { return fs_.connection; }

  // The feed's state in words, for the tray: "connected to DB"; or "no
  // database connection: " and libpq's reason (the server's own words when
  // it answered); or "door messages cannot be fetched: " and the server's
  // words when the fetch fails; "connecting to DB" before the first attempt.
  const std::string &status() const { return status_; }
  bool statusOk() const { return status_ok_; }
  void setStatusListener(StatusListener listener) { status_listener_ = std::move(listener); }

  // Says how often the last error was repeated, if it was: at the end of
  // the program, so that no count is lost.
  void endRepeatedErrors() { errors_.end(); }
  // How long the feed waits between connection attempts, ms (tests make it
  // short); counts from the next ConnectDB.
  void setRetryPause(int ms) { retry_pause_ms_ = ms; }
  // How long gaps among the ids are waited for (tests make it short).
  void setSeenPolicy(SeenIds::Policy policy) { seen_ = SeenIds(policy); }
  // The feed's clock for the gaps, ms (tests may step it).
  void setClock(std::function<std::int64_t()> now) { now_ = std::move(now); }

 private:
  // One event of the connection; true when it was the fetch's answer.
  bool handle(pgconn::Event &e, int &result);
  // Sends the fetch above the floor when one is due and none is under way.
  void fetchIfDue();
  // The fetch's answer: its lines, and its rows to updatelast.
  int fetched(const pgconn::Result &answer);
  // One fetched row as a door message.
  DoorMessage rowMessage(const pgconn::Result &res, int row, std::int64_t id) const;
  // A failure of the connection: said (once while it repeats), and the state.
  void failed(const std::string &line, const std::string &reason);
  void setStatus(bool ok, const std::string &status);

  const DisplaySettings &s_;
  FeedSettings fs_;
  StopRequest &stop_;
  Deliver deliver_;
  Room room_;
  std::FILE *out_, *err_;
  RepeatedLines errors_;
  std::string status_;
  bool status_ok_ = false;
  StatusListener status_listener_;
  std::unique_ptr<pgconn::Connection> db_;
  // A connection whose LISTEN failed is closed and made again this much later.
  std::optional<pgconn::Clock::time_point> reopen_at_;
  // The fetch under way, and the query it sent.
  pgconn::Ticket fetch_ = 0;
  std::string fetch_query_;
  // Fetches due: one at once after each connect, one per notification, and
  // while rows were left in the database for want of room, when there is.
  bool freshdb_ = false;
  int notified_ = 0;
  bool holding_ = false;
  SeenIds seen_;
  std::function<std::int64_t()> now_;
  int retry_pause_ms_ = 1000;
};

}  // namespace popup
