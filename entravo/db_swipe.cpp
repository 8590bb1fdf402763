// The swipe's queries on the door's database: the remote pre-check, the
// validation, the background log call and the copy of a remote entry. Every
// wait is bounded and takes the answer the moment it arrives.
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"
#include "platform/clock.h"
#include "quill/qc.h"
#include "quill/quill.hpp"

namespace {

// The validation answer is awaited this many times 100 ms at most; then the
// cache decides.
constexpr int ANSWER_POLLS = 30;
constexpr int ANSWER_POLL_MS = 100;
constexpr int DRAIN_POLL_MS = 500;

bool result_ok(const PGresult *res)
{
  ExecStatusType st = PQresultStatus(res);
  return res && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

std::string cut(const std::string &s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Sends a query with text parameters without waiting.
bool send(PGconn *c, const char *sql, const std::vector<std::string> &params)
{
  if (!c)
    return false;
  std::vector<const char *> values;
  for (const std::string &p : params)
    values.push_back(p.c_str());
  if (PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) != 1)
    return false;
  // The connection is non-blocking: a query that did not fit the socket at
  // once goes out as the server takes it, within the same bound as an answer.
  int flushed = PQflush(c);
  for (int i = 0; flushed == 1 && i < ANSWER_POLLS; ++i) {
    pollfd p{PQsocket(c), POLLOUT, 0};
    ::poll(&p, 1, ANSWER_POLL_MS);
    flushed = PQflush(c);
  }
  return flushed == 0;
}

// What a swipe's waits need: the connection and the tray's pump.
class Waiter {
 public:
  Waiter(PGconn *c, const std::function<void()> &pump) : c_(c), pump_(pump) {}

  // Waits until the connection's socket is readable or msec have passed, so
  // that an answer is taken the moment it arrives instead of after a fixed
  // sleep.
  void wait_socket(int msec)
  {
    if (pump_)
      pump_();  // the tray stays usable while the database thinks
    pollfd p{PQsocket(c_), POLLIN, 0};
    if (p.fd < 0) {
      platform::sleep_ms(msec);
      return;
    }
    ::poll(&p, 1, msec);
  }

  // The pre-check and the validation: up to 30 waits of 100 ms while the
  // answer is incomplete, a dot for each. True when the answer is complete.
  bool await_answer()
  {
    for (int i = 0; i < ANSWER_POLLS && PQisBusy(c_); ++i) {
      std::fputs(".", stdout);
      std::fflush(stdout);
      wait_socket(ANSWER_POLL_MS);
      if (!PQconsumeInput(c_))
        break;  // the connection broke: the result tells the rest
    }
    return !PQisBusy(c_);
  }

  // Takes every result still due on the connection, telling while it is
  // busy, so that it is idle for the next query. Returns the last one (the
  // caller frees it), or NULL when none came.
  PGresult *collect(const char *busy_text)
  {
    if (!c_)
      return nullptr;
    PGresult *last = nullptr;
    for (;;) {
      while (PQisBusy(c_)) {
        std::puts(busy_text);
        std::fflush(stdout);
        wait_socket(DRAIN_POLL_MS);
        if (!PQconsumeInput(c_))
          break;
      }
      PGresult *r = PQgetResult(c_);
      if (!r)
        return last;
      PQclear(last);
      last = r;
    }
  }

  void drain(const char *busy_text) { PQclear(collect(busy_text)); }

  // Runs a query and waits for its results, telling while it is busy.
  PGresult *run(const char *sql, const std::vector<std::string> &params)
  {
    return send(c_, sql, params) ? collect("test still busy!") : nullptr;
  }

 private:
  PGconn *c_;
  const std::function<void()> &pump_;
};

}  // namespace

long Database::msecs(int act)
{
  std::uint32_t t = platform::monotonic_ms32();
  if (act) {
    tv0_ = t;
    return 0;
  }
  return static_cast<long>(t - tv0_);
}

bool Database::ensure_local()
{
  if (!conn)
    connect_soon();
  return conn != nullptr;
}

Validator::PreCheck Database::unknown_locally(const std::string &cardserial)
{
  QDEBUG(80, "checking with conn, then remote conn");
  const char *sql = "SELECT count(*) FROM membership WHERE cardno IN (SELECT id FROM idcard WHERE serial = $1)";
  QDEBUG(80, "Query: %s\n", sql);
  PreCheck where = PreCheck::local;
  if (send(conn, sql, {cut(cardserial, 500)})) {
    Waiter w(conn, event_pump);
    // Bounded like the validation: a local database that does not answer
    // (a lock held elsewhere, a server that hangs) must not hold the door.
    if (!w.await_answer())
      return PreCheck::no_answer;
    PGresult *res = PQgetResult(conn);
    if (result_ok(res)) {
      long count = PQntuples(res) > 0 ? std::atol(PQgetvalue(res, 0, 0)) : 0;
      QDEBUG(80, count <= 0 ? "\ncard not found in db\n" : "\ncard found in db\n");
      if (count <= 0) {
        QDEBUG(80, "\n card not found in db, using remote instead\n");
        where = PreCheck::remote;
      }
    }
    PQclear(res);
    w.drain("test still busy!");
  }
  return where;
}

Validator::Validation Database::validate(bool remote, const std::string &cardserial)
{
  std::string door = quill::get_or("door_id", "");
  std::optional<std::string> function = validate_function();
  // Checked at start-up; sent in the one spelling every server takes.
  std::string local = database_local_value(qcconfig_getvalue("database_local")).value_or("FALSE");

  std::string sql = "SELECT * FROM " + function.value_or("") + "($1::integer, $2::text, $3::boolean)";
  std::vector<std::string> params = {cut(door, 10), cut(cardserial, 500), local};
  QDEBUG(80, "Query: %s\n", sql.c_str());
  std::fflush(stdout);
  msecs(1);

  Validation v;
  if (!remote && !ensure_local()) {
    v.outcome = Validation::Outcome::no_connection;
    return v;
  }
  PGconn *deciding = remote ? remoteconn : conn;
  Waiter w(deciding, event_pump);

  // Without a usable function name the query is never sent: it fails like a
  // validation that the database refused.
  bool sent = function && send(deciding, sql.c_str(), params);
  if (sent && !w.await_answer()) {
    v.outcome = Validation::Outcome::no_answer;
    return v;
  }
  PGresult *res = sent ? PQgetResult(deciding) : nullptr;
  QDEBUG(80, "got result");
  if (!result_ok(res)) {
    QDEBUG(20, "failed twice (%s) elapsed(%ldms)", sql.c_str(), msecs(0));
    if (remote)
      QDEBUG(80, "remote validation failed: entry for [%s] not copied", cardserial.c_str());
    PQclear(res);
    v.outcome = Validation::Outcome::failed;
    return v;
  }
  QDEBUG(80, "success(%s) elapsed(%ldms)", sql.c_str(), msecs(0));
  std::fflush(stdout);
  int rows = PQntuples(res);
  if (PQnfields(res) > 0)
    for (int i = 0; i < rows; ++i)
      v.program.emplace_back(PQgetvalue(res, i, 0));
  PQclear(res);
  w.drain("test still busy! @878");
  v.outcome = Validation::Outcome::rows;
  return v;
}

int Database::swipe_processlog_async_start()
{
  std::optional<std::string> fn = processlog_function();
  std::string sql = "SELECT " + fn.value_or("") + "(NULL::integer)";
  QDEBUG(80, "Query: %s\n", sql.c_str());
  if (!fn || !send(conn, sql.c_str(), {})) {
    QDEBUG(40, "processlog failed in send: %s\n", conn ? PQerrorMessage(conn) : "no connection to the database\n");
    return -1;
  }
  return 0;
}

int Database::swipe_processlog_async_end()
{
  if (!conn)
    return 0;
  int failed = 0;
  while (PGresult *res = PQgetResult(conn)) {
    if (result_ok(res)) {
      QDEBUG(90, "processlog success");
    } else {
      QDEBUG(40, "PQResultStates: %s", PQresStatus(PQresultStatus(res)));
      QDEBUG(40, "processlog failed in get: %s", PQresultErrorMessage(res));
      failed = 1;
    }
    PQclear(res);
  }
  return failed;
}

void Database::copy_remote_entry(const std::string &cardserial)
{
  if (!conn) {
    QDEBUG(80, "local connection closed: remote entry not copied for [%s]", cardserial.c_str());
    return;
  }
  PGresult *last = Waiter(remoteconn, event_pump).run("SELECT * FROM entryexit ORDER BY time DESC limit 1", {});
  if (!result_ok(last) || PQntuples(last) < 1 || PQnfields(last) < 5) {
    QDEBUG(80, "no remote entry to copy for [%s]", cardserial.c_str());
    PQclear(last);
    return;
  }
  std::string time = PQgetvalue(last, 0, 1);
  std::string access = PQgetvalue(last, 0, 4);
  PQclear(last);

  Waiter local(conn, event_pump);
  const char *insert = "INSERT INTO entryexit (time, door, notes, access) VALUES ($1, $2, $3, $4)";
  QDEBUG(80, "\nQuery: %s\n", insert);
  PQclear(
      local.run(insert, {time, quill::get_or("door_id", ""), "remote access for card serial:" + cardserial, access}));

  PGresult *found = local.run("SELECT count(*) FROM idcard WHERE serial = $1", {cardserial});
  int count = result_ok(found) && PQntuples(found) > 0 ? std::atoi(PQgetvalue(found, 0, 0)) : 0;
  PQclear(found);
  QDEBUG(80, "\nis the idcard found:%d\n", count);
  if (count <= 0) {
    const char *add = "INSERT INTO idcard (serial) VALUES ($1)";
    QDEBUG(80, "QUERY:%s\n", add);
    PQclear(local.run(add, {cardserial}));
  }
}
