#include "db.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quill/qc.h"
#include "status.h"

namespace {

// Keyword/value connection parameters for PQconnectStartParams. Only the
// settings that are present take part, so libpq's defaults (and its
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

void no_connection()
{
  std::fputs("Failed to initalise database conncetion\n", stderr);
  std::fflush(stderr);
}

// Whether the descriptor is ready for what `events` asks, now.
bool ready_now(int fd, short events)
{
  if (fd < 0)
    return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::uint64_t now_ms() { return platform::monotonic_ms(); }

constexpr const char *kDoorQuery = "SELECT status FROM door where id=$1";
// A door-mode query or a statement is awaited this long; then the connection
// is given up and made anew in the background.
constexpr int kStatementMs = 3000;
// While the database cannot be reached it is tried again this often.
constexpr std::uint64_t kRetryMs = 5000;
// The renewal's two attempts are this far apart.
constexpr std::uint64_t kRenewRetryMs = 1000;

}  // namespace

// --- one connection being made ------------------------------------------------

Database::Attempt::~Attempt()
{
  if (c)
    PQfinish(c);
}

pollfd Database::Attempt::want() const
{
  const int fd = c ? PQsocket(c) : -1;
  short events = POLLIN;
  if (phase == Phase::connecting && polled == PGRES_POLLING_WRITING)
    events = POLLOUT;
  return {fd, events, 0};
}

Database::Database(Status &status, int &doormode) : status_(status), doormode_(doormode) {}

Database::~Database()
{
  if (conn)
    PQfinish(conn);
  if (remoteconn)
    PQfinish(remoteconn);
}

void Database::start_attempts()
{
  const std::uint64_t now = now_ms();
  const char *remote_host = qcconfig_getvalue("remote_db_host");
  // The remote connection is renewed with every local connect.
  if (remote_host && *remote_host && !remote_attempt_) {
    if (remoteconn)
      PQfinish(remoteconn);
    remoteconn = nullptr;
    ConnParams rp = conn_params("remote_", DB_REMOTE_CONNECT_TIMEOUT);
    remote_attempt_ = std::make_unique<Attempt>();
    // expand_dbname 0: a database name is a name, never a connection string.
    remote_attempt_->c = PQconnectStartParams(rp.keywords.data(), rp.values.data(), 0);
    remote_attempt_->deadline = now + 1000 * static_cast<std::uint64_t>(std::atoi(DB_REMOTE_CONNECT_TIMEOUT));
    remote_attempt_->remote = true;
    if (!remote_attempt_->c || PQstatus(remote_attempt_->c) == CONNECTION_BAD)
      finish_attempt(remote_attempt_, false,
                     remote_attempt_->c ? PQerrorMessage(remote_attempt_->c) : "out of memory\n");
  }

  if (local_attempt_)
    return;
  ConnParams p = conn_params("", DB_LOCAL_CONNECT_TIMEOUT);
  std::printf("connecting to:%s\n", p.target().c_str());
  std::fflush(stdout);
  local_attempt_ = std::make_unique<Attempt>();
  local_attempt_->c = PQconnectStartParams(p.keywords.data(), p.values.data(), 0);
  // libpq leaves connect_timeout to the caller when it does not block, so the
  // deadline is kept here: a server that takes the connection but never
  // answers must not hold the door.
  local_attempt_->deadline = now + 1000 * static_cast<std::uint64_t>(std::atoi(DB_LOCAL_CONNECT_TIMEOUT));
  if (!local_attempt_->c || PQstatus(local_attempt_->c) == CONNECTION_BAD) {
    local_attempt_->polled = PGRES_POLLING_FAILED;
    connected(false, local_attempt_->c ? PQerrorMessage(local_attempt_->c) : "out of memory\n");
    return;
  }
  PQsetnonblocking(local_attempt_->c, 1);
}

// Says how a local connect went, on the console, and passes the outcome on.
void Database::connected(bool ok, const char *why)
{
  PGconn *c = local_attempt_->c;
  std::printf("\naSync connection status: %s\n", ok ? "PGRES_POLLING_OK" : "PGRES_POLLING_FAILED");
  std::fflush(stdout);
  std::printf("host=%s port=%s options=%s dbname=%s user=%s\n", or_empty(c ? PQhost(c) : nullptr),
              or_empty(c ? PQport(c) : nullptr), or_empty(qcconfig_getvalue("db_opts")),
              or_empty(c ? PQdb(c) : nullptr), or_empty(c ? PQuser(c) : nullptr));
  std::fflush(stdout);
  if (!ok) {
    finish_attempt(local_attempt_, false, why);
    return;
  }
  if (!notify_channel) {
    status_.setStatus(STATUS_DATABASE, 6);
    finish_attempt(local_attempt_, true, "");
    return;
  }
  // The channel is quoted as an identifier by the server connection's own
  // rules, so any name (upper case, blanks, quotes) is taken literally and
  // nothing in it can reach the statement as SQL.
  const std::string &channel = *notify_channel;
  char *quoted = PQescapeIdentifier(c, channel.data(), channel.size());
  if (!quoted) {
    QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), PQerrorMessage(c));
    status_.setStatus(STATUS_DATABASE, -6);
    finish_attempt(local_attempt_, true, "");
    return;
  }
  now_listen_to_this = std::string("LISTEN ") + quoted + ";";
  PQfreemem(quoted);
  local_attempt_->phase = Attempt::Phase::listening;
  if (PQsendQuery(c, now_listen_to_this.c_str()) != 1) {
    QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), PQerrorMessage(c));
    status_.setStatus(STATUS_DATABASE, -6);
    finish_attempt(local_attempt_, true, "");
    return;
  }
  PQflush(c);
}

