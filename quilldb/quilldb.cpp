#include "quilldb/quilldb.h"

#include <cstdlib>

namespace quilldb {

namespace {

// The station's printer and drawer rows, oldest first. A row that another
// session holds (a second launcher of the same station printing it, or
// anyone's SELECT ... FOR UPDATE) is passed over now and taken next time.
constexpr const char *kClaim =
    "SELECT id, device, command FROM poscommands WHERE stationid = $1 AND (device = 1 OR device = 2) "
    "ORDER BY id FOR UPDATE SKIP LOCKED";

QString reason(const pgconn::Failure &f) { return QString::fromStdString(f.message); }

// The ids as one array parameter: {1,2,3}. They came from the server as
// integers.
std::string id_array(const std::vector<std::string> &ids)
{
  std::string out = "{";
  for (const std::string &id : ids)
    out += (out.size() > 1 ? "," : "") + id;
  return out + "}";
}

pgconn::Options queue_options()
{
  pgconn::Options o;
  // Opened when a claim needs it; nothing reconnects behind an idle queue.
  o.reconnect = false;
  return o;
}

}  // namespace

// --- notifications ----------------------------------------------------------------

Notifications::Notifications(pgconn::Settings settings, QObject *parent)
    : QObject(parent), connection_(std::move(settings), pgconn::Options{}, this)
{
  connect(&connection_, &pgconn::QtConnection::connected, this, [this](const pgconn::Failure &listen_failure) {
    if (!listen_failure.message.empty())
      return fell(listen_failure);
    why_down_.clear();
    emit subscribed();
  });
  connect(&connection_, &pgconn::QtConnection::connectFailed, this, &Notifications::fell);
  connect(&connection_, &pgconn::QtConnection::lost, this, &Notifications::fell);
  connect(&connection_, &pgconn::QtConnection::listenFailed, this,
          [this](const QString &, const pgconn::Failure &f) { fell(f); });
  connect(&connection_, &pgconn::QtConnection::notification, this,
          [this](const pgconn::event::Notification &n) { emit notified(QString::fromStdString(n.channel)); });
}

void Notifications::listen(const std::string &channel) { connection_.listen(channel); }

void Notifications::open() { connection_.open_if_down(); }

void Notifications::close() { connection_.close(); }

void Notifications::fell(const pgconn::Failure &why)
{
  why_down_ = reason(why);
  emit down(why_down_);
}

// --- the receipt queue -------------------------------------------------------------

ReceiptQueue::ReceiptQueue(pgconn::Settings settings, QObject *parent)
    : QObject(parent), connection_(std::move(settings), queue_options(), this)
{
  connect(&connection_, &pgconn::QtConnection::answered, this, &ReceiptQueue::answered);
}

bool ReceiptQueue::claim(const std::string &stationid)
{
  if (step_ != Step::idle)
    return false;
  connection_.open_if_down();
  step_ = Step::claiming;
  tickets_ = {connection_.send("BEGIN", {}, STATEMENT_TIME), connection_.send(kClaim, {stationid}, STATEMENT_TIME)};
  return true;
}

void ReceiptQueue::finish(const std::vector<std::string> &delivered)
{
  if (step_ != Step::held)
    return;
  step_ = Step::finishing;
  deleted_ = 0;
  tickets_.clear();
  if (!delivered.empty())
    tickets_.push_back(
        connection_.send("DELETE FROM poscommands WHERE id = ANY($1::int[])", {id_array(delivered)}, STATEMENT_TIME));
  tickets_.push_back(connection_.send("COMMIT", {}, STATEMENT_TIME));
}

void ReceiptQueue::release()
{
  if (step_ == Step::idle)
    return;
  // The ROLLBACK goes ahead of whatever is sent next on the connection: the
  // queue is free for the next claim at once.
  step_ = Step::idle;
  tickets_.clear();
  if (connection_.ready())
    connection_.send("ROLLBACK", {}, STATEMENT_TIME);
}

void ReceiptQueue::fail(const QString &why)
{
  const bool open_transaction = connection_.ready();
  step_ = Step::idle;
  tickets_.clear();
  // A statement the server refused leaves its transaction aborted; it ends
  // here, and the rows stay queued. A connection given up took it along.
  if (open_transaction)
    connection_.send("ROLLBACK", {}, STATEMENT_TIME);
  emit failed(why);
}

void ReceiptQueue::answered(pgconn::Ticket ticket, const pgconn::Result &result)
{
  if (tickets_.empty() || ticket != tickets_.front())
    return;  // a ROLLBACK after a failure, or an answer of an abandoned step
  tickets_.erase(tickets_.begin());
  if (!result.ok())
    return fail(reason(result.failure()));
  switch (step_) {
    case Step::claiming:
      if (!tickets_.empty())
        return;  // BEGIN; the rows come next
      {
        std::vector<QueueRow> rows;
        for (int r = 0; r < result.rows(); ++r)
          rows.push_back(
              {result.text(r, "id"), std::atoi(result.text(r, "device").c_str()), result.text(r, "command")});
        step_ = Step::held;
        emit claimed(rows);
      }
      return;
    case Step::finishing:
      if (!tickets_.empty()) {
        deleted_ = std::atoi(PQcmdTuples(const_cast<PGresult *>(result.pg())));
        return;  // the COMMIT comes next
      }
      step_ = Step::idle;
      emit finished(deleted_);
      return;
    case Step::idle:
    case Step::held:
      return;
  }
}

}  // namespace quilldb
