// The launcher's own queries: each operation (the schema check, the station's
// set-up, the program list, a program manager's edit, the update's
// credentials) on a connection of its own, made in the background; its
// statements are sent in order and each is answered within its time; a
// failure ends the operation and says what went wrong. Nothing waits: the
// answers arrive from the event loop.
//
//   auto *task = new DatabaseTask(settings.database, "VelmoraLauncher", this);
//   task->run("SELECT schemaversion FROM config ...", {}, [](const pgconn::Result &r) { ... });
//   connect(task, &DatabaseTask::failed, this, [](const DbError &e) { ... });
//   task->finish();    // done() once everything sent was answered; the task then deletes itself
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pgconn/qt/qtconnection.h"
#include "settings.h"

// What went wrong with an operation.
struct DbError {
  enum class Stage { connect, query };
  Stage stage = Stage::connect;
  // The server's SQLSTATE: of a refused statement, or of a connection the
  // server refused (28P01 a wrong or missing password, 28000 an unknown role
  // or a refused host, 3D000 no such database). Empty when the server never
  // answered (unreachable, refused, timed out) or the connection broke.
  std::string sqlstate;
  std::string description;  // the first line, in the server's words when it gave them
};

// What a statement of the launcher may take before it is given up: a server
// that hangs, or a lock held elsewhere, must not keep an operation forever.
inline constexpr std::chrono::milliseconds STATEMENT_TIME{10000};

// The application name the launcher's own queries show in pg_stat_activity.
inline constexpr const char *QUERY_APPLICATION = "VelmoraLauncher";

class DatabaseTask : public QObject {
  Q_OBJECT

 public:
  DatabaseTask(const DatabaseSettings &database, const std::string &application, QObject *parent = nullptr);

  // Sends a statement with parameters $1, $2, ...; `then` gets its answer
  // when it succeeded and may send the next one. A failure ends the task.
  void run(std::string sql, std::vector<pgconn::Value> params = {},
           std::function<void(const pgconn::Result &)> then = {});
  // Nothing more is sent: done() follows the last answer. The task deletes
  // itself after done() or failed().
  void finish();

 signals:
  void failed(const DbError &error);
  void done();

 private:
  void answered(pgconn::Ticket ticket, const pgconn::Result &result);
  void end(std::optional<DbError> error);

  pgconn::QtConnection connection_;
  struct Pending {
    pgconn::Ticket ticket;
    std::function<void(const pgconn::Result &)> then;
  };
  std::deque<Pending> pending_;
  bool connected_ = false;
  bool finishing_ = false;
  bool ended_ = false;
};

// The schema version of a database: its config row's, or 1 when it has none
// (failed() when it cannot be read).
DatabaseTask *readSchemaVersion(const DatabaseSettings &database, QObject *parent,
                                std::function<void(long long version)> then);

// The oldest schema the launcher works with.
inline constexpr int MIN_SCHEMA_VERSION = 90;

// What the settings window's connection test shows for a failure: "No
// connection" when no server answered, "Bad user/pass" when it refused the
// user or password (SQLSTATE 28P01, 28000) or the user may not read the
// schema (42501), "Old database" when it answered the schema query with
// another SQL error (class 42: no config table, no column), otherwise
// "Connection error".
QString connectionStatus(const DbError &error);

Q_DECLARE_METATYPE(DbError)
