/*
 * Runs one receipt batch at a time. printQueue claims the station's rows, claimed turns them into
 * a single print job, and the job's result either finishes the rows in the queue or releases them.
 * finished then either reruns an announcement that arrived meanwhile or arms the single-shot retry
 * after a failure. busy_, again_ and batch_ are shared across these steps, and a null queue_ after
 * disable stops each later step. Test prints run their own jobs and never touch the queue.
 */
#include "receipt_printer.h"

#include <QCursor>
#include <QGuiApplication>

#include "escpos.h"

namespace {

// The pointer shows the hourglass while a batch goes to the printer (over
// the launcher's own windows).
void busy_pointer(bool on)
{
  // Without a QGuiApplication instance there is no override cursor to set, so nothing is done.
  if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
    return;
  if (on)
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  else
    QGuiApplication::restoreOverrideCursor();
}

}  // namespace

ReceiptPrinter::ReceiptPrinter(Dialogs &dialogs, Log log, QObject *parent)
    : QObject(parent), dialogs_(dialogs), log_(std::move(log))
{
  // Single-shot: finished arms it once per failed attempt and printQueue stops it, so retries
  // never stack up.
  retry_.setSingleShot(true);
  retry_.setInterval(30000);
  connect(&retry_, &QTimer::timeout, this, &ReceiptPrinter::printQueue);
}

void ReceiptPrinter::configure(const DatabaseSettings &database, const std::string &stationid,
                               const std::string &printer)
{
  stationid_ = stationid;
  printer_ = printer;
  queue_ = std::make_unique<quilldb::ReceiptQueue>(database.connection("VelmoraLauncher receipts"));
  connect(queue_.get(), &quilldb::ReceiptQueue::claimed, this, &ReceiptPrinter::claimed);
  connect(queue_.get(), &quilldb::ReceiptQueue::finished, this, [this](int deleted) {
    log_(std::to_string(deleted) + " receipt row(s) printed");
    emit batchPrinted(deleted);
    finished(true);
  });
  connect(queue_.get(), &quilldb::ReceiptQueue::failed, this, [this](const QString &why) {
    // The claim or the delete: what was claimed stays queued. Rows that did
    // print are printed again next time, which is better than lost.
    log_("the receipt queue: " + why.toStdString());
    emit batchFailed(why);
    finished(false);
  });
  busy_ = false;
}

void ReceiptPrinter::disable()
{
  retry_.stop();
  queue_.reset();
  busy_ = false;
  again_ = false;
}

void ReceiptPrinter::printQueue()
{
  if (!queue_)
    return;
  // An announcement that arrives during a batch is only remembered; finished starts one more pass,
  // so several announcements collapse into one claim.
  if (busy_) {
    again_ = true;
    return;
  }
  busy_ = true;
  again_ = false;
  retry_.stop();
  // A claim that cannot even start ends the attempt as failed, which arms the retry timer.
  if (!queue_->claim(stationid_))
    finished(false);
}

void ReceiptPrinter::claimed(const std::vector<quilldb::QueueRow> &rows)
{
  if (rows.empty()) {
    // Every station hears of every receipt: nothing here, nothing to open
    // the printer for.
    queue_->release();
    return finished(true);
  }
  batch_.clear();
  // Keeps the claimed ids so that finish gets exactly this batch once the printer has it.
  for (const quilldb::QueueRow &row : rows)
    batch_.push_back(row.id);
  busy_pointer(true);
  auto *job = PrintJob::start(printer_, "Velmora POS", batchDocument(rows), limits_, this);
  const std::size_t count = rows.size();
  connect(job, &PrintJob::finished, this, [this, count](bool delivered, const QString &why) {
    busy_pointer(false);
    // Disabled while the job ran: nothing is finished or released, and no retry follows.
    if (!queue_)
      return;
    // A delivered job can still carry a warning in why. The attempt then ends through the queue's
    // finished signal, not here.
    if (delivered) {
      if (!why.isEmpty())
        log_("printer \"" + printer_ + "\": " + why.toStdString());
      queue_->finish(batch_);
      return;
    }
    log_("printer \"" + printer_ + "\": " + why.toStdString() + "; " + std::to_string(count) + " row(s) stay queued");
    queue_->release();
    dialogs_.message(QString::fromUtf8(PRINTER_FAILED), LAUNCHER_TITLE, BoxIcon::critical);
    emit batchFailed(why);
    finished(false);
  });
}

// Ends an attempt. With an announcement pending, it claims again at once; otherwise only a failure
// starts the retry timer.
void ReceiptPrinter::finished(bool ok)
{
  busy_ = false;
  batch_.clear();
  if (!queue_)
    return;
  if (again_)
    return printQueue();
  // What could not print is tried again, announced or not.
  if (!ok)
    retry_.start();
}

void ReceiptPrinter::test(const std::string &printer, const std::string &title, std::string bytes, const char *failure,
                          std::function<void(bool)> done)
{
  auto *job = PrintJob::start(printer, title, std::move(bytes), limits_, this);
  // failure is one of the static message strings, so capturing the pointer by value is enough.
  connect(job, &PrintJob::finished, this, [this, printer, failure, done](bool delivered, const QString &why) {
    if (!delivered) {
      log_("printer \"" + printer + "\": " + why.toStdString());
      dialogs_.message(QString::fromUtf8(failure), LAUNCHER_TITLE, BoxIcon::critical);
    }
    if (done)
      done(delivered);
  });
}

void ReceiptPrinter::testPrint(const std::string &printer, std::function<void(bool)> done)
{
  test(printer, "Velmora POS Test", testPage(), PRINTER_FAILED, std::move(done));
}

void ReceiptPrinter::testDrawer(const std::string &printer, std::function<void(bool)> done)
{
  test(printer, "Velmora POS Test", drawerPage(), DRAWER_FAILED, std::move(done));
}
