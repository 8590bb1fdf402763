// Supervision without a database: the commands of managed programs, one
// program's process (its output, its end, its process group), the
// supervisor's restart rule and its failing mark on a clock the test moves,
// and ending other processes by id and by name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QProcess>
#include <QSignalSpy>

#include <algorithm>

#include "instances.h"
#include "launcher_test.h"
#include "processes.h"
#include "programs.h"
#include "supervised_program.h"
#include "supervisor.h"

namespace {

using namespace launcher_test;

TEST(Programs, FrontEndNames)
{
  for (const char *yes : {"run.sh", "RUN.BAT", "quillfrontend", "QuillFrontEnd.exe", "velmora", "bin/velmora.exe",
                          "/opt/run.sh", "run.bat x"})
    EXPECT_TRUE(isFrontEnd(yes)) << yes;
  for (const char *no : {"entravo", "popup", "VelmoraLauncher", "velmora-tools", "prerun.shx", ""})
    EXPECT_FALSE(isFrontEnd(no)) << no;
}

TEST(Programs, ArgumentsSplitLikeAShellLineWithoutAShell)
{
  struct Case {
    QString line;
    QStringList words;
  };
  const Case cases[] = {
      {"-v door_id=1", {"-v", "door_id=1"}},
      {"  -v   door_id=1  ", {"-v", "door_id=1"}},
      {"-v \"db_opts=a b\"", {"-v", "db_opts=a b"}},
      {"-v 'name=it''s'", {"-v", "name=its"}},
      {"-v 'greeting=say \"hi\"'", {"-v", "greeting=say \"hi\""}},
      {"-v \"greeting=it's\"", {"-v", "greeting=it's"}},
      {"''", {""}},
      {"a'b c'd", {"ab cd"}},
      {"'unclosed quote", {"unclosed quote"}},
      {"C:\\velmora\\bin x", {"C:\\velmora\\bin", "x"}},
      // A shell would run these; an argument list only passes them on.
      {"; rm -rf / $(reboot) `id` | cat", {";", "rm", "-rf", "/", "$(reboot)", "`id`", "|", "cat"}},
      {"", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(splitArguments(c.line), c.words) << c.line.toStdString();
}

TEST(Programs, CommandLines)
{
  ProgramRow p;
  p.path = "/opt/velmora/";
  p.executable = "entravo";
  p.arguments = "-v door_id=1 -v 'db_opts=a b'";
  ProgramCommand c = commandFor(p, "3");
  EXPECT_EQ(c.program, "/opt/velmora/entravo");
  EXPECT_EQ(c.arguments, (QStringList{"-v", "door_id=1", "-v", "db_opts=a b", "-v", "stationid=3"}));
  EXPECT_EQ(c.display, "\"/opt/velmora/entravo\" -v door_id=1 -v 'db_opts=a b' -v stationid=3");

  // No arguments: the shown line keeps their place, two blanks before -v.
  p.arguments = "";
  EXPECT_EQ(commandFor(p, "3").display, "\"/opt/velmora/entravo\"  -v stationid=3");
  EXPECT_EQ(commandFor(p, "3").arguments, (QStringList{"-v", "stationid=3"}));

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

// --- one program's process ------------------------------------------------------------

// Processes of this user whose command line holds `text`.
int processes_with(const std::string &text)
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
    if (cmdline.find(text) != std::string::npos && processStart(std::atoi(name.c_str())) != 0)
      ++n;
  }
  return n;
}

class Process : public ::testing::Test {
 protected:
  fs::path script(const std::string &name, const std::string &body)
  {
    const fs::path p = dir_.path() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return p;
  }
  void start(SupervisedProgram &p, const fs::path &program, QStringList args = {}, bool endWithLauncher = true)
  {
    const QString file = QString::fromStdString(program.string());
    p.start({file, args, file}, QString::fromStdString(dir_.slash()), endWithLauncher);
  }

  TempDir dir_{"launcher-process"};
};

TEST_F(Process, BothStreamsInOnePipeAndTheEndAfterTheOutput)
{
  SupervisedProgram p;
  QSignalSpy started(&p, &SupervisedProgram::started);
  QSignalSpy ended(&p, &SupervisedProgram::ended);
  start(p, script("talk", "echo out; echo err >&2; echo \"args:$1|$2\"; pwd; exit 3"), {"a b", "c"});
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }));
  EXPECT_EQ(started.count(), 1);
  // Everything it wrote is there when its end is told.
  EXPECT_EQ(p.output().toStdString(), "out\nerr\nargs:a b|c\n" + dir_.path().string() + "\n");
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(p.processRunning());
}

