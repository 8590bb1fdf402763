// Receipts and the cash drawer on an ESC/POS receipt printer: the station's
// queue of table poscommands printed when the database announces it, and the
// settings window's test print and test drawer.
//
// A printer is named one of three ways:
//   receipt                 a CUPS queue; the bytes go as one raw job
//   socket://host:port      a network receipt printer (usually port 9100),
//                           written to directly over TCP
//   /dev/usb/lp0            a device (or a FIFO), written to directly
//
//   ReceiptPrinter printer(launcher);
//   printer.printPosCommands();                 // the queue, on "poscommands"
//   std::string name = "socket://10.0.0.9:9100";
//   if (printer.openPrinterDoc("Velmora POS", name)) {
//     printer.startPrinterPage();
//     printer.selectReceiptPaper();
//     printer.printRaw(bytes);
//     printer.cutPaper();
//     printer.endPrinterPage();
//     printer.closePrinterDoc();
//   }
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Launcher;

// The ESC/POS sequences (ESC = 1B, GS = 1D).
namespace escpos {
using namespace std::string_view_literals;
// ESC c 0 2: print on the receipt paper; sent at the start of every page.
inline constexpr std::string_view RECEIPT_PAPER = "\x1b\x63\x30\x02"sv;
// GS V 66 0: feed to the cutting position and cut (partial cut).
inline constexpr std::string_view CUT = "\x1d\x56\x42\x00"sv;
// ESC p 0 25 250 and ESC p 1 25 250: a pulse on drawer pin 2, then pin 5
// (50 ms on, 500 ms off). Opening the drawer sends both.
inline constexpr std::string_view DRAWER_PIN2 = "\x1b\x70\x00\x19\xfa"sv;
inline constexpr std::string_view DRAWER_PIN5 = "\x1b\x70\x01\x19\xfa"sv;
// The point of sale's cut marker inside a receipt (UnifiedPOS "feed and
// paper cut"): ESC | f P. Replaced by CUT.
inline constexpr std::string_view CUT_MARKER = "\x1b|fP"sv;
}  // namespace escpos

// The printer's bytes for a queued receipt text: one byte per character.
// The queue holds text; characters U+0000 to U+00FF become that byte, and
// the Windows-1252 letters (the euro sign, typographic quotes ...) their
// byte there, so a point of sale that writes bytes as characters, or text
// in the code page the printer was set up for, gets exactly those bytes.
// Any other character becomes "?". A value that is not UTF-8 at all (a
// SQL_ASCII database) goes out byte for byte.
std::string receiptBytes(std::string_view text);

// Replaces every cut marker by the cut sequence; the number replaced.
int replaceCutMarkers(std::string &bytes);

// Where a printer name leads.
struct PrinterTarget {
  enum class Kind { queue, socket, device };
  Kind kind = Kind::queue;
  std::string name;  // the queue, or the device path
  std::string host;  // socket: the host (brackets of an IPv6 address taken off)
  std::string port;  // socket: the port, decimal
};

// How a printer name reads; nullopt for an empty name or a socket://
// address without a host and a port of 1 to 65535.
std::optional<PrinterTarget> printerTarget(const std::string &name);

// Whether a receipt printer of this name can be used here: a queue of
// exactly this name among `installed`, a well-formed socket:// address, or
// an existing device or FIFO.
bool printerExists(const std::string &name, const std::vector<std::string> &installed);

// The messages of this part.
inline constexpr const char *PRINTER_FAILED = "Could not connect to the printer.";
inline constexpr const char *DRAWER_FAILED = "Could not connect to the printer to open the drawer.";

// Time limits of a printer written to directly.
struct PrinterTimeouts {
  int connect_ms = 5000;  // a socket printer that does not answer
  int write_ms = 10000;   // a printer that stops taking bytes
};

class ReceiptPrinter : public QObject {
  Q_OBJECT

 public:
  // How an open document reaches its printer (a CUPS job, or direct writes).
  class Document;

  explicit ReceiptPrinter(Launcher &launcher, QObject *parent = nullptr);
  ~ReceiptPrinter() override;

  // Opens a document on a printer; false when the printer cannot be
  // reached (then nothing is open). An empty name means the system's
  // default printer and is replaced by its name.
  bool openPrinterDoc(const std::string &docName, std::string &printerName);
  void startPrinterPage();
  // Hands the page's bytes over; false when the printer stopped taking them.
  bool endPrinterPage();
  // Ends the document; true when every byte of it was handed over.
  bool closePrinterDoc();
  // Queues bytes for the printer exactly as they are.
  void printRaw(std::string_view bytes);
  void selectReceiptPaper();
  void cutPaper();
  void openDrawer();

  // Prints the station's queued receipts and drawer openings in id order and
  // deletes each row once the printer has it. A batch is one document; a
  // receipt is one page, cut at its markers or, without one, at its end;
  // the drawer opens once however many drawer rows the batch holds.
  void printPosCommands();

  // The settings window's buttons: a test receipt, or the drawer, on the
  // printer chosen there (not yet saved). False (after the message) when
  // the printer cannot be reached.
  bool testPrint(const std::string &printer);
  bool testDrawer(const std::string &printer);

 private:
  void failed(const char *message);
  // One page of the receipt paper sequence and `content` on the printer
  // chosen in the settings window; the message when it cannot be reached.
  bool testPage(const std::string &printer, const char *failure, const std::function<void()> &content);

  Launcher &launcher_;
  std::unique_ptr<Document> doc_;  // at most one open document
};