// The LISTEN's answer: the connection is used either way, as a connection
// whose LISTEN failed still decides cards.
void Database::listened()
{
  PGconn *c = local_attempt_->c;
  ExecStatusType worst = PGRES_COMMAND_OK;
  std::string error;
  while (PGresult *res = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_EMPTY_QUERY && st != PGRES_COMMAND_OK) {
      worst = st;
      error = PQresultErrorMessage(res);
    }
    PQclear(res);
  }
  if (worst == PGRES_COMMAND_OK) {
    status_.setStatus(STATUS_DATABASE, 6);
  } else {
    QERROR("got error %d:%s", static_cast<int>(worst), error.c_str());
    status_.setStatus(STATUS_DATABASE, -6);
  }
  finish_attempt(local_attempt_, true, "");
}

void Database::finish_attempt(std::unique_ptr<Attempt> &a, bool ok, const char *why)
{
  const bool remote = a->remote;
  PGconn *c = a->c;
  a->c = nullptr;
  a.reset();
  if (remote) {
    if (ok) {
      remoteconn = c;
    } else {
      connect_failed(c, "remote_db_name", why);
      PQfinish(c);
    }
    return;
  }
  const std::uint64_t now = now_ms();
  if (!ok) {
    status_.setStatus(STATUS_DATABASE, -6);
    connect_failed(c, "db_name", why);
    PQfinish(c);
    if (renewing_ && --renew_attempts_left_ <= 0) {
      renewing_ = false;
      lost_ = true;
    }
    next_attempt_at_ = now + (renewing_ ? kRenewRetryMs : kRetryMs);
    return;
  }
  // The connection in use goes once the new one listens; what it heard up to
  // then is kept for db_check_notify.
  if (conn) {
    take_notifications(conn);
    PQfinish(conn);
  }
  conn = c;
  renewing_ = false;
  lost_ = false;
}

// Keeps what a connection that is about to go has heard.
void Database::take_notifications(PGconn *c)
{
  PQconsumeInput(c);
  while (PGnotify *n = PQnotifies(c)) {
    heard_.push_back(n->relname);
    PQfreemem(n);
  }
}

