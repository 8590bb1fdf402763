#include "db.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string_view>
#include <thread>
#include <vector>

#include "quill/qc.h"
#include "status.h"

Database::Database(Status &status, int &doormode) : status_(status), doormode_(doormode) {}

Database::~Database()
{
  if (conn)
    PQfinish(conn);
  if (remoteconn)
    PQfinish(remoteconn);
}

namespace {

// Keyword/value connection parameters for PQconnectdbParams and friends. Only
// the settings that are present take part, so libpq's defaults (and its
// environment variables) apply to the rest.
struct ConnParams {
  std::vector<std::pair<const char *, std::string>> items;
  std::vector<const char *> keywords, values;

  void add(const char *keyword, const char *value)
  {
    if (value)
      items.emplace_back(keyword, value);
  }
  // NULL-terminated arrays; valid while this object lives unchanged.
  void finish()
  {
    for (const auto &[k, v] : items) {
      keywords.push_back(k);
      values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
  }
  // Where it connects to, for the console: never the password.
  std::string target() const
  {
    std::string out;
    for (const auto &[k, v] : items) {
      if (std::strcmp(k, "password") == 0 || std::strcmp(k, "connect_timeout") == 0)
        continue;
      out += ' ';
      out += k;
      out += '=';
      out += v;
    }
    return out;
  }
};

// The settings db_host, db_port, db_name, db_username and db_password (with
// the prefix "remote_" for the remote database) and the connect time-out.
ConnParams conn_params(const std::string &prefix, const char *timeout)
{
  ConnParams p;
  p.add("host", qcconfig_getvalue((prefix + "db_host").c_str()));
  p.add("port", qcconfig_getvalue((prefix + "db_port").c_str()));
  p.add("dbname", qcconfig_getvalue((prefix + "db_name").c_str()));
  p.add("user", qcconfig_getvalue((prefix + "db_username").c_str()));
  p.add("password", qcconfig_getvalue((prefix + "db_password").c_str()));
  p.add("connect_timeout", timeout);
  p.finish();
  return p;
}

const char *or_empty(const char *s) { return s ? s : ""; }

void connect_failed(PGconn *c, const char *setting, const char *message)
{
  const char *name = c && PQdb(c) ? PQdb(c) : or_empty(qcconfig_getvalue(setting));
  std::fprintf(stderr,
               "Connection to database '%s' failed: %s\nCheck config file has correct "
               "db_name/db_host etc\n",
               name, message);
  std::fflush(stderr);
}

bool result_ok(const PGresult *res)
{
  ExecStatusType st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Listens on the channel on a new (or reset) local connection. The channel
// is quoted as an identifier by the server connection's own rules, so any
// name (upper case, blanks, quotes) is taken literally and nothing in it can
// reach the statement as SQL.
void Database::listen_on(PGconn *c)
{
  Database &s = *this;
  if (!s.notify_channel) {
    status_.setStatus(STATUS_DATABASE, 6);
    return;
  }
  const std::string &channel = *s.notify_channel;
  char *quoted = PQescapeIdentifier(c, channel.data(), channel.size());
  if (!quoted) {
    QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), PQerrorMessage(c));
    status_.setStatus(STATUS_DATABASE, -6);
    return;
  }
  s.now_listen_to_this = std::string("LISTEN ") + quoted + ";";
  PQfreemem(quoted);
  PGresult *res = PQexec(c, s.now_listen_to_this.c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_EMPTY_QUERY || st == PGRES_COMMAND_OK) {
    status_.setStatus(STATUS_DATABASE, 6);
  } else {
    QERROR("got error %d:%s", static_cast<int>(st),
           res ? PQresultErrorMessage(res) : PQerrorMessage(c));
    status_.setStatus(STATUS_DATABASE, -6);
  }
  PQclear(res);
}

// Resets the local connection after a statement failed twice. A reset makes
// a new server session, so the LISTEN is made again on it: without that the
// door would stop hearing its channel until the next reconnect.
void Database::reset_local()
{
  Database &s = *this;
  if (!s.conn)
    return;
  PQreset(s.conn);
  if (PQstatus(s.conn) == CONNECTION_OK) {
    PQsetnonblocking(s.conn, 1);
    listen_on(s.conn);
  } else {
    status_.setStatus(STATUS_DATABASE, -6);
  }
}

namespace {

void no_connection()
{
  std::fputs("Failed to initalise database conncetion\n", stderr);
  std::fflush(stderr);
}

constexpr const char *kDoorQuery = "SELECT status FROM door where id=$1";

PGresult *door_query(PGconn *c, const char *door_id)
{
  const char *params[1] = {door_id};
  return PQexecParams(c, kDoorQuery, 1, nullptr, params, nullptr, nullptr, 0);
}

}  // namespace

// Takes the door's mode from the first row. Only 0, 1 and 2 are door modes: any
// other value would index past the prompt and mode-name tables, so the door
// keeps the mode it has and the value is reported.
void Database::take_door_mode(const PGresult *res, const char *door_id)
{
  int &doormode = doormode_;
  if (PQntuples(res) < 1 || PQnfields(res) < 1)
    return;  // no row for this door: the mode stays as it is
  if (PQgetisnull(res, 0, 0)) {
    QERROR("door %s has no status; the door mode stays %d", or_empty(door_id), doormode);
    return;
  }
  const char *text = PQgetvalue(res, 0, 0);
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 2) {
    QERROR("door %s has status %s, which is no door mode (0 locked, 1 active, 2 unlocked); the "
           "door mode stays %d",
           or_empty(door_id), text, doormode);
    return;
  }
  doormode = static_cast<int>(value);
}

