// The door-message feed: the database connection, the LISTEN on the door
// message channel and on "shutdown", the fetch of every door message newer
// than the last one seen, and the popup (with picture and sound) made for
// each. Driven by the frame loop through waitfornotify; no thread of its own.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frameloop.h"
#include "popupwindow.h"
#include "repeats.h"
#include "settings.h"
#include "sound.h"
#include "texture.h"

namespace popup {

// The fetch, unless popup_query gives another; %d receives the last id.
inline constexpr const char *kDefaultQuery =
    "SELECT doormsg.id,doormsg.doorid,doormsg.membershipid,doormsg.memberid,doormsg.date,"
    "doormsg.message,doormsg.alerts,doormsg.state,door.name,member.image,doormsg.message2,"
    "doormsg.colour,doormsg.colour2,doormsg.soundid,doormsg.image FROM doormsg LEFT OUTER JOIN door  "
    "ON doormsg.doorid=door.id\tLEFT OUTER JOIN member ON doormsg.memberid=member.id  where "
    "doormsg.id > %d";

inline constexpr const char *kDefaultChannel = "doormsg";

// What the feed takes from the configuration once, checked at start-up.
struct FeedSettings {
  std::string channel;    // the LISTEN channel, folded to lower case as SQL folds a bare name
  std::string querytext;  // the fetch with its one integer placeholder
};

// Reads popup_listen and popup_query. The channel must be an identifier
// (letters, digits, "_" and "$", not starting with a digit or "$", at most 63
// characters); the query must hold exactly one %d (or %i) and no other
// conversion ("%%" is a percent sign). Otherwise the reason, naming the
// setting.
std::optional<std::string> readFeedSettings(FeedSettings &out);

// Why a channel name is refused, or nothing.
std::optional<std::string> checkChannel(const std::string &channel);
// Why a fetch text is refused, or nothing.
std::optional<std::string> checkQuery(const std::string &query);
// The fetch text with the last id put in as a number.
std::string formatQuery(const std::string &query, int lastid);

// The door-message colour: hexadecimal RRGGBB as strtol reads it; empty or
// not hexadecimal reads 0 (black).
long readColour(const char *text);

class Feed {
 public:
  // Fills a popup record already in the list: what PopupWindows::createWindow
  // does; a test may record the calls instead.
  using CreateWindow =
      std::function<void(PopupWindow &w, std::unique_ptr<Texture> tex, const std::string &name, long colour,
                         const std::string &message, long colour2, const std::string &alerts, int limitimage)>;

  Feed(const Settings &s, FeedSettings fs, PopupList &list, Sound &sound, CreateWindow createWindow,
       std::FILE *out = stdout, std::FILE *err = stderr);
  ~Feed();
  Feed(const Feed &) = delete;
  Feed &operator=(const Feed &) = delete;

  // Called when the connection's state changes: connected or not, and the
  // state in words (see status()).
  using StatusListener = std::function<void(bool connected, const std::string &status)>;

  // Connects with the configured parameters and listens; 0 on success, 1 on
  // failure (said on standard error; the same failure again is not said
  // again, but counted, until another comes or the connection is back).
  int ConnectDB();
  // Up to 10 attempts, a second apart; stops early when the program is
  // stopping. The result of the last attempt.
  int reConnectDB();
  // Closes the connection, if there is one.
  void disConnectDB();

  // Waits up to msecs for a notification and handles it: -1 without a usable
  // connection or when stopping, 0 when nothing came, else updatelast's
  // result.
  int waitfornotify(int msecs);

  // Turns fetched rows into popups: 0 without rows, else 1.
  int updatelast(const PGresult *res);

  // 1 when the door's messages are not shown.
  int ignoredoor(int doorid);

  int lastid() const { return lastid_; }
  bool connected() const { return conn_ != nullptr; }

  // The connection's state in words, for the tray: "connected to DB", or
  // "no database connection: " and libpq's reason (the server's own words
  // when it answered); "connecting to DB" before the first attempt.
  const std::string &status() const { return status_; }
  bool statusOk() const { return status_ok_; }
  void setStatusListener(StatusListener listener) { status_listener_ = std::move(listener); }

  // Says how often the last error was repeated, if it was: at the end of
  // the program, so that no count is lost.
  void endRepeatedErrors() { errors_.end(); }
  // How long reConnectDB pauses between attempts, ms (tests make it short).
  void setRetryPause(int ms) { retry_pause_ms_ = ms; }
  // Run every 50 ms of those pauses: the program's window events, so that
  // its tray answers (and Exit stops it) while the database is away.
  void setPump(std::function<void()> pump) { pump_ = std::move(pump); }

 private:
  // Runs the fetch above lastid and hands its rows to updatelast.
  int fetchAndShow();
  // One fetched row: ignored, or a popup with its sound.
  void showRow(const PGresult *res, int row);
  // A connection that failed: said (once while it repeats), and the state.
  void failed(const std::string &line, const std::string &reason);
  void setStatus(bool ok, const std::string &status);

  const Settings &s_;
  FeedSettings fs_;
  PopupList &list_;
  Sound &sound_;
  CreateWindow createWindow_;
  std::FILE *out_, *err_;
  RepeatedLines errors_;
  std::string status_;
  bool status_ok_ = false;
  StatusListener status_listener_;
  PGconn *conn_ = nullptr;
  bool freshdb_ = false;
  int lastid_ = 0;
  bool ignore_loaded_ = false;
  int retry_pause_ms_ = 1000;
  std::function<void()> pump_;
};

}  // namespace popup
