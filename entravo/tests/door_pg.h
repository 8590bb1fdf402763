// Helpers for the door's database tests: a database of the sandbox cluster
// (or a private cluster) handed to the door's database module through its
// typed settings, and waits for what the door's connection hears.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "db.h"
#include "pgtest.hpp"
#include "settings.h"
#include "status.h"

namespace door_pg {

// The connection settings of a database, as the door's settings give them.
inline pgconn::Settings connection_of(const pgtest::Database &db, int connect_seconds = 10)
{
  pgconn::Settings s;
  s.host = db.cluster.socket_dir;
  s.port = db.cluster.port;
  s.dbname = db.name;
  s.user = db.cluster.user;
  s.application_name = "entravo";
  s.connect_timeout_seconds = connect_seconds;
  return s;
}

// A test of the door's database module, made as the door makes it, from
// typed settings of the test's own (which it may change between calls, as
// the module refers to them), on a status and a door mode of its own.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseSettings settings;
  SwipeSettings swipe;
  Status status;
  DoorMode doormode = DoorMode::active;
  std::unique_ptr<Database> door_;
  Database &door() { return *door_; }
  // A database module as the door makes it at start: no connection yet.
  void fresh_door()
  {
    door_.reset();
    door_ = std::make_unique<Database>(settings, swipe, status, doormode);
  }
  void set_door_id(const std::string &id)
  {
    settings.door_id = id;
    swipe.door_id = id;
  }
};

// A fresh database of the sandbox cluster.
struct TestDb {
  pgtest::Database db;

  static TestDb fresh(const std::string &prefix) { return TestDb{pgtest::fresh_database(prefix)}; }
  pgconn::Settings settings() const { return connection_of(db); }
  // A connection of the test's own; the caller finishes it.
  PGconn *connect() const { return pgtest::connect(db).release(); }
  std::string host() const { return db.cluster.socket_dir; }
  std::string port() const { return db.cluster.port; }
  std::string name() const { return db.name; }
  std::string user() const { return db.cluster.user; }
};

// A cluster of the test's own, which it may stop and start.
struct TestCluster {
  pgtest::PrivateCluster cluster;

  pgconn::Settings settings() const { return connection_of(cluster.velmora()); }
  PGconn *connect() const { return pgtest::connect(cluster.velmora()).release(); }
  void stop() { cluster.stop(); }
  void start() { cluster.start(); }
};

inline void exec(PGconn *conn, const std::string &sql)
{
  pgtest::Result r = pgtest::exec(conn, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error;
}

inline std::string query_value(PGconn *conn, const std::string &sql) { return pgtest::scalar(conn, sql); }

inline std::string literal(PGconn *conn, const std::string &text)
{
  char *q = PQescapeLiteral(conn, text.data(), text.size());
  std::string out = q ? q : "NULL";
  PQfreemem(q);
  return out;
}

// What the door's notification poll hands out now ("" for nothing).
inline std::string take_notification(Database &db)
{
  std::optional<Notification> n = db.db_check_notify();
  return n ? n->why : "";
}

inline bool wait_readable(int fd, int ms)
{
  if (fd < 0)
    return false;
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

// Waits up to ms for a notification the way the door's waits do: on the
// database's sockets and deadlines, taking what db_check_notify gives.
inline std::string wait_notification(Database &db, int ms = 5000)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::string text = take_notification(db);
    if (!text.empty())
      return text;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return "";
    std::vector<pollfd> fds = db.wait_fds();
    ::poll(fds.data(), fds.size(), db.timeout_ms(static_cast<int>(std::min<long long>(left, 100))));
  }
}

// Steps the database as the door's waits do until `ready` holds; false
// after ms.
template <typename Ready>
bool step_until(Database &db, Ready ready, int ms = 15000)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  db.step();
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::vector<pollfd> fds = db.wait_fds();
    ::poll(fds.data(), fds.size(), db.timeout_ms(100));
    db.step();
  }
  return true;
}

// Until its local connection is ready (an attempt runs in the background).
inline bool wait_connected(Database &db, int ms = 15000)
{
  return step_until(
      db, [&] { return db.connected(); }, ms);
}

// Collects standard output and error (the door's console and log) until
// stop() or the end of its scope.
class ConsoleCapture {
 public:
  ConsoleCapture()
  {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~ConsoleCapture() { stop(); }
  void stop()
  {
    if (done_)
      return;
    done_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    err = ::testing::internal::GetCapturedStderr();
    out = ::testing::internal::GetCapturedStdout();
  }
  std::string out, err;

 private:
  bool done_ = false;
};

}  // namespace door_pg
