/*
 * Turns database notifications into door-message popups. readFeedSettings checks the configured
 * channel and fetch text once and folds the channel to lower case. Feed connects with keyword
 * parameters and LISTENs on that channel and on "shutdown". Each waitfornotify call waits on the
 * socket, reconnecting when there is none; after a notification, or on the first call after a
 * connect, it runs the fetch with lastid_ put in and hands the rows to updatelast and showRow.
 * lastid_ is the state they share: while it is 0 the rows fetched are history, and after that each
 * handled row raises it.
 */
#include "feed.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "picture.h"
#include "quill/qc.h"
#include "tga.h"

namespace popup {

namespace {

// The longest name PostgreSQL keeps whole; a longer one it would cut.
constexpr std::size_t kMaxIdentifier = 63;

// Plain ASCII ranges rather than isalpha, so the locale cannot widen what checkChannel accepts.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first configured value of the keys, or NULL.
const char *first_of(const char *key, const char *alternative = nullptr)
{
  // The first key wins whenever it is set, even to an empty string; the alternative is read only
  // when the first key is absent.
  if (const char *v = qcconfig_getvalue(key))
    return v;
  return alternative ? qcconfig_getvalue(alternative) : nullptr;
}

// A column as text: NULL, and a column the query does not have, read "".
const char *column(const PGresult *res, int row, int col)
{
  // A popup_query may return fewer columns than the default one; a column past the end then reads
  // as empty text. The row is not checked, so callers pass rows below PQntuples.
  if (col >= PQnfields(res))
    return "";
  const char *v = PQgetvalue(res, row, col);
  return v ? v : "";
}

}  // namespace

std::optional<std::string> checkChannel(const std::string &channel)
{
  if (channel.empty())
    return "popup_listen is empty: it must name the channel that announces door messages";
  if (channel.size() > kMaxIdentifier)
    return "popup_listen \"" + channel + "\" is longer than " + std::to_string(kMaxIdentifier) +
           " characters; the database would cut it";
  // channel[0] is safe here because an empty name was refused above. For example, "2door" fails
  // first_ok and "door-1" fails rest_ok.
  const bool first_ok = ascii_letter(channel[0]) || channel[0] == '_';
  const bool rest_ok = std::all_of(channel.begin(), channel.end(),
                                   [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '$'; });
  if (!first_ok || !rest_ok)
    return "popup_listen \"" + channel +
           "\" is not a channel name: letters, digits, \"_\" and \"$\", starting with a letter or \"_\"";
  return std::nullopt;
}

std::optional<std::string> checkQuery(const std::string &query)
{
  int placeholders = 0;
  // "%%" is skipped as a pair, so "%%d" is a literal "%d" and not a placeholder. For example, "id
  // > %d and t like 'a%%'" counts 1 placeholder.
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '%')
      continue;
    const char next = i + 1 < query.size() ? query[i + 1] : '\0';
    if (next == '%') {
      ++i;
      continue;
    }
    if (next == 'd' || next == 'i') {
      ++placeholders;
      ++i;
      continue;
    }
    // A lone '%' at the very end has next '\0', so the message shows "%" with nothing after it.
    // The position given is one-based.
    return "popup_query has \"%" + std::string(next ? 1 : 0, next) + "\" at character " + std::to_string(i + 1) +
           ": the only conversion it may hold is one %d for the last id (write %% for a percent sign)";
  }
  // Both zero and two placeholders are refused, so formatQuery puts the id in exactly once.
  if (placeholders != 1)
    return "popup_query must hold exactly one %d for the last id; it holds " + std::to_string(placeholders);
  return std::nullopt;
}

std::string formatQuery(const std::string &query, int lastid)
{
  // In parentheses when negative, so that a "-" before the placeholder can
  // never turn the number into a comment.
  const std::string number = lastid < 0 ? "(" + std::to_string(lastid) + ")" : std::to_string(lastid);
  std::string out;
  out.reserve(query.size() + number.size());
  // The scan matches checkQuery's, so "%%" and "%d"/"%i" mean the same here. For example, lastid
  // -5 in "id >-%d" gives "id >-(-5)" rather than "id >--5".
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && i + 1 < query.size()) {
      const char next = query[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (next == 'd' || next == 'i') {
        out += number;
        ++i;
        continue;
      }
    }
    out += query[i];
  }
  return out;
}