int Database::ConnectDB()
{
  Database &s = *this;

  const char *remote_host = qcconfig_getvalue("remote_db_host");
  if (remote_host && *remote_host) {
    if (s.remoteconn)
      PQfinish(s.remoteconn);
    ConnParams rp = conn_params("remote_", DB_REMOTE_CONNECT_TIMEOUT);
    // expand_dbname 0: a database name is a name, never a connection string.
    s.remoteconn = PQconnectdbParams(rp.keywords.data(), rp.values.data(), 0);
    if (!s.remoteconn || PQstatus(s.remoteconn) != CONNECTION_OK) {
      connect_failed(s.remoteconn, "remote_db_name",
                     s.remoteconn ? PQerrorMessage(s.remoteconn) : "out of memory\n");
      PQfinish(s.remoteconn);
      s.remoteconn = nullptr;
    }
  }

  if (s.conn) {
    PQfinish(s.conn);
    s.conn = nullptr;
  }
  ConnParams p = conn_params("", DB_LOCAL_CONNECT_TIMEOUT);
  std::printf("connecting to:%s\n", p.target().c_str());
  std::fflush(stdout);

  // The local connect does not block: it is driven by PQconnectPoll, waking
  // at least every 100 ms. libpq leaves connect_timeout to the caller in this
  // mode, so the deadline is kept here: a server that takes the TCP
  // connection but never answers must not hold the door.
  PGconn *c = PQconnectStartParams(p.keywords.data(), p.values.data(), 0);
  PostgresPollingStatusType polled = PGRES_POLLING_FAILED;
  bool timed_out = false;
  if (c && PQstatus(c) != CONNECTION_BAD) {
    PQsetnonblocking(c, 1);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::atoi(DB_LOCAL_CONNECT_TIMEOUT));
    polled = PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
      bool ready = false;
      while (!ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timed_out = true;
          break;
        }
        int sock = PQsocket(c);
        if (sock < 0) {
          sleep_ms(10);  // nothing to wait on: let libpq go on
          break;
        }
        pollfd pfd{sock, static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int wait = static_cast<int>(std::min<long long>(left.count(), DB_CONNECT_POLL_MS));
        int r = ::poll(&pfd, 1, wait);
        ready = r > 0 || (r < 0 && errno != EINTR);
      }
      if (timed_out) {
        polled = PGRES_POLLING_FAILED;
        break;
      }
      polled = PQconnectPoll(c);
    }
  }

  std::printf("\naSync connection status: %s\n",
              polled == PGRES_POLLING_OK ? "PGRES_POLLING_OK" : "PGRES_POLLING_FAILED");
  std::fflush(stdout);
  std::printf("host=%s port=%s options=%s dbname=%s user=%s\n", or_empty(c ? PQhost(c) : nullptr),
              or_empty(c ? PQport(c) : nullptr), or_empty(qcconfig_getvalue("db_opts")),
              or_empty(c ? PQdb(c) : nullptr), or_empty(c ? PQuser(c) : nullptr));
  std::fflush(stdout);

  if (!c || polled != PGRES_POLLING_OK || PQstatus(c) != CONNECTION_OK) {
    status_.setStatus(STATUS_DATABASE, -6);
    const char *why = timed_out ? "timeout expired\n" : (c ? PQerrorMessage(c) : "out of memory\n");
    connect_failed(c, "db_name", why);
    PQfinish(c);
    s.conn = nullptr;
    return 1;
  }
  s.conn = c;
  listen_on(c);
  return 0;
}

