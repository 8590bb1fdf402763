// The launcher against a fresh database, without a display (messages go to
// standard error and questions take their default answer): start-up with
// its database check and station set-up, the program list, supervision with
// a clock the test moves, notifications, and the way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <QSignalSpy>

#include "launcher_test.h"

namespace {

using namespace launcher_test;

const std::string kFailed = "Failed to create process: ";

class StationTest : public ::testing::Test {
 protected:
  std::unique_ptr<Launcher> make(Edition edition)
  {
    auto l = std::make_unique<Launcher>(st_.options(edition));
    said_ = std::make_unique<Said>(l->dialogs());
    return l;
  }
  int rows_of(const std::string &station)
  {
    return std::stoi(
        pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM managedprogram WHERE machineid = $1", {station}));
  }
  // The program of the list with this executable.
  static ManagedProgram *find(Launcher &l, const std::string &executable)
  {
    for (ManagedProgram &p : l.programs())
      if (p.executable == executable)
        return &p;
    return nullptr;
  }
  // Runs supervision steps (events in between) until pred holds.
  static bool supervise_until(Launcher &l, const std::function<bool()> &pred)
  {
    return wait_until([&] {
      l.supervise();
      return pred();
    });
  }
  Station st_{"launcher_station"};
  std::unique_ptr<Said> said_;
};

// --- start-up ----------------------------------------------------------------------

TEST_F(StationTest, NewStationGetsTheNextIdAndTheTemplatesOnce)
{
  st_.row("Elsewhere", "entravo", "", false, true, "7");
  st_.row("Odd", "entravo", "", false, true, "lobby");  // reads as 0
  st_.sql("INSERT INTO managedprogram (name, executable, machineid) VALUES ('Blank', '', NULL)");
  st_.conf("esc_printer = none\n");
  {
    auto l = make(Edition::sidecar);
    l->launcherMain();
    ASSERT_TRUE(l->running());
    EXPECT_EQ(l->config().stationid, "8");
    ASSERT_TRUE(stop_launcher(*l));
  }
  const std::string conf = slurp(st_.dir.path() / "shell.conf");
  EXPECT_TRUE(conf.ends_with("esc_printer = none\nstationid = 8\n")) << conf;
  // The three templates with the launcher's folder as their path; the
  // sidecar dropped the copy without an executable.
  EXPECT_EQ(pgtest::rows(st_.conn.get(),
                         "SELECT name, executable, arguments, runonstart, restartonfailure, path "
                         "FROM managedprogram WHERE machineid = '8' ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"Velmora", "run.sh", "", "t", "f", st_.dir.slash()},
                {"Popup notifier", "popup", "", "t", "t", st_.dir.slash()},
                {"Door controller", "entravo", "-v door_id=1", "f", "t", st_.dir.slash()}}));

  // The next start finds the station set up: nothing is copied again.
  auto again = make(Edition::sidecar);
  again->launcherMain();
  EXPECT_EQ(again->config().stationid, "8");
  EXPECT_EQ(rows_of("8"), 3);
  ASSERT_TRUE(stop_launcher(*again));