void Database::step_attempt(std::unique_ptr<Attempt> &a)
{
  if (!a)
    return;
  const std::uint64_t now = now_ms();
  if (now >= a->deadline) {
    if (a->remote) {
      finish_attempt(a, false, "timeout expired\n");
    } else if (a->phase == Attempt::Phase::connecting) {
      connected(false, "timeout expired\n");
    } else {
      QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), "LISTEN got no answer\n");
      finish_attempt(a, false, "timeout expired\n");
    }
    return;
  }
  const pollfd w = a->want();
  if (a->phase == Attempt::Phase::connecting) {
    // Nothing to wait on (libpq between steps): let it go on.
    if (w.fd >= 0 && !ready_now(w.fd, w.events))
      return;
    a->polled = PQconnectPoll(a->c);
    if (a->polled == PGRES_POLLING_OK && PQstatus(a->c) == CONNECTION_OK) {
      if (a->remote)
        finish_attempt(a, true, "");
      else
        connected(true, "");
    } else if (a->polled == PGRES_POLLING_FAILED) {
      if (a->remote)
        finish_attempt(a, false, PQerrorMessage(a->c));
      else
        connected(false, PQerrorMessage(a->c));
    }
    return;
  }
  if (!ready_now(w.fd, POLLIN))
    return;
  if (!PQconsumeInput(a->c)) {
    QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), PQerrorMessage(a->c));
    finish_attempt(a, false, PQerrorMessage(a->c));
    return;
  }
  if (!PQisBusy(a->c))
    listened();
}

void Database::step()
{
  step_attempt(local_attempt_);
  step_attempt(remote_attempt_);
  const bool wanted = renewing_ || (!conn && want_connection_);
  if (wanted && !local_attempt_ && now_ms() >= next_attempt_at_)
    start_attempts();
}

std::vector<pollfd> Database::attempt_fds() const
{
  std::vector<pollfd> fds;
  for (const std::unique_ptr<Attempt> *a : {&local_attempt_, &remote_attempt_})
    if (*a)
      if (pollfd w = (*a)->want(); w.fd >= 0)
        fds.push_back(w);
  return fds;
}

std::vector<pollfd> Database::wait_fds() const
{
  std::vector<pollfd> fds = attempt_fds();
  if (int fd = db_socket(); fd >= 0)
    fds.push_back({fd, POLLIN, 0});
  return fds;
}

bool Database::connecting() const { return local_attempt_ != nullptr; }

void Database::connect_soon()
{
  if (!conn && !local_attempt_)
    next_attempt_at_ = 0;
  step();
}

void Database::renew()
{
  if (renewing_ || local_attempt_)
    return;
  renewing_ = true;
  renew_attempts_left_ = 2;
  next_attempt_at_ = 0;
  step();
}

void Database::drop_local()
{
  disConnectDB();
  connect_soon();
}

// --- waiting for a connection (start-up and tests) ------------------------------

int Database::ConnectDB(bool wait_remote)
{
  disConnectDB();
  local_attempt_.reset();
  next_attempt_at_ = 0;
  start_attempts();
  for (;;) {
    const bool waiting = local_attempt_ || (wait_remote && remote_attempt_);
    if (!waiting)
      break;
    std::vector<pollfd> fds;
    for (const std::unique_ptr<Attempt> *a : {&local_attempt_, &remote_attempt_})
      if (*a)
        fds.push_back((*a)->want());
    ::poll(fds.data(), fds.size(), DB_CONNECT_POLL_MS);
    step_attempt(local_attempt_);
    step_attempt(remote_attempt_);
  }
  return conn ? 0 : 1;
}

int Database::reConnectDB()
{
  int rc = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    disConnectDB();
    rc = ConnectDB();
    if (rc == 0)
      return 0;
    platform::sleep_ms(1000);
  }
  return rc;
}

void Database::disConnectDB()
{
  if (conn)
    PQfinish(conn);
  conn = nullptr;
}

void Database::db_notify_listen(const char *notify)
{
  now_listen_to_this.clear();
  disConnectDB();
  if (notify)
    notify_channel = notify;
  else
    notify_channel.reset();
  want_connection_ = true;
  // Start-up waits for the local connection (no card is decided yet); the
  // remote one is made in the background.
  ConnectDB(false);
}

// --- statements -------------------------------------------------------------------

