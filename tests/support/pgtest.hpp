// Test support for everything that talks to PostgreSQL: fresh databases cloned
// from the reference schema in the sandbox cluster, a private cluster that a
// test may stop, restart and kill, a primary with a streaming standby for
// failover, and small libpq helpers.
//
// The sandbox is started by the CTest fixture pg_sandbox (scripts/pg-sandbox);
// a test program registered with velmora_test(... PG) finds it through the
// environment variable VELMORA_PG_ENV, the path of its env file.
//
// Failures of the helpers themselves (no sandbox, a query that should work but
// does not) throw std::runtime_error, which GoogleTest reports as a failure.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pgtest {

// libpq keyword/value connection parameters, in order.
using Params = std::vector<std::pair<std::string, std::string>>;

// A running cluster, as its env file describes it.
struct ClusterInfo {
  std::string socket_dir;  // PGHOST: the folder of the unix socket
  std::string port;        // PGPORT
  std::string user;        // PGUSER
  std::string dir;         // VELMORA_PG_DIR: the cluster's own folder
};

// Reads an env file of KEY=value lines (pg-sandbox's DIR/env).
ClusterInfo read_env_file(const std::string &path);

// The sandbox cluster named by VELMORA_PG_ENV.
ClusterInfo sandbox();

// One database of a cluster, and the ways to hand it to a program.
struct Database {
  std::string name;
  ClusterInfo cluster;

  // host = the socket folder, port, dbname, user.
  Params params() const;
  // The same over TCP: host = 127.0.0.1.
  Params tcp_params() const;
  // The parameters as one libpq conninfo string (values quoted).
  std::string conninfo() const;
  std::string tcp_conninfo() const;
  // "db_host=...", "db_port=...", "db_name=...", "db_username=..." for the
  // common library's settings (a quill.conf, or -v arguments).
  std::vector<std::string> settings(bool tcp = false) const;
  // The settings as command-line arguments: "-v", "db_host=...", "-v", ...
  std::vector<std::string> args(bool tcp = false) const;
};

// A new database cloned from velmora_template (the reference schema with its
// demo data), named prefix_PID_N so that parallel test programs never meet.
// Dropped when the program exits (best effort).
Database fresh_database(const std::string &prefix);
// The same on a given cluster; drop_at_exit = false leaves the dropping to
// the caller (for clusters that go away before the program ends).
Database fresh_database(const ClusterInfo &cluster, const std::string &prefix, bool drop_at_exit = true);
// Drops a database now, ending its sessions; best effort.
void drop_database(const Database &db);

// Connections ---------------------------------------------------------------

