// The launcher's database library: its notifications and its station's
// receipt queue, on the suite's database layer (pgconn) in Qt's event loop.
// Nothing here ever waits: connections are made in the background, every
// statement has its time, and what happens comes out as signals.
//
//   quilldb::Notifications notes(settings);                   // pgconn::Settings
//   connect(&notes, &quilldb::Notifications::notified, ...);   // "poscommands", "shutdown", ...
//   connect(&notes, &quilldb::Notifications::subscribed, ...);  // (again) listening: read the queue
//   for (const char *channel : {"shutdown", "poscommands"})
//     notes.listen(channel);
//   notes.open();
//
//   quilldb::ReceiptQueue queue(settings);
//   connect(&queue, &quilldb::ReceiptQueue::claimed, ...);     // the rows, held until finish()
//   queue.claim("3");                                          // the station
//   ... print them ...
//   queue.finish({ids of the rows the printer has});          // deleted; the others stay queued
//
// The launcher hands both the connection settings it read from shell.conf
// (see quilldb/README.md); empty ones take libpq's defaults (PGHOST, PGPORT,
// ...).
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <string>
#include <vector>

#include "pgconn/qt/qtconnection.h"
#include "quilldb/shellconf.h"

namespace quilldb {

// What a statement of this library may take before its connection is given
// up: a server that hangs, or a lock held elsewhere, never holds the launcher.
inline constexpr std::chrono::milliseconds STATEMENT_TIME{5000};

// The launcher's notifications: one connection that listens and hands over
// each notification's channel. It connects again by itself when it breaks
// (a server restart, an outage) and listens again before it counts as up.
class Notifications : public QObject {
  Q_OBJECT

 public:
  explicit Notifications(pgconn::Settings settings, QObject *parent = nullptr);

  // Subscribes to a channel, now when up and on every new connection. The
  // name is quoted as an identifier: taken literally, never as SQL.
  void listen(const std::string &channel);
  // Starts connecting (again, when it is down and waits to retry).
  void open();
  void close();
  // Up and subscribed to every channel.
  bool listening() const { return connection_.listening(); }
  // Why it is down, in the server's words; "" while it listens.
  const QString &whyDown() const { return why_down_; }

 Q_SIGNALS:
  // Up and listening on every channel: at the first connection and again
  // after every outage. Whatever was announced meanwhile was missed.
  void subscribed();
  // A notification on one of the channels.
  void notified(const QString &channel);
  // It went down (lost, or an attempt or a LISTEN failed): the reason.
  void down(const QString &why);

 private:
  void fell(const pgconn::Failure &why);

  pgconn::QtConnection connection_;
  QString why_down_;
};

// One queued row of the receipt queue.
struct QueueRow {
  std::string id;
  int device = 0;  // 1 receipt printer, 2 cash drawer
  std::string command;
};

// The receipt queue of a station, on a connection of its own. A claim holds
// the station's rows in a transaction until finish() or release(): a second
// launcher that shares the station skips them instead of printing them twice,
// and a row locked by any other session is skipped, never waited for.
class ReceiptQueue : public QObject {
  Q_OBJECT

 public:
  explicit ReceiptQueue(pgconn::Settings settings, QObject *parent = nullptr);

  // Claims the station's printer and drawer rows, oldest first (claimed, or
  // failed). One claim at a time: false, doing nothing, while one is held.
  bool claim(const std::string &stationid);
  // Deletes the claimed rows of these ids and ends the claim (finished with
  // the number deleted, or failed: then nothing was deleted and the rows
  // stay queued). The other claimed rows stay queued.
  void finish(const std::vector<std::string> &delivered);
  // Ends the claim without deleting anything.
  void release();
  bool holding() const { return step_ != Step::idle; }

 Q_SIGNALS:
  void claimed(const std::vector<quilldb::QueueRow> &rows);
  void finished(int deleted);
  void failed(const QString &why);

 private:
  enum class Step { idle, claiming, held, finishing };
  void answered(pgconn::Ticket ticket, const pgconn::Result &result);
  void fail(const QString &why);

  pgconn::QtConnection connection_;
  Step step_ = Step::idle;
  std::vector<pgconn::Ticket> tickets_;  // the statements of the current step
  int deleted_ = 0;
};

}  // namespace quilldb

Q_DECLARE_METATYPE(quilldb::QueueRow)
