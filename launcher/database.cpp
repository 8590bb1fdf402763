#include "database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>

quilldb::ConnectSettings connectSettings(const LauncherConfig &config)
{
  quilldb::ConnectSettings s;
  s.host = config.db_host;
  s.dbname = config.db_name;
  s.user = config.db_username;
  s.password = config.db_password;
  s.application_name = "VelmoraLauncher";
  return s;
}

std::optional<std::string> DbResult::value(std::size_t row, std::string_view column) const
{
  if (row >= rows.size())
    return std::nullopt;
  for (std::size_t c = 0; c < columns.size() && c < rows[row].size(); ++c)
    if (columns[c] == column)
      return rows[row][c];
  return std::nullopt;
}

namespace {

// The SQLSTATE in a verbose libpq message ("...failed: FATAL:  28P01:
// password authentication failed..."): five letters or digits between
// ":  " and ": ". Severity words may be translated; the code never is.
std::string sqlstate_in(const std::string &message)
{
  for (std::size_t at = message.find(":  "); at != std::string::npos; at = message.find(":  ", at + 1)) {
    const std::size_t code = at + 3;
    if (code + 7 > message.size() || message.compare(code + 5, 2, ": ") != 0)
      continue;
    bool ok = true;
    for (std::size_t i = code; i < code + 5; ++i)
      ok = ok && (std::isdigit(static_cast<unsigned char>(message[i])) ||
                  std::isupper(static_cast<unsigned char>(message[i])));
    if (ok)
      return message.substr(code, 5);
  }
  return "";
}

// The message without the code that verbose mode put in, and without the
// detail lines: what a person reads.
std::string without_sqlstate(std::string message, const std::string &code)
{
  if (!code.empty()) {
    const std::size_t at = message.find(":  " + code + ": ");
    if (at != std::string::npos)
      message.erase(at + 3, code.size() + 2);
  }
  message = message.substr(0, message.find('\n'));
  while (!message.empty() && (message.back() == ' ' || message.back() == '\r'))
    message.pop_back();
  return message;
}

// Opens a connection like quilldb::connect, but with verbose errors so that
// a refusal by the server shows its SQLSTATE (libpq keeps no error result
// for a failed open). Waits at most the connect timeout in all. Returns the
// open connection, or nullptr and the failure.
PGconn *connect_verbose(const quilldb::ConnectSettings &settings, DbError &failure)
{
  const quilldb::ConnectParams params(settings);
  failure = DbError{DbError::Stage::connect, "", ""};
  PGconn *conn = PQconnectStartParams(params.keywords(), params.values(), 0);
  if (conn == nullptr) {
    failure.description = "out of memory";
    return nullptr;
  }
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(quilldb::CONNECT_TIMEOUT_SECONDS);
  PostgresPollingStatusType state = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      // Nobody answered in time: the server is as good as unreachable.
      PQfinish(conn);
      failure.description = "timeout expired";
      return nullptr;
    }
    if (n < 0 && errno != EINTR) {
      PQfinish(conn);
      failure.description = std::strerror(errno);
      return nullptr;
    }
    state = PQconnectPoll(conn);
  }
  if (state == PGRES_POLLING_OK) {
    PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
    return conn;
  }
  const std::string message = PQerrorMessage(conn);
  failure.sqlstate = sqlstate_in(message);
  // The server asked for a password we do not have: as wrong as a wrong one.
  if (failure.sqlstate.empty() && PQconnectionNeedsPassword(conn))
    failure.sqlstate = "28P01";
  failure.description = without_sqlstate(message, failure.sqlstate);
  PQfinish(conn);
  return nullptr;
}

}  // namespace

Database::Database(const LauncherConfig &config) : settings_(connectSettings(config)) {}

Database::~Database() { close(); }

std::optional<DbError> Database::open()
{
  if (isOpen())
    return std::nullopt;
  close();
  DbError failure;
  conn_ = connect_verbose(settings_, failure);
  if (conn_ != nullptr)
    return std::nullopt;
  return failure;
}

bool Database::isOpen() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

DbResult Database::exec(const std::string &sql, const std::vector<quilldb::Value> &params)
{
  DbResult out;
  if (auto failure = open()) {
    out.error = failure;
    return out;
  }
  PGresult *r = quilldb::exec(conn_, sql, params);
  const ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char *state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    out.error = DbError{DbError::Stage::query, state != nullptr ? state : "", quilldb::describe(conn_, r)};
    PQclear(r);
    return out;
  }
  for (int c = 0; c < PQnfields(r); ++c)
    out.columns.emplace_back(PQfname(r, c));
  for (int row = 0; row < PQntuples(r); ++row) {
    auto &values_of_row = out.rows.emplace_back();
    for (int c = 0; c < PQnfields(r); ++c)
      values_of_row.push_back(PQgetisnull(r, row, c) ? std::nullopt
                                                     : std::optional<std::string>(PQgetvalue(r, row, c)));
  }
  PQclear(r);
  return out;
}

void Database::close()
{
  if (conn_ != nullptr)
    PQfinish(conn_);
  conn_ = nullptr;
}

SchemaVersion readSchemaVersion(const LauncherConfig &config)
{
  Database db(config);
  const DbResult r = db.exec(
      "SELECT schemaversion FROM config WHERE schemaversion IS NOT NULL UNION SELECT 1 "
      "ORDER BY schemaversion DESC LIMIT 1");
  SchemaVersion out;
  out.error = r.error;
  if (!r.error)
    out.version = std::strtoll(r.text(0, "schemaversion").c_str(), nullptr, 10);
  return out;
}
