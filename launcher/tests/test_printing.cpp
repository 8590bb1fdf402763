// Receipts and the cash drawer, end to end: rows of poscommands queued in a
// fresh database, announced by the database's own trigger, printed by a
// launcher (without a display) on a socket:// printer stand-in, a device (a
// pseudo-terminal) and a raw queue of a private CUPS, byte for byte. The
// launcher's passes never run here: a receipt prints because the
// notification connection is watched from the event loop.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include "cups_sandbox.h"
#include "launcher_test.h"
#include "printer_listener.h"
#include "windows.h"

namespace {

using namespace launcher_test;
using namespace std::string_literals;

const std::string P = "\x1b\x63\x30\x02";                                // receipt paper
const std::string CUT = "\x1d\x56\x42\x00"s;                             // cut
const std::string DRAWER = "\x1b\x70\x00\x19\xfa\x1b\x70\x01\x19\xfa"s;  // pin 2, pin 5
const std::string MARK = "\x1b|fP";                                      // the point of sale's cut marker

class Printing : public ::testing::Test {
 protected:
  // A sidecar of station 1 printing on `printer`.
  void start(const std::string &printer, std::vector<std::string> installed = {})
  {
    if (l_ && !l_->hasEnded())
      stop_launcher(*l_);
    said_.reset();
    parts_.reset();
    l_.reset();
    // A station with a row of its own: no templates are copied for it.
    if (!rowed_)
      st_.row("Idle", "idle", "", false, false);
    rowed_ = true;
    st_.conf("stationid = 1\nesc_printer = " + printer + "\n");
    LauncherOptions o = st_.options(Edition::sidecar);
    o.printers = [installed] { return installed; };
    o.printer_timeouts.connect_ms = 2000;
    o.printer_timeouts.write_ms = 500;
    l_ = std::make_unique<Launcher>(o);
    parts_ = std::make_unique<LauncherWindows>(*l_);
    said_ = std::make_unique<Said>(l_->dialogs());
    l_->launcherMain();
    ASSERT_TRUE(l_->running());
    ASSERT_EQ(l_->escposEnabled(), printer != "none");
  }
  void TearDown() override
  {
    if (l_ && !l_->hasEnded())
      stop_launcher(*l_);
  }
  // Queues rows (stationid, device, command) in one statement: one
  // announcement for all of them.
  void queue(const std::vector<std::tuple<int, int, std::string>> &rows)
  {
    std::string sql = "INSERT INTO poscommands (stationid, device, command) VALUES ";
    std::vector<pgtest::Value> params;
    for (const auto &[station, device, command] : rows) {
      const auto n = params.size();
      sql += (n == 0 ? "" : ", ") + ("($" + std::to_string(n + 1) + "::int, $" + std::to_string(n + 2) + "::int, $" +
                                     std::to_string(n + 3) + ")");
      params.push_back(std::to_string(station));
      params.push_back(std::to_string(device));
      params.push_back(command);
    }
    const auto r = pgtest::exec(st_.conn.get(), sql, params);
    ASSERT_TRUE(r.ok()) << r.error;
  }
  int queued(int station = 1)
  {
    return std::stoi(pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM poscommands WHERE stationid = $1",
                                    {std::to_string(station)}));
  }
  // Runs the launcher's events until pred holds.
  static bool until(const std::function<bool()> &pred, std::chrono::milliseconds t = 10s)
  {
    return wait_until(pred, t);
  }

  Station st_{"launcher_printing"};
  std::unique_ptr<Launcher> l_;
  std::unique_ptr<LauncherWindows> parts_;
  std::unique_ptr<Said> said_;
  bool rowed_ = false;
};

