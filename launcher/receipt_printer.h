// Receipts and the cash drawer on the station's ESC/POS receipt printer: the
// station's queue of table poscommands printed when the database announces
// it (and after every new subscription, so that nothing announced during an
// outage waits for the next receipt), and the settings window's test print
// and test drawer.
//
// A batch is claimed in the database (a second launcher of the same station
// skips it), printed as one document (escpos.h) and deleted only once the
// printer has all of it (printer_targets.h); otherwise it stays queued, the
// user is told, and it is tried again every retry interval until it prints.
// Printing runs beside the supervision: nothing here waits.
//
//   ReceiptPrinter receipts(dialogs, log);
//   receipts.configure(settings.database, "3", "socket://10.0.0.9:9100");
//   receipts.printQueue();                       // on "poscommands"
//   receipts.testPrint("receipt");               // the settings window
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialogs.h"
#include "printer_targets.h"
#include "quilldb/quilldb.h"
#include "settings.h"

// The messages of the receipt printer.
inline constexpr const char *PRINTER_FAILED = "Could not connect to the printer.";
inline constexpr const char *DRAWER_FAILED = "Could not connect to the printer to open the drawer.";

class ReceiptPrinter : public QObject {
  Q_OBJECT

 public:
  using Log = std::function<void(const std::string &)>;

  ReceiptPrinter(Dialogs &dialogs, Log log, QObject *parent = nullptr);

  // Prints the station's queue on `printer` from now on.
  void configure(const DatabaseSettings &database, const std::string &stationid, const std::string &printer);
  // Prints nothing any more (a batch on its way still ends).
  void disable();
  bool enabled() const { return queue_ != nullptr; }
  const std::string &printer() const { return printer_; }

  void setTimeouts(const PrinterTimeouts &limits) { limits_ = limits; }
  // How long rows that could not be printed wait before they are tried
  // again.
  void setRetryInterval(int ms) { retry_.setInterval(ms); }

  // Prints the station's queued receipts and drawer openings, oldest first;
  // while a batch is on its way, once more after it.
  void printQueue();
  bool busy() const { return busy_; }

  // The settings window's buttons: a test receipt, or the drawer, on the
  // printer chosen there (not yet saved; empty: the system's default).
  // `done` gets whether the printer has it; the message comes on failure.
  void testPrint(const std::string &printer, std::function<void(bool)> done = {});
  void testDrawer(const std::string &printer, std::function<void(bool)> done = {});

 signals:
  // A batch went: how many rows were printed (and deleted), or why not.
  void batchPrinted(int rows);
  void batchFailed(const QString &why);

 private:
  void claimed(const std::vector<quilldb::QueueRow> &rows);
  void finished(bool ok);
  void test(const std::string &printer, const std::string &title, std::string bytes, const char *failure,
            std::function<void(bool)> done);

  Dialogs &dialogs_;
  Log log_;
  PrinterTimeouts limits_;
  std::unique_ptr<quilldb::ReceiptQueue> queue_;
  std::string stationid_;
  std::string printer_;
  bool busy_ = false;
  bool again_ = false;              // announced while a batch was on its way
  std::vector<std::string> batch_;  // the ids of the batch on its way
  QTimer retry_;
};
