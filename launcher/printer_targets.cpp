#include "printer_targets.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "background.h"

namespace {

using Clock = std::chrono::steady_clock;

QString system_error(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A document written to a descriptor as it takes the bytes; a printer that
// takes none for write_ms fails it.
class DirectJob : public PrintJob {
 public:
  DirectJob(std::string bytes, const PrinterTimeouts &limits, QObject *parent)
      : PrintJob(parent), limits_(limits), bytes_(std::move(bytes))
  {
    stall_.setSingleShot(true);
    connect(&stall_, &QTimer::timeout, this, [this] { stalled(); });
  }
  ~DirectJob() override { drop(); }

 protected:
  // The descriptor is open (a connected socket, an open device): write.
  void writeFrom(int fd, bool socket)
  {
    fd_ = fd;
    socket_ = socket;
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    connect(writable_.get(), &QSocketNotifier::activated, this, [this] { write(); });
    stall_.start(limits_.write_ms);
    write();
  }
  // Every byte was taken: what makes it delivered depends on the printer.
  virtual void written() = 0;
  virtual void stalled() { fail(QStringLiteral("the printer stopped taking bytes")); }

  void fail(const QString &why)
  {
    drop();
    done(false, why);
  }
  void drop()
  {
    writable_.reset();
    readable_.reset();
    stall_.stop();
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  bool socket_ = false;
  std::unique_ptr<QSocketNotifier> writable_, readable_;
  QTimer stall_;
  PrinterTimeouts limits_;

 private:
  void write()
  {
    while (sent_ < bytes_.size()) {
      const char *at = bytes_.data() + sent_;
      const std::size_t left = bytes_.size() - sent_;
      // MSG_NOSIGNAL: a printer that hung up is an error, not a SIGPIPE.
      const ssize_t n = socket_ ? ::send(fd_, at, left, MSG_NOSIGNAL) : ::write(fd_, at, left);
      if (n > 0) {
        sent_ += static_cast<std::size_t>(n);
        stall_.start(limits_.write_ms);  // it takes bytes: its time starts again
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;  // the notifier tells when it takes more
      return fail(n < 0 ? system_error(errno) : QStringLiteral("the printer took nothing"));
    }
    writable_.reset();
    stall_.stop();
    written();
  }

  std::string bytes_;
  std::size_t sent_ = 0;
};

// A network printer. Its document is delivered when it has taken every byte
// and closed the connection after ours (a reset means it did not print it
// all), or, when it keeps the connection open, once every byte was
// acknowledged by the time close_ms is over.
class SocketJob : public DirectJob {
 public:
  SocketJob(const PrinterTarget &target, std::string bytes, const PrinterTimeouts &limits, QObject *parent)
      : DirectJob(std::move(bytes), limits, parent), port_(static_cast<quint16>(std::stoi(target.port)))
  {
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, [this] { fail(QStringLiteral("Connection timed out")); });
    settle_.setInterval(20);
    connect(&settle_, &QTimer::timeout, this, [this] { settle(); });
    connect_timer_.start(limits.connect_ms);
    QHostAddress numeric;
    if (numeric.setAddress(QString::fromStdString(target.host))) {
      addresses_ = {numeric};
      QTimer::singleShot(0, this, [this] { connectNext(); });
    } else {
      // The name is looked up on Qt's own thread: a slow DNS never holds
      // the launcher.
      QHostInfo::lookupHost(QString::fromStdString(target.host), this, [this](const QHostInfo &info) {
        if (info.error() != QHostInfo::NoError)
          return fail(info.errorString());
        addresses_ = info.addresses();
        connectNext();
      });
    }
  }

 private:
  void connectNext()
  {
    drop();
    if (addresses_.isEmpty())
      return fail(why_.isEmpty() ? QStringLiteral("no address") : why_);
    const QHostAddress a = addresses_.takeFirst();
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (a.protocol() == QAbstractSocket::IPv6Protocol) {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port_);
      const Q_IPV6ADDR bytes = a.toIPv6Address();
      std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
      len = sizeof *in6;
    } else {
      auto *in4 = reinterpret_cast<sockaddr_in *>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port_);
      in4->sin_addr.s_addr = htonl(a.toIPv4Address());
      len = sizeof *in4;
    }
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return fail(system_error(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 && errno != EINPROGRESS) {
      why_ = system_error(errno);
      return connectNext();
    }
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    connect(writable_.get(), &QSocketNotifier::activated, this, [this] {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
      if (error != 0) {
        why_ = system_error(error);
        return connectNext();
      }
      connect_timer_.stop();
      // Each page goes out as soon as it is written, not after an ACK.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int fd = fd_;
      writable_.reset();
      writeFrom(fd, true);
    });
  }

  void written() override
  {
    // Our end of the document: a printer closes its end when it has it all.
    ::shutdown(fd_, SHUT_WR);
    close_deadline_ = Clock::now() + std::chrono::milliseconds(limits_.close_ms);
    readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, [this] { settle(); });
    settle_.start();
  }

  void settle()
  {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0)
      return fail(system_error(error));
    char buf[4096];
    for (;;) {
      // What a printer says back (status bytes) is of no use here.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        continue;
      if (n == 0) {
        closed_ = true;
        if (readable_)
          readable_->setEnabled(false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(system_error(errno));
      }
      break;
    }
    int unacknowledged = 0;
    ::ioctl(fd_, SIOCOUTQ, &unacknowledged);
    if (unacknowledged == 0 && closed_)
      return delivered(QString());
    if (Clock::now() < close_deadline_)
      return;
    if (unacknowledged == 0)
      return delivered(QStringLiteral("the printer kept the connection open; it acknowledged every byte"));
    fail(QStringLiteral("the printer did not take the whole document"));
  }

  void delivered(const QString &note)
  {
    settle_.stop();
    drop();
    done(true, note);
  }

  quint16 port_;
  QList<QHostAddress> addresses_;
  QString why_;
  QTimer connect_timer_;
  QTimer settle_;
  Clock::time_point close_deadline_{};
  bool closed_ = false;
};

// A device (a USB or serial receipt printer, a FIFO): delivered when it has
// taken every byte.
class DeviceJob : public DirectJob {
 public:
  DeviceJob(const std::string &path, std::string bytes, const PrinterTimeouts &limits, QObject *parent)
      : DirectJob(std::move(bytes), limits, parent)
  {
    QTimer::singleShot(0, this, [this, path] { open(path); });
  }