TEST_F(Process, StartFailuresAreToldFromTheEventLoop)
{
  write_file(dir_.path() / "not-executable", "#!/bin/sh\n", fs::perms(0644));
  for (const fs::path &program : {dir_.path() / "missing", dir_.path() / "not-executable"}) {
    SupervisedProgram p;
    QSignalSpy failed(&p, &SupervisedProgram::startFailed);
    start(p, program);
    EXPECT_EQ(failed.count(), 0);  // never inside start()
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; })) << program;
    EXPECT_FALSE(failed.first().first().toString().isEmpty());
    EXPECT_FALSE(p.running());
  }
}

// A program that writes without pause is read a second's share at a time:
// it waits on its full pipe, the launcher keeps only the newest output, and
// what it reads stays bounded whatever the program writes.
TEST_F(Process, OutputIsReadASharePerSecondAndOnlyTheNewestKept)
{
  SupervisedProgram p;
  start(p, script("chatty", "head -c 300000 /dev/zero | tr '\\0' x; echo; echo END; exec sleep 30"));
  QElapsedTimer t;
  t.start();
  qint64 most_per_second = 0;
  qint64 last = 0, last_at = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (t.elapsed() - last_at >= 1000) {
          most_per_second = std::max(most_per_second, p.bytesRead() - last);
          last = p.bytesRead();
          last_at = t.elapsed();
        }
        return p.output().endsWith(QStringLiteral("x\nEND\n"));
      },
      30s));
  EXPECT_EQ(p.output().size(), OUTPUT_CAP);
  EXPECT_EQ(p.bytesRead(), 300005);
  // One second's share, and what the pipe held when the count began.
  EXPECT_LE(most_per_second, 2 * OUTPUT_BYTES_PER_SECOND);
  QSignalSpy stopped(&p, &SupervisedProgram::stopped);
  p.stop(1000);
  ASSERT_TRUE(wait_until([&] { return stopped.count() == 1; }));
  EXPECT_TRUE(p.output().isEmpty());
}

TEST_F(Process, InputIsAtItsEndAtOnce)
{
  SupervisedProgram p;
  QSignalSpy ended(&p, &SupervisedProgram::ended);
  start(p, script("reader", "if read line; then echo \"got:$line\"; else echo eof; fi"));
  ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }));
  EXPECT_EQ(p.output(), "eof\n");
}

// Stop ends the program's whole process group: a wrapper script's program
// too, a program that ignores SIGTERM after the grace, and nothing is told
// as an end of its own.
TEST_F(Process, StopEndsTheWholeGroupAndKillFollowsWhenIgnored)
{
  // The launcher blocks its stop signals; its programs must still get them.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  SupervisedProgram wrapper, stubborn;
  const fs::path stopped_mark = dir_.path() / "stopped";
  const std::string child = dir_.path().string() + "/child-of-wrapper";
  fs::copy_file("/bin/sleep", child);
  start(wrapper, script("wrapper", "trap 'touch \"" + stopped_mark.string() + "\"; exit 0' TERM\n\"" + child +
                                       "\" 60 &\necho up\nwhile :; do sleep 0.05; done"));
  start(stubborn, script("stubborn", "trap '' TERM\necho up\nwhile :; do sleep 0.05; done"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(wait_until([&] { return wrapper.output() == "up\n" && stubborn.output() == "up\n"; }));
  ASSERT_EQ(processes_with(child), 1);

  QSignalSpy ended(&wrapper, &SupervisedProgram::ended);
  QSignalSpy w_stopped(&wrapper, &SupervisedProgram::stopped), s_stopped(&stubborn, &SupervisedProgram::stopped);
  wrapper.stop(5000);
  stubborn.stop(300);
  EXPECT_FALSE(wrapper.running());
  ASSERT_TRUE(wait_until([&] { return w_stopped.count() == 1 && s_stopped.count() == 1; }));
  EXPECT_TRUE(fs::exists(stopped_mark));
  EXPECT_EQ(processes_with(child), 0);  // the wrapper's own program went with it
  EXPECT_FALSE(stubborn.processRunning());
  EXPECT_EQ(ended.count(), 0);
}

// A program that forks and ends (a daemon, a badly written starter) leaves
// nothing behind per restart: its group is ended with it.
TEST_F(Process, WhatAProgramLeavesInItsGroupEndsWithIt)
{
  const std::string orphan = dir_.path().string() + "/left-behind";
  fs::copy_file("/bin/sleep", orphan);
  const fs::path forks = script("forks", "\"" + orphan + "\" 60 &\necho forked");
  for (int run = 1; run <= 3; ++run) {
    SupervisedProgram p;
    QSignalSpy ended(&p, &SupervisedProgram::ended);
    start(p, forks);
    ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return processes_with(orphan) == 0; }, 10s)) << processes_with(orphan);
}

