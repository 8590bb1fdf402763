// The launcher's own queries: one connection per operation, opened from the
// settings of shell.conf with libpq's keyword/value parameters, every value
// sent as a parameter. Failures come back as values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilldb/quilldb.h"
#include "settings.h"

struct DbError {
  enum class Stage { connect, query };
  Stage stage = Stage::connect;
  // The server's SQLSTATE: of a failed statement, or of an open that the
  // server refused (28P01 a wrong password, 28000 an unknown role or a
  // refused host, 3D000 no such database). Empty when the server never
  // answered (unreachable, refused, timed out) or the connection broke.
  std::string sqlstate;
  std::string description;  // libpq's message, first line
};

// The rows of one statement, or what went wrong.
struct DbResult {
  std::optional<DbError> error;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  bool ok() const { return !error; }
  // The value of a column (by name) in a row; nullopt for NULL or when
  // there is no such row or column.
  std::optional<std::string> value(std::size_t row, std::string_view column) const;
  // The same as text, "" for nothing.
  std::string text(std::size_t row, std::string_view column) const { return value(row, column).value_or(""); }
};

class Database {
 public:
  explicit Database(const LauncherConfig &config);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Opens the connection; the failure when it cannot.
  std::optional<DbError> open();
  // Whether the connection is open and was last seen working.
  bool isOpen() const;
  // Runs one statement with parameters $1, $2, ...; opens first if needed.
  DbResult exec(const std::string &sql, const std::vector<quilldb::Value> &params = {});
  void close();

 private:
  quilldb::ConnectSettings settings_;
  PGconn *conn_ = nullptr;
};

// The libpq settings of a launcher configuration.
quilldb::ConnectSettings connectSettings(const LauncherConfig &config);

// The schema version of a database: its config row's, or 1 when it has none.
struct SchemaVersion {
  std::optional<DbError> error;  // it could not be read
  long long version = 0;
};
SchemaVersion readSchemaVersion(const LauncherConfig &config);