 private:
  void open(const std::string &path)
  {
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) and a busy
    // printer port is waited for by the notifier.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return fail(system_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
      // A typed name must never overwrite an ordinary file.
      ::close(fd);
      return fail(QStringLiteral("not a device"));
    }
    termios tio{};
    if (::isatty(fd) && ::tcgetattr(fd, &tio) == 0 && (tio.c_oflag & OPOST) != 0) {
      // A serial printer: the bytes as they are, no line-end translation.
      tio.c_oflag &= ~OPOST;
      ::tcsetattr(fd, TCSANOW, &tio);
    }
    writeFrom(fd, false);
  }

  void written() override
  {
    const int fd = fd_;
    fd_ = -1;
    drop();
    if (::close(fd) != 0)
      return done(false, system_error(errno));
    done(true, QString());
  }
};

// A CUPS queue: the document is one raw job, handed to the scheduler on a
// thread of its own. A scheduler that does not take it within spooler_ms
// fails it; should the job still go through later, it is cancelled, since
// its rows stay queued and will print again.
class CupsJob : public PrintJob {
 public:
  CupsJob(const std::string &queue, const std::string &title, std::string bytes, const PrinterTimeouts &limits,
          QObject *parent)
      : PrintJob(parent)
  {
    if (busy() > 0) {
      // A scheduler that hung on the last job holds its thread: no second one.
      QTimer::singleShot(
          0, this, [this] { done(false, QStringLiteral("the CUPS scheduler has not answered an earlier job yet")); });
      return;
    }
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this, given_up] {
      *given_up = true;
      done(false, QStringLiteral("the CUPS scheduler did not take the job in time"));
    });
    deadline_.start(limits.spooler_ms);
    ++busy();
    runInBackground<QString>(
        this,
        [queue, title, bytes = std::move(bytes), given_up]() -> QString {
          QString why = submit(queue, title, bytes, given_up);
          --busy();
          return why;
        },
        [this](QString why) {
          deadline_.stop();
          done(why.isEmpty(), why);
        });
  }

 private:
  static std::atomic<int> &busy()
  {
    static std::atomic<int> jobs{0};
    return jobs;
  }

  // The whole job: "" when the scheduler accepted it, else why not.
  static QString submit(std::string queue, const std::string &title, const std::string &bytes,
                        const std::shared_ptr<std::atomic<bool>> &given_up)
  {
    if (queue.empty()) {
      // The system's default printer.
      cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
      if (dest == nullptr)
        return QStringLiteral("no default printer");
      queue = dest->name;
      cupsFreeDests(1, dest);
    }
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), title.c_str(), 0, nullptr);
    if (job == 0)
      return QString::fromUtf8(cupsLastErrorString());
    const bool ok = cupsStartDocument(CUPS_HTTP_DEFAULT, queue.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) ==
                        HTTP_STATUS_CONTINUE &&
                    cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE &&
                    cupsFinishDocument(CUPS_HTTP_DEFAULT, queue.c_str()) == IPP_STATUS_OK;
    const QString why = ok ? QString() : QString::fromUtf8(cupsLastErrorString());
    // Half a receipt must not print, nor one whose rows stay queued.
    if (!ok || *given_up)
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
    return why;
  }

  QTimer deadline_;
};

}  // namespace

