// The database connection monitor: one connection kept open only to watch
// the network, tested every eleventh supervision step and after failures. A
// loss is announced in a notice (once per outage); when the database comes
// back the monitor reconnects and says so (the launcher then ends the popup
// notifier by name, so that its supervision starts it again subscribed
// afresh), and the recovery is announced. A hidden diagnostic log records
// each test. A test never waits: its statement and its reconnect have their
// time, and a test still under way when the next is due is not doubled.
//
//   ConnectionMonitor monitor;
//   monitor.configure(settings.database);
//   connect(&monitor, &ConnectionMonitor::noticed, ...);   // a notice window
//   connect(&monitor, &ConnectionMonitor::recovered, ...); // the database is back
//   monitor.testConnection();
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "pgconn/qt/qtconnection.h"
#include "settings.h"

// The diagnostic log keeps this many of its newest lines.
inline constexpr int DEBUG_LOG_LINES = 1000;

inline constexpr const char *CONNECTION_LOST =
    "Database connection to Velmora server lost.  Please check your network connection";
inline constexpr const char *CONNECTION_RECOVERED = "Velmora database connection recovered.";

class ConnectionMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionMonitor(QObject *parent = nullptr);

  void configure(const DatabaseSettings &database) { database_ = database; }

  // The database-was-up flag: set by start-up after its own check.
  bool databaseWasUp() const { return was_up_; }
  void setDatabaseWasUp(bool up) { was_up_ = up; }

  // Tests the connection: "SELECT 1" on it while it is up, else a reconnect.
  // The outcome comes as tested(); a test under way makes this one nothing.
  void testConnection();
  bool testing() const { return testing_; }

  // Changes from up to down since the launcher started.
  int outageCount() const { return outages_; }

  // The diagnostic log, newest line first.
  QString debugText() const { return log_.join(QString()); }

 signals:
  // The outcome of a test: true when the database answered or the
  // reconnect succeeded.
  void tested(bool ok);
  // A notice: the loss or the recovery, with the outage count.
  void noticed(const QString &message, int outages);
  // The database is back after an outage (not at the first look at
  // start-up, when everything has only just started and subscribed).
  void recovered();
  // The database was lost (once per outage), with the reason.
  void lost(const QString &why);
  void logChanged();

 private:
  void note(const char *what);
  void succeeded();
  void failed(const pgconn::Failure &why);

  DatabaseSettings database_;
  std::unique_ptr<pgconn::QtConnection> monitor_;
  pgconn::Ticket select_ = 0;
  bool testing_ = false;
  bool reconnecting_ = false;
  bool was_up_ = false;
  int outages_ = 0;
  QStringList log_;  // lines ending in a line break, newest first
};