// Runs a statement on the local connection, waiting at most kStatementMs for
// its answer. NULL when it could not be sent or got no answer in time: then
// the connection is given up and made anew in the background.
PGresult *Database::run_bounded(const char *sql, int nparams, const char *const *params)
{
  if (PQsendQueryParams(conn, sql, nparams, nullptr, params, nullptr, nullptr, 0) != 1) {
    drop_local();
    return nullptr;
  }
  const std::uint64_t deadline = now_ms() + kStatementMs;
  while (PQflush(conn) == 1 || PQisBusy(conn)) {
    const std::uint64_t now = now_ms();
    if (now >= deadline) {
      QDEBUG(40, "no answer from the database within %d ms: %s", kStatementMs, sql);
      drop_local();
      return nullptr;
    }
    pollfd p{PQsocket(conn), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 100)));
    if (!PQconsumeInput(conn))
      break;
  }
  PGresult *last = nullptr;
  while (PGresult *r = PQgetResult(conn)) {
    PQclear(last);
    last = r;
  }
  return last;
}

int Database::getdoorstatus()
{
  const int before = doormode_;
  const char *door_id = qcconfig_getvalue("door_id");
  if (!conn) {
    connect_soon();
    no_connection();
    return -1;
  }

  std::time_t started = std::time(nullptr);
  // The door id goes to the server as a parameter, never as SQL text.
  QDEBUG(80, "Query: %s\n", (std::string(kDoorQuery) + " [$1 = '" + or_empty(door_id) + "']").c_str());
  const char *params[1] = {door_id};
  PGresult *res = run_bounded(kDoorQuery, 1, params);
  if (res && PQresultStatus(res) == PGRES_TUPLES_OK) {
    take_door_mode(res, door_id);
  } else if (conn) {
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
    QDEBUG(40, "Doorstatus failed: %s\n", PQerrorMessage(conn));
    // The mode stays; a connection that broke is made anew.
    if (PQstatus(conn) != CONNECTION_OK)
      drop_local();
  }
  PQclear(res);
  QDEBUG(90, "elapsed: %ds", static_cast<int>(std::time(nullptr) - started));
  return doormode_ != before ? 1 : 0;
}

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
    QERROR(
        "door %s has status %s, which is no door mode (0 locked, 1 active, 2 unlocked); the "
        "door mode stays %d",
        or_empty(door_id), text, doormode);
    return;
  }
  doormode = static_cast<int>(value);
}

std::optional<Notification> Database::db_check_notify()
{
  std::optional<std::string> channel;
  if (!heard_.empty()) {
    channel = heard_.front();
    heard_.pop_front();
  }
  if (!channel && conn) {
    // While a statement that was sent without waiting (the swipe's log call)
    // is still running, its results belong to whoever sent it: reading the
    // door mode now would swallow them. Input is taken in so that a wait on
    // the socket does not wake again for it; the notification stays queued
    // and is handed out by a later call.
    const bool busy = PQtransactionStatus(conn) == PQTRANS_ACTIVE;
    PGnotify *n = busy ? nullptr : PQnotifies(conn);
    if (!n && ready_now(PQsocket(conn), POLLIN)) {
      PQconsumeInput(conn);
      if (!busy)
        n = PQnotifies(conn);
      if (!n && PQstatus(conn) == CONNECTION_BAD) {
        // The server ended the session (a restart, an administrator). It is
        // made anew in the background; kept, the next swipe would fail on it
        // and leave the card to the cache while the database is there.
        QDEBUG(40, "database connection lost: %s", PQerrorMessage(conn));
        drop_local();
        return std::nullopt;
      }
    }
    if (n) {
      channel = n->relname;
      PQfreemem(n);
    }
  }
  if (!channel)
    return std::nullopt;
  return Notification{getdoorstatus() == 1 ? std::string("DELTA") : *channel};
}

void Database::dbexec(const char *cmd)
{
  if (!cmd)
    return;
  if (!conn) {
    connect_soon();
    no_connection();
    return;
  }
  QDEBUG(80, "Query: %s\n", cmd);
  PGresult *res = PQexec(conn, cmd);
  if (!result_ok(res)) {
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
    QDEBUG(40, "%s failed: %s\n", cmd, PQerrorMessage(conn));
    PQclear(res);
    res = nullptr;
    // Once more on a connection that still works; a broken one is made anew
    // in the background.
    if (PQstatus(conn) == CONNECTION_OK) {
      res = PQexec(conn, cmd);
      if (!result_ok(res)) {
        QDEBUG(40, "PQResultStates: %s\n", PQresStatus(PQresultStatus(res)));
        QDEBUG(40, "%s failed: %s\n", cmd, PQerrorMessage(conn));
      }
    } else {
      drop_local();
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