void PrintJob::done(bool delivered, const QString &why)
{
  if (done_)
    return;
  done_ = true;
  emit finished(delivered, why);
  deleteLater();
}

PrintJob *PrintJob::start(const std::string &printer, const std::string &title, std::string bytes,
                          const PrinterTimeouts &limits, QObject *parent)
{
  const auto target = printerTarget(printer);
  if (!target) {
    auto *job = new PrintJob(parent);
    QTimer::singleShot(0, job, [job, printer] {
      job->done(false, QString::fromStdString("\"" + printer + "\" is not a socket://host:port address"));
    });
    return job;
  }
  switch (target->kind) {
    case PrinterTarget::Kind::socket:
      return new SocketJob(*target, std::move(bytes), limits, parent);
    case PrinterTarget::Kind::device:
      return new DeviceJob(target->name, std::move(bytes), limits, parent);
    case PrinterTarget::Kind::queue:
      break;
  }
  return new CupsJob(target->name, title, std::move(bytes), limits, parent);
}

std::optional<PrinterTarget> printerTarget(const std::string &name)
{
  PrinterTarget t;
  constexpr std::string_view scheme = "socket://";
  if (name.rfind(scheme, 0) == 0) {
    std::string rest = name.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
      rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
      return std::nullopt;
    t.kind = PrinterTarget::Kind::socket;
    t.host = rest.substr(0, colon);
    t.port = rest.substr(colon + 1);
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
      t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty() || t.port.empty() || t.port.size() > 5 ||
        t.port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int port = std::stoi(t.port);
    if (port < 1 || port > 65535)
      return std::nullopt;
    t.port = std::to_string(port);
    return t;
  }
  t.kind = !name.empty() && name.front() == '/' ? PrinterTarget::Kind::device : PrinterTarget::Kind::queue;
  t.name = name;
  return t;
}

namespace {

// Why a device path is no receipt printer; "" when it is one.
std::string device_problem(const std::string &path)
{
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return path + ": " + std::strerror(errno);
  if (!(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return path + " is not a device";
  return "";
}

}  // namespace

bool printerExists(const std::string &name, const std::vector<std::string> &installed)
{
  return !name.empty() && printerProblem(name, installed).empty();
}

std::string printerProblem(const std::string &name, const std::vector<std::string> &installed)
{
  const auto t = printerTarget(name);
  if (!t)
    return "\"" + name + "\" is not a socket://host:port address";
  switch (t->kind) {
    case PrinterTarget::Kind::socket:
      return "";
    case PrinterTarget::Kind::device:
      return device_problem(t->name);
    case PrinterTarget::Kind::queue:
      break;
  }
  if (std::find(installed.begin(), installed.end(), name) != installed.end())
    return "";
  std::string list;
  for (const std::string &q : installed)
    list += (list.empty() ? "" : ", ") + q;
  return "there is no CUPS queue \"" + name + "\" (" + (list.empty() ? "none installed" : "installed: " + list) + ")";
}

std::vector<std::string> listPrinters()
{
  cups_dest_t *dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = dests[i].name;
    if (dests[i].instance != nullptr)
      name += std::string("/") + dests[i].instance;
    names.push_back(std::move(name));
  }
  cupsFreeDests(count, dests);
  return names;
}