struct ConnCloser {
  void operator()(PGconn *c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// Connects (blocking); throws with libpq's message when it fails.
Conn connect(const Params &params);
Conn connect(const Database &db);
// Connects, or gives nullptr (for tests that expect the server to be away).
Conn try_connect(const Params &params);

// Queries -------------------------------------------------------------------

using Value = std::optional<std::string>;  // NULL is nullopt

struct Result {
  ExecStatusType status = PGRES_FATAL_ERROR;
  std::string error;     // libpq's message; empty on success
  std::string sqlstate;  // e.g. "42P01"; empty on success
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool ok() const { return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK; }
  // The value as text, "" for NULL; throws when out of range.
  std::string at(std::size_t row, std::size_t col) const;
};

// Runs one statement with PQexecParams (text parameters, text results).
Result exec(PGconn *conn, const std::string &sql, const std::vector<Value> &params = {});
// Runs a query that must succeed; rows as texts, NULL as "".
std::vector<std::vector<std::string>> rows(PGconn *conn, const std::string &sql, const std::vector<Value> &params = {});
// The first column of every row.
std::vector<std::string> column(PGconn *conn, const std::string &sql, const std::vector<Value> &params = {});
// The first column of the first row; throws when there is no row.
std::string scalar(PGconn *conn, const std::string &sql, const std::vector<Value> &params = {});

// Ends every other session on the database (pg_terminate_backend); returns
// how many were ended.
int terminate_backends(PGconn *conn, const std::string &dbname);

// Notifications ---------------------------------------------------------------

struct Notification {
  std::string channel;
  std::string payload;
  int be_pid = 0;
};

// Waits up to timeout for one notification on conn (which must have LISTENed).
std::optional<Notification> wait_notify(PGconn *conn, std::chrono::milliseconds timeout);
// The same, skipping notifications on other channels.
std::optional<Notification> wait_notify(PGconn *conn, const std::string &channel, std::chrono::milliseconds timeout);

// A private cluster ------------------------------------------------------------

// A cluster of the test's own, in its own temporary folder on its own port,
// with the reference database loaded (databases velmora and velmora_template),
// for fault tests: stop it in the middle of something, start it again, kill
// it. The port stays the same across restarts while nobody else takes it.
// Removed with everything in it by the destructor.
class PrivateCluster {
 public:
  PrivateCluster();  // starts it; throws when it cannot
  // A hot standby of a running primary, made by pg_basebackup -R and started:
  // it holds the primary's databases, streams its changes and takes
  // read-only sessions until promote(). Stopped and started again, it is
  // still a standby.
  struct StandbyOf {
    const PrivateCluster &primary;
  };
  explicit PrivateCluster(StandbyOf standby);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster &) = delete;
  PrivateCluster &operator=(const PrivateCluster &) = delete;

  void start();  // no-op when running; throws with the server's log on failure
  void stop();   // fast shutdown: sessions are ended, data kept
  void kill();   // SIGKILL to the server and its backends, like a crash
  // SIGSTOP to the server and its backends: a hung server that holds every
  // connection open and answers nothing; resume() sends SIGCONT.
  void pause();
  void resume();
  bool running() const;
  // A standby: ends its recovery and returns once a new session may write.
  void promote();
  // Whether the server is a standby in recovery (asks it).
  bool in_recovery() const;

  const ClusterInfo &info() const { return info_; }
  const std::string &dir() const { return dir_; }
  // The database velmora of this cluster.
  Database velmora() const;
  // A new database from this cluster's template (gone with the cluster).
  Database fresh_database(const std::string &prefix);

 private:
  // Runs pg-sandbox with the command, this cluster's folder and more.
  std::string script(const std::string &command, const std::vector<std::string> &more = {}) const;
  void make_dir();
  std::string dir_;
  ClusterInfo info_;
};

// A primary and a streaming standby of it, each a private cluster of its own
// (own folder, socket and port), both running; for failover tests and
// benchmarks: stop, kill or pause the primary, promote the standby, and hand
// the programs both servers as a host list. The standby is removed first,
// then the primary.
class ReplicatedCluster {
 public:
  ReplicatedCluster();
  ReplicatedCluster(const ReplicatedCluster &) = delete;
  ReplicatedCluster &operator=(const ReplicatedCluster &) = delete;

  PrivateCluster &primary() { return primary_; }
  PrivateCluster &standby() { return standby_; }

  // Waits until the standby has replayed everything written on the primary
  // so far (a database made or rows added there); throws after 30 s.
  void wait_streamed();

  // The two servers as libpq's host and port lists, in the order asked for:
  // their socket folders, or 127.0.0.1 twice with their TCP ports.
  enum class Order { standby_first, primary_first };
  struct HostList {
    std::string host, port;
  };
  HostList hosts(Order order, bool tcp = false) const;
  // "db_host=...", "db_port=..." with both servers, "db_name=...",
  // "db_username=..." for the programs' settings, as Database::settings.
  std::vector<std::string> settings(const std::string &dbname, Order order, bool tcp = false) const;
  // The same as command-line arguments: "-v", "db_host=...", ...
  std::vector<std::string> args(const std::string &dbname, Order order, bool tcp = false) const;

 private:
  PrivateCluster primary_;
  PrivateCluster standby_;
};

// Runs a command (no shell), its output and error collected together.
struct CommandResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string output;
};
CommandResult run_command(const std::vector<std::string> &argv);

// The source tree (for db/ and scripts/).
std::string source_dir();

}  // namespace pgtest
