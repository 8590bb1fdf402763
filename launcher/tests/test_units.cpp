// The launcher's parts that need no database: shell.conf and its import, the
// small helpers, the commands of managed programs, the child process class,
// ending processes by id and by name, receipt bytes and printer names, the
// settings window's station ids and status texts, and the update request in
// a folder the launcher may not write to.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QProcess>

#include <algorithm>
#include <filesystem>

#include "supervised_program.h"
#include "settings_window.h"
#include "launcher_test.h"
#include "settings.h"
#include "receipt_printer.h"
#include "processes.h"
#include "instances.h"
#include "supervisor.h"
#include "updates.h"

namespace {

using namespace launcher_test;

mode_t mode_of(const fs::path &p)
{
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// --- shell.conf ------------------------------------------------------------------

class ShellConfFile : public ::testing::Test {
 protected:
  TempDir dir_{"launcher-conf"};
  fs::path conf() const { return dir_.path() / "shell.conf"; }
};

TEST_F(ShellConfFile, ForeignLauncherLineRewritesInCanonicalOrder)
{
  write_file(conf(),
             "\xEF\xBB\xBF# written by hand\r\n"
             "launcher = VelmoraLauncher\r\n"
             "DB_HOST = ignored\r\n"
             "db_password = se=cret\r\n"
             "db_host = first\r\n"
             "stationid = 12\r\n"
             "db_host = gym-server\r\n"
             "  db_name  =  velmora  \r\n"
             "no equals sign here\r\n"
             "db_username = front\r\n"
             "esc_printer = receipt\r\n"
             "other_key = dropped\r\n");
  const ShellConf read = readShellConf(conf().string(), "VelmoraSidecar");
  LauncherConfig expected;
  expected.db_host = "gym-server";
  expected.db_name = "velmora";
  expected.db_username = "front";
  expected.db_password = "se=cret";
  expected.stationid = "12";
  expected.esc_printer = "receipt";
  EXPECT_EQ(read.config, expected);
  EXPECT_EQ(read.launcher, "VelmoraLauncher");
  EXPECT_TRUE(read.rewritten);
  EXPECT_EQ(slurp(conf()),
            "db_host = gym-server\ndb_name = velmora\ndb_username = front\ndb_password = se=cret\n"
            "esc_printer = receipt\nstationid = 12\ndb_username_admin = \ndb_password_admin = \n"
            "launcher = VelmoraSidecar\n");
  EXPECT_EQ(mode_of(conf()), 0600u);
}

TEST_F(ShellConfFile, MissingPrinterIsWrittenAsNoneButStaysUndecided)
{
  write_file(conf(), "db_host = h\nlauncher = VelmoraLauncher\ndb_password_admin = p\n");
  const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
  EXPECT_TRUE(read.rewritten);
  EXPECT_EQ(read.config.esc_printer, "");  // the question still comes in this run
  EXPECT_EQ(slurp(conf()),
            "db_host = h\ndb_name = \ndb_username = \ndb_password = \nesc_printer = none\n"
            "db_username_admin = \ndb_password_admin = p\nlauncher = VelmoraLauncher\n");
  // The next start finds nothing to normalise and leaves the file alone.
  write_file(conf(), "# a note\nesc_printer = none\nlauncher = VelmoraLauncher\n");
  EXPECT_FALSE(readShellConf(conf().string(), "VelmoraLauncher").rewritten);
  EXPECT_EQ(slurp(conf()), "# a note\nesc_printer = none\nlauncher = VelmoraLauncher\n");
}

TEST_F(ShellConfFile, UnreadableFileGivesEmptySettingsAndNoFile)
{
  const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
  EXPECT_EQ(read.config, LauncherConfig{});
  EXPECT_FALSE(fs::exists(conf()));
}

TEST_F(ShellConfFile, ImportTakesTheFrontEndsDatabaseKeysInItsOrder)
{
  write_file(dir_.path() / "velmora.conf", "db_host = from-velmora\n");
  write_file(dir_.path() / "quillfrontend.conf",
             "# front end\r\ndb_name = velmora\r\ntheme = dark\r\ndb_password = p=w\r\n"
             "db_host = server\r\ndb_password_admin = ap\r\ndb_username = front\r\n"
             "db_username_admin = admin\r\nDB_NAME = ignored\r\n");
  const ImportResult r = importFrontendConf(conf().string(), dir_.slash());
  EXPECT_TRUE(r.imported);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(slurp(conf()),
            "db_name = velmora\ndb_password = p=w\ndb_host = server\ndb_password_admin = ap\n"
            "db_username = front\ndb_username_admin = admin\n");
  EXPECT_EQ(mode_of(conf()), 0600u);

  fs::remove(dir_.path() / "quillfrontend.conf");
  EXPECT_TRUE(importFrontendConf(conf().string(), dir_.slash()).imported);
  EXPECT_EQ(slurp(conf()), "db_host = from-velmora\n");

  fs::remove(dir_.path() / "velmora.conf");
  const ImportResult none = importFrontendConf(conf().string(), dir_.slash());
  EXPECT_FALSE(none.imported);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(slurp(conf()), "");

  const ImportResult failed = importFrontendConf((dir_.path() / "gone" / "shell.conf").string(), dir_.slash());
  EXPECT_FALSE(failed.imported);
  EXPECT_EQ(failed.error, "No such file or directory");
}

// --- helpers -----------------------------------------------------------------------

// The example of shell.conf in the README, taken as written: what an
// administrator copies must give the values it shows.
TEST_F(ShellConfFile, TheReadmeExampleReadsAsItShows)
{
  const std::string readme = slurp(README_MD);
  const std::size_t section = readme.find("\n## The workstation launcher\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t intro = readme.find("`shell.conf` (owner-only", section);
  ASSERT_NE(intro, std::string::npos);
  const std::size_t fence = readme.find("\n```\n", intro);
  ASSERT_NE(fence, std::string::npos);
  const std::size_t body = fence + 5;
  const std::size_t end = readme.find("\n```\n", body);
  ASSERT_NE(end, std::string::npos);
  const std::string example = readme.substr(body, end + 1 - body);
  write_file(conf(), example, fs::perms(0600));

  const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
  LauncherConfig expected;
  expected.db_host = "gym-server.example";
  expected.db_name = "velmora";
  expected.db_username = "front";
  expected.db_password = "...";
  expected.esc_printer = "none";
  expected.stationid = "3";
  EXPECT_EQ(read.config, expected) << example;
  EXPECT_EQ(read.launcher, "VelmoraLauncher");
  EXPECT_TRUE(unknownKeyWarnings(read, "shell.conf").empty());
  EXPECT_FALSE(read.rewritten);  // complete as it stands
  EXPECT_EQ(slurp(conf()), example);
}

TEST(Helpers, PathsAndLiterals)
{
  TempDir dir("launcher-helpers");
  write_file(dir.path() / "file", "");
  EXPECT_EQ(addSlash(""), "");
  EXPECT_EQ(addSlash("/opt/velmora"), "/opt/velmora/");
  EXPECT_EQ(addSlash("/opt/velmora/"), "/opt/velmora/");
  EXPECT_TRUE(fileExists((dir.path() / "file").string()));
  EXPECT_FALSE(fileExists(""));
  EXPECT_FALSE(fileExists(dir.slash()));          // ends in a slash
  EXPECT_FALSE(fileExists(dir.path().string()));  // a folder
  EXPECT_FALSE(fileExists((dir.path() / "none").string()));
  EXPECT_EQ(escSql("it's C:\\dir\\'x'"), "it''s C:\\\\dir\\\\''x''");
  EXPECT_EQ(addSlash(appPath()), appPath());
  EXPECT_EQ(executableName(), "launcher_unit_test");
}

// --- receipts ---------------------------------------------------------------------

TEST(Receipts, OneBytePerCharacter)
{
  struct Case {
    std::string text;   // as the queue holds it (UTF-8)
    std::string bytes;  // what the printer gets
  };
  const Case cases[] = {
      {"Total 12.50\n", "Total 12.50\n"},
      // Control characters and other escape sequences pass unchanged.
      {"\x1b"
       "E\x01"
       "Bold\x1b"
       "a\x02\x1d!\x11\x7f",
       "\x1b"
       "E\x01"
       "Bold\x1b"
       "a\x02\x1d!\x11\x7f"},
      // Characters up to U+00FF are their byte: a point of sale that writes
      // bytes as characters gets those bytes.
      {"caf\u00e9 \u00a3 \u00ff \u0080", "caf\xe9 \xa3 \xff \x80"},
      // The Windows-1252 letters are their byte there.
      {"\u20ac5 \u201cok\u201d \u2026",
       "\x80"
       "5 \x93ok\x94 \x85"},
      // Nothing else has a byte.
      {"\u4e2d \U0001F600!", "? ?!"},
      // Not UTF-8 at all (a SQL_ASCII database): the bytes as they came.
      {"\xff\xfe\x1b|fP", "\xff\xfe\x1b|fP"},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(receiptBytes(c.text), c.bytes) << c.text;
}

TEST(Receipts, CutMarkersBecomeCuts)
{
  using namespace std::string_literals;
  const std::string cut = "\x1d\x56\x42\x00"s;
  struct Case {
    std::string in, out;
    int cuts;
  };
  const Case cases[] = {
      {"no marker", "no marker", 0},
      {"one\x1b|fPtwo\x1b|fP", "one" + cut + "two" + cut, 2},
      {"\x1b|fP\x1b|fP\x1b|fP", cut + cut + cut, 3},
      // Not quite a marker: left alone.
      {"\x1b|fp \x1b|f \x1b"
       "fP |fP",
       "\x1b|fp \x1b|f \x1b"
       "fP |fP",
       0},
  };
  for (const Case &c : cases) {
    std::string bytes = c.in;
    EXPECT_EQ(replaceCutMarkers(bytes), c.cuts) << c.in;
    EXPECT_EQ(bytes, c.out);
  }
}

TEST(Receipts, PrinterNames)
{
  TempDir dir("launcher-printers");
  write_file(dir.path() / "file", "");
  const std::vector<std::string> installed = {"receipt", "office"};
  using K = PrinterTarget::Kind;
  struct Case {
    std::string name;
    std::optional<K> kind;  // nullopt: not a printer name
    std::string host, port;
    bool exists;
  };
  const Case cases[] = {
      {"receipt", K::queue, "", "", true},
      {"Receipt", K::queue, "", "", false},  // queue names are exact
      {"kitchen", K::queue, "", "", false},
      {"socket://192.0.2.1:9100", K::socket, "192.0.2.1", "9100", true},
      {"socket://printer.lan:09100/", K::socket, "printer.lan", "9100", true},
      {"socket://[::1]:9100", K::socket, "::1", "9100", true},
      {"socket://192.0.2.1", std::nullopt, "", "", false},
      {"socket://:9100", std::nullopt, "", "", false},
      {"socket://host:0", std::nullopt, "", "", false},
      {"socket://host:65536", std::nullopt, "", "", false},
      {"socket://host:91x0", std::nullopt, "", "", false},
      {"/dev/null", K::device, "", "", true},
      {(dir.path() / "file").string(), K::device, "", "", false},  // an ordinary file is no printer
      {(dir.path() / "none").string(), K::device, "", "", false},
      {"", std::nullopt, "", "", false},
  };
  for (const Case &c : cases) {
    const auto t = printerTarget(c.name);
    ASSERT_EQ(t.has_value(), c.kind.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->kind, *c.kind) << c.name;
      EXPECT_EQ(t->host, c.host) << c.name;
      EXPECT_EQ(t->port, c.port) << c.name;
    }
    EXPECT_EQ(printerExists(c.name, installed), c.exists) << c.name;
  }
}

// --- the settings window's rules -----------------------------------------------------

TEST(Settings, StationIds)
{
  struct Case {
    std::string typed;
    std::optional<std::string> saved;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"7", "7"},
      {" 007 ", "7"},
      {"0", "0"},
      {"000", "0"},
      {"+12", "12"},
      {"-3", "-3"},
      {"-0", "0"},
      {"7.4", "7"},
      {"7.5", "8"},
      {"6.5", "6"},
      {"6.51", "7"},
      {"0.5", "0"},
      {"1.5", "2"},
      {"-2.5", "-2"},
      {".5", "0"},
      {"9.", "9"},
      {"32767", "32767"},
      {"-32768", "-32768"},
      {"32767.4", "32767"},
      {"0000000000012", "12"},
      {"32767.5", std::nullopt},
      {"32768", std::nullopt},
      {"-32769", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"1e3", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1.2.3", std::nullopt},
      {"7;DROP TABLE x", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(normaliseStationId(c.typed), c.saved) << "\"" << c.typed << "\"";
}

TEST(Settings, ConnectionTestStatus)
{
  using S = DbError::Stage;
  struct Case {
    S stage;
    std::string sqlstate;
    const char *status;
  };
  const Case cases[] = {
      {S::connect, "", "No connection"},          // refused, unreachable, timed out
      {S::connect, "28P01", "Bad user/pass"},     // wrong password
      {S::connect, "28000", "Bad user/pass"},     // unknown role, refused by pg_hba
      {S::connect, "3D000", "Connection error"},  // no such database
      {S::connect, "57P03", "Connection error"},  // starting up
      {S::query, "42P01", "Old database"},        // no config table
      {S::query, "42703", "Old database"},        // no schemaversion column
      {S::query, "42501", "Bad user/pass"},       // a user who may not read it
      {S::query, "57P01", "Connection error"},    // ended by the administrator
      {S::query, "", "Connection error"},         // the connection broke
  };
  for (const Case &c : cases)
    EXPECT_EQ(connectionStatus(DbError{c.stage, c.sqlstate, "x"}).toStdString(), c.status) << c.sqlstate;
}

// --- updates -----------------------------------------------------------------------

TEST(Update, RequestInAFolderTheLauncherMayNotWriteTo)
{
  TempDir dir("launcher-update");
  LauncherOptions o;
  o.app_path = dir.slash();
  Launcher l(o);
  Updates updates(l);
  Said said(l.dialogs());
  updates.requestUpdate();
  EXPECT_TRUE(fs::exists(dir.path() / "doupdate"));
  EXPECT_EQ(said.lines,
            std::vector<std::string>{"Velmora Launcher: Velmora needs to be closed for the update to begin."});
  fs::remove(dir.path() / "doupdate");

  // Read-only for the launcher: as root permissions do not hold, so the
  // request is made by a child that is nobody in a user namespace of its own.
  fs::permissions(dir.path(), fs::perms(0555));
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0)
      _exit(77);
    Said inner(l.dialogs());
    updates.requestUpdate();
    const bool told =
        inner.lines ==
        std::vector<std::string>{
            "Velmora Launcher: You do not have sufficient rights to do an update. Please restart as Administrator."};
    _exit(told && !fs::exists(dir.path() / "doupdate") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::permissions(dir.path(), fs::perms(0755));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Programs, FrontEndNames)
{
  for (const char *yes : {"run.sh", "RUN.BAT", "quillfrontend", "QuillFrontEnd.exe", "velmora", "bin/velmora.exe",
                          "/opt/run.sh", "run.bat x"})
    EXPECT_TRUE(isFrontEnd(yes)) << yes;
  for (const char *no : {"entravo", "popup", "VelmoraLauncher", "velmora-tools", "prerun.shx", ""})
    EXPECT_FALSE(isFrontEnd(no)) << no;
}

TEST(Programs, CommandLines)
{
  ManagedProgram p;
  p.path = "/opt/velmora/";
  p.executable = "entravo";
  p.arguments = "-v door_id=1 -v \"db_opts=a b\"";
  ProgramCommand c = commandFor(p, "3");
  EXPECT_EQ(c.program, "/opt/velmora/entravo");
  EXPECT_EQ(c.arguments, (QStringList{"-v", "door_id=1", "-v", "db_opts=a b", "-v", "stationid=3"}));
  EXPECT_EQ(c.display, "\"/opt/velmora/entravo\" -v door_id=1 -v \"db_opts=a b\" -v stationid=3");

  // No arguments: the shown line keeps their place, two blanks before -v.
  p.arguments = "";
  EXPECT_EQ(commandFor(p, "3").display, "\"/opt/velmora/entravo\"  -v stationid=3");
  EXPECT_EQ(commandFor(p, "3").arguments, (QStringList{"-v", "stationid=3"}));

  // A shell would run this; an argument list only passes it on.
  p.arguments = "; rm -rf / $(reboot)";
  EXPECT_EQ(commandFor(p, "3").arguments, (QStringList{";", "rm", "-rf", "/", "$(reboot)", "-v", "stationid=3"}));

  // The front end for a second launcher: no arguments, one blank.
  p.executable = "run.sh";
  p.arguments = "--ignored";
  EXPECT_EQ(commandFor(p, "3", false).display, "\"/opt/velmora/run.sh\" -v stationid=3");
  EXPECT_EQ(commandFor(p, "3", false).arguments, (QStringList{"-v", "stationid=3"}));

  EXPECT_TRUE(readsAsOne(std::string("t")));
  EXPECT_FALSE(readsAsOne(std::string("f")));
  EXPECT_FALSE(readsAsOne(std::nullopt));
  EXPECT_TRUE(readsAsNonZero(std::string("t")));
  EXPECT_TRUE(readsAsNonZero(std::nullopt));
  EXPECT_FALSE(readsAsNonZero(std::string("f")));
}

// --- clsProcess ------------------------------------------------------------------

class Process : public ::testing::Test {
 protected:
  fs::path script(const std::string &name, const std::string &body)
  {
    const fs::path p = dir_.path() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return p;
  }
  ProgramCommand command(const fs::path &program, QStringList args = {})
  {
    return {QString::fromStdString(program.string()), args, QString::fromStdString(program.string())};
  }
  void start(clsProcess &p, const fs::path &program, QStringList args = {})
  {
    p.Init(command(program, args), QString::fromStdString(dir_.slash()), true, true, true);
  }
  // Everything the process writes until it ends, as the passes read it.
  QString read_to_end(clsProcess &p)
  {
    QString all;
    wait_until([&] {
      all += p.getOutput();
      return !p.pReady;
    });
    return all;
  }

  TempDir dir_{"launcher-process"};
};

TEST_F(Process, BothStreamsInOnePipeAndTheEndNoticedAfterTheOutput)
{
  clsProcess p;
  start(p, script("talk", "echo out; echo err >&2; echo \"args:$1|$2\"; pwd; exit 3"), {"a b", "c"});
  ASSERT_TRUE(p.pReady) << p.startError().toStdString();
  wait_until([&] { return !p.isRunning(); });
  // The process has ended, but what it wrote comes first.
  const QString text = p.getOutput();
  EXPECT_TRUE(p.pReady);
  EXPECT_EQ(text.toStdString(), "out\nerr\nargs:a b|c\n" + dir_.path().string() + "\n");
  EXPECT_EQ(p.getOutput(), QString());
  EXPECT_FALSE(p.pReady);
  EXPECT_EQ(p.outText, text);
}

TEST_F(Process, StartFailuresLeaveItNotRunning)
{
  clsProcess p;
  start(p, dir_.path() / "missing");
  EXPECT_FALSE(p.pReady);
  EXPECT_FALSE(p.startError().isEmpty());
  write_file(dir_.path() / "not-executable", "#!/bin/sh\n", fs::perms(0644));
  start(p, dir_.path() / "not-executable");
  EXPECT_FALSE(p.pReady);
  p.Init(command(script("fine", "sleep 5")), QString::fromStdString(dir_.slash()), false, false, false);
  EXPECT_FALSE(p.pReady);  // neither stream captured: an invalid call
}

TEST_F(Process, MegabytesOfOutputKeepOnlyTheNewest)
{
  clsProcess p;
  start(p, script("chatty", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo END; exec sleep 30"));
  ASSERT_TRUE(p.pReady);
  qsizetype longest = 0;
  ASSERT_TRUE(wait_until([&] {
    longest = std::max(longest, p.getOutput().size());
    return p.outText.endsWith(QStringLiteral("x\nEND\n"));
  }));
  EXPECT_EQ(p.outText.size(), OUTPUT_CAP);
  EXPECT_LE(longest, OUTPUT_CAP);
  EXPECT_TRUE(p.pReady);
  p.killProcess();
  EXPECT_FALSE(p.pReady);
  EXPECT_FALSE(p.isRunning());
  EXPECT_TRUE(p.outText.isEmpty());
}

TEST_F(Process, InputIsAtItsEndAtOnce)
{
  clsProcess p;
  start(p, script("reader", "if read line; then echo \"got:$line\"; else echo eof; fi"));
  EXPECT_EQ(read_to_end(p), "eof\n");
}

TEST_F(Process, TerminateReachesTheProgramAndKillFollowsWhenIgnored)
{
  // The launcher blocks its stop signals; its children must still get them.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  clsProcess polite, stubborn;
  const fs::path stopped = dir_.path() / "stopped";
  start(polite, script("polite", "trap 'touch \"" + stopped.string() +
                                     "\"; exit 0' TERM\necho up\nwhile :; do sleep 0.05; done"));
  start(stubborn, script("stubborn", "trap '' TERM\necho up\nwhile :; do sleep 0.05; done"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(wait_until([&] { return polite.outText.contains("up") && stubborn.outText.contains("up"); }))
      << (polite.getOutput() + stubborn.getOutput()).toStdString();
  polite.killProcess(5000);
  EXPECT_TRUE(fs::exists(stopped));
  stubborn.killProcess(300);
  EXPECT_FALSE(stubborn.isRunning());
}

TEST_F(Process, ALeftProgramOutlivesItsObject)
{
  // It says something once nobody reads its output any more: writing to the
  // pipe fails then, and it goes on.
  const fs::path go = dir_.path() / "go", wrote = dir_.path() / "wrote";
  qint64 pid = 0;
  {
    clsProcess p;
    start(p,
          script("lasting", "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.02; done\necho still here\ntouch \"" +
                                wrote.string() + "\"\nexec sleep 30"));
    ASSERT_TRUE(p.pReady);
    pid = p.processId();
    p.Init(command(script("other", "exec sleep 30")), QString::fromStdString(dir_.slash()), true, true, true);
    EXPECT_EQ(p.processId(), pid);  // running already: Init does nothing
  }
  write_file(go, "");
  EXPECT_TRUE(wait_until([&] { return fs::exists(wrote); }));
  EXPECT_TRUE(alive(static_cast<pid_t>(pid)));
  kill(static_cast<pid_t>(pid), SIGKILL);
}

// --- ending processes by id and by name ---------------------------------------------

class Kill : public ::testing::Test {
 protected:
  // A copy of a system program under a name of this test's own, so that
  // ending by name touches nothing else on the machine.
  fs::path copy(const std::string &from, const std::string &name)
  {
    const fs::path to = dir_.path() / (name + "-" + std::to_string(getpid()));
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms(0755));
    return to;
  }
  pid_t detached(const fs::path &program, QStringList args)
  {
    qint64 pid = 0;
    EXPECT_TRUE(QProcess::startDetached(QString::fromStdString(program.string()), args, {}, &pid));
    EXPECT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
    return static_cast<pid_t>(pid);
  }
  TempDir dir_{"launcher-kill"};
};

TEST_F(Kill, ImageNames)
{
  EXPECT_TRUE(imageNameMatches("/opt/velmora/popup", "popup.exe"));
  EXPECT_TRUE(imageNameMatches("/opt/velmora/POPUP.EXE", "popup"));
  EXPECT_TRUE(imageNameMatches("/usr/bin/entravo", "entravo"));
  EXPECT_FALSE(imageNameMatches("/usr/bin/entravo.test", "entravo"));
  EXPECT_FALSE(imageNameMatches("/usr/bin/popupx", "popup"));
  EXPECT_FALSE(imageNameMatches("/usr/bin/popup", ""));
}

TEST_F(Kill, ByNameEndsEveryOneOfThisNameAndNothingElse)
{
  const fs::path sleeper = copy("/bin/sleep", "velmora-sleeper");
  const fs::path stubborn = copy("/bin/bash", "velmora-stubborn");
  const fs::path bystander = copy("/bin/sleep", "velmora-bystander");
  const pid_t a = detached(sleeper, {"30"});
  const pid_t b = detached(sleeper, {"30"});
  const pid_t s = detached(stubborn, {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  const pid_t other = detached(bystander, {"30"});

  ProcessKiller killer(300);
  EXPECT_EQ(killer.killByName(sleeper.filename().string()), 2);
  EXPECT_EQ(killer.killByName(stubborn.filename().string() + ".exe"), 1);
  EXPECT_TRUE(wait_until([&] { return !alive(a) && !alive(b); }));
  EXPECT_TRUE(alive(s));  // ignores SIGTERM; its grace is not over yet
  killer.finish();
  EXPECT_TRUE(wait_until([&] { return !alive(s); }));
  EXPECT_EQ(killer.pending(), 0u);
  EXPECT_TRUE(alive(other));
  EXPECT_EQ(killer.killByName("velmora-no-such-program"), 0);
}

TEST_F(Kill, ByIdAndOtherInstances)
{
  const fs::path launcher = copy("/bin/sleep", "VelmoraLauncher");
  EXPECT_EQ(findOtherInstances(launcher.string()).older, -1);
  EXPECT_TRUE(findOtherInstances(launcher.string()).newer.empty());
  const pid_t first = detached(launcher, {"30"});
  const pid_t second = detached(launcher, {"30"});
  // Both started after this process: newer ones, none older, and neither's
  // word counts here.
  OtherInstances found = findOtherInstances(launcher.string());
  EXPECT_EQ(found.older, -1);
  std::sort(found.newer.begin(), found.newer.end());
  EXPECT_EQ(found.newer, (std::vector<pid_t>{std::min(first, second), std::max(first, second)}));
  EXPECT_FALSE(isOlderInstance(first, launcher.string()));
  // The parent started before this process, but from another file.
  EXPECT_FALSE(isOlderInstance(getppid(), executablePath()));
  // The calling process itself is never another instance.
  EXPECT_FALSE(isOlderInstance(getpid(), executablePath()));

  // Installed anew while they run: still instances of that file, marked.
  fs::remove(launcher);
  fs::copy_file("/bin/sleep", launcher);
  EXPECT_EQ(findOtherInstances(launcher.string()).newer.size(), 2u);
  for (const ProcessEntry &p : processTable()) {
    if (p.pid == first) {
      EXPECT_TRUE(p.replaced && p.exe == launcher.string()) << p.exe;
    }
  }

  EXPECT_TRUE(killProcessById(first, 2000));
  EXPECT_FALSE(alive(first));
  const pid_t stubborn =
      detached(copy("/bin/bash", "velmora-stubborn"), {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  EXPECT_TRUE(killProcessById(stubborn, 200));
  EXPECT_FALSE(alive(stubborn));
  // A stopped process is woken to act on its SIGTERM, and ends in order.
  const fs::path ready = dir_.path() / "trap-set", mark = dir_.path() / "ended-in-order";
  const pid_t stopped =
      detached(copy("/bin/bash", "velmora-stopped"),
               {"-c", QString::fromStdString("trap 'touch " + mark.string() + "; exit 0' TERM; touch " +
                                             ready.string() + "; while :; do sleep 0.05; done")});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }));
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  EXPECT_TRUE(killProcessById(stopped, 5000));
  EXPECT_FALSE(alive(stopped));
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(killProcessById(first, 100));  // gone already
  EXPECT_FALSE(killProcessById(0, 100));
  EXPECT_EQ(findOtherInstances(launcher.string()).newer, std::vector<pid_t>{second});
}

}  // namespace