int Database::reConnectDB()
{
  int rc = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    disConnectDB();
    rc = ConnectDB();
    if (rc == 0)
      return 0;
    sleep_ms(1000);
  }
  return rc;
}

void Database::disConnectDB()
{
  Database &s = *this;
  if (s.conn)
    PQfinish(s.conn);
  s.conn = nullptr;
}

void Database::db_notify_listen(const char *notify)
{
  Database &s = *this;
  s.now_listen_to_this.clear();
  disConnectDB();
  if (notify)
    s.notify_channel = notify;
  else
    s.notify_channel.reset();
  ConnectDB();
}

int Database::getdoorstatus()
{
  Database &s = *this;
  const int before = doormode_;
  const char *door_id = qcconfig_getvalue("door_id");

  if (!s.conn && reConnectDB() != 0) {
    no_connection();
    return -1;
  }

  std::time_t started = std::time(nullptr);
  // The door id goes to the server as a parameter, never as SQL text.
  QDEBUG(80, "Query: %s\n", (std::string(kDoorQuery) + " [$1 = '" + or_empty(door_id) + "']").c_str());
  PGresult *res = door_query(s.conn, door_id);
  if (!result_ok(res)) {
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
    QDEBUG(40, "Doorstatus failed: %s\n", s.conn ? PQerrorMessage(s.conn) : "");
    PQclear(res);
    // A fresh connection supersedes a reset here: the reconnect closes this
    // one anyway.
    reConnectDB();
    res = door_query(s.conn, door_id);
  }
  if (PQresultStatus(res) == PGRES_TUPLES_OK)
    take_door_mode(res, door_id);
  else
    reset_local();
  PQclear(res);
  QDEBUG(90, "elapsed: %ds", static_cast<int>(std::time(nullptr) - started));
  return doormode_ != before ? 1 : 0;
}

std::optional<Notification> Database::db_check_notify()
{
  Database &s = *this;
  if (!s.conn)
    return std::nullopt;

  // While a statement that was sent without waiting (the swipe's log call)
  // is still running, its results belong to whoever sent it: reading the door
  // mode now would swallow them. Input is taken in so that a wait on the
  // socket does not wake again for it; the notification stays queued and is
  // handed out by a later call.
  bool busy = PQtransactionStatus(s.conn) == PQTRANS_ACTIVE;

  PGnotify *n = busy ? nullptr : PQnotifies(s.conn);
  if (!n) {
    int sock = PQsocket(s.conn);
    if (sock < 0)
      return std::nullopt;
    pollfd pfd{sock, POLLIN, 0};
    int r = ::poll(&pfd, 1, 0);
    if (r < 0) {
      if (errno != EINTR)
        QERROR("can't listen");
      return std::nullopt;
    }
    if (r > 0) {
      PQconsumeInput(s.conn);
      if (!busy)
        n = PQnotifies(s.conn);
      if (!n && PQstatus(s.conn) == CONNECTION_BAD) {
        // The server ended the session (a restart, an administrator). Closed
        // here, the next use connects anew; kept, the next swipe would fail
        // on it and leave the card to the cache while the database is there.
        QDEBUG(40, "database connection lost: %s", PQerrorMessage(s.conn));
        disConnectDB();
        return std::nullopt;
      }
    }
  }
  if (!n)
    return std::nullopt;

  std::string channel = n->relname;
  PQfreemem(n);
  return Notification{getdoorstatus() == 1 ? std::string("DELTA") : channel};
}

void Database::dbexec(const char *cmd)
{
  Database &s = *this;
  if (!cmd)
    return;
  if (!s.conn && reConnectDB() != 0) {
    no_connection();
    return;
  }
  QDEBUG(80, "Query: %s\n", cmd);
  PGresult *res = PQexec(s.conn, cmd);
  if (!result_ok(res)) {
    // Reported before reconnecting, while the error is still the failed
    // connection's own.
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
    QDEBUG(40, "%s failed: %s\n", cmd, s.conn ? PQerrorMessage(s.conn) : "");
    PQclear(res);
    reConnectDB();
    res = PQexec(s.conn, cmd);
    if (!result_ok(res)) {
      QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
      QDEBUG(40, "%s failed: %s\n", cmd, s.conn ? PQerrorMessage(s.conn) : "");
    }
  }
  PQclear(res);
}

int Database::db_socket() const
{
  if (!conn || PQstatus(conn) != CONNECTION_OK)
    return -1;
  return PQsocket(conn);
}
