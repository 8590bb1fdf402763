// The real VelmoraLauncher and VelmoraSidecar, without a display, on a fresh
// database: each copied into a station folder of its own (the launcher keeps
// its files beside itself), started, supervising, stopped by a signal; its
// answers to --help and --version; a second start of a running launcher; a
// launcher that dies; a folder it may not write to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "launcher_test.h"
#include "printer_listener.h"
#include "tray_desktop.h"

extern char **environ;

namespace {

using namespace launcher_test;
using tray_desktop::Child;

// Processes of this user whose command line names the path; each is sent
// the signal when one is given.
int running_with(const fs::path &path, int signal = 0)
{
  int n = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::atoi(name.c_str()) == getpid())
      continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    for (char &c : cmdline)
      if (c == '\0')
        c = ' ';
    if (cmdline.find(path.string()) == std::string::npos)
      continue;
    ++n;
    if (signal != 0)
      kill(std::atoi(name.c_str()), signal);
  }
  return n;
}

class RealLauncher : public ::testing::TestWithParam<const char *> {
 protected:
  RealLauncher() = default;
  // A station on a server of the test's own, which it may pause.
  explicit RealLauncher(pgtest::PrivateCluster &cluster) : st_("launcher_e2e", cluster) {}

  // The launcher file of a build, copied into the station folder (under
  // another name when given).
  fs::path install(const std::string &build, const std::string &as = "")
  {
    const fs::path to = st_.dir.path() / (as.empty() ? build : as);
    fs::copy_file(build == "VelmoraSidecar" ? SIDECAR_BIN : LAUNCHER_BIN, to);
    fs::permissions(to, fs::perms(0755));
    return to;
  }
  std::vector<std::string> env() const
  {
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool drop = false;
      for (const char *name :
           {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="})
        drop = drop || v.rfind(name, 0) == 0;
      if (!drop)
        out.push_back(v);
    }
    // An installed launcher keeps its files in the user's folders: the
    // station's own here.
    out.push_back("XDG_CONFIG_HOME=" + (st_.dir.path() / "home-config").string());
    out.push_back("XDG_DATA_HOME=" + (st_.dir.path() / "home-data").string());
    return out;
  }
  Child *run(const std::vector<std::string> &args)
  {
    children_.push_back(std::make_unique<Child>(args, env(), st_.dir.path()));
    return children_.back().get();
  }
  // Lines of a child that contain a text.
  static int lines_with(Child *c, const std::string &text)
  {
    c->read_some();
    int n = 0;
    for (const auto &l : c->lines())
      n += l.find(text) != std::string::npos;
    return n;
  }

  // Stops a launcher with SIGTERM once its front end (if it runs one) is up.
  void stop(Child *l, bool sidecar)
  {
    if (!sidecar) {
      ASSERT_TRUE(st_.wait_up("front")) << l->output();
    }
    l->signal(SIGTERM);
    ASSERT_EQ(l->wait_exit(20s), 0) << l->output();
  }
  // Ends a front end that a launcher left running, so that the station's
  // next launcher starts from none.
  void end_front_end()
  {
    running_with(st_.dir.path() / "run.sh", SIGKILL);
    running_with(st_.dir.path() / "quillfrontend", SIGKILL);
    ASSERT_TRUE(wait_until([&] { return running_with(st_.dir.path() / "quillfrontend") == 0; }));
    fs::remove(st_.dir.path() / "front.up");
  }

  Station st_{"launcher_e2e"};
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_P(RealLauncher, StartsSupervisesAndStopsInOrder)
{
  const std::string build = GetParam();
  const bool sidecar = build == "VelmoraSidecar";
  st_.waiting_program("door", "door");
  st_.program("quick", "echo quick; exit 1");
  st_.waiting_program("quillfrontend", "front");
  st_.row("Door", "door", "-v door_id=1", true, true);
  st_.row("Quick", "quick", "", true, true);
  st_.conf("esc_printer = none\n", build);  // a new station: no stationid yet
  Child *l = run({install(build).string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("stationid = 2\n"), std::string::npos);
  // Station 2 got the templates: door and quick belong to station 1.
  EXPECT_EQ(lines_with(l, "started \"" + st_.dir.slash() + "door\""), 0);
  stop(l, sidecar);
  // The front end is not the launcher's to end.
  EXPECT_EQ(running_with(st_.dir.path() / "quillfrontend"), sidecar ? 0 : 1);
  end_front_end();

  // As station 1.
  st_.conf("stationid = 1\nesc_printer = none\n", build);
  l = run({install(build, build + "-1").string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  // Its programs start beside the supervision, told as they come.
  ASSERT_TRUE(l->wait_line("started \"" + st_.dir.slash() + "door\" -v door_id=1 -v stationid=1", 10s)) << l->output();
  if (!sidecar) {
    ASSERT_TRUE(l->wait_line("started \"" + st_.dir.slash() + "run.sh\"", 10s)) << l->output();
  }
  // The quick one ends at once and is started again some 11 s later.
  ASSERT_TRUE(l->wait_for(
      [&](const std::string &) { return lines_with(l, "started \"" + st_.dir.slash() + "quick\"") >= 2; }, 30s))
      << l->output();
  EXPECT_EQ(lines_with(l, "started \"" + st_.dir.slash() + "door\""), 1);
  EXPECT_EQ(lines_with(l, "started \"" + st_.dir.slash() + "run.sh\""), sidecar ? 0 : 1);

  stop(l, sidecar);
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_EQ(running_with(st_.dir.path() / "door"), 0);
  EXPECT_EQ(running_with(st_.dir.path() / "quillfrontend"), sidecar ? 0 : 1);
}

TEST_P(RealLauncher, AnswersHelpAndVersionAndWritesNothing)
{
  const std::string build = GetParam();
  const fs::path exe = install(build);
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(st_.dir.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files();
  const auto rows = [&] { return pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM managedprogram"); };
  const std::string rows_before = rows();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // the first line
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: " + exe.string()},
      {{"--version"}, 0, build + " 1.0.0"},
      {{"-x", "--version"}, 0, build + " 1.0.0"},
      {{"--hepl"}, 2, build + ": unknown argument \"--hepl\": it takes none (see --help)"},
      {{"station"}, 2, build + ": unknown argument \"station\": it takes none (see --help)"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {exe.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child *l = run(args);
    EXPECT_EQ(l->wait_exit(30s), c.status) << c.args.back() << "\n" << l->output();
    ASSERT_FALSE(l->lines().empty()) << c.args.back();
    EXPECT_EQ(l->lines().front(), c.says) << l->output();
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(rows(), rows_before);
}

INSTANTIATE_TEST_SUITE_P(Builds, RealLauncher, ::testing::Values("VelmoraLauncher", "VelmoraSidecar"));

// A second start of a running launcher.
class SecondStart : public RealLauncher {
 protected:
  // A station with a door (and, for VelmoraLauncher, a front end that runs
  // until told to quit) and its first launcher, supervising.
  Child *first(const std::string &build, const std::string &conf = "stationid = 1\nesc_printer = none\n")
  {
    st_.waiting_program("door", "door");
    st_.row("Door", "door", "", true, true);
    st_.program("quillfrontend",
                "touch \"$(dirname \"$0\")/front.up\"\nwhile [ ! -f \"$(dirname \"$0\")/front.quit\" ]; do sleep "
                "0.05; done");
    st_.conf(conf, build);
    exe_ = install(build);
    Child *l = run({exe_.string()});
    EXPECT_TRUE(l->wait_line("supervising", 60s)) << l->output();
    EXPECT_TRUE(st_.wait_up("door"));
    return l;
  }
  int doors() { return running_with(st_.dir.path() / "door"); }
  fs::path exe_;
};

TEST_F(SecondStart, TheRunningSidecarCarriesOnAndTheDoorIsUntouched)
{
  Child *running = first("VelmoraSidecar");
  Child *again = run({exe_.string()});
  EXPECT_EQ(again->wait_exit(30s), 0) << again->output();
  EXPECT_EQ(lines_with(again, "carries on; this one ends"), 1) << again->output();
  EXPECT_EQ(lines_with(again, "started \""), 0);
  EXPECT_TRUE(running->wait_line("started again (pid " + std::to_string(again->pid()) + ")", 10s)) << running->output();
  EXPECT_FALSE(st_.stopped("door"));
  EXPECT_EQ(doors(), 1);
  EXPECT_EQ(lines_with(running, "started \"" + st_.dir.slash() + "door\""), 1);
  running->signal(SIGINT);
  EXPECT_EQ(running->wait_exit(20s), 0);
  EXPECT_EQ(doors(), 0);
}

TEST_F(SecondStart, AFrontEndLeftRunningIsWatchedAgainNotStartedTwice)
{
  // Kept open by the shutdown question (Yes without a display) while the
  // front end still runs; then started again.
  Child *running = first("VelmoraLauncher", "stationid = 1\nesc_printer = /dev/null\n");
  ASSERT_TRUE(st_.wait_up("front"));
  // The receipts' subscription opens beside the supervision: told until
  // it listens.
  const auto asked = [&] {
    for (int i = 0; i < 40; ++i) {
      st_.sql("NOTIFY shutdown");
      if (running->wait_line("Do you want to keep all supporting programs open? [Yes]", 500ms))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(asked()) << running->output();
  Child *again = run({exe_.string()});
  EXPECT_EQ(again->wait_exit(30s), 0) << again->output();
  ASSERT_TRUE(running->wait_line("watching the front end again", 10s)) << running->output();
  EXPECT_EQ(running_with(st_.dir.path() / "quillfrontend"), 1);
  EXPECT_EQ(lines_with(running, "started \"" + st_.dir.slash() + "run.sh\""), 1);
  // Its end is watched again: the question comes and (Yes) all ends.
  write_file(st_.dir.path() / "front.quit", "");
  EXPECT_EQ(running->wait_exit(30s), 0) << running->output();
  EXPECT_EQ(lines_with(running, "Do you wish to quit all Velmora programs? (ie. Card Reader) [Yes]"), 1);
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_EQ(doors(), 0);
}

TEST_F(SecondStart, ALauncherThatDoesNotAnswerIsTakenOver)
{
  Child *hung = first("VelmoraSidecar");
  hung->signal(SIGSTOP);
  Child *again = run({exe_.string()});
  ASSERT_TRUE(again->wait_line("does not answer: ending it and taking over", 30s)) << again->output();
  // Woken to end in order: its door stops; the newcomer starts its own.
  EXPECT_EQ(hung->wait_exit(30s), 0) << hung->output();
  EXPECT_TRUE(st_.stopped("door"));
  ASSERT_TRUE(again->wait_line("supervising", 60s)) << again->output();
  EXPECT_TRUE(again->wait_line("started \"" + st_.dir.slash() + "door\"", 10s)) << again->output();
  EXPECT_TRUE(wait_until([&] { return doors() == 1; }));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(20s), 0);
  EXPECT_EQ(doors(), 0);
}

TEST_F(SecondStart, TwoStartedTogetherSettleOnOne)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  const fs::path exe = install("VelmoraSidecar");
  Child *a = run({exe.string()});
  Child *b = run({exe.string()});
  // One of them ends, told by the other, which supervises the one door.
  std::optional<int> a_status, b_status;
  ASSERT_TRUE(wait_until(
      [&] {
        a_status = a->wait_exit(0ms);
        b_status = b->wait_exit(0ms);
        return a_status || b_status;
      },
      60s))
      << a->output() << b->output();
  ASSERT_FALSE(a_status && b_status) << a->output() << b->output();
  Child *ended = a_status ? a : b;
  Child *stays = a_status ? b : a;
  EXPECT_EQ(ended->wait_exit(0ms), 0) << ended->output();
  EXPECT_EQ(lines_with(ended, "carries on; this one ends"), 1) << ended->output();
  ASSERT_TRUE(stays->wait_line("supervising", 60s)) << stays->output();
  EXPECT_TRUE(wait_until([&] { return doors() == 1; })) << stays->output();
  EXPECT_FALSE(stays->wait_exit(0ms).has_value());
  stays->signal(SIGTERM);
  EXPECT_EQ(stays->wait_exit(20s), 0);
  EXPECT_EQ(doors(), 0);
}

// Whatever hangs around a running sidecar (its database server, a row
// another session holds, its receipt printer), the supervision goes on (a
// program that ends is started again) and SIGTERM ends it in order; the
// receipts it could not print stay queued.
struct OwnServer {
  pgtest::PrivateCluster cluster;
};

class UnderFaults : protected OwnServer, public RealLauncher {
 protected:
  UnderFaults() : RealLauncher(cluster) {}
  void receipt(const std::string &text)
  {
    auto r =
        pgtest::exec(st_.conn.get(), "INSERT INTO poscommands (stationid, device, command) VALUES (1, 1, $1)", {text});
    ASSERT_TRUE(r.ok()) << r.error;
  }
  int queued() { return std::stoi(pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM poscommands")); }
};

TEST_F(UnderFaults, SupervisionAndAStopGoOnWhateverHangs)
{
  st_.program("quick", "exit 1");
  st_.row("Quick", "quick", "", true, true);
  const fs::path exe = install("VelmoraSidecar");
  pgtest::Conn locker = pgtest::connect(st_.db);
  struct Case {
    const char *what;
    PrinterListener::Mode printer;
    std::size_t limit;
    std::function<void()> before;  // before the sidecar starts
    std::function<void()> fault;   // once it supervises
    std::function<void()> mend;    // once it has ended
    int left_queued;
    const char *prints;  // what the printer gets, if anything
  };
  const auto none = [] {};
  const Case cases[] = {
      {"a server that answers nothing", PrinterListener::Mode::take, 0, none, [&] { cluster.pause(); },
       [&] { cluster.resume(); }, 0, nullptr},
      {"a queued row another session holds", PrinterListener::Mode::take, 0,
       [&] {
         receipt("held");
         ASSERT_TRUE(pgtest::exec(locker.get(), "BEGIN").ok());
         ASSERT_TRUE(pgtest::exec(locker.get(), "SELECT id FROM poscommands FOR UPDATE").ok());
       },
       [&] { receipt("free"); }, [&] { ASSERT_TRUE(pgtest::exec(locker.get(), "ROLLBACK").ok()); }, 1, "free"},
      {"a printer that never reads a 20 MB receipt", PrinterListener::Mode::stall, 0, none,
       [&] { receipt(std::string(20 << 20, 'x')); }, none, 1, nullptr},
      {"a printer that resets after 100 bytes", PrinterListener::Mode::hang_up, 100, none,
       [&] {
         receipt(std::string(300, 'a'));
         receipt("second");
       },
       none, 2, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    st_.sql("DELETE FROM poscommands");
    PrinterListener printer(c.printer, c.limit);
    ASSERT_TRUE(printer.ok());
    st_.conf("stationid = 1\nesc_printer = " + printer.url() + "\n");
    c.before();
    Child *l = run({exe.string()});
    ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
    ASSERT_TRUE(l->wait_line("started \"" + st_.dir.slash() + "quick\"", 10s)) << l->output();
    c.fault();
    // Ended at once, it is started again some 11 s later all the same.
    EXPECT_TRUE(l->wait_for(
        [&](const std::string &) { return lines_with(l, "started \"" + st_.dir.slash() + "quick\"") >= 2; }, 40s))
        << l->output();
    l->signal(SIGTERM);
    EXPECT_EQ(l->wait_exit(20s), 0) << l->output();
    c.mend();
    EXPECT_EQ(queued(), c.left_queued) << l->output();
    // Nothing counts as printed that the printer does not have whole.
    EXPECT_EQ(lines_with(l, "receipt row(s) printed"), c.prints != nullptr ? 1 : 0) << l->output();
    if (c.prints != nullptr) {
      EXPECT_NE(printer.bytes().find(c.prints), std::string::npos);
    }
    EXPECT_EQ(printer.bytes().find("held"), std::string::npos);
  }
}

// A primary with a streaming standby, both in db_host: the primary stops
// and the standby is promoted; the sidecar finds the promoted server, listens
// there and prints what is queued there.
struct OwnReplicatedServers {
  pgtest::ReplicatedCluster servers;
};

class AcrossAFailover : protected OwnReplicatedServers, public RealLauncher {
 protected:
  AcrossAFailover() : RealLauncher(servers.primary()) {}
  void receipt(PGconn *c, const std::string &text)
  {
    auto r = pgtest::exec(c, "INSERT INTO poscommands (stationid, device, command) VALUES (1, 1, $1)", {text});
    ASSERT_TRUE(r.ok()) << r.error;
  }
  bool printed(const PrinterListener &printer, const std::string &text)
  {
    return wait_until([&] { return printer.bytes().find(text) != std::string::npos; }, 40s);
  }
};

TEST_F(AcrossAFailover, ReceiptsArePrintedFromThePromotedServer)
{
  servers.wait_streamed();  // the station's database is on the standby too
  const pgtest::ReplicatedCluster::HostList both = servers.hosts(pgtest::ReplicatedCluster::Order::standby_first);
  setenv("PGPORT", both.port.c_str(), 1);
  PrinterListener printer;
  ASSERT_TRUE(printer.ok());
  write_file(st_.dir.path() / "shell.conf",
             "db_host = " + both.host + "\ndb_name = " + st_.db.name + "\ndb_username = " + st_.db.cluster.user +
                 "\nlauncher = VelmoraSidecar\nstationid = 1\nesc_printer = " + printer.url() + "\n",
             fs::perms(0600));
  Child *l = run({install("VelmoraSidecar").string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  receipt(st_.conn.get(), "before the failover");
  ASSERT_TRUE(printed(printer, "before the failover")) << l->output();

  st_.conn.reset();
  servers.primary().stop();
  servers.standby().promote();
  pgtest::Database promoted = st_.db;
  promoted.cluster = servers.standby().info();
  pgtest::Conn c = pgtest::connect(promoted);
  receipt(c.get(), "after the failover");
  EXPECT_TRUE(printed(printer, "after the failover")) << l->output();
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait_exit(20s), 0) << l->output();
}

class RealSidecar : public RealLauncher {};

TEST_F(RealSidecar, ProgramsDoNotOutliveALauncherThatDies)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  Child *l = run({install("VelmoraSidecar").string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_EQ(running_with(st_.dir.path() / "door"), 1);
  l->signal(SIGKILL);
  l->wait_exit(10s);
  // The door is told to stop, and stops in order.
  EXPECT_TRUE(wait_until([&] { return st_.stopped("door"); }));
  EXPECT_TRUE(wait_until([&] { return running_with(st_.dir.path() / "door") == 0; }));
}

TEST_F(RealSidecar, PrintsAReceiptAsItIsQueued)
{
  PrinterListener printer;
  ASSERT_TRUE(printer.ok());
  st_.row("Idle", "idle", "", false, false);
  st_.conf("stationid = 1\nesc_printer = " + printer.url() + "\n");
  Child *l = run({install("VelmoraSidecar").string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  st_.sql("INSERT INTO poscommands (stationid, device, command) VALUES (1, 1, 'Thank you'), (1, 2, NULL)");
  const std::string expected = std::string("\x1b\x63\x30\x02Thank you\x1d\x56\x42\x00", 17) +
                               std::string("\x1b\x63\x30\x02\x1b\x70\x00\x19\xfa\x1b\x70\x01\x19\xfa", 14);
  ASSERT_TRUE(printer.wait_bytes(expected.size(), 20s)) << l->output();
  EXPECT_EQ(printer.bytes(), expected);
  EXPECT_TRUE(wait_until([&] { return pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM poscommands") == "0"; }));
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait_exit(20s), 0) << l->output();
}

// As a user who may not write to the launcher's folder.
class ReadOnlyFolder : public RealLauncher {
 protected:
  void SetUp() override
  {
    Child probe({"unshare", "--user", "true"}, env());
    if (probe.wait_exit(10s) != 0)
      GTEST_SKIP() << "no user namespaces here";
  }
  Child *run_unprivileged(const fs::path &exe)
  {
    fs::permissions(st_.dir.path(), fs::perms(0555));
    // unshare --user without a mapping: the launcher runs as nobody.
    return run({"unshare", "--user", exe.string()});
  }
  void TearDown() override { fs::permissions(st_.dir.path(), fs::perms(0755)); }
};

TEST_F(ReadOnlyFolder, NoConfigurationCanBeCreated)
{
  Child *l = run_unprivileged(install("VelmoraSidecar"));
  EXPECT_EQ(l->wait_exit(30s), 1) << l->output();
  EXPECT_EQ(lines_with(l,
                       "Velmora Launcher - Permission denied: You do not have sufficient rights to "
                       "create a configuration file. Please restart as Administrator."),
            1)
      << l->output();
}

TEST_F(ReadOnlyFolder, NoRunFileEndsItAfterStoppingWhatItStarted)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  // Reached over TCP: nobody may not search the sandbox's socket folder.
  write_file(st_.dir.path() / "shell.conf",
             "db_host = 127.0.0.1\ndb_name = " + st_.db.name + "\ndb_username = " + st_.db.cluster.user +
                 "\nstationid = 1\nlauncher = VelmoraLauncher\n",
             fs::perms(0644));
  Child *l = run_unprivileged(install("VelmoraSidecar"));
  EXPECT_EQ(l->wait_exit(30s), 1) << l->output();
  // shell.conf could not be normalised: that is no failure.
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("launcher = VelmoraLauncher"), std::string::npos);
  EXPECT_EQ(lines_with(l,
                       "Velmora Launcher - Permission denied: You do not have sufficient rights to "
                       "create a run file. Please restart as Administrator."),
            1)
      << l->output();
  EXPECT_EQ(lines_with(l, "started \"" + st_.dir.slash() + "door\""), 1);
  EXPECT_EQ(running_with(st_.dir.path() / "door"), 0);
}

}  // namespace
