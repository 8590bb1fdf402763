#include "feed.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "quill/qc.h"

namespace popup {

namespace {

// A column as text: NULL, and a column the query does not have, read "".
const char *column(const PGresult *res, int row, int col)
{
  if (col >= PQnfields(res))
    return "";
  const char *v = PQgetvalue(res, row, col);
  return v ? v : "";
}

}  // namespace

std::string formatQuery(const std::string &query, std::int64_t id)
{
  // In parentheses when negative, so that a "-" before the placeholder can
  // never turn the number into a comment.
  const std::string number = id < 0 ? "(" + std::to_string(id) + ")" : std::to_string(id);
  std::string out;
  out.reserve(query.size() + number.size());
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

long readColour(const char *text)
{
  if (!text)
    return kDefaultTextColour;
  std::string_view t(text);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  if (!t.empty() && t.front() == '#')
    t.remove_prefix(1);
  else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    t.remove_prefix(2);
  if (t.empty() || t.size() > 6)
    return kDefaultTextColour;
  long colour = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return kDefaultTextColour;
    colour = colour << 4 | digit;
  }
  return colour;
}

std::optional<std::int64_t> readId(const char *text)
{
  if (!text)
    return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE)
    return std::nullopt;
  return static_cast<std::int64_t>(n);
}

Feed::Feed(const DisplaySettings &s, FeedSettings fs, StopRequest &stop, Deliver deliver, Room room, std::FILE *out,
           std::FILE *err)
    : s_(s),
      fs_(std::move(fs)),
      stop_(stop),
      deliver_(std::move(deliver)),
      room_(std::move(room)),
      out_(out),
      err_(err),
      errors_(err),
      now_([] { return static_cast<std::int64_t>(platform::monotonic_ms()); })
{
  const std::optional<std::string> &dbname = fs_.connection.dbname;
  status_ = "connecting to " + (dbname ? *dbname : std::string("the database"));
}

Feed::~Feed() { disConnectDB(); }

int Feed::ConnectDB()
{
  const ConnectionSettings &c = fs_.connection;
  // Keyword/value parameters: nothing configured is ever parsed as part of a
  // connection string. Absent ones are left to libpq's defaults.
  std::vector<const char *> keywords, values;
  auto add = [&](const char *keyword, const std::optional<std::string> &value) {
    if (value) {
      keywords.push_back(keyword);
      values.push_back(value->c_str());
    }
  };
  add("dbname", c.dbname);
  add("host", c.host);
  add("port", c.port);
  add("options", c.options);
  add("user", c.user);
  add("password", c.password);
  // Texts are turned into the font's Latin-1 from UTF-8, whatever the
  // database's own encoding.
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  if (conn_)
    PQfinish(conn_);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
    failed("Connection to database '" + c.dbname.value_or("") + "' failed: " + reason + "\n", reason);
    disConnectDB();
    return 1;
  }

  for (const std::string &channel : {fs_.channel, std::string("shutdown")}) {
    char *quoted = PQescapeIdentifier(conn_, channel.data(), channel.size());
    PGresult *res = quoted ? PQexec(conn_, ("LISTEN " + std::string(quoted)).c_str()) : nullptr;
    PQfreemem(quoted);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      const std::string reason = PQerrorMessage(conn_);
      failed("LISTEN command failed: " + reason, "LISTEN " + channel + " refused: " + reason);
      PQclear(res);
      disConnectDB();
      return 1;
    }
    PQclear(res);
  }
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
  if (ok == status_ok_ && status == status_)
    return;
  status_ok_ = ok;
  status_ = status;
  QDEBUG(40, "database: %s", status_.c_str());
  if (status_listener_)
    status_listener_(status_ok_, status_);
}

void Feed::disConnectDB()
{
  if (conn_)
    PQfinish(conn_);
  conn_ = nullptr;
}

int Feed::waitfornotify(int msecs)
{
  msecs = std::max(msecs, 0);
  // A connection that libpq has given up on has no socket to wait on.
  if (conn_ && PQstatus(conn_) != CONNECTION_OK)
    disConnectDB();
  if (!conn_) {
    // One attempt a second; meanwhile the loop goes on with its frames, so
    // that popups retire on time and the tray answers.
    const std::int64_t now = now_();
    if (!stop_.requested() && now >= next_attempt_) {
      next_attempt_ = now + retry_pause_ms_;
      ConnectDB();
    }
    if (!conn_) {
      // A signal ends the wait at once (no SA_RESTART).
      poll(nullptr, 0, msecs);
      return -1;
    }
  }
  if (stop_.requested())
    return -1;
  const int sock = PQsocket(conn_);

  PGnotify *notify = PQnotifies(conn_);
  // Rows left in the database for want of room are fetched once there is.
  const bool due = freshdb_ || (holding_ && (!room_ || room_()));
  if (!notify && !due) {
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, msecs);
    if (ready < 0 && errno != EINTR) {
      errors_.say(std::string("select() failed: ") + std::strerror(errno) + "\n");
      disConnectDB();
      return -1;
    }
    // Fails when the server has gone; the connection's status then says so
    // and the next call connects again.
    if (ready > 0 && !PQconsumeInput(conn_)) {
      setStatus(false, "no database connection: " + trimmed_end(PQerrorMessage(conn_)));
      disConnectDB();
      return -1;
    }
    notify = PQnotifies(conn_);
    if (!notify)
      return 0;
  }

  freshdb_ = false;
  if (notify) {
    std::fprintf(err_, "ASYNC NOTIFY of '%s' received from backend pid %d\n", notify->relname, notify->be_pid);
    std::fflush(err_);
    if (std::strcmp(notify->relname, "shutdown") == 0)
      stop_.request();
    PQfreemem(notify);
  }
  if (stop_.requested())
    return -1;
  return fetchAndShow();
}

