// The database connection monitor: one connection kept open only to watch
// the network, tested every eleventh supervision step and after failures.
// A loss is announced in a notice (once per outage); when the database comes
// back the monitor reconnects, ends the popup notifier by name so that its
// supervision starts it again subscribed afresh, renews the launcher's own
// subscriptions and announces the recovery.
//
//   ConnectionMonitor monitor(launcher);
//   connect(&launcher, &Launcher::connectionTestDue, &monitor,
//           [&] { monitor.testConnection(); });
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "notice_window.h"
#include "database.h"

class Launcher;

// The diagnostic log keeps this many of its newest lines.
inline constexpr int DEBUG_LOG_LINES = 1000;

inline constexpr const char *CONNECTION_LOST =
    "Database connection to Velmora server lost.  Please check your network connection";
inline constexpr const char *CONNECTION_RECOVERED = "Velmora database connection recovered.";

class ConnectionMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionMonitor(Launcher &launcher, QObject *parent = nullptr);
  ~ConnectionMonitor() override;

  // 0 when the database answered or the reconnect succeeded, 1 on failure.
  int testConnection();

  // Changes from up to down since the launcher started.
  int outageCount() const { return outages_; }

  // The diagnostic log, newest line first.
  QString debugText() const { return log_.join(QString()); }
  // Its window (with a display), never shown; nullptr without a display.
  DebugLogWindow *debugWindow() const { return debug_.get(); }

  // The notices open now (with a display), oldest first.
  QList<NoticeWindow *> notices() const;

 signals:
  // A notice was given: shown in a window with a display, logged without.
  void noticed(const QString &message, int outages);

 private:
  void note(const char *what);
  int failed(const std::string &why);
  void notice(const char *message);

  Launcher &launcher_;
  std::unique_ptr<Database> monitor_;  // the monitor connection
  int outages_ = 0;
  QStringList log_;  // lines ending in a line break, newest first
  std::unique_ptr<DebugLogWindow> debug_;
  QList<QPointer<NoticeWindow>> notices_;
};
