/*
 * Wraps one lazily opened PostgreSQL connection made from the launcher's settings. exec opens or
 * reuses it through open, runs the statement with parameters through quilldb, and copies the
 * result into a DbResult of column names and rows of optional strings, with SQL NULL as nullopt.
 * Failures come back as a DbError tagged with the connect or query stage.
 */
#include "vbDatabase.h"

#include <libpq-fe.h>

quilldb::ConnectSettings connectSettings(const LauncherConfig &config) {
  quilldb::ConnectSettings s;
  s.host = config.db_host;
  s.dbname = config.db_name;
  s.user = config.db_username;
  s.password = config.db_password;
  s.application_name = "VelmoraLauncher";
  return s;
}

// Finds the column by name; nullopt for a row out of range, an unknown column or a NULL value.
std::optional<std::string> DbResult::value(std::size_t row, std::string_view column) const {
  if (row >= rows.size()) return std::nullopt;
  for (std::size_t c = 0; c < columns.size() && c < rows[row].size(); ++c)
    if (columns[c] == column) return rows[row][c];
  return std::nullopt;
}

Database::Database(const LauncherConfig &config) : settings_(connectSettings(config)) {}

Database::~Database() { close(); }

std::optional<DbError> Database::open() {
  // A live connection is reused; a broken one is dropped and rebuilt, so every exec retries the
  // connection.
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return std::nullopt;
  close();
  conn_ = quilldb::connect(settings_);
  if (PQstatus(conn_) == CONNECTION_OK) return std::nullopt;
  // The message is read before close frees the connection it comes from.
  DbError error{DbError::Stage::connect, "", quilldb::describe(conn_)};
  close();
  return error;
}

DbResult Database::exec(const std::string &sql, const std::vector<quilldb::Value> &params) {
  DbResult out;
  if (auto failure = open()) {
    out.error = failure;
    return out;
  }
  PGresult *r = quilldb::exec(conn_, sql, params);
  const ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char *state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    out.error = DbError{DbError::Stage::query, state != nullptr ? state : "", quilldb::describe(r)};
    PQclear(r);
    return out;
  }
  for (int c = 0; c < PQnfields(r); ++c) out.columns.emplace_back(PQfname(r, c));
  for (int row = 0; row < PQntuples(r); ++row) {
    auto &values_of_row = out.rows.emplace_back();
    for (int c = 0; c < PQnfields(r); ++c)
      values_of_row.push_back(PQgetisnull(r, row, c) ? std::nullopt
                                                     : std::optional<std::string>(PQgetvalue(r, row, c)));
  }
  PQclear(r);
  return out;
}

void Database::close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}