TEST_F(Printing, ABatchIsOneDocumentInIdOrderByteForByte)
{
  PrinterListener printer;
  ASSERT_TRUE(printer.ok());
  start(printer.url());
  queue({{1, 1, "Hello\nTotal 12.50\n"},   // no marker: cut once at its end
         {1, 2, ""},                       // the drawer
         {2, 1, "for station 2"},          // never printed here
         {1, 1, "A" + MARK + "B" + MARK},  // two markers: two cuts, no extra one
         {1, 2, ""},                       // the drawer again: opened once per batch
         {1, 2, ""},
         {1, 1,
          "caf\u00e9 \u20ac \x1b!\x08"
          "big\x01\x7f\u00ff"}});                                  // other bytes as they are
  const std::string expected = P + "Hello\nTotal 12.50\n" + CUT +  //
                               P + DRAWER +                        //
                               P + "A" + CUT + "B" + CUT +         //
                               P +
                               "caf\xe9 \x80 \x1b!\x08"
                               "big\x01\x7f\xff" +
                               CUT;
  ASSERT_TRUE(until([&] { return printer.bytes().size() >= expected.size() && queued() == 0; }))
      << printer.bytes().size() << " of " << expected.size();
  EXPECT_EQ(printer.bytes(), expected);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(queued(2), 1);
  EXPECT_TRUE(said_->lines.empty());

  // A receipt for another station announces itself here too: nothing to
  // print, the printer is not even opened.
  queue({{2, 1, "more for station 2"}});
  for (int i = 0; i < 50; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(queued(2), 2);
}

TEST_F(Printing, RowsQueuedMeanwhileWaitForTheNextAnnouncement)
{
  PrinterListener printer;
  queue({{1, 1, "queued before"}});
  start(printer.url());
  // No run at start-up.
  for (int i = 0; i < 30; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(printer.connections(), 0);
  EXPECT_EQ(queued(), 1);
  queue({{1, 1, "queued after"}});
  const std::string expected = P + "queued before" + CUT + P + "queued after" + CUT;
  ASSERT_TRUE(until([&] { return queued() == 0 && printer.bytes().size() >= expected.size(); }));
  EXPECT_EQ(printer.bytes(), expected);
}

TEST_F(Printing, APrinterThatCannotBeReachedKeepsTheRows)
{
  int port = 0;
  {
    PrinterListener gone;  // a port nobody listens on once it is gone
    port = gone.port();
  }
  start("socket://127.0.0.1:" + std::to_string(port));
  queue({{1, 1, "first"}, {1, 2, ""}});
  ASSERT_TRUE(until([&] { return said_->count("Could not connect to the printer.") == 1; }));
  EXPECT_EQ(said_->lines.front(), "Velmora Launcher: Could not connect to the printer.");
  EXPECT_EQ(queued(), 2);
  // Every announcement tries again; the rows pile up.
  queue({{1, 1, "second"}});
  ASSERT_TRUE(until([&] { return said_->count("Could not connect to the printer.") == 2; }));
  EXPECT_EQ(queued(), 3);

  // The printer is back: everything comes out, in order.
  PrinterListener printer;
  start(printer.url());
  queue({{1, 2, ""}});
  const std::string expected = P + "first" + CUT + P + DRAWER + P + "second" + CUT;
  ASSERT_TRUE(until([&] { return queued() == 0 && printer.bytes().size() >= expected.size(); }));
  EXPECT_EQ(printer.bytes(), expected);
}

TEST_F(Printing, APrinterThatStopsTakingBytesKeepsWhatItDidNotGet)
{
  // 8 MB is more than every buffer between the launcher and the printer.
  const std::string big(8 << 20, 'x');
  struct Case {
    const char *what;
    PrinterListener::Mode mode;
  };
  for (const Case c :
       {Case{"hangs up", PrinterListener::Mode::hang_up}, Case{"stalls", PrinterListener::Mode::stall}}) {
    SCOPED_TRACE(c.what);
    PrinterListener printer(c.mode, 1000);
    start(printer.url());
    queue({{1, 1, "small"}, {1, 1, big}, {1, 2, ""}});
    ASSERT_TRUE(until([&] { return said_->count("Could not connect to the printer.") == 1; }, 30s));
    // The small receipt reached the printer and is gone; the one it did not
    // take, and everything after it, stay queued.
    EXPECT_EQ(pgtest::column(st_.conn.get(), "SELECT device::text FROM poscommands ORDER BY id"),
              (std::vector<std::string>{"1", "2"}));
    if (c.mode == PrinterListener::Mode::hang_up) {
      EXPECT_EQ(printer.bytes().substr(0, P.size() + 5 + CUT.size()), P + "small" + CUT);
    }
    stop_launcher(*l_);
    st_.sql("DELETE FROM poscommands");
  }
}

TEST_F(Printing, ADeviceGetsTheBytesUntranslated)
{
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // A terminal as it comes: output processing on (LF would become CR LF).
  termios tio{};
  tcgetattr(slave, &tio);
  tio.c_oflag |= OPOST | ONLCR;
  tcsetattr(slave, TCSANOW, &tio);
  start(name);
  queue({{1, 1, "line 1\nline 2\n"}, {1, 2, ""}});
  const std::string expected = P + "line 1\nline 2\n" + CUT + P + DRAWER;
  std::string got;
  ASSERT_TRUE(until([&] {
    char buf[4096];
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.size() >= expected.size() && queued() == 0;
  }));
  EXPECT_EQ(got, expected);
  close(master);
  close(slave);
}

// --- through CUPS ------------------------------------------------------------------

class CupsPrinting : public Printing {
 protected:
  void SetUp() override
  {
    if (!cups_.ok())
      GTEST_SKIP() << "no private CUPS here: " << cups_.why();
    ASSERT_TRUE(printer_.ok());
    ASSERT_EQ(cups_.add_queue("receipt", printer_.url()), "");
  }
  PrinterListener printer_;
  CupsSandbox cups_;
};

TEST_F(CupsPrinting, ARawQueuePassesEveryByte)
{
  start("receipt", listPrinters());
  EXPECT_EQ(listPrinters(), std::vector<std::string>{"receipt"});
  queue({{1, 1, "via CUPS \u00e9\x1b|fPrest"}, {1, 2, ""}, {1, 2, ""}});
  const std::string expected = P + "via CUPS \xe9" + CUT + "rest" + P + DRAWER;
  ASSERT_TRUE(until([&] { return printer_.bytes().size() >= expected.size(); }, 30s)) << cups_.log();
  EXPECT_EQ(printer_.bytes(), expected);
  EXPECT_EQ(queued(), 0);

  // The queue is taken away while the launcher runs: the rows stay.
  ASSERT_EQ(pgtest::run_command({"env", "CUPS_SERVER=" + cups_.socket(), "lpadmin", "-x", "receipt"}).status, 0);
  queue({{1, 1, "kept"}});
  ASSERT_TRUE(until([&] { return said_->count("Could not connect to the printer.") == 1; }));
  EXPECT_EQ(queued(), 1);
}

TEST_F(CupsPrinting, TestButtonsWithoutAChoiceUseTheDefaultPrinter)
{
  ASSERT_EQ(cups_.set_default("receipt"), "");
  start("none");  // the settings window's buttons work before anything is saved
  ASSERT_TRUE(parts_->escpos.testPrint(""));
  const std::string text =
      "\nThis is a test print.\nIf you can read this then the printer is working correctly and should work "
      "for receipt printing.\nAt the end of this printout the receipt printer should automatically cut the "
      "paper if it has this functionality.\n\n\n";
  ASSERT_TRUE(until([&] { return printer_.bytes().size() >= P.size() + text.size() + CUT.size(); }, 30s));
  EXPECT_EQ(printer_.bytes(), P + text + CUT);
  printer_.clear();
  ASSERT_TRUE(parts_->escpos.testDrawer("receipt"));
  ASSERT_TRUE(until([&] { return printer_.bytes().size() >= P.size() + DRAWER.size(); }, 30s));
  EXPECT_EQ(printer_.bytes(), P + DRAWER);

  // A printer that is not there: the two messages, nothing sent.
  EXPECT_FALSE(parts_->escpos.testPrint("kitchen"));
  EXPECT_FALSE(parts_->escpos.testDrawer("socket://127.0.0.1:1"));
  EXPECT_EQ(said_->lines,
            (std::vector<std::string>{"Velmora Launcher: Could not connect to the printer.",
                                      "Velmora Launcher: Could not connect to the printer to open the drawer."}));
}

}  // namespace