  // A station id without rows gets the templates; the id is kept as it is.
  st_.conf("stationid = 007\nesc_printer = none\n");
  auto named = make(Edition::launcher);
  named->launcherMain();
  EXPECT_EQ(rows_of("007"), 4);  // the launcher keeps the blank template
  ASSERT_TRUE(stop_launcher(*named));
}

TEST_F(StationTest, OldSchemaIsToldSixTimesThenTheSettingsAreWanted)
{
  st_.sql("UPDATE config SET schemaversion = 89");
  st_.conf();
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  l->launcherMain();
  EXPECT_EQ(said_->count("Database version too old, please upgrade to the newest version or connect "
                         "to a different database."),
            6);
  EXPECT_EQ(settings.count(), 1);
  EXPECT_FALSE(l->running());
  EXPECT_TRUE(l->databaseWasUp());
  EXPECT_FALSE(l->hasEnded());  // the settings window keeps it
  EXPECT_EQ(rows_of("1"), 0);   // start-up stopped before the station
}

TEST_F(StationTest, UnusableDatabaseIsReportedOnceAfterQuietTries)
{
  write_file(st_.dir.path() / "shell.conf", "db_host = " + st_.db.cluster.socket_dir +
                                                "\ndb_name = no_such_db\ndb_username = " + st_.db.cluster.user + "\n");
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  l->launcherMain();
  ASSERT_EQ(said_->lines.size(), 1u) << said_->lines.front();
  EXPECT_TRUE(said_->lines[0].starts_with("Error connecting to database: ")) << said_->lines[0];
  EXPECT_NE(said_->lines[0].find("no_such_db"), std::string::npos);
  EXPECT_EQ(settings.count(), 1);
}

TEST_F(StationTest, WithoutDatabaseSettingsNothingIsTried)
{
  // No shell.conf and no front-end configuration: an empty one is made.
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  l->launcherMain();
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            "db_host = \ndb_name = \ndb_username = \ndb_password = \nesc_printer = none\n"
            "db_username_admin = \ndb_password_admin = \nlauncher = VelmoraSidecar\n");
  EXPECT_EQ(settings.count(), 1);
  EXPECT_TRUE(said_->lines.empty());

  // Nothing to show the settings with: the launcher ends, saying why.
  auto alone = make(Edition::sidecar);
  alone->launcherMain();
  EXPECT_TRUE(alone->hasEnded());
  EXPECT_EQ(alone->exitStatus(), 2);
}

TEST_F(StationTest, MisspeltKeysAreToldAndTheMissingOnesNamed)
{
  // db_hots and DB_name are not db_host and db_name: both count as missing.
  write_file(st_.dir.path() / "shell.conf",
             "db_hots = " + st_.db.cluster.socket_dir + "\nDB_name = " + st_.db.name + "\ndb_username = " +
                 st_.db.cluster.user + "\nesc_printer = none\nlauncher = VelmoraSidecar\ndb_hots = again\n",
             fs::perms(0600));
  const std::string conf = st_.dir.slash() + "shell.conf";
  const std::vector<std::string> warnings = {
      "unknown setting \"db_hots\" in " + conf + " (did you mean db_host?)",
      "unknown setting \"DB_name\" in " + conf + " (did you mean db_name?)",
  };
  const auto logged = [](Launcher &l) {
    auto lines = std::make_shared<std::vector<std::string>>();
    QObject::connect(&l, &Launcher::logLine, [lines](const QString &line) { lines->push_back(line.toStdString()); });
    return lines;
  };

  // With a window for the settings: told in the log, never in a box.
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  const auto lines = logged(*l);
  l->launcherMain();
  EXPECT_EQ(settings.count(), 1);
  EXPECT_TRUE(said_->lines.empty());
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        warnings[0], warnings[1],
                        "the database settings in " + conf + " are incomplete (empty or absent: db_host, db_name)"}));

  // Without one: the same words, and the launcher ends with status 2.
  auto alone = make(Edition::sidecar);
  const auto alone_lines = logged(*alone);
  alone->launcherMain();
  EXPECT_TRUE(alone->hasEnded());
  EXPECT_EQ(alone->exitStatus(), 2);
  ASSERT_GE(alone_lines->size(), 3u);
  EXPECT_EQ((*alone_lines)[0], warnings[0]);
  EXPECT_EQ((*alone_lines)[1], warnings[1]);
  EXPECT_EQ((*alone_lines)[2], "cannot start: the database settings in " + conf +
                                   " are incomplete, or the database cannot be used with them (empty or "
                                   "absent: db_host, db_name)");
}

