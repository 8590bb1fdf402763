#include "quilldb/quilldb.h"

#include <libpq-fe.h>

#include <filesystem>
#include <string_view>

namespace quilldb {

namespace {

std::string first_line(std::string_view text)
{
  const std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos)
    text = text.substr(0, nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return std::string(text);
}

// A name quoted as an SQL identifier; "" when libpq cannot quote it.
std::string identifier(PGconn *conn, const std::string &name)
{
  char *quoted = PQescapeIdentifier(conn, name.data(), name.size());
  if (quoted == nullptr)
    return "";
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace

ConnectParams::ConnectParams(const ConnectSettings &settings)
    : params_{{"host", settings.host},
              {"dbname", settings.dbname},
              {"user", settings.user},
              {"password", settings.password},
              {"connect_timeout", std::to_string(CONNECT_TIMEOUT_SECONDS)},
              {"tcp_user_timeout", std::to_string(TCP_USER_TIMEOUT_MS)},
              {"application_name", settings.application_name}}
{
  for (const auto &[key, value] : params_) {
    keywords_.push_back(key.c_str());
    values_.push_back(value.c_str());
  }
  keywords_.push_back(nullptr);
  values_.push_back(nullptr);
}

PGconn *connect(const ConnectSettings &settings)
{
  // libpq leaves empty values to its defaults (environment, then built-in).
  const ConnectParams params(settings);
  return PQconnectdbParams(params.keywords(), params.values(), 0);
}

PGresult *exec(PGconn *conn, const std::string &sql, const std::vector<Value> &params)
{
  std::vector<const char *> values;
  values.reserve(params.size());
  for (const Value &v : params)
    values.push_back(v ? v->c_str() : nullptr);
  return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
}

std::string describe(const PGconn *conn)
{
  if (conn == nullptr)
    return "out of memory";
  return first_line(PQerrorMessage(conn));
}

std::string describe(const PGconn *conn, const PGresult *result)
{
  // No result: the statement was not sent (no connection to the server, a
  // failed send) or memory ran out; libpq says which on the connection.
  if (result == nullptr)
    return describe(conn);
  const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr)
    return first_line(primary);
  return first_line(PQresultErrorMessage(result));
}

QuillDb::QuillDb() = default;

QuillDb::~QuillDb()
{
  for (auto &[handle, r] : results_)
    PQclear(r.res);
  for (auto &[handle, c] : connections_)
    PQfinish(c.conn);
}

Handle QuillDb::next_handle()
{
  // Handles are never reused while the library lives, so a stale handle
  // cannot reach another connection's result.
  return ++last_handle_;
}

QuillDb::Connection *QuillDb::find(Handle handle)
{
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : &it->second;
}

const QuillDb::Result *QuillDb::find_result(Handle result) const
{
  auto it = results_.find(result);
  return it == results_.end() ? nullptr : &it->second;
}

Handle QuillDb::system_init(const std::string &path)
{
  last_error_.clear();
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const std::string conf = (folder / "shell.conf").string();
  std::string error;
  auto lines = shellconf::read(conf, &error);
  if (!lines) {
    last_error_ = conf + ": " + error;
    return 0;
  }
  config_ = *lines;
  ConnectSettings settings;
  settings.host = config_getvalue("db_host");
  settings.dbname = config_getvalue("db_name");
  settings.user = config_getvalue("db_username");
  settings.password = config_getvalue("db_password");
  settings.application_name = "VelmoraLauncher notifications";
  PGconn *conn = connect(settings);
  if (PQstatus(conn) != CONNECTION_OK) {
    last_error_ = describe(conn);
    PQfinish(conn);
    return 0;
  }
  const Handle handle = next_handle();
  Connection &c = connections_[handle];
  c.conn = conn;
  // The map's elements stay where they are: c may be the receiver's argument.
  c.previous_receiver = PQsetNoticeReceiver(conn, on_notice, &c);
  return handle;
}

void QuillDb::on_notice(void *arg, const PGresult *notice)
{
  // A server that ends a session outside a statement (an administrator's
  // pg_terminate_backend, a shutdown) says why in a FATAL message just
  // before it closes; libpq hands that over as a notice, and the next call
  // only meets the closed socket. The reason is kept for the log; other
  // notices go where they went before.
  auto &c = *static_cast<Connection *>(arg);
  const char *severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const bool fatal =
      severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
  if (!fatal) {
    if (c.previous_receiver != nullptr)
      c.previous_receiver(nullptr, notice);  // libpq's takes no argument
    return;
  }
  if (c.lost.empty())
    c.lost = describe(c.conn, notice);
}

bool QuillDb::listen(Connection &c, const std::string &channel)
{
  const std::string name = identifier(c.conn, channel);
  if (name.empty()) {
    failed(c, describe(c.conn));
    return false;
  }
  PGresult *r = PQexec(c.conn, ("LISTEN " + name).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok)
    failed(c, describe(c.conn, r));
  PQclear(r);
  return ok;
}

void QuillDb::failed(Connection &c, std::string error)
{
  last_error_ = std::move(error);
  if (c.lost.empty() && PQstatus(c.conn) != CONNECTION_OK)
    c.lost = last_error_;
}

void QuillDb::VB_notify_listen(Handle handle, const std::string &channel)
{
  Connection *c = find(handle);
  if (c == nullptr)
    return;
  if (PQstatus(c->conn) != CONNECTION_OK) {
    // The server went away since (a restart, a network outage): open the
    // same connection again and subscribe to everything again.
    PQreset(c->conn);
    if (PQstatus(c->conn) != CONNECTION_OK) {
      last_error_ = describe(c->conn);
      return;
    }
    c->lost.clear();
    for (const std::string &old : c->channels)
      if (old != channel)
        listen(*c, old);
  }
  if (listen(*c, channel)) {
    for (const std::string &old : c->channels)
      if (old == channel)
        return;
    c->channels.push_back(channel);
  }
}

std::string QuillDb::VB_notify_check(Handle handle)
{
  Connection *c = find(handle);
  if (c == nullptr || PQstatus(c->conn) != CONNECTION_OK)
    return "";
  if (PQconsumeInput(c->conn) == 0) {
    failed(*c, describe(c->conn));
    return "";
  }
  PGnotify *n = PQnotifies(c->conn);
  if (n == nullptr)
    return "";
  std::string channel = n->relname;
  PQfreemem(n);
  return channel;
}

bool QuillDb::connected(Handle handle) const
{
  auto it = connections_.find(handle);
  return it != connections_.end() && PQstatus(it->second.conn) == CONNECTION_OK;
}

std::string QuillDb::why_down(Handle handle) const
{
  auto it = connections_.find(handle);
  if (it == connections_.end())
    return "no such connection";
  if (PQstatus(it->second.conn) == CONNECTION_OK)
    return "";
  return it->second.lost.empty() ? describe(it->second.conn) : it->second.lost;
}

int QuillDb::socket(Handle handle) const
{
  auto it = connections_.find(handle);
  return it == connections_.end() ? -1 : PQsocket(it->second.conn);
}

std::string QuillDb::config_getvalue(const std::string &key) const
{
  return shellconf::last_value(config_, key).value_or("");
}

void QuillDb::VB_new_sql(Handle handle, const std::string &sql, const std::vector<Value> &params, Handle &result)
{
  result = 0;
  Connection *c = find(handle);
  if (c == nullptr) {
    last_error_ = "no such connection";
    return;
  }
  PGresult *r = exec(c->conn, sql, params);
  const ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    failed(*c, describe(c->conn, r));
    PQclear(r);
    return;
  }
  result = next_handle();
  results_[result] = {r, handle};
}

int QuillDb::VB_numrecord(Handle result) const
{
  const Result *r = find_result(result);
  return r == nullptr ? 0 : PQntuples(r->res);
}

int QuillDb::VB_moveto(Handle result, int row) const { return row >= 0 && row < VB_numrecord(result) ? row : -1; }

std::string QuillDb::VB_getvalue(Handle result, const std::string & /*table*/, const std::string &column,
                                 int position) const
{
  const Result *r = find_result(result);
  if (r == nullptr || position < 0 || position >= PQntuples(r->res))
    return "";
  // PQfnumber would fold an unquoted name to lower case; match it exactly.
  for (int col = 0; col < PQnfields(r->res); ++col)
    if (column == PQfname(r->res, col))
      return PQgetvalue(r->res, position, col);
  return "";
}

bool QuillDb::VB_delete(Handle result, const std::string &table, int position)
{
  const Result *r = find_result(result);
  if (r == nullptr || position < 0 || position >= PQntuples(r->res)) {
    last_error_ = "no such row";
    return false;
  }
  Connection *c = find(r->connection);
  int id_column = -1;
  for (int col = 0; col < PQnfields(r->res); ++col)
    if (std::string_view("id") == PQfname(r->res, col))
      id_column = col;
  if (c == nullptr || id_column < 0 || PQgetisnull(r->res, position, id_column)) {
    last_error_ = "the row has no id";
    return false;
  }
  const std::string name = identifier(c->conn, table);
  if (name.empty()) {
    failed(*c, describe(c->conn));
    return false;
  }
  const std::string sql = "DELETE FROM " + name + " WHERE id = $1";
  PGresult *d = exec(c->conn, sql, {std::string(PQgetvalue(r->res, position, id_column))});
  const bool ok = PQresultStatus(d) == PGRES_COMMAND_OK;
  if (!ok)
    failed(*c, describe(c->conn, d));
  PQclear(d);
  return ok;
}

void QuillDb::VB_free(Handle result)
{
  auto it = results_.find(result);
  if (it == results_.end())
    return;
  PQclear(it->second.res);
  results_.erase(it);
}

void QuillDb::close(Handle handle)
{
  for (auto it = results_.begin(); it != results_.end();) {
    if (it->second.connection == handle) {
      PQclear(it->second.res);
      it = results_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = connections_.find(handle);
  if (it == connections_.end())
    return;
  PQfinish(it->second.conn);
  connections_.erase(it);
}

}  // namespace quilldb