TEST_F(Process, TheFrontEndOutlivesItsObject)
{
  // It says something once nobody reads its output any more: writing to the
  // pipe fails then, and it goes on.
  const fs::path go = dir_.path() / "go", wrote = dir_.path() / "wrote";
  qint64 pid = 0;
  {
    SupervisedProgram p;
    start(p,
          script("lasting", "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.02; done\necho still here\ntouch \"" +
                                wrote.string() + "\"\nexec sleep 30"),
          {}, false);
    ASSERT_TRUE(wait_until([&] { return p.processId() != 0; }));
    pid = p.processId();
    // Watched already: a second start does nothing.
    start(p, script("other", "exec sleep 30"));
    EXPECT_EQ(p.processId(), pid);
  }
  write_file(go, "");
  EXPECT_TRUE(wait_until([&] { return fs::exists(wrote); }));
  EXPECT_TRUE(alive(static_cast<pid_t>(pid)));
  kill(static_cast<pid_t>(pid), SIGKILL);
}

// --- the supervisor's rule ---------------------------------------------------------------

class Supervising : public ::testing::Test {
 protected:
  fs::path program(const std::string &name, const std::string &body)
  {
    const fs::path p = dir_.path() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return p;
  }
  ProgramRow row(int id, const std::string &name, const std::string &executable, bool runonstart, bool restart)
  {
    return ProgramRow{id, name, executable, dir_.slash(), "", runonstart, restart};
  }

  TempDir dir_{"launcher-supervising"};
  FakeClock clock_;
  Supervisor s_{Edition::sidecar, clock_.fn(), 1000};
};

TEST_F(Supervising, AFailedProgramIsStartedAgainAfterMoreThanTenSecondsOnly)
{
  program("quick", "echo \"run $*\"; exit 3");
  program("idle", "exec sleep 60");
  s_.setStation("4", placesIn(dir_.slash()));
  s_.load({row(1, "Quick", "quick", true, true), row(2, "Idle", "idle", false, true)});
  ASSERT_EQ(s_.size(), 3u);
  SupervisedProgram &quick = s_.at(1);
  SupervisedProgram &idle = s_.at(2);
  QSignalSpy ended(&s_, &Supervisor::programEnded);
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(wait_until([&] { return !quick.running(); })) << "run " << run;
    EXPECT_EQ(quick.restart_count, run);
    EXPECT_TRUE(quick.pending_restart);
    EXPECT_EQ(quick.output(), "run -v stationid=4\n");
    clock_.advance(10s);
    s_.pass();
    EXPECT_FALSE(quick.running()) << "restarted after 10 s";
    clock_.advance(1s);
    s_.pass();
    EXPECT_TRUE(quick.running()) << "not restarted after 11 s";
  }
  EXPECT_GE(ended.count(), 1);
  // Never started on its own, however long it waits.
  EXPECT_FALSE(idle.running());
  EXPECT_EQ(idle.restart_count, 0);
  bool stopped = false;
  s_.stopAll([&] { stopped = true; });
  EXPECT_TRUE(wait_until([&] { return stopped; }));
}