TEST_F(StationTest, FrontEndConfigurationIsImportedOnFirstStart)
{
  write_file(st_.dir.path() / "quillfrontend.conf",
             "db_host = " + st_.db.cluster.socket_dir + "\r\ndb_name = " + st_.db.name +
                 "\r\ndb_username = " + st_.db.cluster.user + "\r\ncolour = blue\r\n");
  auto l = make(Edition::sidecar);
  l->launcherMain();
  ASSERT_TRUE(l->running());
  EXPECT_EQ(l->config().db_name, st_.db.name);
  EXPECT_EQ(l->config().stationid, "1");
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = " + st_.db.name +
                "\ndb_username = " + st_.db.cluster.user +
                "\ndb_password = \nesc_printer = none\ndb_username_admin = \ndb_password_admin = \n"
                "launcher = VelmoraSidecar\nstationid = 1\n");
  EXPECT_TRUE(stop_launcher(*l));
}

// --- the program list -------------------------------------------------------------

TEST_F(StationTest, ProgramListAndStartOnStart)
{
  st_.waiting_program("door", "door");
  st_.waiting_program("plain", "plain");
  st_.waiting_program("idle", "idle");
  st_.waiting_program("quillfrontend", "front");
  st_.row("Old front end", "quillfrontend.exe", "", true, false);
  st_.row("Door", "door", "-v door_id=1", true, true);
  st_.row("Idle", "idle", "", false, true);
  st_.row("Plain", "plain", "", true, false);
  const int front = st_.row("Front end", "RUN.SH", "--kiosk", true, false);
  st_.conf();

  auto l = make(Edition::launcher);
  l->launcherMain();
  ASSERT_TRUE(l->running());
  auto &list = l->programs();
  ASSERT_EQ(list.size(), 4u);
  // Slot 0: the later of the two front-end rows, run through the run file.
  EXPECT_EQ(list[0].id, front);
  EXPECT_EQ(list[0].name, "Front end");
  EXPECT_EQ(list[0].executable, "run.sh");
  EXPECT_EQ(list[0].path, st_.dir.slash());
  EXPECT_EQ((std::vector<std::string>{list[1].name, list[2].name, list[3].name}),
            (std::vector<std::string>{"Door", "Idle", "Plain"}));
  EXPECT_TRUE(list[1].running());
  EXPECT_FALSE(list[2].running());
  EXPECT_TRUE(list[3].running());

  // Each got its arguments and the station id; the run file hands its own
  // to the front end.
  ASSERT_TRUE(wait_until([&] {
    for (auto &p : list)
      p.process ? (void)p.process->getOutput() : void();
    return list[0].process->outText.contains("front") && list[1].process->outText.contains("door") &&
           list[3].process->outText.contains("plain");
  }));
  EXPECT_EQ(list[1].process->outText, "door -v door_id=1 -v stationid=1\n");
  EXPECT_EQ(list[3].process->outText, "plain -v stationid=1\n");
  EXPECT_EQ(list[0].process->outText, "front --kiosk -v stationid=1\n");
  EXPECT_EQ(slurp(st_.dir.path() / "run.sh"),
            "#!/bin/sh\n# Enter commands to run velmora here\n\"$(dirname \"$0\")\"/'quillfrontend' "
            "\"$@\"\n# End commands here\necho '$$finished$$'\n");

  ASSERT_TRUE(stop_launcher(*l));
  // The supporting programs were asked to stop; the front end was left alone.
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_TRUE(st_.stopped("plain"));
  EXPECT_FALSE(st_.stopped("front"));
  EXPECT_TRUE(list[0].process->isRunning());
  list[0].process->killProcess(100);
}

TEST_F(StationTest, SidecarNeverRunsTheFrontEnd)
{
  st_.waiting_program("quillfrontend", "front");
  st_.row("Front end", "run.sh", "", true, true);
  st_.row("Blank", "", "", true, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  l->launcherMain();
  ASSERT_TRUE(l->running());
  ASSERT_EQ(l->programs().size(), 1u);  // the blank row was deleted at load
  EXPECT_EQ(rows_of("1"), 1);
  const ManagedProgram &front = l->programs()[0];
  EXPECT_EQ(front.name, "Front end");
  EXPECT_EQ(front.executable, "");
  EXPECT_FALSE(front.process);
  // Its run file is written all the same (no question about the front end).
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("'quillfrontend'"), std::string::npos);
  st_.clock.advance(60s);
  l->supervise();
  EXPECT_FALSE(front.process);
  EXPECT_TRUE(said_->lines.empty());
}

