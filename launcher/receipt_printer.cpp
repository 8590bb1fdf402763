#include "receipt_printer.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quilldb/quilldb.h"
#include "launcher.h"

namespace {

// The Windows-1252 letters between 0x80 and 0x9F, by their byte.
constexpr char32_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char byte_of(char32_t c)
{
  if (c <= 0xFF)
    return static_cast<char>(c);
  const auto *at = std::find(std::begin(kCp1252), std::end(kCp1252), c);
  if (at != std::end(kCp1252))
    return static_cast<char>(0x80 + (at - std::begin(kCp1252)));
  return '?';
}

// The receipt query: this station's printer and drawer rows, in order.
constexpr const char *kQueueQuery =
    "SELECT id, device, command FROM poscommands WHERE stationid = $1 AND (device = 1 OR device = 2) "
    "ORDER BY id";

constexpr const char *kTestText =
    "\nThis is a test print.\nIf you can read this then the printer is working correctly and should "
    "work for receipt printing.\nAt the end of this printout the receipt printer should automatically "
    "cut the paper if it has this functionality.\n\n\n";

// Waits until a descriptor may be written to; false when time is up.
bool wait_writable(int fd, int timeout_ms)
{
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR)
      continue;
    return n > 0;  // an error shows at the next write
  }
}

}  // namespace

std::string receiptBytes(std::string_view text)
{
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (utf8.hasError())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decoded.toUcs4())
    out += byte_of(c);
  return out;
}

int replaceCutMarkers(std::string &bytes)
{
  int n = 0;
  for (std::size_t at = bytes.find(escpos::CUT_MARKER); at != std::string::npos;
       at = bytes.find(escpos::CUT_MARKER, at + escpos::CUT.size())) {
    bytes.replace(at, escpos::CUT_MARKER.size(), escpos::CUT);
    ++n;
  }
  return n;
}

std::optional<PrinterTarget> printerTarget(const std::string &name)
{
  if (name.empty())
    return std::nullopt;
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
  t.kind = name.front() == '/' ? PrinterTarget::Kind::device : PrinterTarget::Kind::queue;
  t.name = name;
  return t;
}

bool printerExists(const std::string &name, const std::vector<std::string> &installed)
{
  const auto t = printerTarget(name);
  if (!t)
    return false;
  switch (t->kind) {
    case PrinterTarget::Kind::socket:
      return true;
    case PrinterTarget::Kind::device: {
      struct stat st {};
      return ::stat(t->name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
    }
    case PrinterTarget::Kind::queue:
      break;
  }
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

// --- documents -----------------------------------------------------------------

// One open document: the bytes of the current page, handed over when the page
// ends.
class ReceiptPrinter::Document {
 public:
  virtual ~Document() = default;
  // Hands bytes to the printer (or its spooler); false when it will not
  // take them.
  virtual bool deliver(std::string_view bytes) = 0;
  // Ends the document; true when all of it was taken.
  virtual bool finish() = 0;
  // Whether a delivered page is at the printer already (written directly),
  // or only once the document is finished (a spooler's job).
  virtual bool pagesArriveAtOnce() const = 0;

  std::string page;
  bool ok = true;  // every delivery so far went through
};

namespace {

// A CUPS queue: the document is one raw job, streamed to the spooler, which
// prints it once it is complete.
class CupsDocument : public ReceiptPrinter::Document {
 public:
  static std::unique_ptr<CupsDocument> open(const std::string &queue, const std::string &title, std::string &why)
  {
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), title.c_str(), 0, nullptr);
    if (job == 0) {
      why = cupsLastErrorString();
      return nullptr;
    }
    auto d = std::unique_ptr<CupsDocument>(new CupsDocument(queue, job));
    d->started_ = cupsStartDocument(CUPS_HTTP_DEFAULT, queue.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) ==
                  HTTP_STATUS_CONTINUE;
    d->ok = d->started_;  // the job exists all the same: it is cancelled at the end
    return d;
  }
  bool deliver(std::string_view bytes) override
  {
    return bytes.empty() || cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE;
  }
  bool finish() override
  {
    const bool sent = started_ && cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str()) == IPP_STATUS_OK;
    if (ok && sent)
      return true;
    // Half a receipt must not print: the rows stay queued and come again.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, 0);
    return false;
  }
  bool pagesArriveAtOnce() const override { return false; }

 private:
  CupsDocument(std::string queue, int job) : queue_(std::move(queue)), job_(job) {}
  std::string queue_;
  int job_;
  bool started_ = false;
};

