// receipt-latency: how quickly a queued receipt reaches the receipt printer.
//
// A private PostgreSQL cluster with the reference database, a network receipt
// printer stood in for by a loopback listener (socket://127.0.0.1:PORT, the
// launcher tests' printer_listener.h, which notes when each byte arrives),
// and a VelmoraSidecar of station 1 running in this process in its own event
// loop, with its passes once a second as always. Another thread plays the
// point of sale: it queues a receipt (an INSERT into poscommands, whose
// trigger raises "poscommands" at commit) and waits until the printer has the
// receipt's last byte. Printed: median and p95 of the time from just before
// the INSERT is sent to that last byte, beside the goal of 100 ms.
//
//   receipt-latency [--receipts N] [--bytes N]
//
//   --receipts N   receipts to time (default 20), one every 100 to 300 ms
//   --bytes N      size of each receipt (default 600)

#include <libpq-fe.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pgtest.hpp"
#include "printer_listener.h"
#include "launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 100.0;

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

int usage()
{
  std::fprintf(stderr, "usage: receipt-latency [--receipts N] [--bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv)
{
  int receipts = 20;
  std::size_t bytes = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--receipts" || a == "--bytes") && i + 1 < argc) {
      const long n = std::strtol(argv[++i], nullptr, 10);
      if (n <= 0)
        return usage();
      if (a == "--receipts")
        receipts = static_cast<int>(n);
      else
        bytes = static_cast<std::size_t>(n);
    } else {
      return usage();
    }
  }

  // Qt wants a private runtime folder; the station lives in one of its own.
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/velmora-receipt-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return 1;
  const fs::path dir = tmpl;
  fs::create_directory(dir / "xdg");
  fs::permissions(dir / "xdg", fs::perms(0700));
  setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  setenv("CUPS_SERVER", (dir / "no-cups.sock").c_str(), 1);
  QCoreApplication app(argc, argv);

  int status = 0;
  try {
    std::printf("receipt-latency: starting a private PostgreSQL cluster...\n");
    std::fflush(stdout);
    pgtest::PrivateCluster cluster;
    const pgtest::Database db = cluster.velmora();
    setenv("PGPORT", cluster.info().port.c_str(), 1);
    PrinterListener printer;
    if (!printer.ok())
      throw std::runtime_error("no loopback listener");
    {
      pgtest::Conn c = pgtest::connect(db);
      // A station with a row of its own (no templates, nothing started).
      pgtest::exec(c.get(), "DELETE FROM poscommands");
      pgtest::exec(c.get(),
                   "INSERT INTO managedprogram (name, executable, runonstart, restartonfailure, machineid) "
                   "VALUES ('Idle', 'idle', false, false, '1')");
    }
    std::ofstream(dir / "shell.conf") << "db_host = " << db.cluster.socket_dir << "\ndb_name = " << db.name
                                      << "\ndb_username = " << db.cluster.user << "\nstationid = 1\n"
                                      << "esc_printer = " << printer.url() << "\nlauncher = VelmoraSidecar\n";
    LauncherOptions o;
    o.edition = Edition::sidecar;
    o.places = placesIn(dir.string());
    o.exe_name = "VelmoraSidecar";
    o.executable = (dir / "VelmoraSidecar").string();
    o.printers = [] { return std::vector<std::string>{}; };
    o.named_programs = {"velmora-bench-nothing"};
    o.popup_program = "velmora-bench-nothing";
    Launcher launcher(o);
    launcher.start();
    // Printing starts once the station runs and its notifications listen.
    QElapsedTimer waited;
    waited.start();
    while (!(launcher.escposEnabled() && launcher.notifications()->listening()) && !launcher.hasEnded() &&
           waited.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!launcher.running() || !launcher.escposEnabled())
      throw std::runtime_error("the launcher did not start printing");

    // The point of sale, in a thread of its own.
    std::vector<double> ms;
    std::string failure;
    std::thread pos([&] {
      try {
        pgtest::Conn c = pgtest::connect(db);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause(100, 300);
        std::string body(bytes, 'x');
        for (std::size_t i = 0; i < body.size(); i += 42)
          body[i] = '\n';
        // The receipt paper sequence, the text and the cut at its end.
        const std::size_t each = 4 + body.size() + 4;
        for (int i = 0; i < receipts; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
          const std::size_t have = printer.bytes().size();
          const auto t0 = Clock::now();
          const auto r =
              pgtest::exec(c.get(), "INSERT INTO poscommands (stationid, device, command) VALUES (1, 1, $1)", {body});
          if (!r.ok())
            throw std::runtime_error(r.error);
          if (!printer.wait_bytes(have + each, std::chrono::seconds(10)))
            throw std::runtime_error("receipt " + std::to_string(i) + " did not arrive");
          ms.push_back(std::chrono::duration<double, std::milli>(printer.last_byte() - t0).count());
        }
      } catch (const std::exception &e) {
        failure = e.what();
      }
      QMetaObject::invokeMethod(
          &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    pos.join();
    launcher.requestStop();
    while (!launcher.hasEnded())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!failure.empty())
      throw std::runtime_error(failure);

    const double median = percentile(ms, 0.5), p95 = percentile(ms, 0.95);
    std::printf(
        "\nNOTIFY \"poscommands\" (the INSERT's commit) to the receipt's last byte at a socket:// "
        "printer on loopback\n");
    std::printf("  %d receipts of %zu bytes, passes once a second as always\n", receipts, bytes);
    std::printf("  median %7.2f ms   p95 %7.2f ms   min %7.2f ms   max %7.2f ms\n", median, p95,
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    std::printf("  goal   %7.2f ms   median/goal %.3f\n", kGoalMs, median / kGoalMs);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "receipt-latency: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