std::optional<std::string> readFeedSettings(FeedSettings &out)
{
  const char *listen = qcconfig_getvalue("popup_listen");
  // Only a configured query is checked (see below); the built-in kDefaultQuery is used as it
  // stands.
  const std::string channel = listen ? listen : kDefaultChannel;
  if (std::optional<std::string> bad = checkChannel(channel))
    return bad;
  // LISTEN folds a bare name to lower case; the channel is sent quoted, so
  // the folding is done here.
  out.channel.clear();
  // For example, "DoorMsg" becomes "doormsg", so the quoted LISTEN matches a NOTIFY sent with the
  // bare name.
  for (char c : channel)
    out.channel += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  const char *query = qcconfig_getvalue("popup_query");
  out.querytext = query ? query : kDefaultQuery;
  if (query)
    if (std::optional<std::string> bad = checkQuery(out.querytext))
      return bad;
  return std::nullopt;
}

// strtol in base 16 also accepts a "0x" prefix; "ff8000" reads 16744448.
long readColour(const char *text) { return text ? std::strtol(text, nullptr, 16) : 0; }

Feed::Feed(const Settings &s, FeedSettings fs, PopupList &list, Sound &sound, CreateWindow createWindow, std::FILE *out,
           std::FILE *err)
    : s_(s),
      fs_(std::move(fs)),
      list_(list),
      sound_(sound),
      createWindow_(std::move(createWindow)),
      out_(out),
      err_(err),
      errors_(err)
{
  const char *dbname = first_of("db_name", "database_name");
  // This sets status_ without calling setStatus, so the listener hears nothing until the first
  // attempt.
  status_ = std::string("connecting to ") + (dbname ? dbname : "the database");
}

Feed::~Feed() { disConnectDB(); }

int Feed::ConnectDB()
{
  const char *dbname = first_of("db_name", "database_name");
  // Keyword/value parameters: nothing configured is ever parsed as part of a
  // connection string. Absent ones are left to libpq's defaults.
  std::vector<const char *> keywords, values;
  // Only set values are passed, so libpq's defaults apply to the rest. The null pair added below
  // ends both arrays, and expand_dbname 0 keeps the database name from being read as a connection
  // string.
  auto add = [&](const char *keyword, const char *value) {
    if (value) {
      keywords.push_back(keyword);
      values.push_back(value);
    }
  };
  add("dbname", dbname);
  add("host", first_of("db_host", "database_host"));
  add("port", first_of("database_port"));
  add("options", first_of("database_opts"));
  add("user", first_of("db_username", "database_user"));
  add("password", first_of("db_password", "database_pass"));
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // Dropping an existing connection first lets ConnectDB be called directly without replacing a
  // live handle unclosed.
  if (conn_)
    PQfinish(conn_);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
  // PQconnectdbParams returns NULL only when it runs out of memory; any other failure leaves a
  // handle that carries the message.
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
    failed("Connection to database '" + std::string(dbname ? dbname : "") + "' failed: " + reason + "\n", reason);
    return 1;
  }

  for (const std::string &channel : {fs_.channel, std::string("shutdown")}) {
    char *quoted = PQescapeIdentifier(conn_, channel.data(), channel.size());
    // If escaping fails, res is NULL; PQresultStatus then reports a fatal error and the failure
    // branch below runs.
    PGresult *res = quoted ? PQexec(conn_, ("LISTEN " + std::string(quoted)).c_str()) : nullptr;
    PQfreemem(quoted);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      const std::string reason = PQerrorMessage(conn_);
      failed("LISTEN command failed: " + reason, "LISTEN " + channel + " refused: " + reason);
      PQclear(res);
      // A connection that listens on only one channel is not kept, so connected() becomes false.
      disConnectDB();
      return 1;
    }
    PQclear(res);
  }
  // freshdb_ makes the next waitfornotify fetch without waiting, which picks up rows written while
  // the connection was down.
  freshdb_ = true;
  errors_.end();
  setStatus(true, "connected to " + std::string(PQdb(conn_)));
  return 0;
}

void Feed::failed(const std::string &line, const std::string &reason)
{
  errors_.say(line);
  setStatus(false, "no database connection: " + trimmed_end(reason));
}

