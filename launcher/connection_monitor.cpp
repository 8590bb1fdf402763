#include "connection_monitor.h"

#include <QDateTime>

namespace {

// What the monitor's statement may take: a server that stops answering is
// as good as lost.
constexpr std::chrono::milliseconds kTestTime{5000};

pgconn::Options kept_open()
{
  pgconn::Options o;
  // The monitor reconnects when its test says so, not by itself.
  o.reconnect = false;
  return o;
}

}  // namespace

ConnectionMonitor::ConnectionMonitor(QObject *parent) : QObject(parent) {}

void ConnectionMonitor::note(const char *what)
{
  log_.prepend(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")) + QString::fromUtf8(what) +
               QStringLiteral("\n"));
  // A launcher runs for months: the oldest lines go.
  while (log_.size() > DEBUG_LOG_LINES)
    log_.removeLast();
  emit logChanged();
}

void ConnectionMonitor::testConnection()
{
  if (testing_)
    return;
  testing_ = true;
  if (was_up_ && monitor_ && monitor_->ready()) {
    reconnecting_ = false;
    select_ = monitor_->send("SELECT 1", {}, kTestTime);
    return;
  }
  note("Attempting database reconnect");
  reconnecting_ = true;
  monitor_ = std::make_unique<pgconn::QtConnection>(database_.connection("VelmoraLauncher monitor"), kept_open());
  connect(monitor_.get(), &pgconn::QtConnection::connected, this, [this] {
    if (reconnecting_)
      succeeded();
  });
  connect(monitor_.get(), &pgconn::QtConnection::connectFailed, this, [this](const pgconn::Failure &f) {
    if (reconnecting_)
      failed(f);
  });
  connect(monitor_.get(), &pgconn::QtConnection::answered, this, [this](pgconn::Ticket t, const pgconn::Result &r) {
    if (t != select_ || !testing_)
      return;
    if (!r.ok())
      return failed(r.failure());
    note("Database test success");
    testing_ = false;
    emit tested(true);
  });
  monitor_->open();
}

void ConnectionMonitor::succeeded()
{
  reconnecting_ = false;
  testing_ = false;
  const bool recovered = !was_up_;
  was_up_ = true;
  if (recovered) {
    emit this->recovered();
    if (outages_ > 0)
      emit noticed(QString::fromUtf8(CONNECTION_RECOVERED), outages_);
  }
  emit tested(true);
}

void ConnectionMonitor::failed(const pgconn::Failure &why)
{
  reconnecting_ = false;
  testing_ = false;
  note("Database test connection failure");
  // Once per outage: a reconnect that keeps failing says nothing more.
  if (was_up_) {
    was_up_ = false;
    ++outages_;
    emit lost(QString::fromStdString(why.message));
    emit noticed(QString::fromUtf8(CONNECTION_LOST), outages_);
  }
  emit tested(false);
}
