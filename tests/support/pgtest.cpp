/*
 * Gives tests their PostgreSQL clusters, databases, connections and child commands. Cluster
 * locations come from KEY=value env files; fresh_database clones velmora_template over an admin
 * connection to the postgres database, retrying while the template is busy, and records the clone
 * in a process-wide registry that drops it at exit. exec turns a libpq result into a Result of
 * optional strings, which rows, column and scalar narrow further. PrivateCluster drives the
 * pg-sandbox script through run_command and rereads the env file after start or standby.
 * ReplicatedCluster builds its standby from primary_, which is declared first and so already
 * running.
 */
#include "pgtest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

// posix_spawnp takes the environment explicitly; passing environ gives the child this process's
// environment.
extern char **environ;

namespace pgtest {

namespace {

// Spliced into CREATE DATABASE unquoted, unlike the new database's name, which goes through
// quote_ident.
const char *const kTemplate = "velmora_template";

// Casts to unsigned char because isspace on a negative char is undefined; "  PGPORT=5433 \r"
// becomes "PGPORT=5433".
std::string trim(const std::string &s)
{
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

// Strips one pair of matching outer quotes: "'5433'" gives 5433, while "'x\"" and a lone quote
// stay as they are.
std::string unquote(const std::string &v)
{
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::string conninfo_of(const Params &params)
{
  std::string out;
  for (const auto &[key, value] : params) {
    if (!out.empty())
      out += ' ';
    out += key + "='";
    for (char c : value) {
      if (c == '\'' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

// Copies libpq's escaped identifier into a std::string and frees libpq's buffer; throws when
// escaping fails.
std::string quote_ident(PGconn *conn, const std::string &name)
{
  char *q = PQescapeIdentifier(conn, name.c_str(), name.size());
  if (!q)
    throw std::runtime_error("pgtest: cannot quote " + name + ": " + PQerrorMessage(conn));
  std::string out(q);
  PQfreemem(q);
  return out;
}

// Admin work runs from the postgres database, so the admin session is never one on the template
// being cloned or the database being dropped.
Params admin_params(const ClusterInfo &cluster)
{
  return {{"host", cluster.socket_dir}, {"port", cluster.port}, {"dbname", "postgres"}, {"user", cluster.user}};
}

// Databases to drop when the program ends. Only the process that made them
// drops them: a forked child that exits must not take its parent's databases.
struct Registry {
  std::mutex lock;
  std::vector<Database> databases;
  // Set when the static is first built; compared at destruction to tell a forked child from its
  // parent.
  pid_t owner = getpid();

  ~Registry()
  {
    // A forked child holds a copy of the vector but must leave the parent's databases alone.
    if (getpid() != owner)
      return;
    for (const auto &db : databases)
      drop_database(db);
  }
};

Registry &registry()
{
  // Function-local static, built on first use and destroyed at normal exit, which is when its
  // destructor drops the databases.
  static Registry r;
  return r;
}

// Atomic so threads of one process never get the same suffix N.
std::atomic<unsigned> counter{0};

// Keeps letters and digits lowercased, turns anything else into '_', stops at 40 characters and
// prefixes 't' when empty or starting with a digit: "My-Test" gives "my_test", "9x" gives "t9x",
// "" gives "t".
std::string sanitize_prefix(const std::string &prefix)
{
  std::string out;
  for (char c : prefix) {
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
    if (out.size() == 40)
      break;
  }
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0])))
    out.insert(0, "t");
  return out;
}

}  // namespace

std::string source_dir() { return VELMORA_SOURCE_DIR; }

// Skips blank and # lines and an "export " prefix, splits at the first '=', keeps four known keys
// (a later line wins) and ignores the rest. "export PGPORT='5433'" sets port to 5433. Throws
// without host or port; user defaults to postgres.
ClusterInfo read_env_file(const std::string &path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("pgtest: cannot read " + path);
  ClusterInfo info;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#')
      continue;
    // rfind at position 0 is a prefix test; 7 is the length of "export ".
    if (line.rfind("export ", 0) == 0)
      line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    if (key == "PGHOST")
      info.socket_dir = value;
    else if (key == "PGPORT")
      info.port = value;
    else if (key == "PGUSER")
      info.user = value;
    else if (key == "VELMORA_PG_DIR")
      info.dir = value;
  }
  if (info.socket_dir.empty() || info.port.empty())
    throw std::runtime_error("pgtest: " + path + " names no PGHOST and PGPORT");
  if (info.user.empty())
    info.user = "postgres";
  return info;
}

ClusterInfo sandbox()
{
  const char *env = std::getenv("VELMORA_PG_ENV");
  // An empty value is treated like an unset one.
  if (!env || !*env)
    throw std::runtime_error(
        "pgtest: VELMORA_PG_ENV is not set; run this test through ctest (fixture pg_sandbox), "
        "or start scripts/pg-sandbox start DIR and set VELMORA_PG_ENV=DIR/env");
  return read_env_file(env);
}

Params Database::params() const
{
  return {{"host", cluster.socket_dir}, {"port", cluster.port}, {"dbname", name}, {"user", cluster.user}};
}

// Differs from params() only in the host, so the cluster must also listen on TCP on the same port.
Params Database::tcp_params() const
{
  return {{"host", "127.0.0.1"}, {"port", cluster.port}, {"dbname", name}, {"user", cluster.user}};
}

std::string Database::conninfo() const { return conninfo_of(params()); }
std::string Database::tcp_conninfo() const { return conninfo_of(tcp_params()); }

std::vector<std::string> Database::settings(bool tcp) const
{
  return {"db_host=" + (tcp ? std::string("127.0.0.1") : cluster.socket_dir), "db_port=" + cluster.port,
          "db_name=" + name, "db_username=" + cluster.user};
}

// Each setting is preceded by its own "-v": four settings give eight arguments.
std::vector<std::string> Database::args(bool tcp) const
{
  std::vector<std::string> out;
  for (auto &s : settings(tcp)) {
    out.push_back("-v");
    out.push_back(s);
  }
  return out;
}

Database fresh_database(const std::string &prefix) { return fresh_database(sandbox(), prefix, true); }

Database fresh_database(const ClusterInfo &cluster, const std::string &prefix, bool drop_at_exit)
{
  Database db;
  db.cluster = cluster;
  // Prefix "orders" in process 4242 with counter at 2 gives orders_4242_3; the pre-increment makes
  // the first N 1.
  db.name = sanitize_prefix(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);

  Conn admin = connect(admin_params(cluster));
  const std::string sql = "CREATE DATABASE " + quote_ident(admin.get(), db.name) + " TEMPLATE " + kTemplate;
  // Cloning needs the template to be free of sessions; another program may be
  // cloning or looking at it this very moment, so try again for a while.
  for (int attempt = 0;; ++attempt) {
    Result r = exec(admin.get(), sql);
    if (r.ok())
      break;
    // 55006 retries at most 101 times with 100 ms between, about 10 s; every other error throws at
    // once.
    if (r.sqlstate != "55006" || attempt >= 100)
      throw std::runtime_error("pgtest: " + sql + ": " + r.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Registered only once the clone exists, under the lock since several threads may create
  // databases at the same time.
  if (drop_at_exit) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> g(reg.lock);
    reg.databases.push_back(db);
  }
  return db;
}

void drop_database(const Database &db)
{
  Params p = admin_params(db.cluster);
  // Overrides the 10 s default that open_conn would add, so exit is not held up long by a server
  // that is gone.
  p.emplace_back("connect_timeout", "5");
  Conn admin = try_connect(p);
  // Best effort: an unreachable server is ignored, and so is the result of the DROP; IF EXISTS
  // makes a second drop harmless.
  if (!admin)
    return;
  exec(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(admin.get(), db.name) + " WITH (FORCE)");
}

namespace {

// Builds the null-terminated parallel key and value arrays libpq wants; the pointers point into
// params, which outlives the call. expand_dbname is 0, so dbname is taken as a plain name.
Conn open_conn(const Params &params)
{
  std::vector<const char *> keys, values;
  bool has_timeout = false;
  for (const auto &[k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    has_timeout = has_timeout || k == "connect_timeout";
  }
  if (!has_timeout) {
    keys.push_back("connect_timeout");
    values.push_back("10");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return Conn(PQconnectdbParams(keys.data(), values.data(), 0));
}

}  // namespace

Conn try_connect(const Params &params)
{
  Conn conn = open_conn(params);
  // Returning nullptr destroys conn, and ConnCloser finishes the failed connection.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    return nullptr;
  return conn;
}

Conn connect(const Params &params)
{
  Conn conn = open_conn(params);
  if (!conn)
    throw std::runtime_error("pgtest: out of memory connecting to " + conninfo_of(params));
  // A failed connection is closed by Conn as the exception leaves.
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("pgtest: cannot connect to " + conninfo_of(params) + ": " + PQerrorMessage(conn.get()));
  return conn;
}

Conn connect(const Database &db) { return connect(db.params()); }

std::string Result::at(std::size_t row, std::size_t col) const
{
  if (row >= rows.size() || col >= rows[row].size())
    throw std::out_of_range("pgtest: no value at row " + std::to_string(row) + ", column " + std::to_string(col));
  // NULL and the empty string both come back as "".
  return rows[row][col].value_or("");
}

// nullopt parameters become SQL NULL; types are left for the server to infer and results come as
// text. When libpq returns no result, status keeps its PGRES_FATAL_ERROR default, so ok() is
// false.
Result exec(PGconn *conn, const std::string &sql, const std::vector<Value> &params)
{
  if (!conn)
    throw std::runtime_error("pgtest: no connection for " + sql);
  std::vector<const char *> values;
  for (const auto &p : params)
    values.push_back(p ? p->c_str() : nullptr);
  PGresult *res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  Result out;
  if (!res) {
    out.error = PQerrorMessage(conn);
    return out;
  }
  out.status = PQresultStatus(res);
  if (!out.ok()) {
    out.error = PQresultErrorMessage(res);
    if (const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE))
      out.sqlstate = state;
  }
  const int ncols = PQnfields(res), nrows = PQntuples(res);
  for (int c = 0; c < ncols; ++c)
    out.columns.emplace_back(PQfname(res, c));
  for (int r = 0; r < nrows; ++r) {
    std::vector<Value> row;
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
    }
    out.rows.push_back(std::move(row));
  }
  // Freed only after every value has been copied out.
  PQclear(res);
  return out;
}

std::vector<std::vector<std::string>> rows(PGconn *conn, const std::string &sql, const std::vector<Value> &params)
{
  Result r = exec(conn, sql, params);
  // Unlike exec, a failing statement throws here.
  if (!r.ok())
    throw std::runtime_error("pgtest: " + sql + ": " + r.error);
  std::vector<std::vector<std::string>> out;
  for (const auto &row : r.rows) {
    std::vector<std::string> texts;
    for (const auto &v : row)
      texts.push_back(v.value_or(""));
    out.push_back(std::move(texts));
  }
  return out;
}

std::vector<std::string> column(PGconn *conn, const std::string &sql, const std::vector<Value> &params)
{
  std::vector<std::string> out;
  for (auto &row : rows(conn, sql, params))
    out.push_back(row.empty() ? "" : row[0]);
  return out;
}

std::string scalar(PGconn *conn, const std::string &sql, const std::vector<Value> &params)
{
  auto all = rows(conn, sql, params);
  // Only the first value counts; further rows and columns are ignored.
  if (all.empty() || all[0].empty())
    throw std::runtime_error("pgtest: no row from " + sql);
  return all[0][0];
}

int terminate_backends(PGconn *conn, const std::string &dbname)
{
  // count() of pg_terminate_backend over every other session on dbname, this connection's
  // excluded.
  return std::stoi(scalar(conn,
                          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                          "WHERE datname = $1 AND pid <> pg_backend_pid()",
                          {dbname}));
}

// Loops: reads pending input, drains queued notifications, frees and drops those on other
// channels, then polls the socket for what is left of a steady-clock deadline. With a 500 ms
// timeout and a foreign notification at 200 ms, the next poll waits about 300 ms.
std::optional<Notification> wait_notify(PGconn *conn, const std::string &channel, std::chrono::milliseconds timeout)
{
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (!PQconsumeInput(conn))
      return std::nullopt;  // connection lost
    while (PGnotify *n = PQnotifies(conn)) {
      Notification out{n->relname, n->extra ? n->extra : "", n->be_pid};
      PQfreemem(n);
      if (channel.empty() || out.channel == channel)
        return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    // PQsocket is negative when the connection has no socket.
    if (pfd.fd < 0)
      return std::nullopt;
    // An EINTR or a poll timeout goes round again; the deadline check then decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return std::nullopt;
  }
}

std::optional<Notification> wait_notify(PGconn *conn, std::chrono::milliseconds timeout)
{
  return wait_notify(conn, std::string(), timeout);
}

// stdin is /dev/null; stdout and stderr share one pipe, so output is interleaved as written. Empty
// argv gives status -1 and no output.
CommandResult run_command(const std::vector<std::string> &argv)
{
  CommandResult out;
  if (argv.empty())
    return out;
  int fds[2];
  // O_CLOEXEC keeps stray pipe ends out of the child; dup2 onto 1 and 2 clears it on the copies
  // the child uses.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.output = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out.output = argv[0] + ": " + std::strerror(rc);
    return out;
  }
  char buf[4096];
  // Reads to end of file before waiting, so a child filling the pipe cannot block forever.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0)
      out.output.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fds[0]);
  int status = 0;
  // Retries waitpid when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// PrivateCluster -----------------------------------------------------------

void PrivateCluster::make_dir()
{
  // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
  char tmpl[] = "/tmp/velmora-pgt.XXXXXX";
  if (!mkdtemp(tmpl))
    throw std::runtime_error(std::string("pgtest: mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
}

// A throwing constructor never runs the destructor, so a failed start cleans up the folder itself
// before rethrowing.
PrivateCluster::PrivateCluster()
{
  make_dir();
  try {
    start();
  } catch (...) {
    script("destroy");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

// Builds the standby from the primary's folder; the same cleanup as above on failure.
PrivateCluster::PrivateCluster(StandbyOf standby)
{
  make_dir();
  try {
    script("standby", {standby.primary.dir()});
    info_ = read_env_file(dir_ + "/env");
  } catch (...) {
    script("destroy");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

// Neither step throws on failure: script exempts destroy and remove_all reports through ec.
PrivateCluster::~PrivateCluster()
{
  script("destroy");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PrivateCluster::script(const std::string &command, const std::vector<std::string> &more) const
{
  std::vector<std::string> argv = {"bash", source_dir() + "/scripts/pg-sandbox", command, dir_};
  argv.insert(argv.end(), more.begin(), more.end());
  CommandResult r = run_command(argv);
  // destroy and status report failure only through their output or exit code, so the destructor
  // and running() stay quiet.
  if (r.status != 0 && command != "destroy" && command != "status")
    throw std::runtime_error("pgtest: pg-sandbox " + command + " " + dir_ + " failed (" + std::to_string(r.status) +
                             "):\n" + r.output);
  return r.output;
}

void PrivateCluster::start()
{
  script("start");
  // Rereads the env file, since start writes the cluster's socket folder and port there.
  info_ = read_env_file(dir_ + "/env");
}

void PrivateCluster::stop() { script("stop"); }

void PrivateCluster::kill() { script("kill"); }

void PrivateCluster::pause() { script("pause"); }

void PrivateCluster::resume() { script("resume"); }

void PrivateCluster::promote() { script("promote"); }

bool PrivateCluster::running() const
{
  // Exit status 0 of pg-sandbox status means running; anything else, including a failed spawn,
  // means not.
  return run_command({"bash", source_dir() + "/scripts/pg-sandbox", "status", dir_}).status == 0;
}

bool PrivateCluster::in_recovery() const
{
  Conn c = connect(admin_params(info_));
  // Opens a new connection per call; "t" is libpq's text for true.
  return scalar(c.get(), "SELECT pg_is_in_recovery()") == "t";
}

Database PrivateCluster::velmora() const { return Database{"velmora", info_}; }

Database PrivateCluster::fresh_database(const std::string &prefix)
{
  // drop_at_exit is false because the destructor removes the whole cluster, possibly before exit.
  return pgtest::fresh_database(info_, prefix, false);
}

// ReplicatedCluster -----------------------------------------------------------

ReplicatedCluster::ReplicatedCluster() : standby_(PrivateCluster::StandbyOf{primary_}) {}

void ReplicatedCluster::wait_streamed()
{
  Conn p = connect(admin_params(primary_.info()));
  // The sandbox's servers commit asynchronously: a commit just made may still
  // wait in the primary's WAL buffers, neither written nor sent, and the
  // write position lies before it. A transaction of our own that writes WAL
  // (a message for logical decoding, which nothing reads) and commits
  // synchronously flushes everything up to its end, a record's end that the
  // standby's replay reaches exactly. (A transaction that writes nothing but
  // its commit, txid_current() say, commits asynchronously all the same.)
  exec(p.get(), "SET synchronous_commit = on");
  scalar(p.get(), "SELECT pg_logical_emit_message(true, 'pgtest', 'wait_streamed')");
  const std::string written = scalar(p.get(), "SELECT pg_current_wal_flush_lsn()");
  Conn s = connect(admin_params(standby_.info()));
  // Checks the standby every 50 ms, 600 times, which is the 30 s budget; coalesce turns a NULL
  // replay position into false.
  for (int i = 0; i < 600; ++i) {
    if (scalar(s.get(), "SELECT coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, false)", {written}) == "t")
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("pgtest: the standby did not replay the primary's WAL up to " + written + " in 30 s");
}

ReplicatedCluster::HostList ReplicatedCluster::hosts(Order order, bool tcp) const
{
  const ClusterInfo &first = order == Order::standby_first ? standby_.info() : primary_.info();
  const ClusterInfo &second = order == Order::standby_first ? primary_.info() : standby_.info();
  if (tcp)
    return {"127.0.0.1,127.0.0.1", first.port + "," + second.port};
  return {first.socket_dir + "," + second.socket_dir, first.port + "," + second.port};
}

std::vector<std::string> ReplicatedCluster::settings(const std::string &dbname, Order order, bool tcp) const
{
  const HostList h = hosts(order, tcp);
  // The user is the primary's; the standby is built from it.
  return {"db_host=" + h.host, "db_port=" + h.port, "db_name=" + dbname, "db_username=" + primary_.info().user};
}

// Same layout as Database::args: "-v" before each of the four settings.
std::vector<std::string> ReplicatedCluster::args(const std::string &dbname, Order order, bool tcp) const
{
  std::vector<std::string> out;
  for (auto &s : settings(dbname, order, tcp)) {
    out.push_back("-v");
    out.push_back(s);
  }
  return out;
}

}  // namespace pgtest
