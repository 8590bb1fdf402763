#include "swipe.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "db.h"
#include "mifare/mifare.h"
#include "platform/clock.h"
#include "player.h"
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "runstate.h"
#include "status.h"

namespace {

// The validation answer is awaited this many times 100 ms at most; then the
// cache decides.
constexpr int ANSWER_POLLS = 30;
constexpr int ANSWER_POLL_MS = 100;
constexpr int DRAIN_POLL_MS = 500;

std::uint32_t tv0 = 0;

bool result_ok(const PGresult *res)
{
  ExecStatusType st = PQresultStatus(res);
  return res && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

// Waits until the connection's socket is readable or msec have passed, so that
// an answer is taken the moment it arrives instead of after a fixed sleep.
void wait_socket(PGconn *c, int msec)
{
  mifare_pump_events();  // the tray stays usable while the database thinks
  pollfd p{PQsocket(c), POLLIN, 0};
  if (p.fd < 0) {
    platform::sleep_ms(msec);
    return;
  }
  ::poll(&p, 1, msec);
}

// The pre-check and the validation: up to 30 waits of 100 ms while the answer
// is incomplete, a dot for each. True when the answer is complete.
bool await_answer(PGconn *c)
{
  for (int i = 0; i < ANSWER_POLLS && PQisBusy(c); ++i) {
    std::fputs(".", stdout);
    std::fflush(stdout);
    wait_socket(c, ANSWER_POLL_MS);
    if (!PQconsumeInput(c))
      break;  // the connection broke: the result tells the rest
  }
  return !PQisBusy(c);
}

// Takes every result still due on the connection, telling while it is busy,
// so that it is idle for the next query. Returns the last one (the caller
// frees it), or NULL when none came.
PGresult *collect(PGconn *c, const char *busy_text)
{
  if (!c)
    return nullptr;
  PGresult *last = nullptr;
  for (;;) {
    while (PQisBusy(c)) {
      std::puts(busy_text);
      std::fflush(stdout);
      wait_socket(c, DRAIN_POLL_MS);
      if (!PQconsumeInput(c))
        break;
    }
    PGresult *r = PQgetResult(c);
    if (!r)
      return last;
    PQclear(last);
    last = r;
  }
}

void drain(PGconn *c, const char *busy_text) { PQclear(collect(c, busy_text)); }

std::string cut(const char *s, std::size_t n)
{
  std::string v = s ? s : "";
  if (v.size() > n)
    v.resize(n);
  return v;
}

// Sends a query with text parameters without waiting.
bool send(PGconn *c, const char *sql, const std::vector<std::string> &params)
{
  if (!c)
    return false;
  std::vector<const char *> values;
  for (const std::string &p : params)
    values.push_back(p.c_str());
  if (PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                        nullptr, 0) != 1)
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

// Runs a query and waits for its results, telling while it is busy.
PGresult *run(PGconn *c, const char *sql, const std::vector<std::string> &params)
{
  return send(c, sql, params) ? collect(c, "test still busy!") : nullptr;
}

// database_local as the validation's boolean: "TRUE" or "FALSE", or nothing
// for a value that is not a boolean. Blanks alone are none: the common
// library reads them as false, the database refuses them, and the door would
// then fail every validation.
std::optional<std::string> database_local_value(const char *v)
{
  if (!v)
    return "FALSE";
  if (std::strspn(v, " \t\r\n\v\f") == std::strlen(v))
    return std::nullopt;
  if (mem_IsTrue(v))
    return "TRUE";
  if (mem_IsFalse(v))
    return "FALSE";
  return std::nullopt;
}

bool is_identifier_part(const std::string &s)
{
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_'))
      return false;
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

std::optional<std::string> function_setting(const char *key, const char *fallback,
                                            std::size_t cut_to)
{
  const char *v = qcconfig_getvalue(key);
  return quoted_function_name(cut(v ? v : fallback, cut_to));
}

// The door's reader and clock, for the player.
class ReaderIo : public PlayerIo {
 public:
  ReaderIo() : base_(platform::monotonic_ms32()) {}
  long now() override { return static_cast<long>(platform::monotonic_ms32() - base_); }
  void sleep(int msec) override { platform::sleep_ms(msec); }
  bool has_display() override { return mifare_reader_has_display != 0; }
  void beep(int msec) override { mifare_beep(msec); }
  void displayclr() override { mifare_displayclr(); }
  void displaystr(int row, int col, const char *msg) override { mifare_displaystr(row, col, msg); }
  void displaybig(int col, const char *msg) override { mifare_displaybig(col, msg); }
  void relay_backlight(int duration, const char *cmd) override
  {
    mifare_relay_backlight(duration, cmd);
  }
  bool different_card() override { return mifare_different_card(card_) != 0; }
  void set_card(const char *card) { card_ = card; }

 private:
  std::uint32_t base_;
  const char *card_ = nullptr;
};

int play(const std::vector<std::string> &program, const char *cardserial, bool database_program)
{
  ReaderIo io;
  io.set_card(cardserial);
  return play_program(program, io, relay_stretch, database_program);
}

// Where a card is decided: locally, remotely, or nowhere because the local
// database did not answer the pre-check in time.
enum class PreCheck { local, remote, no_answer };

// A card that the local database knows no membership of is decided remotely.
PreCheck unknown_locally(const char *cardserial)
{
  PGconn *c = db_state.conn;
  QDEBUG(80, "checking with conn, then remote conn");
  const char *sql =
      "SELECT count(*) FROM membership WHERE cardno IN (SELECT id FROM idcard WHERE serial = $1)";
  QDEBUG(80, "Query: %s\n", sql);
  PreCheck where = PreCheck::local;
  if (send(c, sql, {cut(cardserial, 500)})) {
    // Bounded like the validation: a local database that does not answer
    // (a lock held elsewhere, a server that hangs) must not hold the door.
    if (!await_answer(c))
      return PreCheck::no_answer;
    PGresult *res = PQgetResult(c);
    if (result_ok(res)) {
      long count = PQntuples(res) > 0 ? std::atol(PQgetvalue(res, 0, 0)) : 0;
      QDEBUG(80, count <= 0 ? "\ncard not found in db\n" : "\ncard found in db\n");
      if (count <= 0) {
        QDEBUG(80, "\n card not found in db, using remote instead\n");
        where = PreCheck::remote;
      }
    }
    PQclear(res);
    drain(c, "test still busy!");
  }
  return where;
}

// After a remote decision the local database learns of the entry and the card.
void copy_remote_entry(const char *cardserial, const std::string &door)
{
  PGconn *local = db_state.conn;
  if (!local) {
    QDEBUG(80, "local connection closed: remote entry not copied for [%s]", cardserial);
    return;
  }
  PGresult *last = run(db_state.remoteconn, "SELECT * FROM entryexit ORDER BY time DESC limit 1", {});
  if (!result_ok(last) || PQntuples(last) < 1 || PQnfields(last) < 5) {
    QDEBUG(80, "no remote entry to copy for [%s]", cardserial);
    PQclear(last);
    return;
  }
  std::string time = PQgetvalue(last, 0, 1);
  std::string access = PQgetvalue(last, 0, 4);
  PQclear(last);

  const char *insert = "INSERT INTO entryexit (time, door, notes, access) VALUES ($1, $2, $3, $4)";
  QDEBUG(80, "\nQuery: %s\n", insert);
  PQclear(run(local, insert,
              {time, door, std::string("remote access for card serial:") + cardserial, access}));

  PGresult *found = run(local, "SELECT count(*) FROM idcard WHERE serial = $1", {cardserial});
  int count = result_ok(found) && PQntuples(found) > 0 ? std::atoi(PQgetvalue(found, 0, 0)) : 0;
  PQclear(found);
  QDEBUG(80, "\nis the idcard found:%d\n", count);
  if (count <= 0) {
    const char *add = "INSERT INTO idcard (serial) VALUES ($1)";
    QDEBUG(80, "QUERY:%s\n", add);
    PQclear(run(local, add, {cardserial}));
  }
}

}  // namespace

long msecs(int act)
{
  std::uint32_t t = platform::monotonic_ms32();
  if (act) {
    tv0 = t;
    return 0;
  }
  return static_cast<long>(t - tv0);
}

std::optional<std::string> quoted_function_name(const std::string &name)
{
  std::size_t dot = name.find('.');
  std::vector<std::string> parts;
  if (dot == std::string::npos)
    parts = {name};
  else
    parts = {name.substr(0, dot), name.substr(dot + 1)};
  std::string out;
  for (const std::string &p : parts) {
    if (!is_identifier_part(p))
      return std::nullopt;
    if (!out.empty())
      out += '.';
    out += '"' + p + '"';
  }
  return out;
}

std::optional<std::string> check_swipe_settings()
{
  const char *validate = qcconfig_getvalue("sql_validate");
  if (validate && !quoted_function_name(cut(validate, 50)))
    return std::string("sql_validate: \"") + validate +
           "\" is not a function name (letters, digits and underscores, optionally schema.name)";
  const char *processlog = qcconfig_getvalue("sql_processlog");
  if (processlog && !quoted_function_name(cut(processlog, 1000)))
    return std::string("sql_processlog: \"") + processlog +
           "\" is not a function name (letters, digits and underscores, optionally schema.name)";
  const char *local = qcconfig_getvalue("database_local");
  if (local && !database_local_value(local))
    return std::string("database_local: \"") + local + "\" is not a boolean (TRUE or FALSE)";
  return std::nullopt;
}

int swipe_processlog_async_start()
{
  std::optional<std::string> fn = function_setting("sql_processlog", "swipe_processlog", 1000);
  std::string sql = "SELECT " + fn.value_or("") + "(NULL::integer)";
  QDEBUG(80, "Query: %s\n", sql.c_str());
  PGconn *c = db_state.conn;
  if (!fn || !send(c, sql.c_str(), {})) {
    QDEBUG(40, "processlog failed in send: %s\n",
           c ? PQerrorMessage(c) : "no connection to the database\n");
    return -1;
  }
  return 0;
}

int swipe_processlog_async_end()
{
  PGconn *c = db_state.conn;
  if (!c)
    return 0;
  int failed = 0;
  while (PGresult *res = PQgetResult(c)) {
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

void use_cached_card(const char *cardserial)
{
  if (allowCachedCard(cardserial)) {
    QDEBUG(4, "allow from cache");
    play(cache_allow_program, cardserial, false);
  } else {
    QDEBUG(4, "deny from cache");
    play(cache_deny_program, cardserial, false);
  }
}

void dodisplay(PGresult *res, const char *cardserial)
{
  int rows = PQntuples(res);
  std::printf("ROWS=%d CMD=\"%s\"\n", rows, "<NULL>");
  std::fflush(stdout);
  std::vector<std::string> program;
  if (PQnfields(res) > 0)
    for (int i = 0; i < rows; ++i)
      program.emplace_back(PQgetvalue(res, i, 0));
  int opened = play(program, cardserial, true);
  recordCardInCache(cardserial, opened);
}

int swipe(const char *cardserial)
{
  std::string door = quill::get_or("door_id", "");
  std::optional<std::string> validate = function_setting("sql_validate", "", 50);
  // Checked at start-up; sent in the one spelling every server takes.
  std::string local = database_local_value(qcconfig_getvalue("database_local")).value_or("FALSE");

  // The pre-check asks the local database. When a failed swipe has closed
  // the local connection, it is connected again first: without the pre-check
  // the local database would decide, and refuse, a card that only the remote
  // one knows.
  bool local_down = false;
  if (db_state.remoteconn && !db_state.conn)
    local_down = reConnectDB() != 0;
  PreCheck pre = db_state.remoteconn ? unknown_locally(cardserial) : PreCheck::local;
  if (pre == PreCheck::no_answer) {
    // As for a validation without an answer: the cache decides and the late
    // answer is never read.
    QDEBUG(20, "no response from db");
    setStatus(STATUS_DATABASE, -7);
    use_cached_card(cardserial);
    disConnectDB();
    return 0;
  }
  bool remote = pre == PreCheck::remote;

  std::string sql = "SELECT * FROM " + validate.value_or("") + "($1::integer, $2::text, $3::boolean)";
  std::vector<std::string> params = {cut(door.c_str(), 10), cut(cardserial, 500), local};
  QDEBUG(80, "Query: %s\n", sql.c_str());
  std::fflush(stdout);
  msecs(1);

  if (!remote && !db_state.conn) {
    if (local_down || reConnectDB() != 0) {
      std::fputs("Failed to initalise database connection\n", stderr);
      setStatus(STATUS_DATABASE, -6);
      QDEBUG(80, "RECONNECT");
      std::fflush(stdout);
      use_cached_card(cardserial);
      return 0;
    }
  }
  PGconn *deciding = remote ? db_state.remoteconn : db_state.conn;

  // Without a usable function name the query is never sent: it fails like a
  // validation that the database refused.
  bool sent = validate && send(deciding, sql.c_str(), params);
  if (sent && !await_answer(deciding)) {
    QDEBUG(20, "no response from db");
    setStatus(STATUS_DATABASE, -7);
    use_cached_card(cardserial);
    disConnectDB();
    return 0;
  }

  PGresult *res = sent ? PQgetResult(deciding) : nullptr;
  QDEBUG(80, "got result");
  bool ok = result_ok(res);
  if (ok) {
    QDEBUG(80, "success(%s) elapsed(%ldms)", sql.c_str(), msecs(0));
    setStatus(STATUS_DATABASE, 6);
    std::fflush(stdout);
    drain(deciding, "test still busy! @878");
    swipe_processlog_async_start();
    dodisplay(res, cardserial);
    swipe_processlog_async_end();
  } else {
    use_cached_card(cardserial);
    disConnectDB();
    QDEBUG(20, "failed twice (%s) elapsed(%ldms)", sql.c_str(), msecs(0));
  }
  std::fflush(stdout);
  PQclear(res);

  if (remote) {
    if (ok)
      copy_remote_entry(cardserial, door);
    else
      QDEBUG(80, "remote validation failed: entry for [%s] not copied", cardserial);
  }
  return 0;
}