TEST_F(StationTest, WithoutFrontEndTheRunFileSaysSo)
{
  st_.conf();
  auto l = make(Edition::launcher);
  l->launcherMain();
  // Without a display the question is answered with nothing.
  ASSERT_EQ(said_->count("What is the executable name for your Velmora installation? (eg. velmora.exe)"), 1);
  EXPECT_EQ(said_->count("Your Velmora executable could not be located. You need to edit run.sh to "
                         "configure Velmora to run correctly."),
            1);
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("\n# Your Velmora executable could not be located.\n"),
            std::string::npos);
  EXPECT_EQ(l->programs()[0].name, "Velmora");
  EXPECT_TRUE(l->programs()[0].runonstart);
  EXPECT_TRUE(stop_launcher(*l));
}

// --- supervision -------------------------------------------------------------------

TEST_F(StationTest, FailedProgramRestartsAfterMoreThanTenSecondsOnly)
{
  st_.program("quick", "echo \"run $*\"; exit 3");
  st_.waiting_program("idle", "idle");
  st_.row("Quick", "quick", "", true, true);
  st_.row("Idle", "idle", "", false, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  QSignalSpy ended(l.get(), &Launcher::programEnded);
  l->launcherMain();
  ManagedProgram &quick = *find(*l, "quick");
  ManagedProgram &idle = *find(*l, "idle");

  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(supervise_until(*l, [&] { return !quick.running(); })) << "run " << run;
    EXPECT_EQ(quick.restart_count, run);
    EXPECT_TRUE(quick.pending_restart);
    EXPECT_EQ(quick.process->outText, "run -v stationid=1\n");
    st_.clock.advance(10s);
    l->supervise();
    EXPECT_FALSE(quick.running()) << "restarted after 10 s";
    st_.clock.advance(1s);
    l->supervise();
    EXPECT_TRUE(quick.running() || quick.restart_count > run) << "not restarted after 11 s";
    EXPECT_FALSE(quick.pending_restart);
  }
  EXPECT_GE(ended.count(), 2);
  // Never started on its own, however long it waits.
  EXPECT_FALSE(idle.process);
  EXPECT_EQ(idle.restart_count, 0);
  EXPECT_TRUE(stop_launcher(*l));
}

TEST_F(StationTest, StoppedProgramIsNotRestartedAndUnstartableOnesAreRetried)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.row("Missing", "missing", "", true, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  l->launcherMain();
  ManagedProgram &door = *find(*l, "door");
  ManagedProgram &missing = *find(*l, "missing");
  const std::string message = "Velmora Launcher: Failed to create process: \"" + st_.dir.slash() +
                              "missing\"  -v stationid=1 in " + st_.dir.slash() + ".";
  EXPECT_EQ(said_->count(message), 1) << (said_->lines.empty() ? "" : said_->lines[0]);
  EXPECT_EQ(missing.restart_count, 1);

  // The manager's Stop: killProcess does not ask for a restart.
  ASSERT_TRUE(door.running());
  ASSERT_TRUE(st_.wait_up("door"));
  door.process->killProcess(2000);
  EXPECT_TRUE(st_.stopped("door"));
  st_.clock.advance(11s);
  l->supervise();
  EXPECT_FALSE(door.running());
  EXPECT_FALSE(door.process->isRunning());
  EXPECT_EQ(door.restart_count, 0);
  // The program that cannot start is tried again, one message per attempt.
  EXPECT_EQ(said_->count(message), 2);
  EXPECT_EQ(missing.restart_count, 2);
  EXPECT_TRUE(missing.pending_restart);
  st_.clock.advance(5s);
  l->supervise();
  EXPECT_EQ(said_->count(message), 2);
  EXPECT_TRUE(stop_launcher(*l));
}