void Feed::setStatus(bool ok, const std::string &status)
{
  // Repeated failures with the same reason neither log nor call the listener again.
  if (ok == status_ok_ && status == status_)
    return;
  status_ok_ = ok;
  status_ = status;
  QDEBUG(40, "database: %s", status_.c_str());
  if (status_listener_)
    status_listener_(status_ok_, status_);
}

int Feed::reConnectDB()
{
  // Stays 1 when the loop stops before any attempt. With the default 1000 ms, each pause is 20
  // slices of 50 ms; a failed tenth attempt still pauses before returning.
  int result = 1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A stop must not wait for ten attempts to fail.
    if (!server_running)
      break;
    disConnectDB();
    result = ConnectDB();
    if (result == 0)
      break;
    // A signal ends the pause at once (no SA_RESTART).
    for (int left = retry_pause_ms_; left > 0 && server_running; left -= 50) {
      poll(nullptr, 0, std::min(left, 50));
      if (pump_)
        pump_();
    }
  }
  return result;
}

void Feed::disConnectDB()
{
  if (conn_)
    PQfinish(conn_);
  conn_ = nullptr;
}

int Feed::waitfornotify(int msecs)
{
  // A connection that libpq has given up on has no socket to wait on.
  auto socket = [this] { return conn_ && PQstatus(conn_) == CONNECTION_OK ? PQsocket(conn_) : -1; };
  if (!conn_)
    reConnectDB();
  int sock = socket();
  if (sock < 0) {
    reConnectDB();
    sock = socket();
    if (sock < 0)
      return -1;
  }
  if (!server_running)
    return -1;

  // Notifications may already be queued from earlier input, so these are taken before any wait.
  PGnotify *notify = PQnotifies(conn_);
  if (!notify && !freshdb_) {
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, std::max(msecs, 0));
    // EINTR counts as nothing having come, so the stop flag is checked on the way out.
    if (ready < 0 && errno != EINTR) {
      errors_.say(std::string("select() failed: ") + std::strerror(errno) + "\n");
      reConnectDB();
    } else if (ready > 0) {
      // Fails when the server has gone; the socket is then gone too, and
      // the next call reconnects.
      PQconsumeInput(conn_);
    }
    // conn_ may be NULL here after reConnectDB has failed.
    notify = conn_ ? PQnotifies(conn_) : nullptr;
    if (!notify && !freshdb_)
      return 0;
  }

  // Cleared so that a fresh connection triggers only one extra fetch.
  freshdb_ = false;
  if (notify) {
    std::fprintf(err_, "ASYNC NOTIFY of '%s' received from backend pid %d\n", notify->relname, notify->be_pid);
    std::fflush(err_);
    if (std::strcmp(notify->relname, "shutdown") == 0)
      server_running = 0;
    PQfreemem(notify);
  }
  if (!server_running)
    return -1;
  // Any notification leads to the same fetch; its payload is not read.
  return fetchAndShow();
}

int Feed::fetchAndShow()
{
  const std::string query = formatQuery(fs_.querytext, lastid_);
  PGresult *res = PQexec(conn_, query.c_str());
  const ExecStatusType status = PQresultStatus(res);
  std::fprintf(out_, "Q=\n---\n%s\n---\n", query.c_str());
  std::fprintf(out_, "RES=%d\n", static_cast<int>(status));
  std::fflush(out_);
  int result = 0;
  // Other statuses only show in the RES line, and the result is then 0.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
    result = updatelast(res);
  PQclear(res);
  return result;
}

int Feed::updatelast(const PGresult *res)
{
  const int rows = PQntuples(res);
  std::fprintf(out_, "got %d rows\n", rows);
  std::fflush(out_);
  if (rows == 0) {
    QERROR("No rows present, swipe a card");
    return 0;
  }
  if (lastid_ == 0) {
    // The first fetch since start: what is there already is history, not
    // news. Only its newest id is kept.
    int newest = std::atoi(column(res, 0, 0));
    for (int r = 1; r < rows; ++r)
      newest = std::max(newest, std::atoi(column(res, r, 0)));
    lastid_ = newest;
    QDEBUG(90, "door messages up to %d taken as history", newest);
    return 1;
  }
  for (int r = 0; r < rows; ++r)
    showRow(res, r);
  return 1;
}