// A printer written to directly: a socket:// printer or a device. Bytes are
// at the printer (or in the kernel's buffer on their way) once written; a
// printer that stops taking them for the write time-out fails the document.
class DirectDocument : public ReceiptPrinter::Document {
 public:
  static std::unique_ptr<DirectDocument> open(const PrinterTarget &t, const PrinterTimeouts &limits, std::string &why)
  {
    const int fd =
        t.kind == PrinterTarget::Kind::socket ? connect_to(t, limits.connect_ms, why) : open_device(t.name, why);
    if (fd < 0)
      return nullptr;
    return std::unique_ptr<DirectDocument>(
        new DirectDocument(fd, t.kind == PrinterTarget::Kind::socket, limits.write_ms));
  }
  ~DirectDocument() override
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool deliver(std::string_view bytes) override
  {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a printer that hung up is an error, not a SIGPIPE.
      const ssize_t n =
          socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_writable(fd_, write_ms_))
          return false;  // it stopped taking bytes
      } else {
        return false;
      }
    }
    return true;
  }
  bool finish() override
  {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return ok && closed;
  }
  bool pagesArriveAtOnce() const override { return true; }

 private:
  DirectDocument(int fd, bool socket, int write_ms) : fd_(fd), socket_(socket), write_ms_(write_ms) {}

  static int connect_to(const PrinterTarget &t, int timeout_ms, std::string &why)
  {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int e = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); e != 0) {
      why = gai_strerror(e);
      return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0)
        continue;
      int error = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          socklen_t len = sizeof error;
          error = !wait_writable(fd, timeout_ms)                              ? ETIMEDOUT
                  : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ? errno
                                                                              : error;
        }
      }
      if (error != 0) {
        why = std::strerror(error);
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
      // Each page goes out as soon as it is written, not after an ACK.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
  }

  static int open_device(const std::string &path, std::string &why)
  {
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) and a busy
    // printer port is waited for with the write time-out.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      why = std::strerror(errno);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
      // A typed name must never overwrite an ordinary file.
      why = "not a device";
      ::close(fd);
      return -1;
    }
    termios tio{};
    if (::isatty(fd) && ::tcgetattr(fd, &tio) == 0 && (tio.c_oflag & OPOST) != 0) {
      // A serial printer: the bytes as they are, no line-end translation.
      tio.c_oflag &= ~OPOST;
      ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
  }

  int fd_;
  bool socket_;
  int write_ms_;
};

}  // namespace

// --- ReceiptPrinter -------------------------------------------------------------------

ReceiptPrinter::ReceiptPrinter(Launcher &launcher, QObject *parent) : QObject(parent), launcher_(launcher) {}

ReceiptPrinter::~ReceiptPrinter() { closePrinterDoc(); }

bool ReceiptPrinter::openPrinterDoc(const std::string &docName, std::string &printerName)
{
  closePrinterDoc();
  if (printerName.empty()) {
    // The system's default printer, named for the caller.
    if (cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr)) {
      printerName = dest->name;
      cupsFreeDests(1, dest);
    }
  }
  const auto target = printerTarget(printerName);
  std::string why = "no printer";
  if (target && target->kind == PrinterTarget::Kind::queue)
    doc_ = CupsDocument::open(target->name, docName, why);
  else if (target)
    doc_ = DirectDocument::open(*target, launcher_.options().printer_timeouts, why);
  if (!doc_)
    launcher_.log("printer \"" + printerName + "\": " + why);
  return doc_ != nullptr;
}

void ReceiptPrinter::startPrinterPage()
{
  if (doc_)
    doc_->page.clear();
}

bool ReceiptPrinter::endPrinterPage()
{
  if (!doc_)
    return false;
  if (doc_->ok && !doc_->deliver(doc_->page))
    doc_->ok = false;
  doc_->page.clear();
  return doc_->ok;
}

bool ReceiptPrinter::closePrinterDoc()
{
  if (!doc_)
    return false;
  if (!doc_->page.empty())
    endPrinterPage();
  const bool done = doc_->finish();
  doc_.reset();
  return done;
}

void ReceiptPrinter::printRaw(std::string_view bytes)
{
  if (doc_)
    doc_->page.append(bytes);
}