TEST_F(StationTest, OutputOfAChattyProgramIsCapped)
{
  st_.program("chatty", "head -c 200000 /dev/zero | tr '\\0' y; echo; echo END; exec sleep 60");
  st_.row("Chatty", "chatty", "", true, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  QSignalSpy output(l.get(), &Launcher::programOutput);
  l->launcherMain();
  ManagedProgram &chatty = *find(*l, "chatty");
  ASSERT_TRUE(supervise_until(*l, [&] { return chatty.process->outText.endsWith("y\nEND\n"); }));
  EXPECT_EQ(chatty.process->outText.size(), OUTPUT_CAP);
  EXPECT_GE(output.count(), 1);
  EXPECT_EQ(output.first().first().toInt(), 1);
  EXPECT_TRUE(stop_launcher(*l));
}

TEST_F(StationTest, TheEndStopsEveryProgramItStarted)
{
  st_.waiting_program("door", "door");
  st_.program("stubborn", "trap '' TERM\necho up\nwhile :; do sleep 0.05; done");
  st_.row("Door", "door", "", true, true);
  st_.row("Stubborn", "stubborn", "", true, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  QSignalSpy ended(l.get(), &Launcher::ended);
  l->launcherMain();
  const pid_t door = static_cast<pid_t>(find(*l, "door")->process->processId());
  const pid_t stubborn = static_cast<pid_t>(find(*l, "stubborn")->process->processId());
  ASSERT_TRUE(alive(door) && alive(stubborn));
  ASSERT_TRUE(supervise_until(*l, [&] { return find(*l, "stubborn")->process->outText == "up\n"; }));
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(stop_launcher(*l));
  EXPECT_EQ(ended.count(), 1);
  EXPECT_EQ(l->exitStatus(), 0);
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_FALSE(alive(door));
  EXPECT_FALSE(alive(stubborn));  // killed after the grace
}

// --- VelmoraLauncher and its front end -----------------------------------------------

TEST_F(StationTest, FrontEndEndAsksWhetherToQuit)
{
  // The front end ends when the test drops a file; the run file then prints
  // its marker.
  st_.program("quillfrontend", "while [ ! -f \"$(dirname \"$0\")/front.quit\" ]; do sleep 0.05; done");
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  auto l = make(Edition::launcher);
  QSignalSpy update(l.get(), &Launcher::updateDue);
  l->launcherMain();
  ASSERT_TRUE(l->running());
  ASSERT_EQ(update.count(), 1);  // start-up's update step
  l->supervise();
  EXPECT_TRUE(said_->lines.empty());
  ASSERT_TRUE(st_.wait_up("door"));
  write_file(st_.dir.path() / "doupdate", "");
  write_file(st_.dir.path() / "front.quit", "");
  // Without a display both questions take Yes: the update first.
  ASSERT_TRUE(wait_until([&] {
    l->runPass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Do the update now and restart Velmora?"), 1);
  EXPECT_EQ(said_->count("Do you wish to quit all Velmora programs?"), 0);
  EXPECT_TRUE(l->updateAtExit());
  EXPECT_EQ(update.count(), 2);  // the exit path's update
  EXPECT_TRUE(st_.stopped("door"));
}

TEST_F(StationTest, FrontEndEndWithoutUpdateAsksToQuitAll)
{
  // A front end that says it has finished (with CR LF, as Windows programs
  // do) counts as ended even while its process lingers.
  st_.program("quillfrontend", "printf 'front\\r\\n$$finished$$\\r\\n'; exec sleep 30");
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  auto l = make(Edition::launcher);
  l->launcherMain();
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(wait_until([&] {
    l->runPass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Do you wish to quit all Velmora programs? (ie. Card Reader)"), 1);
  EXPECT_FALSE(l->updateAtExit());
  EXPECT_TRUE(st_.stopped("door"));
}

TEST_F(StationTest, ASecondLauncherGetsTheFrontEndBack)
{
  st_.program("quillfrontend",
              "echo \"front $*\"\nwhile [ ! -f \"$(dirname \"$0\")/front.quit\" ]; do sleep 0.05; done");
  st_.row("Front end", "run.sh", "--kiosk", true, false);
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  auto l = make(Edition::launcher);
  l->launcherMain();
  ManagedProgram &front = l->programs()[0];
  ASSERT_TRUE(supervise_until(*l, [&] { return front.process->outText == "front --kiosk -v stationid=1\n"; }));

  // Keep-open mode (the shutdown question's Yes), then the front end ends:
  // nobody is asked anything.
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(supervise_until(*l, [&] { return l->keepOpen(); }));
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] { return !front.process->isRunning(); }));
  fs::remove(st_.dir.path() / "front.quit");
  const auto questions = said_->lines.size();

  // Someone starts the launcher again: within eleven steps this one starts
  // the front end (without the row's arguments), leaves keep-open mode,
  // hides Exit and ends the newcomer.
  const fs::path other = st_.dir.path() / "VelmoraLauncher";
  fs::copy_file("/bin/sleep", other);
  qint64 pid = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(other.string()), {"60"}, {}, &pid));
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
  for (int i = 0; i < 11 && alive(static_cast<pid_t>(pid)); ++i)
    l->supervise();
  EXPECT_FALSE(alive(static_cast<pid_t>(pid)));
  EXPECT_FALSE(l->keepOpen());
  EXPECT_FALSE(l->exitVisible());
  ASSERT_TRUE(front.running());
  ASSERT_TRUE(supervise_until(*l, [&] { return !front.process->outText.isEmpty(); }));
  EXPECT_EQ(front.process->outText, "front -v stationid=1\n");
  EXPECT_EQ(said_->lines.size(), questions);
  write_file(st_.dir.path() / "front.quit", "");
  EXPECT_TRUE(stop_launcher(*l));
}

TEST_F(StationTest, ASecondStartWatchesAFrontEndThatStillRuns)
{
  st_.program("quillfrontend",
              "echo \"front $*\"\nwhile [ ! -f \"$(dirname \"$0\")/front.quit\" ]; do sleep 0.05; done");
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  auto l = make(Edition::launcher);
  l->launcherMain();
  ManagedProgram &front = l->programs()[0];
  ASSERT_TRUE(supervise_until(*l, [&] { return !front.process->outText.isEmpty(); }));
  const qint64 front_pid = front.process->processId();

  // Kept open by the shutdown question while the front end still runs.
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(supervise_until(*l, [&] { return l->keepOpen(); }));
  ASSERT_TRUE(front.process->isRunning());
  const auto said = said_->lines.size();

  // Started again: the newcomer is told to end; the front end is watched
  // again, not started a second time, and nobody is asked anything.
  const fs::path other = st_.dir.path() / "VelmoraLauncher";
  fs::copy_file("/bin/sleep", other);
  qint64 pid = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(other.string()), {"60"}, {}, &pid));
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
  // Its word does not count: it started after this launcher.
  l->olderLauncherCarriesOn(static_cast<pid_t>(pid));
  l->olderLauncherCarriesOn(getppid());
  ASSERT_TRUE(l->running());
  l->anotherLauncherStarted();
  EXPECT_TRUE(wait_until([&] { return !alive(static_cast<pid_t>(pid)); }));
  EXPECT_TRUE(front.running());
  EXPECT_EQ(front.process->processId(), front_pid);
  EXPECT_FALSE(l->keepOpen());
  EXPECT_FALSE(l->exitVisible());
  for (int i = 0; i < 3; ++i)
    l->supervise();
  EXPECT_EQ(said_->lines.size(), said);
  EXPECT_EQ(front.process->outText, "front -v stationid=1\n");

  // Its end is noticed again: the question comes (Yes without a display).
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] {
    l->runPass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Do you wish to quit all Velmora programs? (ie. Card Reader)"), 1);
}

// --- notifications while receipts are printed here ---------------------------------

TEST_F(StationTest, NotificationsAreTakenOneAPass)
{
  st_.waiting_program("opos-bridge", "opos");
  st_.row("OPOS", "opos-bridge", "", false, true);
  st_.row("OPOS too", "opos-bridge", "", true, true);
  // A device path counts as an installed receipt printer.
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  auto l = make(Edition::sidecar);
  QSignalSpy pos(l.get(), &Launcher::posCommandsNotified);
  l->launcherMain();
  ASSERT_TRUE(l->running());
  ASSERT_TRUE(l->escposEnabled());
  ASSERT_NE(l->notifyHandle(), 0);
  EXPECT_EQ(said_->count("EscPos and OPos cannot both be enabled at the same time. Disable one of "
                         "these before using the Velmora POS system."),
            1);

  st_.sql("INSERT INTO poscommands (stationid, device) VALUES (1, 2)");
  ASSERT_TRUE(supervise_until(*l, [&] { return pos.count() == 1; }));
  st_.sql("NOTIFY test");
  st_.sql("NOTIFY shutdown");
  // Without a display "keep all supporting programs open?" takes Yes.
  ASSERT_TRUE(supervise_until(*l, [&] { return l->keepOpen(); }));
  EXPECT_EQ(said_->count("Do you want to keep all supporting programs open?"), 1);
  EXPECT_TRUE(l->running());
  EXPECT_TRUE(l->exitVisible());
  EXPECT_EQ(pos.count(), 1);

  // The server drops the subscription; every hundredth pass renews it.
  // Only this test's database: other test programs' launchers share the
  // server and keep their own subscriptions.
  QSignalSpy monitor(l.get(), &Launcher::connectionTestDue);
  QSignalSpy logged(l.get(), &Launcher::logLine);
  st_.sql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = 'VelmoraLauncher notifications' AND datname = current_database()");
  ASSERT_TRUE(supervise_until(*l, [&] { return !l->quilldb().connected(l->notifyHandle()); }));
  EXPECT_GE(monitor.count(), 1);  // the lost connection is a failure of the pass
  // The log says why it went: the server's own word.
  std::vector<std::string> down;
  for (const auto &args : logged)
    if (args.at(0).toString().startsWith("the notification connection is down"))
      down.push_back(args.at(0).toString().toStdString());
  EXPECT_EQ(down, std::vector<std::string>{
                      "the notification connection is down: terminating connection due to administrator command"});
  // Told once, not every pass: beyond that only every eleventh step tests.
  const auto told = monitor.count();
  for (int i = 0; i < 10; ++i)
    l->supervise();
  EXPECT_LE(monitor.count(), told + 1);
  for (int i = 0; i < 100 && !l->quilldb().connected(l->notifyHandle()); ++i)
    l->runPass();
  ASSERT_TRUE(l->quilldb().connected(l->notifyHandle()));
  st_.sql("INSERT INTO poscommands (stationid, device) VALUES (1, 2)");
  ASSERT_TRUE(supervise_until(*l, [&] { return pos.count() == 2; }));
  EXPECT_TRUE(stop_launcher(*l));
}

TEST_F(StationTest, ConfiguredPrinterMissingMeansNoReceiptsThisRun)
{
  st_.conf("stationid = 1\nesc_printer = receipt-printer\n");
  auto l = make(Edition::sidecar);
  l->launcherMain();
  // Without a display the question takes Yes: the settings window.
  EXPECT_EQ(said_->count("Configured printer does not exist on this machine. Would you like to set up "
                         "a different printer?"),
            1);
  EXPECT_TRUE(l->hasEnded());  // nothing here shows the settings
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("esc_printer = receipt-printer"), std::string::npos);
}

}  // namespace
