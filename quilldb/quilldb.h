// The launcher's database library: notifications and the receipt queue, on
// libpq. The launcher holds one QuillDb and calls it in this order:
//
//   Handle h = db.system_init(appPath + "quillfrontend");  // 0: no connection
//   db.VB_notify_listen(h, "poscommands");                  // per channel, and again now and then
//   std::string channel = db.VB_notify_check(h);            // once a second; "" when none
//   std::string station = db.config_getvalue("stationid");
//   Handle r = 0;
//   db.VB_new_sql(h, "SELECT ... WHERE stationid = $1 ...", {station}, r);  // r 0: failed
//   for (int i = 0; i < db.VB_numrecord(r); ++i) {
//     int at = db.VB_moveto(r, i);
//     std::string text = db.VB_getvalue(r, "", "command", at);
//     db.VB_delete(r, "poscommands", at);                  // by the row's id
//   }
//   db.VB_free(r);
//
// Configuration: system_init reads shell.conf in the folder of the path it is
// given (the launcher's folder) with the keys db_host, db_name, db_username,
// db_password and stationid (see quilldb/README.md). Absent connection keys
// take libpq's defaults (PGHOST, PGPORT, ...).
//
// Handles are 32-bit numbers, 0 meaning none. Every value reaches SQL as a
// parameter; table and channel names are quoted as identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilldb/shellconf.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace quilldb {

using Handle = std::int32_t;
using Value = std::optional<std::string>;  // a parameter; nullopt is SQL NULL

// Where a database is and who logs in: libpq's host, dbname, user and
// password. Empty fields are left to libpq's defaults.
struct ConnectSettings {
  std::string host;
  std::string dbname;
  std::string user;
  std::string password;
  std::string application_name;  // shown in pg_stat_activity
};

// Seconds an open may wait for the server before it fails: long enough for a
// slow network, short enough that a workstation does not hang for minutes
// behind an unreachable server.
inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;

// A send that the server has not acknowledged after this long fails the
// connection (TCP only): a server that vanished from the network without a
// word must not hold a statement, and with it the launcher, for the many
// minutes TCP would otherwise retry.
inline constexpr int TCP_USER_TIMEOUT_MS = 15000;

// libpq's keyword and value arrays for the settings (null-terminated, as
// PQconnectdbParams and PQconnectStartParams take them); empty values are
// left to libpq's defaults.
class ConnectParams {
 public:
  explicit ConnectParams(const ConnectSettings &settings);
  ConnectParams(const ConnectParams &) = delete;
  ConnectParams &operator=(const ConnectParams &) = delete;
  const char *const *keywords() const { return keywords_.data(); }
  const char *const *values() const { return values_.data(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<const char *> keywords_, values_;
};

// Opens a connection (blocking) with keyword/value parameters, never a
// concatenated connection string. Always returns a connection object; check
// PQstatus. The caller frees it with PQfinish.
PGconn *connect(const ConnectSettings &settings);

// Runs one statement with text parameters $1, $2, ... (PQexecParams); the
// caller frees the result with PQclear.
PGresult *exec(PGconn *conn, const std::string &sql, const std::vector<Value> &params);

// The first line of libpq's message for a connection, or for the outcome of
// a statement on it, without the "ERROR:  " decoration: what a person reads
// in a title or a log line. A statement that libpq could not even send (the
// connection is gone) has no result; its reason is then the connection's.
std::string describe(const PGconn *conn);
std::string describe(const PGconn *conn, const PGresult *result);

class QuillDb {
 public:
  QuillDb();
  ~QuillDb();
  QuillDb(const QuillDb &) = delete;
  QuillDb &operator=(const QuillDb &) = delete;

  // Reads shell.conf in the folder of `path` and connects with its
  // settings. A non-zero connection handle on success, 0 on failure
  // (last_error says why).
  Handle system_init(const std::string &path);

  // LISTENs on the channel. A connection that has broken is opened again
  // first, so that calling this now and then keeps the subscriptions alive
  // across a server restart (every channel listened to before is renewed).
  void VB_notify_listen(Handle handle, const std::string &channel);

  // The channel of one pending notification, or "" when none is pending.
  // Does not wait.
  std::string VB_notify_check(Handle handle);

  // Whether the handle's connection is up (it broke when a check failed).
  bool connected(Handle handle) const;

  // Why the handle's connection is down: the failure that found it broken
  // (later calls on it only meet "no connection to the server"). "" while
  // it is up.
  std::string why_down(Handle handle) const;

  // The socket of the handle's connection, for an event loop to watch for
  // notifications; -1 when there is none. It may change when
  // VB_notify_listen opens a broken connection again.
  int socket(Handle handle) const;

  // A value of the configuration that system_init read ("stationid"); ""
  // when absent.
  std::string config_getvalue(const std::string &key) const;

  // Runs one statement with parameters $1, $2, ... on the handle's
  // connection; sets result to a result handle, or 0 when it failed.
  void VB_new_sql(Handle handle, const std::string &sql, const std::vector<Value> &params, Handle &result);
  void VB_new_sql(Handle handle, const std::string &sql, Handle &result) { VB_new_sql(handle, sql, {}, result); }

  // The number of rows of a result (0 for an unknown handle).
  int VB_numrecord(Handle result) const;

  // The position of row `row` (from 0), for VB_getvalue and VB_delete; -1
  // when there is no such row.
  int VB_moveto(Handle result, int row) const;

  // The value of a column at a row position as text; "" for NULL, an unknown
  // column or position. `table` is not needed (kept for the callers' form).
  std::string VB_getvalue(Handle result, const std::string &table, const std::string &column, int position) const;

  // Deletes the row at the position from the table, by the row's "id"
  // column. True when the statement ran.
  bool VB_delete(Handle result, const std::string &table, int position);

  // Releases a result; an unknown handle is harmless.
  void VB_free(Handle result);

  // Ends a connection (and releases its results).
  void close(Handle handle);

  // What the last failing call met, for the caller's log.
  const std::string &last_error() const { return last_error_; }

 private:
  struct Connection {
    PGconn *conn = nullptr;
    std::vector<std::string> channels;                              // listened to, renewed after a reconnect
    std::string lost;                                               // why it broke (see on_notice, failed)
    void (*previous_receiver)(void *, const PGresult *) = nullptr;  // libpq's notice receiver
  };
  struct Result {
    PGresult *res = nullptr;
    Handle connection = 0;
  };

  Connection *find(Handle handle);
  const Result *find_result(Handle result) const;
  Handle next_handle();
  bool listen(Connection &c, const std::string &channel);
  // libpq's notice receiver of a connection; arg is its Connection.
  static void on_notice(void *arg, const PGresult *notice);
  // Records a failed call on c as the last error, and as the reason the
  // connection is down when this call is the one that found it broken.
  void failed(Connection &c, std::string error);

  std::map<Handle, Connection> connections_;
  std::map<Handle, Result> results_;
  shellconf::Lines config_;
  Handle last_handle_ = 0;
  std::string last_error_;
};

}  // namespace quilldb
