/*
 * Lets Qt's event loop drive a Connection. watch() mirrors the connection's descriptor and
 * deadline into two QSocketNotifiers and a single-shot QTimer, and each of them calls service().
 * service() steps the connection, emits one signal per queued event, and then watches again. Each
 * public call forwards to the Connection and ends in tell_soon(). That re-watches and, if events
 * are already queued, schedules service() with a zero-time timer, so signals never fire inside the
 * caller's own call. servicing_ marks a running service(), so calls made from its slots only
 * re-watch.
 */
#include "pgconn/qt/qtconnection.h"

#include <climits>
#include <variant>

namespace pgconn {

QtConnection::QtConnection(Settings settings, Options options, QObject *parent)
    : QObject(parent), connection_(std::move(settings), std::move(options))
{
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &QtConnection::service);
}

QtConnection::~QtConnection()
{
  // The notifiers are deleted here, before connection_ is destroyed. As children they would
  // otherwise live until the QObject base destructor, which runs after it.
  delete read_;
  delete write_;
}

void QtConnection::open()
{
  connection_.open();
  tell_soon();
}

void QtConnection::open_if_down()
{
  connection_.open_if_down();
  tell_soon();
}

void QtConnection::close()
{
  connection_.close();
  tell_soon();
}

void QtConnection::listen(const std::string &channel)
{
  connection_.listen(channel);
  tell_soon();
}

Ticket QtConnection::send(std::string sql, std::vector<Value> params, std::chrono::milliseconds timeout)
{
  const Ticket t = connection_.send(std::move(sql), std::move(params), timeout);
  tell_soon();
  return t;
}

void QtConnection::tell_soon()
{
  // service()'s own loop drains whatever this call queued, so no timer is needed.
  if (servicing_) {
    watch();  // service() tells them before it returns
    return;
  }
  watch();
  // With nothing queued, nothing is scheduled; the notifiers and the deadline bring the next
  // service().
  if (connection_.has_events())
    QTimer::singleShot(0, this, &QtConnection::service);
}

void QtConnection::service()
{
  servicing_ = true;
  connection_.step();
  // A slot may send, listen or close: what that brings is told in turn.
  while (std::optional<Event> e = connection_.next_event())
    tell(*e);
  servicing_ = false;
  // This runs after servicing_ is cleared, so the watch reflects what the slots left behind.
  watch();
}

void QtConnection::tell(const Event &e)
{
  std::visit(
      [this](const auto &ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::Connecting>)
          Q_EMIT connecting(QString::fromStdString(ev.target));
        else if constexpr (std::is_same_v<T, event::Connected>)
          Q_EMIT connected(ev.listen_failure.value_or(Failure{}));
        else if constexpr (std::is_same_v<T, event::ConnectFailed>)
          Q_EMIT connectFailed(ev.failure);
        else if constexpr (std::is_same_v<T, event::Lost>)
          Q_EMIT lost(ev.failure);
        else if constexpr (std::is_same_v<T, event::ListenFailed>)
          Q_EMIT listenFailed(QString::fromStdString(ev.channel), ev.failure);
        else if constexpr (std::is_same_v<T, event::Notification>)
          Q_EMIT notification(ev);
        else if constexpr (std::is_same_v<T, event::Answer>)
          Q_EMIT answered(ev.ticket, ev.result);
      },
      e);
}

void QtConnection::watch()
{
  const ::pollfd p = connection_.pollfd();
  // The notifiers are rebuilt only when the descriptor changes, as on a reconnect or on closing,
  // when it is -1.
  if (p.fd != fd_) {
    // A notifier may be the one whose signal runs now: it goes from the
    // event loop.
    for (QPointer<QSocketNotifier> *n : {&read_, &write_})
      if (*n) {
        (*n)->setEnabled(false);
        (*n)->deleteLater();
        *n = nullptr;
      }
    fd_ = p.fd;
    if (fd_ >= 0) {
      read_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
      write_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
      connect(read_, &QSocketNotifier::activated, this, &QtConnection::service);
      connect(write_, &QSocketNotifier::activated, this, &QtConnection::service);
    }
  }
  // Each notifier is enabled only for what the connection waits on now. A write notifier left
  // enabled would fire for as long as the socket is writable.
  if (read_)
    read_->setEnabled(p.events & POLLIN);
  if (write_)
    write_->setEnabled(p.events & POLLOUT);
  // INT_MAX is passed as the cap and read back as having no deadline, which stops the timer.
  const int ms = connection_.timeout_ms(INT_MAX);
  if (ms == INT_MAX)
    deadline_.stop();
  else
    deadline_.start(ms);
}

}  // namespace pgconn
