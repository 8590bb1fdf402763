#include "connection_monitor.h"

#include <QDateTime>

#include "launcher.h"

ConnectionMonitor::ConnectionMonitor(Launcher &launcher, QObject *parent) : QObject(parent), launcher_(launcher)
{
  if (launcher_.options().gui)
    debug_ = std::make_unique<DebugLogWindow>();
}

ConnectionMonitor::~ConnectionMonitor()
{
  for (const QPointer<NoticeWindow> &n : notices_)
    delete n.data();
}

QList<NoticeWindow *> ConnectionMonitor::notices() const
{
  QList<NoticeWindow *> open;
  for (const QPointer<NoticeWindow> &n : notices_)
    if (n)
      open.append(n.data());
  return open;
}

void ConnectionMonitor::note(const char *what)
{
  log_.prepend(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")) + QString::fromUtf8(what) +
               QStringLiteral("\n"));
  // A launcher runs for months: the oldest lines go.
  while (log_.size() > DEBUG_LOG_LINES)
    log_.removeLast();
  if (debug_)
    debug_->debugText->setPlainText(debugText());
}

int ConnectionMonitor::testConnection()
{
  if (launcher_.databaseWasUp() && monitor_ && monitor_->isOpen()) {
    const DbResult r = monitor_->exec("SELECT 1");
    if (r.error)
      return failed(r.error->description);
    note("Database test success");
    return 0;
  }
  note("Attempting database reconnect");
  monitor_ = std::make_unique<Database>(launcher_.config());
  if (auto error = monitor_->open())
    return failed(error->description);
  // Back after an outage (not the first look at start-up, when everything
  // has only just started and subscribed): the popup notifier lost its
  // subscription with the connection, so it is ended, and its supervision
  // starts it again; the launcher subscribes again itself.
  const bool recovered = !launcher_.databaseWasUp();
  launcher_.setDatabaseWasUp(true);
  if (recovered) {
    launcher_.log("the database connection is back");
    launcher_.killer().killByName(launcher_.options().popup_program);
    launcher_.renewNotifications();
    if (outages_ > 0)
      notice(CONNECTION_RECOVERED);
  }
  return 0;
}

int ConnectionMonitor::failed(const std::string &why)
{
  note("Database test connection failure");
  // Once per outage: a reconnect that keeps failing says nothing more.
  if (launcher_.databaseWasUp()) {
    launcher_.log("the database connection is lost: " + why);
    launcher_.setDatabaseWasUp(false);
    ++outages_;
    notice(CONNECTION_LOST);
  }
  return 1;
}

void ConnectionMonitor::notice(const char *message)
{
  const QString text = QString::fromUtf8(message);
  emit noticed(text, outages_);
  if (!launcher_.options().gui) {
    launcher_.log(text.toStdString() + " (" + std::to_string(outages_) + " time(s) since last restart)");
    return;
  }
  // A window of its own per event, left open without blocking anything.
  auto *n = new NoticeWindow(text, outages_);
  notices_.removeAll(nullptr);
  notices_.append(n);
  n->show();
}
