// The database connection in a Qt program: the connection's socket is
// watched by QSocketNotifiers and its deadlines by a QTimer, so Qt's event
// loop drives it, and what happens comes out as signals. A slot may send the
// next statement at once.
//
//   pgconn::QtConnection db(settings);
//   QObject::connect(&db, &pgconn::QtConnection::notification, &receipts,
//                    [&](const pgconn::event::Notification &n) { ... });
//   QObject::connect(&db, &pgconn::QtConnection::answered, &receipts,
//                    [&](pgconn::Ticket t, const pgconn::Result &r) { ... });
//   db.listen("poscommands");
//   db.open();
//   pgconn::Ticket t = db.send("SELECT ... WHERE stationid = $1", {station}, std::chrono::seconds(3));
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "pgconn/connection.h"

namespace pgconn {

class QtConnection : public QObject {
  Q_OBJECT

 public:
  explicit QtConnection(Settings settings, Options options = {}, QObject *parent = nullptr);
  ~QtConnection() override;

  void open();
  void open_if_down();
  void close();
  void listen(const std::string &channel);
  Ticket send(std::string sql, std::vector<Value> params, std::chrono::milliseconds timeout);

  bool ready() const { return connection_.ready(); }
  bool listening() const { return connection_.listening(); }
  // The plain connection underneath, for what the adapter does not repeat
  // (its state, its server process).
  const Connection &connection() const { return connection_; }

 Q_SIGNALS:
  void connecting(const QString &target);
  // listen_failure is empty (its message "") when it listens on every
  // channel.
  void connected(const pgconn::Failure &listen_failure);
  void connectFailed(const pgconn::Failure &failure);
  void lost(const pgconn::Failure &failure);
  void listenFailed(const QString &channel, const pgconn::Failure &failure);
  void notification(const pgconn::event::Notification &notification);
  void answered(pgconn::Ticket ticket, const pgconn::Result &result);

 private:
  // Steps the connection, tells what happened, and watches what it waits
  // for next.
  void service();
  // Watches the connection's descriptor and deadline as they are now.
  void watch();
  // Events that a call made outside service() produced are told from the
  // event loop, never inside the caller's own call.
  void tell_soon();
  void tell(const Event &e);

  Connection connection_;
  int fd_ = -1;
  QPointer<QSocketNotifier> read_, write_;
  QTimer deadline_;
  bool servicing_ = false;
};

}  // namespace pgconn

Q_DECLARE_METATYPE(pgconn::Failure)
Q_DECLARE_METATYPE(pgconn::Result)
Q_DECLARE_METATYPE(pgconn::event::Notification)
