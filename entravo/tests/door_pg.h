// Helpers for the door's database tests: a database of the sandbox cluster
// (or a private cluster) handed to the door through its settings, and waits
// for what the door's connection hears.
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
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "status.h"

namespace door_pg {

// A test of the door's database module, made as the door makes it, on a
// status and a door mode of the test's own.
class DatabaseTest : public ::testing::Test {
 protected:
  Status status;
  int doormode = 1;
  std::unique_ptr<Database> door_;
  Database &door() { return *door_; }
  // A database module as the door makes it at start: no connection yet.
  void fresh_door()
  {
    door_.reset();
    door_ = std::make_unique<Database>(status, doormode);
  }
};

// Settings the door reads for its connections.
inline void clear_db_settings()
{
  for (const char *key : {"db_host", "db_port", "db_name", "db_username", "db_password", "db_opts", "remote_db_host",
                          "remote_db_port", "remote_db_name", "remote_db_username", "remote_db_password", "door_id"})
    qcconfig_setvalue(key, nullptr);
}

// Points the door's settings (prefix "" or "remote_") at a database.
inline void apply_settings(const pgtest::Database &db, const std::string &prefix)
{
  for (const auto &[key, value] : db.params()) {
    const char *setting = key == "host"     ? "db_host"
                          : key == "port"   ? "db_port"
                          : key == "dbname" ? "db_name"
                          : key == "user"   ? "db_username"
                                            : nullptr;
    if (setting)
      quill::set(prefix + setting, value);
  }
}

// A fresh database of the sandbox cluster.
struct TestDb {
  pgtest::Database db;

  static TestDb fresh(const std::string &prefix) { return TestDb{pgtest::fresh_database(prefix)}; }
  void apply_settings(const std::string &prefix) const { door_pg::apply_settings(db, prefix); }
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

  void apply_settings() const { door_pg::apply_settings(cluster.velmora(), ""); }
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

// Waits up to ms for a notification the way a reader wait does: on the
// door's socket, taking what db_check_notify gives.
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
    int fd = db.db_socket();
    if (fd < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    else
      wait_readable(fd, static_cast<int>(std::min<long long>(left, 100)));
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
    ::poll(fds.data(), fds.size(), 100);
    db.step();
  }
  return true;
}

// Until its local connection is ready (an attempt runs in the background).
inline bool wait_connected(Database &db, int ms = 15000)
{
  return step_until(db, [&] { return db.conn && !db.connecting(); }, ms);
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