void ReceiptPrinter::selectReceiptPaper() { printRaw(escpos::RECEIPT_PAPER); }

void ReceiptPrinter::cutPaper() { printRaw(escpos::CUT); }

void ReceiptPrinter::openDrawer()
{
  printRaw(escpos::DRAWER_PIN2);
  printRaw(escpos::DRAWER_PIN5);
}

void ReceiptPrinter::failed(const char *message)
{
  launcher_.dialogs().message(QString::fromUtf8(message), LAUNCHER_TITLE, BoxIcon::critical);
}

void ReceiptPrinter::printPosCommands()
{
  // The hourglass while the printer works.
  const bool cursor = launcher_.options().gui && qobject_cast<QGuiApplication *>(qApp) != nullptr;
  if (cursor)
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  struct Restore {
    bool on;
    ~Restore()
    {
      if (on)
        QGuiApplication::restoreOverrideCursor();
    }
  } restore{cursor};

  quilldb::QuillDb &db = launcher_.quilldb();
  const quilldb::Handle h = launcher_.notifyHandle();
  if (h == 0)
    return;
  quilldb::Handle r = 0;
  db.VB_new_sql(h, kQueueQuery, {db.config_getvalue("stationid")}, r);
  if (r == 0) {
    launcher_.log("cannot read the receipt queue: " + db.last_error());
    return;
  }
  const int n = db.VB_numrecord(r);
  if (n == 0) {
    // Every station hears of every receipt: nothing queued here, nothing to
    // open the printer for.
    db.VB_free(r);
    return;
  }
  std::string printer = launcher_.config().esc_printer;
  if (!openPrinterDoc("Velmora POS", printer)) {
    failed(PRINTER_FAILED);  // the rows stay for the next notification
    db.VB_free(r);
    return;
  }
  // Rows whose bytes were handed over, deleted once the printer has them.
  std::vector<int> handed;
  int deleted = 0;
  int kept = 0;  // printed, but still queued: they print again next time
  std::string why_kept;
  const auto commit = [&] {
    for (int at : handed) {
      if (db.VB_delete(r, "poscommands", at)) {
        ++deleted;
      } else if (++kept == 1) {
        why_kept = db.last_error();
      }
    }
    handed.clear();
  };
  bool drawer_opened = false;
  bool broke = false;
  for (int i = 0; i < n && !broke; ++i) {
    const int at = db.VB_moveto(r, i);
    const std::string device = db.VB_getvalue(r, "", "device", at);
    handed.push_back(at);
    if (device == "1") {
      startPrinterPage();
      selectReceiptPaper();
      std::string bytes = receiptBytes(db.VB_getvalue(r, "", "command", at));
      const bool marked = replaceCutMarkers(bytes) > 0;
      printRaw(bytes);
      if (!marked)
        cutPaper();
      broke = !endPrinterPage();
    } else if (!drawer_opened) {
      startPrinterPage();
      selectReceiptPaper();
      openDrawer();
      broke = !endPrinterPage();
      drawer_opened = true;
    }
    if (!broke && doc_->pagesArriveAtOnce())
      commit();
  }
  const bool closed = closePrinterDoc();
  if (closed && !broke)
    commit();
  db.VB_free(r);
  if (kept > 0)
    launcher_.log(std::to_string(kept) + " printed row(s) could not be removed from the queue and will " +
                  "print again: " + why_kept);
  if (broke || !closed) {
    launcher_.log("the receipt printer stopped taking the batch: " + std::to_string(deleted + kept) + " of " +
                  std::to_string(n) + " row(s) printed, the rest stay queued");
    failed(PRINTER_FAILED);
  }
}

bool ReceiptPrinter::testPage(const std::string &printer, const char *failure, const std::function<void()> &content)
{
  std::string name = printer;
  if (openPrinterDoc("Velmora POS Test", name)) {
    startPrinterPage();
    selectReceiptPaper();
    content();
    endPrinterPage();
    if (closePrinterDoc())
      return true;
  }
  failed(failure);
  return false;
}

bool ReceiptPrinter::testPrint(const std::string &printer)
{
  return testPage(printer, PRINTER_FAILED, [this] {
    printRaw(kTestText);
    cutPaper();
  });
}

bool ReceiptPrinter::testDrawer(const std::string &printer)
{
  return testPage(printer, DRAWER_FAILED, [this] { openDrawer(); });
}