int Feed::fetchAndShow()
{
  const std::string query = formatQuery(fs_.querytext, seen_.floor());
  PGresult *res = PQexec(conn_, query.c_str());
  const ExecStatusType status = PQresultStatus(res);
  std::fprintf(out_, "Q=\n---\n%s\n---\n", query.c_str());
  std::fprintf(out_, "RES=%d\n", static_cast<int>(status));
  std::fflush(out_);
  int result = 0;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    result = updatelast(res);
    if (!status_ok_)
      setStatus(true, "connected to " + std::string(PQdb(conn_)));
  } else if (PQstatus(conn_) == CONNECTION_OK) {
    // The fetch itself is wrong (a site's popup_query, a table gone): the
    // notifier cannot show a door message until it is mended. Said once
    // while it repeats, in the log and in the tray.
    const char *primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const std::string reason = primary ? primary : trimmed_end(PQerrorMessage(conn_));
    errors_.say("door messages cannot be fetched: " + reason + "\n");
    QERROR("door messages cannot be fetched: %s", reason.c_str());
    setStatus(false, "door messages cannot be fetched: " + reason);
  }
  PQclear(res);
  return result;
}

int Feed::updatelast(const PGresult *res)
{
  const std::int64_t now = now_();
  const int rows = PQntuples(res);
  if (!seen_.historyTaken()) {
    // The first fetch that finds rows: what is there already is history,
    // not news.
    std::fprintf(out_, "got %d rows\n", rows);
    std::fflush(out_);
    if (rows == 0) {
      QERROR("No rows present, swipe a card");
      return 0;
    }
    std::vector<std::int64_t> ids;
    for (int r = 0; r < rows; ++r)
      if (const std::optional<std::int64_t> id = readId(column(res, r, 0)))
        ids.push_back(*id);
    seen_.takeHistory(ids, now);
    QDEBUG(90, "door messages up to %lld taken as history", static_cast<long long>(seen_.floor()));
    return 1;
  }
  // The rows not seen yet, in id order: the fetch may return rows seen
  // before, while it looks back for rows that commit late.
  std::vector<std::pair<std::int64_t, int>> fresh;
  for (int r = 0; r < rows; ++r)
    if (const std::optional<std::int64_t> id = readId(column(res, r, 0)); id && seen_.isNew(*id))
      fresh.emplace_back(*id, r);
  std::sort(fresh.begin(), fresh.end());
  std::fprintf(out_, "got %zu rows\n", fresh.size());
  std::fflush(out_);
  holding_ = false;
  if (fresh.empty()) {
    QERROR("No rows present, swipe a card");
    seen_.settle(now);
    return 0;
  }
  for (const auto &[id, r] : fresh) {
    if (ignoredoor(readId(column(res, r, 1)).value_or(0))) {
      std::fputs("Door set to be ignored\n", out_);
      std::fflush(out_);
      seen_.take(id, now);
      continue;
    }
    if (!deliver_(rowMessage(res, r, id))) {
      // No room for more: the rest stay in the database, fetched again.
      holding_ = true;
      QDEBUG(40, "door messages from %lld wait in the database for room", static_cast<long long>(id));
      break;
    }
    seen_.take(id, now);
  }
  seen_.settle(now, holding_);
  return 1;
}

DoorMessage Feed::rowMessage(const PGresult *res, int row, std::int64_t id) const
{
  DoorMessage m;
  m.id = id;
  if (!s_.picture_mode()) {
    m.name = column(res, row, 5);
    m.message = column(res, row, 10);
    m.colour = readColour(column(res, row, 11));
    m.colour2 = readColour(column(res, row, 12));
    m.alerts = column(res, row, 6);
  } else {
    m.own_image = column(res, row, 14);
  }
  m.sound = column(res, row, 13)[0];
  m.member_image = column(res, row, 9);
  return m;
}

int Feed::ignoredoor(std::int64_t doorid) const { return fs_.ignored_doors.count(doorid) ? 1 : 0; }

}  // namespace popup
