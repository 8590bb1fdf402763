#include "database.h"

#include <QTimer>

#include <cstdlib>

namespace {

pgconn::Options one_attempt()
{
  pgconn::Options o;
  // An operation tries once; its caller decides whether to try again.
  o.reconnect = false;
  return o;
}

DbError error_of(DbError::Stage stage, const pgconn::Failure &f) { return DbError{stage, f.sqlstate, f.message}; }

}  // namespace

DatabaseTask::DatabaseTask(const DatabaseSettings &database, const std::string &application, QObject *parent)
    : QObject(parent), connection_(database.connection(application), one_attempt(), this)
{
  connect(&connection_, &pgconn::QtConnection::connected, this, [this] { connected_ = true; });
  connect(&connection_, &pgconn::QtConnection::connectFailed, this, [this](const pgconn::Failure &f) {
    DbError e = error_of(DbError::Stage::connect, f);
    // The server asked for a password and none was given: as wrong as a
    // wrong one, though the server never said so itself.
    if (e.sqlstate.empty() && f.text.find("no password supplied") != std::string::npos)
      e.sqlstate = "28P01";
    end(e);
  });
  connect(&connection_, &pgconn::QtConnection::answered, this, &DatabaseTask::answered);
  connection_.open();
}

void DatabaseTask::run(std::string sql, std::vector<pgconn::Value> params,
                       std::function<void(const pgconn::Result &)> then)
{
  if (ended_)
    return;
  pending_.push_back({connection_.send(std::move(sql), std::move(params), STATEMENT_TIME), std::move(then)});
}

void DatabaseTask::finish()
{
  finishing_ = true;
  if (pending_.empty() && !ended_)
    QTimer::singleShot(0, this, [this] {
      if (pending_.empty())
        end(std::nullopt);
    });
}

void DatabaseTask::answered(pgconn::Ticket ticket, const pgconn::Result &result)
{
  if (ended_ || pending_.empty() || pending_.front().ticket != ticket)
    return;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  if (!result.ok()) {
    // Before the connection was up, the attempt's own failure follows and
    // says why (connectFailed).
    if (!connected_ && result.outcome() == pgconn::Result::Outcome::lost)
      return;
    return end(error_of(DbError::Stage::query, result.failure()));
  }
  if (p.then)
    p.then(result);
  if (finishing_ && pending_.empty() && !ended_)
    end(std::nullopt);
}

void DatabaseTask::end(std::optional<DbError> error)
{
  if (ended_)
    return;
  ended_ = true;
  pending_.clear();
  connection_.close();
  if (error)
    emit failed(*error);
  else
    emit done();
  deleteLater();
}

DatabaseTask *readSchemaVersion(const DatabaseSettings &database, QObject *parent,
                                std::function<void(long long version)> then)
{
  auto *task = new DatabaseTask(database, QUERY_APPLICATION, parent);
  task->run(
      "SELECT schemaversion FROM config WHERE schemaversion IS NOT NULL UNION SELECT 1 "
      "ORDER BY schemaversion DESC LIMIT 1",
      {}, [then = std::move(then)](const pgconn::Result &r) {
        then(std::strtoll(r.text(0, "schemaversion").c_str(), nullptr, 10));
      });
  task->finish();
  return task;
}

QString connectionStatus(const DbError &error)
{
  // A user who may not read the schema version is the wrong user for the
  // launcher, whatever the schema.
  if (error.sqlstate == "28P01" || error.sqlstate == "28000" || error.sqlstate == "42501")
    return QStringLiteral("Bad user/pass");
  if (error.stage == DbError::Stage::connect && error.sqlstate.empty())
    return QStringLiteral("No connection");
  if (error.stage == DbError::Stage::query && error.sqlstate.rfind("42", 0) == 0)
    return QStringLiteral("Old database");
  return QStringLiteral("Connection error");
}
