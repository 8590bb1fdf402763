// Receipts and the cash drawer, end to end: rows of poscommands queued in a
// fresh database, announced by the database's own trigger, printed by a
// launcher (without a display) on a socket:// printer stand-in, a device (a
// pseudo-terminal) and a raw queue of a private CUPS, byte for byte; rows
// deleted only once the printer has all of them, whatever the printer does
// (resets, stops reading, a scheduler that hangs); and two launchers of one
// station never printing one receipt twice. The launcher's passes never run
// here: a receipt prints because its announcement arrives.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include <QSignalSpy>

#include "cups_sandbox.h"
#include "launcher_test.h"
#include "printer_listener.h"

namespace {

using namespace launcher_test;
using namespace std::string_literals;

const std::string P = "\x1b\x63\x30\x02";                                // receipt paper
const std::string CUT = "\x1d\x56\x42\x00"s;                             // cut
const std::string DRAWER = "\x1b\x70\x00\x19\xfa\x1b\x70\x01\x19\xfa"s;  // pin 2, pin 5
const std::string MARK = "\x1b|fP";                                      // the point of sale's cut marker

class Printing : public ::testing::Test {
 protected:
  LauncherOptions options(std::vector<std::string> installed = {})
  {
    LauncherOptions o = st_.options(Edition::sidecar);
    o.printers = [installed] { return installed; };
    o.printer_timeouts.connect_ms = 2000;
    o.printer_timeouts.write_ms = 500;
    o.printer_timeouts.close_ms = 2000;
    o.printer_timeouts.spooler_ms = 3000;
    // Rows that could not be printed wait for the next announcement here.
    o.printer_retry_ms = 3600 * 1000;
    return o;
  }
  // A sidecar of station 1 printing on `printer`, listening for receipts.
  void start(const std::string &printer, std::vector<std::string> installed = {})
  {
    if (l_ && !l_->hasEnded())
      stop_launcher(*l_);
    said_.reset();
    l_.reset();
    // A station with a row of its own: no templates are copied for it.
    if (!rowed_)
      st_.row("Idle", "idle", "", false, false);
    rowed_ = true;
    st_.conf("stationid = 1\nesc_printer = " + printer + "\n");
    l_ = std::make_unique<Launcher>(options(installed));
    said_ = std::make_unique<Said>(l_->dialogs());
    printed_ = std::make_unique<QSignalSpy>(&l_->receipts(), &ReceiptPrinter::batchPrinted);
    failed_ = std::make_unique<QSignalSpy>(&l_->receipts(), &ReceiptPrinter::batchFailed);
    ASSERT_TRUE(launcher_test::start(*l_));
    ASSERT_TRUE(l_->running());
    if (printer != "none") {
      ASSERT_TRUE(wait_until([&] { return l_->notifications() && l_->notifications()->listening(); }));
      // The queue is read once as the subscription starts: a test's rows
      // come after that read, each batch announced on its own.
      ASSERT_TRUE(wait_until([&] { return !l_->receipts().busy(); }));
    }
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

  Station st_{"launcher_printing"};
  std::unique_ptr<Launcher> l_;
  std::unique_ptr<Said> said_;
  std::unique_ptr<QSignalSpy> printed_, failed_;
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
  ASSERT_TRUE(wait_until([&] { return printer.bytes().size() >= expected.size() && printed_->count() == 1; }))
      << printer.bytes().size() << " of " << expected.size();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(printer.bytes(), expected);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(queued(2), 1);
  EXPECT_TRUE(said_->lines.empty());

  // A receipt for another station announces itself here too: nothing to
  // print, the printer is not even opened.
  const int batches = printed_->count();
  queue({{2, 1, "more for station 2"}});
  for (int i = 0; i < 50; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(printed_->count(), batches);
  EXPECT_EQ(failed_->count(), 0);
  EXPECT_EQ(queued(2), 2);
}

// What was queued while no launcher listened (it was not running, or its
// connection was down) prints as soon as it listens, not at the next receipt.
TEST_F(Printing, RowsQueuedBeforeTheLauncherListensPrintAtOnce)
{
  PrinterListener printer;
  queue({{1, 1, "queued before"}});
  start(printer.url());
  const std::string expected = P + "queued before" + CUT;
  ASSERT_TRUE(wait_until([&] { return queued() == 0 && printer.bytes().size() >= expected.size(); }));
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
  ASSERT_TRUE(wait_until([&] { return said_->count("Could not connect to the printer.") == 1; }));
  EXPECT_EQ(said_->lines.front(), "Velmora Launcher: Could not connect to the printer.");
  EXPECT_EQ(queued(), 2);
  // Every announcement tries again; the rows pile up.
  queue({{1, 1, "second"}});
  ASSERT_TRUE(wait_until([&] { return said_->count("Could not connect to the printer.") == 2; }));
  EXPECT_EQ(queued(), 3);

  // The printer is back: everything comes out, in order, as the launcher
  // starts listening.
  PrinterListener printer;
  start(printer.url());
  const std::string expected = P + "first" + CUT + P + DRAWER + P + "second" + CUT;
  ASSERT_TRUE(wait_until([&] { return queued() == 0 && printer.bytes().size() >= expected.size(); }));
  EXPECT_EQ(printer.bytes(), expected);
}

// A printer that does not take the whole document: it resets after a few
// bytes, or it stops reading a big receipt. Nothing of the batch is counted
// as printed; every row stays queued, and the user is told.
TEST_F(Printing, APrinterThatDoesNotTakeItAllKeepsTheBatch)
{
  // 8 MB is more than every buffer between the launcher and the printer.
  const std::string big(8 << 20, 'x');
  const std::string line(80, 'r');
  struct Case {
    const char *what;
    PrinterListener::Mode mode;
    std::size_t limit;
    std::vector<std::tuple<int, int, std::string>> rows;
  };
  const Case cases[] = {
      {"resets after 100 bytes", PrinterListener::Mode::hang_up, 100, {{1, 1, line}, {1, 1, line}}},
      {"hangs up in a big receipt", PrinterListener::Mode::hang_up, 1000, {{1, 1, "small"}, {1, 1, big}, {1, 2, ""}}},
      {"stops reading", PrinterListener::Mode::stall, 0, {{1, 1, "small"}, {1, 1, big}, {1, 2, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PrinterListener printer(c.mode, c.limit);
    start(printer.url());
    queue(c.rows);
    ASSERT_TRUE(wait_until([&] { return said_->count("Could not connect to the printer.") == 1; }, 30s));
    EXPECT_EQ(queued(), static_cast<int>(c.rows.size()));
    EXPECT_EQ(printed_->count(), 0);
    EXPECT_EQ(failed_->count(), 1);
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
  ASSERT_TRUE(wait_until([&] {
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

// Two launchers that share a station (a copied shell.conf) each take their
// own rows: every receipt is printed once.
TEST_F(Printing, TwoLaunchersOfOneStationPrintEachReceiptOnce)
{
  PrinterListener first_printer, second_printer;
  start(first_printer.url());
  TempDir other_folder("launcher-printing-twin");
  write_file(other_folder.path() / "shell.conf",
             "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = " + st_.db.name +
                 "\ndb_username = " + st_.db.cluster.user + "\nstationid = 1\nesc_printer = " + second_printer.url() +
                 "\nlauncher = VelmoraSidecar\n",
             fs::perms(0600));
  LauncherOptions o = options();
  o.places = placesIn(other_folder.slash());
  Launcher twin(o);
  ASSERT_TRUE(launcher_test::start(twin));
  ASSERT_TRUE(wait_until([&] { return twin.notifications() && twin.notifications()->listening(); }));

  constexpr int kReceipts = 200;
  for (int burst = 0; burst < kReceipts / 20; ++burst) {
    std::vector<std::tuple<int, int, std::string>> rows;
    for (int i = 0; i < 20; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "<R%03d>", burst * 20 + i);
      rows.emplace_back(1, 1, text);
    }
    queue(rows);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_TRUE(wait_until([&] { return queued() == 0; }, 30s));
  const std::string all = first_printer.bytes() + second_printer.bytes();
  for (int i = 0; i < kReceipts; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "<R%03d>", i);
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << text;
  }
  EXPECT_TRUE(stop_launcher(twin));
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
  EXPECT_EQ(listPrinters(), std::vector<std::string>{"receipt"});
  start("receipt", listPrinters());
  queue({{1, 1, "via CUPS \u00e9\x1b|fPrest"}, {1, 2, ""}, {1, 2, ""}});
  const std::string expected = P + "via CUPS \xe9" + CUT + "rest" + P + DRAWER;
  ASSERT_TRUE(wait_until([&] { return printer_.bytes().size() >= expected.size(); }, 30s)) << cups_.log();
  EXPECT_EQ(printer_.bytes(), expected);
  ASSERT_TRUE(wait_until([&] { return queued() == 0; }));

  // The queue is taken away while the launcher runs: the rows stay.
  ASSERT_EQ(pgtest::run_command({"env", "CUPS_SERVER=" + cups_.socket(), "lpadmin", "-x", "receipt"}).status, 0);
  queue({{1, 1, "kept"}});
  ASSERT_TRUE(wait_until([&] { return said_->count("Could not connect to the printer.") == 1; }));
  EXPECT_EQ(queued(), 1);
}

// A scheduler that hangs holds nothing of the launcher: the batch fails
// after its time, the rows stay, the supervision and a stop go on.
TEST_F(CupsPrinting, AHungSchedulerHoldsNothing)
{
  start("receipt", {"receipt"});
  ASSERT_EQ(kill(cups_.pid(), SIGSTOP), 0);
  queue({{1, 1, "held"}});
  ASSERT_TRUE(wait_until([&] { return failed_->count() == 1; }, 20s));
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(said_->count("Could not connect to the printer."), 1);
  // The launcher answers meanwhile: a pass runs, a stop ends it.
  l_->pass();
  EXPECT_TRUE(stop_launcher(*l_));
  kill(cups_.pid(), SIGCONT);
}

TEST_F(CupsPrinting, TestButtonsWithoutAChoiceUseTheDefaultPrinter)
{
  ASSERT_EQ(cups_.set_default("receipt"), "");
  start("none");  // the settings window's buttons work before anything is saved
  std::optional<bool> done;
  l_->receipts().testPrint("", [&](bool ok) { done = ok; });
  ASSERT_TRUE(wait_until([&] { return done.has_value(); }, 30s));
  EXPECT_TRUE(*done);
  const std::string text =
      "\nThis is a test print.\nIf you can read this then the printer is working correctly and should work "
      "for receipt printing.\nAt the end of this printout the receipt printer should automatically cut the "
      "paper if it has this functionality.\n\n\n";
  ASSERT_TRUE(wait_until([&] { return printer_.bytes().size() >= P.size() + text.size() + CUT.size(); }, 30s));
  EXPECT_EQ(printer_.bytes(), P + text + CUT);
  printer_.clear();
  done.reset();
  l_->receipts().testDrawer("receipt", [&](bool ok) { done = ok; });
  ASSERT_TRUE(wait_until([&] { return done.has_value(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return printer_.bytes().size() >= P.size() + DRAWER.size(); }, 30s));
  EXPECT_EQ(printer_.bytes(), P + DRAWER);

  // A printer that is not there: the two messages, nothing sent.
  int answers = 0;
  l_->receipts().testPrint("kitchen", [&](bool ok) { answers += ok ? 100 : 1; });
  l_->receipts().testDrawer("socket://127.0.0.1:1", [&](bool ok) { answers += ok ? 100 : 1; });
  ASSERT_TRUE(wait_until([&] { return answers == 2; }, 30s));
  std::vector<std::string> lines = said_->lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Velmora Launcher: Could not connect to the printer to open the drawer.",
                                             "Velmora Launcher: Could not connect to the printer."}));
}

}  // namespace
