// Where printer bytes go, and when they count as delivered. A receipt printer
// is named one of three ways:
//   receipt                 a CUPS queue; the document goes as one raw job
//   socket://host:port      a network receipt printer (usually port 9100),
//                           written to directly over TCP
//   /dev/usb/lp0            a device (or a FIFO), written to directly
//
// A document is delivered only when the printer is known to have all of it:
// a CUPS job once the scheduler accepted the whole job; a network printer
// once it took every byte and closed the connection in answer to ours (or,
// when it keeps it open, acknowledged every byte); a device once it took
// every byte. A printer that cannot be reached, stops taking bytes, resets
// the connection or does not answer in time fails the document. Nothing here
// waits: sockets and devices are written as they take bytes, and CUPS (whose
// scheduler may hang) is called from a thread of its own.
//
//   auto *job = PrintJob::start("socket://10.0.0.9:9100", "Velmora POS", bytes, limits, this);
//   connect(job, &PrintJob::finished, this, [](bool delivered, const QString &why) { ... });
#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <vector>

// Where a printer name leads.
struct PrinterTarget {
  enum class Kind { queue, socket, device };
  Kind kind = Kind::queue;
  std::string name;  // the queue (empty: the system's default), or the device path
  std::string host;  // socket: the host (brackets of an IPv6 address taken off)
  std::string port;  // socket: the port, decimal
};

// How a printer name reads; nullopt for a socket:// address without a host
// and a port of 1 to 65535. An empty name is the system's default queue.
std::optional<PrinterTarget> printerTarget(const std::string &name);

// Whether a receipt printer of this name can be used here: a queue of
// exactly this name among `installed`, a well-formed socket:// address, or
// an existing device or FIFO.
bool printerExists(const std::string &name, const std::vector<std::string> &installed);

// What is wrong with a receipt printer that cannot be used, in words for the
// log: "there is no CUPS queue \"kitchen\" (installed: receipt, office)".
std::string printerProblem(const std::string &name, const std::vector<std::string> &installed);

// The names of the installed printers (CUPS queues), in the order the system
// lists them. Blocks while the scheduler does: call it in the background.
std::vector<std::string> listPrinters();

// Time limits of a document.
struct PrinterTimeouts {
  int connect_ms = 5000;   // a network printer that does not answer
  int write_ms = 10000;    // a printer that stops taking bytes
  int close_ms = 10000;    // a network printer that does not close the connection after the document
  int spooler_ms = 30000;  // a CUPS scheduler that does not take the job
};

class PrintJob : public QObject {
  Q_OBJECT

 public:
  // Starts delivering a document to a printer; `finished` follows once (the
  // job deletes itself after it).
  static PrintJob *start(const std::string &printer, const std::string &title, std::string bytes,
                         const PrinterTimeouts &limits, QObject *parent);

 signals:
  // Whether the printer has every byte; why not, in words for the log.
  void finished(bool delivered, const QString &why);

 protected:
  explicit PrintJob(QObject *parent) : QObject(parent) {}
  // Tells the outcome once and goes.
  void done(bool delivered, const QString &why);

 private:
  bool done_ = false;
};