void Feed::showRow(const PGresult *res, int row)
{
  // Column 1 is the door id; an ignored row still leaves lastid_ as it was, so only later rows
  // raise it.
  if (ignoredoor(std::atoi(column(res, row, 1)))) {
    std::fputs("Door set to be ignored\n", out_);
    std::fflush(out_);
    return;
  }
  // The record joins the list before it is filled, because createWindow_ fills it in place.
  list_.winlist.push_back(std::make_unique<PopupWindow>());
  PopupWindow &w = *list_.winlist.back();
  std::fprintf(out_, "Opperating Mode %d\n.", s_.OPERATING_MODE);

  auto sound = [&] {
    std::fputs("Sound effect is called next.\n", out_);
    std::fflush(out_);
    // Column 13 is the sound id; an empty value passes '\0'.
    sound_.soundeffect(column(res, row, 13)[0]);
  };

  int id = 0;
  std::string name;
  bool up = true;
  // The column numbers follow kDefaultQuery: 5 is the message, 10 message2, 11 and 12 the colours,
  // 6 the alerts and 9 the member's image. Here createWindow_ gets limitimage 1.
  if (s_.OPERATING_MODE != 1) {
    name = column(res, row, 5);
    const std::string message = column(res, row, 10);
    const long colour = readColour(column(res, row, 11));
    const long colour2 = readColour(column(res, row, 12));
    const std::string alerts = column(res, row, 6);
    sound();
    id = std::atoi(column(res, row, 0));
    std::unique_ptr<Texture> tex;
    const std::string image = column(res, row, 9);
    if (!image.empty())
      if (PixbufPtr picture = decodeImageValue(image, true))
        tex = pixbufTexture(picture.get(), false, out_);
    createWindow_(w, std::move(tex), name, colour, message, colour2, alerts, 1);
  } else {
    id = std::atoi(column(res, row, 0));
    sound();
    const std::string own = column(res, row, 14), member = column(res, row, 9);
    // The door message's own image (column 14) wins over the member's image (column 9).
    const std::string &value = own.empty() ? member : own;
    std::unique_ptr<Texture> tex;
    if (value.empty()) {
      QERROR("An error occurred: No image located to display\n");
    } else {
      const std::optional<long> kind = imageValueKind(value);
      // Kinds 0 and 1 are decoded as picture values; any other value, or none, is loaded as a TGA.
      if (kind && (*kind == 0 || *kind == 1)) {
        if (PixbufPtr picture = decodeImageValue(value, false))
          tex = pixbufTexture(picture.get(), true, out_);
      } else {
        tex = std::make_unique<Texture>();
        if (LoadTGATexture(*tex, value, err_) != 0)
          tex.reset();
      }
      if (!tex)
        QERROR("An error occurred: Invalid image stored for the %s\n", own.empty() ? "member" : "doormsg");
    }
    if (tex) {
      createWindow_(w, std::move(tex), "", 0, "", 0, "", 0);
    } else {
      // Nothing to show: the record goes again.
      list_.winlist.pop_back();
      up = false;
    }
  }
  std::fprintf(out_, "id=%d m%s\n", id, name.c_str());
  std::fflush(out_);
  QDEBUG(90, "door message %d taken%s", id, up ? ": popup up" : "");
  // Taking the maximum means rows that come out of order never lower lastid_.
  lastid_ = std::max(lastid_, id);
}

int Feed::ignoredoor(int doorid)
{
  if (!ignore_loaded_) {
    ignore_loaded_ = true;
    // Index 0 is not read.
    for (int i = 1; i <= 999; ++i) {
      const std::string key = "doorignore[" + std::to_string(i) + "]";
      if (const char *v = qcconfig_getvalue(key.c_str()))
        qcconfig_setvalue(("ignoredoor(" + std::to_string(std::atoi(v)) + ")").c_str(), "1");
    }
  }
  // Any value counts, "0" too: a door may also be ignored by setting the key
  // itself, on the command line say.
  return qcconfig_getvalue(("ignoredoor(" + std::to_string(doorid) + ")").c_str()) ? 1 : 0;
}

}  // namespace popup
