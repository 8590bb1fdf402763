// Test support for the launcher: a station folder with its shell.conf and
// its programs (small shell scripts), a fresh database of the sandbox, a
// clock the test moves by hand, and waiting while Qt's events run.
//
//   Station st("name");                           // folder + fresh database
//   st.conf();                                     // shell.conf for that database
//   st.program("door", "echo hello; sleep 100");   // <folder>/door
//   st.row("Door", "door", "-v door_id=1", true, true);  // managedprogram row of station 1
//   Launcher l(st.options(Edition::sidecar));
//   start(l);                                      // until it runs, asks or has ended
//   st.clock.advance(11s); l.supervisor().pass();
//
//   pgtest::PrivateCluster cluster;               // a server the test may stop
//   Station on_own("name", cluster);
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pgtest.hpp"
#include "launcher.h"

namespace launcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path &p, const std::string &text, fs::perms mode = fs::perms(0644))
{
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// Runs Qt's events until pred holds or the time is up; returns pred().
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s)
{
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout.count())
      return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

inline bool alive(pid_t pid) { return pid > 0 && processStart(pid) != 0; }

// SIGKILL to every process of this user whose command line names `dir`:
// what a test left running (scripts run as "/bin/sh <dir>/name").
inline void kill_leftovers(const fs::path &dir)
{
  const uid_t me = geteuid();
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = std::atoi(name.c_str());
    struct stat st {};
    if (pid == getpid() || stat(e.path().c_str(), &st) != 0 || st.st_uid != me)
      continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    for (char &c : cmdline)
      if (c == '\0')
        c = ' ';
    if (cmdline.find(dir.string() + "/") != std::string::npos)
      kill(pid, SIGKILL);
  }
}

// Starts a launcher and runs its events until start-up is over: it runs,
// asks for its settings or has ended.
inline bool start(Launcher &l, std::chrono::milliseconds timeout = 20s)
{
  l.start();
  return wait_until([&] { return l.phase() != Phase::starting && l.phase() != Phase::ending; }, timeout);
}

// Asks a launcher to stop (as SIGTERM does) and waits until it has ended.
inline bool stop_launcher(Launcher &l)
{
  l.requestStop();
  return wait_until([&] { return l.hasEnded(); });
}

// The program of a launcher's list whose executable this is.
inline SupervisedProgram *find_program(Launcher &l, const std::string &executable)
{
  for (std::size_t i = 0; i < l.supervisor().size(); ++i)
    if (l.supervisor().at(i).row.executable == executable)
      return &l.supervisor().at(i);
  return nullptr;
}

// A steady clock that moves only when told.
struct FakeClock {
  SteadyClock::time_point t = SteadyClock::now();
  void advance(std::chrono::milliseconds d) { t += d; }
  std::function<SteadyClock::time_point()> fn()
  {
    return [this] { return t; };
  }
};

class TempDir {
 public:
  explicit TempDir(const std::string &prefix)
  {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr)
      path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir()
  {
    kill_leftovers(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  std::string slash() const { return path_.string() + "/"; }

 private:
  fs::path path_;
};

// A workstation's folder and database.
class Station {
 public:
  explicit Station(const std::string &name) : Station(name, pgtest::fresh_database(name)) {}
  // A station on a cluster of the test's own, which it may stop and start.
  Station(const std::string &name, pgtest::PrivateCluster &cluster) : Station(name, cluster.fresh_database(name)) {}

 private:
  Station(const std::string &name, pgtest::Database database) : dir(name), db(std::move(database))
  {
    conn = pgtest::connect(db);
    // shell.conf has no port: the launcher's libpq takes it from here.
    setenv("PGPORT", db.cluster.port.c_str(), 1);
    // No printers: the receipt-printer question stays away unless a test
    // names a printer.
    setenv("CUPS_SERVER", (dir.path() / "no-cups.sock").c_str(), 1);
  }

 public:
  // shell.conf for the database, with more lines after it.
  void conf(const std::string &more = "stationid = 1\nesc_printer = none\n",
            const std::string &launcher = "VelmoraSidecar")
  {
    write_file(dir.path() / "shell.conf",
               "db_host = " + db.cluster.socket_dir + "\ndb_name = " + db.name + "\ndb_username = " + db.cluster.user +
                   "\nlauncher = " + launcher + "\n" + more,
               fs::perms(0600));
  }

  // A program that waits until SIGTERM, then leaves NAME.stopped in the
  // station folder and ends. Once it has left NAME.up there (wait_up), its
  // handler is in place; before that SIGTERM would end it unmarked. It
  // says "NAME" and its arguments on its output.
  fs::path waiting_program(const std::string &file, const std::string &name)
  {
    return program(file, "trap 'touch \"$(dirname \"$0\")/" + name +
                             ".stopped\"; exit 0' TERM\ntouch \"$(dirname \"$0\")/" + name + ".up\"\necho \"" + name +
                             " $*\"\nwhile :; do sleep 0.05; done");
  }
  bool wait_up(const std::string &name)
  {
    return wait_until([&] { return fs::exists(dir.path() / (name + ".up")); });
  }
  bool stopped(const std::string &name) const { return fs::exists(dir.path() / (name + ".stopped")); }

  // A program in the station folder: a shell script with this body.
  fs::path program(const std::string &name, const std::string &body)
  {
    const fs::path p = dir.path() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return p;
  }

  // A managedprogram row of a station, running from the station folder.
  int row(const std::string &name, const std::string &executable, const std::string &arguments, bool runonstart,
          bool restartonfailure, const std::string &machineid = "1")
  {
    return std::stoi(
        pgtest::scalar(conn.get(),
                       "INSERT INTO managedprogram (name, executable, arguments, runonstart, restartonfailure, path, "
                       "machineid) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                       {name, executable, arguments, runonstart ? "t" : "f", restartonfailure ? "t" : "f",
                        dir.path().string(), machineid}));
  }

  void sql(const std::string &statement)
  {
    auto r = pgtest::exec(conn.get(), statement);
    if (!r.ok())
      throw std::runtime_error(statement + ": " + r.error);
  }

  LauncherOptions options(Edition edition, bool gui = false)
  {
    LauncherOptions o;
    o.edition = edition;
    o.gui = gui;
    o.places = placesIn(dir.slash());
    o.exe_name = edition == Edition::sidecar ? "VelmoraSidecar" : "VelmoraLauncher";
    // No other process runs this file: no second instance to find.
    o.executable = (dir.path() / o.exe_name).string();
    o.clock = clock.fn();
    // Passes only when the test runs them.
    o.pass_interval_ms = 3600 * 1000;
    o.schema_retry_wait_ms = 10;
    o.other_instance_wait_ms = 10;
    o.kill_grace_ms = 1000;
    // Names nobody else runs: an Exit in a test must not end other tests'
    // programs.
    o.named_programs = {"velmora-test-popup-" + std::to_string(getpid())};
    o.popup_program = o.named_programs.front();
    // No printers unless a test names some.
    o.printers = [] { return std::vector<std::string>(); };
    return o;
  }

  TempDir dir;
  pgtest::Database db;
  pgtest::Conn conn;
  FakeClock clock;
};

// Everything the launcher said (messages, questions, prompts), in order.
struct Said : QObject {
  explicit Said(Dialogs &d)
  {
    QObject::connect(&d, &Dialogs::said, this, [this](const QString &title, const QString &text) {
      lines.push_back(title.toStdString() + ": " + text.toStdString());
    });
  }
  int count(const std::string &part) const
  {
    int n = 0;
    for (const auto &l : lines)
      n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

}  // namespace launcher_test