// Five starts within two minutes mark a program failing; it keeps being
// started by the rule, and the mark goes once it keeps running.
TEST_F(Supervising, AProgramThatKeepsFailingIsMarkedAndStillRestarted)
{
  program("crash", "[ -f \"$(dirname \"$0\")/healed\" ] && exec sleep 60; exit 1");
  s_.setStation("1", placesIn(dir_.slash()));
  s_.load({row(1, "Crash", "crash", true, true)});
  SupervisedProgram &p = s_.at(1);
  QSignalSpy changed(&s_, &Supervisor::failingChanged);
  for (int start = 1; start < FAILING_STARTS; ++start) {
    ASSERT_TRUE(wait_until([&] { return !p.running() && p.pending_restart; }));
    EXPECT_FALSE(p.failing) << start;
    clock_.advance(11s);
    s_.pass();
  }
  EXPECT_TRUE(p.failing);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(s_.failing(), std::vector<std::string>{"Crash"});
  // Still started again by the rule.
  ASSERT_TRUE(wait_until([&] { return !p.running() && p.pending_restart; }));
  write_file(dir_.path() / "healed", "");
  clock_.advance(11s);
  s_.pass();
  ASSERT_TRUE(wait_until([&] { return p.output().isEmpty() && p.running(); }));
  // Two minutes later it has been running all along: not failing any more.
  clock_.advance(FAILING_WINDOW);
  s_.pass();
  EXPECT_FALSE(p.failing);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(s_.failing().empty());
  bool stopped = false;
  s_.stopAll([&] { stopped = true; });
  EXPECT_TRUE(wait_until([&] { return stopped; }));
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
  bool gone = false;
  killer.whenAllGone(&killer, [&] { gone = true; });
  EXPECT_TRUE(alive(s));  // ignores SIGTERM; its grace is not over yet
  EXPECT_TRUE(wait_until([&] { return gone; }));
  EXPECT_FALSE(alive(s));
  EXPECT_EQ(killer.pending(), 0u);
  EXPECT_TRUE(alive(other));
  EXPECT_EQ(killer.killByName("velmora-no-such-program"), 0);
  kill(other, SIGKILL);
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
  EXPECT_FALSE(isOlderInstance(getppid(), executablePath()));
  EXPECT_FALSE(isOlderInstance(getpid(), executablePath()));
  // sleep neither blocks nor catches the instance signals: sending one
  // would end it, so none is sent to a launcher that has only just started.
  EXPECT_FALSE(handlesSignal(first, SIGUSR1));
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  EXPECT_TRUE(handlesSignal(gettid(), SIGUSR1));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Installed anew while they run: still instances of that file, marked.
  fs::remove(launcher);
  fs::copy_file("/bin/sleep", launcher);
  EXPECT_EQ(findOtherInstances(launcher.string()).newer.size(), 2u);
  for (const ProcessEntry &p : processTable()) {
    if (p.pid == first) {
      EXPECT_TRUE(p.replaced && p.exe == launcher.string()) << p.exe;
    }
  }

  ProcessKiller killer(2000);
  EXPECT_TRUE(killer.kill(first, 2000));
  EXPECT_TRUE(wait_until([&] { return !alive(first); }));
  const pid_t stubborn =
      detached(copy("/bin/bash", "velmora-stubborn"), {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  EXPECT_TRUE(killer.kill(stubborn, 200));
  EXPECT_TRUE(wait_until([&] { return !alive(stubborn); }));
  // A stopped process is woken to act on its SIGTERM, and ends in order.
  const fs::path ready = dir_.path() / "trap-set", mark = dir_.path() / "ended-in-order";
  const pid_t stopped =
      detached(copy("/bin/bash", "velmora-stopped"),
               {"-c", QString::fromStdString("trap 'touch " + mark.string() + "; exit 0' TERM; touch " +
                                             ready.string() + "; while :; do sleep 0.05; done")});
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }));
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  EXPECT_TRUE(killer.kill(stopped, 5000));
  EXPECT_TRUE(wait_until([&] { return !alive(stopped); }));
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(killer.kill(first, 100));  // gone already
  EXPECT_FALSE(killer.kill(0, 100));
  EXPECT_EQ(findOtherInstances(launcher.string()).newer, std::vector<pid_t>{second});
  kill(second, SIGKILL);
}

}  // namespace
