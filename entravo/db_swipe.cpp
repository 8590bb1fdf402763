// The swipe's queries on the door's database: the remote pre-check, the
// validation, the background log call and the copy of a remote entry. Every
// wait is bounded and takes the answer the moment it arrives.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db.h"
#include "platform/clock.h"
#include "quill/qc.h"

namespace {

using namespace std::chrono_literals;

// The log function runs while the display program plays; the door waits for
// it afterwards at most this long, and one that takes longer is reported
// when it ends (within the time it is given).
constexpr std::chrono::milliseconds kLogCallTime{30000};

std::string cut(const std::string &s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// A dot for every wait of the pre-check and the validation, as the console
// has always shown them.
void dot()
{
  std::fputs(".", stdout);
  std::fflush(stdout);
}

void still_busy()
{
  std::puts("test still busy!");
  std::fflush(stdout);
}

}  // namespace

long Database::msecs(int act)
{
  std::uint32_t t = platform::monotonic_ms32();
  if (act) {
    msecs_base_ = t;
    return 0;
  }
  return static_cast<long>(t - msecs_base_);
}

bool Database::ensure_local()
{
  if (!connected())
    connect_soon();
  return connected();
}

Validator::PreCheck Database::unknown_locally(const std::string &cardserial)
{
  QDEBUG(80, "checking with conn, then remote conn");
  const char *sql = "SELECT count(*) FROM membership WHERE cardno IN (SELECT id FROM idcard WHERE serial = $1)";
  QDEBUG(80, "Query: %s\n", sql);
  // Bounded like the validation: a local database that does not answer (a
  // lock held elsewhere, a server that hangs) must not hold the door.
  pgconn::Result res = run(*local_, sql, {cut(cardserial, 500)}, kStatementTime, dot);
  if (res.outcome() == pgconn::Result::Outcome::timed_out)
    return PreCheck::no_answer;
  if (!res.ok())
    return PreCheck::local;
  const long count = res.rows() > 0 ? std::atol(res.text(0, 0).c_str()) : 0;
  QDEBUG(80, count <= 0 ? "\ncard not found in db\n" : "\ncard found in db\n");
  if (count > 0)
    return PreCheck::local;
  QDEBUG(80, "\n card not found in db, using remote instead\n");
  return PreCheck::remote;
}

Validator::Validation Database::validate(bool remote, const std::string &cardserial)
{
  const std::string sql =
      "SELECT * FROM " + swipe_.validate_function.value_or("") + "($1::integer, $2::text, $3::boolean)";
  QDEBUG(80, "Query: %s\n", sql.c_str());
  std::fflush(stdout);
  msecs(1);

  Validation v;
  if (!remote && !ensure_local()) {
    v.outcome = Validation::Outcome::no_connection;
    return v;
  }
  // Without a function name the query is never sent: it fails like a
  // validation that the database refused.
  std::optional<pgconn::Result> res;
  if (swipe_.validate_function && (remote ? remote_ && remote_->ready() : connected()))
    res = run(remote ? *remote_ : *local_, sql, {cut(swipe_.door_id, 10), cut(cardserial, 500), swipe_.database_local},
              kStatementTime, dot);
  if (res && res->outcome() == pgconn::Result::Outcome::timed_out) {
    v.outcome = Validation::Outcome::no_answer;
    return v;
  }
  QDEBUG(80, "got result");
  if (!res || !res->ok()) {
    QDEBUG(20, "failed twice (%s) elapsed(%ldms)", sql.c_str(), msecs(0));
    if (remote)
      QDEBUG(80, "remote validation failed: entry for [%s] not copied", cardserial.c_str());
    v.outcome = Validation::Outcome::failed;
    return v;
  }
  QDEBUG(80, "success(%s) elapsed(%ldms)", sql.c_str(), msecs(0));
  std::fflush(stdout);
  if (res->columns() > 0)
    for (int i = 0; i < res->rows(); ++i)
      v.program.push_back(res->text(i, 0));
  v.outcome = Validation::Outcome::rows;
  return v;
}

int Database::swipe_processlog_async_start()
{
  const std::string sql = "SELECT " + swipe_.processlog_function + "(NULL::integer)";
  QDEBUG(80, "Query: %s\n", sql.c_str());
  processlog_ = 0;
  if (!connected()) {
    QDEBUG(40, "processlog failed in send: %s\n", "no connection to the database\n");
    return -1;
  }
  processlog_ = local_->send(sql, {}, kLogCallTime);
  return 0;
}

namespace {

int report_processlog(const pgconn::Result &r)
{
  if (r.ok()) {
    QDEBUG(90, "processlog success");
    return 0;
  }
  QDEBUG(40, "PQResultStates: %s", PQresStatus(r.status()));
  QDEBUG(40, "processlog failed in get: %s", r.failure().text.c_str());
  return 1;
}

}  // namespace

int Database::swipe_processlog_async_end()
{
  const pgconn::Ticket t = processlog_;
  processlog_ = 0;
  if (!t)
    return 0;
  const std::uint64_t until = platform::monotonic_ms() + kStatementTime.count();
  for (;;) {
    step();
    if (auto it = answers_.find(t); it != answers_.end()) {
      const int failed = report_processlog(it->second);
      answers_.erase(it);
      return failed;
    }
    const std::uint64_t now = platform::monotonic_ms();
    if (now >= until)
      break;
    if (event_pump)
      event_pump();
    std::vector<pollfd> fds = wait_fds();
    ::poll(fds.data(), fds.size(), timeout_ms(static_cast<int>(std::min<std::uint64_t>(until - now, 100))));
  }
  // The door goes on; the outcome is reported when it comes.
  handlers_[t] = [](const pgconn::Result &r) { report_processlog(r); };
  return 0;
}

void Database::copy_remote_entry(const std::string &cardserial)
{
  if (!connected()) {
    QDEBUG(80, "local connection closed: remote entry not copied for [%s]", cardserial.c_str());
    return;
  }
  if (!remote_ || !remote_->ready()) {
    QDEBUG(80, "no remote entry to copy for [%s]", cardserial.c_str());
    return;
  }
  pgconn::Result last =
      run(*remote_, "SELECT * FROM entryexit ORDER BY time DESC limit 1", {}, kStatementTime, still_busy);
  if (!last.ok() || last.rows() < 1 || last.columns() < 5) {
    QDEBUG(80, "no remote entry to copy for [%s]", cardserial.c_str());
    return;
  }
  const std::string time = last.text(0, 1);
  const std::string access = last.text(0, 4);
  if (!connected())
    return;

  const char *insert = "INSERT INTO entryexit (time, door, notes, access) VALUES ($1, $2, $3, $4)";
  QDEBUG(80, "\nQuery: %s\n", insert);
  run(*local_, insert, {time, swipe_.door_id, "remote access for card serial:" + cardserial, access}, kStatementTime,
      still_busy);
  if (!connected())
    return;

  pgconn::Result found =
      run(*local_, "SELECT count(*) FROM idcard WHERE serial = $1", {cardserial}, kStatementTime, still_busy);
  const int count = found.ok() && found.rows() > 0 ? std::atoi(found.text(0, 0).c_str()) : 0;
  QDEBUG(80, "\nis the idcard found:%d\n", count);
  if (count <= 0 && connected()) {
    const char *add = "INSERT INTO idcard (serial) VALUES ($1)";
    QDEBUG(80, "QUERY:%s\n", add);
    run(*local_, add, {cardserial}, kStatementTime, still_busy);
  }
}
