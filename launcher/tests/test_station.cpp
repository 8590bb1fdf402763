// The launcher against a fresh database, without a display (messages go to
// standard error and questions take their default answer): start-up with
// its database check and station set-up (numbers taken once, also by
// launchers started together), the program list, supervision with a clock
// the test moves, notifications, and the way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QSignalSpy>

#include <functional>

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
  static SupervisedProgram *find(Launcher &l, const std::string &executable) { return find_program(l, executable); }
  // Runs supervision steps (events in between) until pred holds.
  static bool supervise_until(Launcher &l, const std::function<bool()> &pred)
  {
    return wait_until([&] {
      l.supervisor().pass();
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
    ASSERT_TRUE(start(*l));
    ASSERT_TRUE(l->running());
    EXPECT_EQ(l->settings().stationid, "8");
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
  ASSERT_TRUE(start(*again));
  EXPECT_EQ(again->settings().stationid, "8");
  EXPECT_EQ(rows_of("8"), 3);
  ASSERT_TRUE(stop_launcher(*again));

  // A station id without rows gets the templates; the id is kept as it is.
  st_.conf("stationid = 007\nesc_printer = none\n");
  auto named = make(Edition::launcher);
  ASSERT_TRUE(start(*named));
  EXPECT_EQ(rows_of("007"), 4);  // the launcher keeps the blank template
  ASSERT_TRUE(stop_launcher(*named));
}

TEST_F(StationTest, OldSchemaIsToldSixTimesThenTheSettingsAreWanted)
{
  st_.sql("UPDATE config SET schemaversion = 89");
  st_.conf();
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  ASSERT_TRUE(start(*l));
  EXPECT_EQ(said_->count("Database version too old, please upgrade to the newest version or connect "
                         "to a different database."),
            6);
  EXPECT_EQ(settings.count(), 1);
  EXPECT_FALSE(l->running());
  EXPECT_TRUE(l->monitor().databaseWasUp());
  EXPECT_FALSE(l->hasEnded());  // the settings window keeps it
  EXPECT_EQ(rows_of("1"), 0);   // start-up stopped before the station
}

TEST_F(StationTest, UnusableDatabaseIsReportedOnceAfterQuietTries)
{
  write_file(st_.dir.path() / "shell.conf", "db_host = " + st_.db.cluster.socket_dir +
                                                "\ndb_name = no_such_db\ndb_username = " + st_.db.cluster.user + "\n");
  auto l = make(Edition::sidecar);
  QSignalSpy settings(l.get(), &Launcher::settingsWanted);
  ASSERT_TRUE(start(*l));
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
  ASSERT_TRUE(start(*l));
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            "db_host = \ndb_name = \ndb_username = \ndb_password = \nesc_printer = none\n"
            "db_username_admin = \ndb_password_admin = \nlauncher = VelmoraSidecar\n");
  EXPECT_EQ(settings.count(), 1);
  EXPECT_TRUE(said_->lines.empty());

  // Nothing to show the settings with: the launcher ends, saying why.
  auto alone = make(Edition::sidecar);
  ASSERT_TRUE(start(*alone));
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
  ASSERT_TRUE(start(*l));
  EXPECT_EQ(settings.count(), 1);
  EXPECT_TRUE(said_->lines.empty());
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        warnings[0], warnings[1],
                        "the database settings in " + conf + " are incomplete (empty or absent: db_host, db_name)"}));

  // Without one: the same words, and the launcher ends with status 2.
  auto alone = make(Edition::sidecar);
  const auto alone_lines = logged(*alone);
  ASSERT_TRUE(start(*alone));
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
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(l->running());
  EXPECT_EQ(l->settings().database.name, st_.db.name);
  EXPECT_EQ(l->settings().stationid, "1");
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = " + st_.db.name +
                "\ndb_username = " + st_.db.cluster.user +
                "\ndb_password = \nesc_printer = none\ndb_username_admin = \ndb_password_admin = \n"
                "launcher = VelmoraSidecar\nstationid = 1\n");
  EXPECT_TRUE(stop_launcher(*l));
}

// Four new workstations started together get four stations, each with its
// own copy of the templates; a station that exists is left as it is.
TEST_F(StationTest, WorkstationsStartedTogetherGetAStationEach)
{
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::unique_ptr<Launcher>> launchers;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(std::make_unique<TempDir>("launcher-together"));
    write_file(folders.back()->path() / "shell.conf",
               "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = " + st_.db.name +
                   "\ndb_username = " + st_.db.cluster.user + "\nesc_printer = none\nlauncher = VelmoraSidecar\n",
               fs::perms(0600));
    LauncherOptions o = st_.options(Edition::sidecar);
    o.places = placesIn(folders.back()->slash());
    launchers.push_back(std::make_unique<Launcher>(o));
  }
  for (auto &l : launchers)
    l->start();
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(launchers.begin(), launchers.end(), [](auto &l) { return l->phase() != Phase::starting; });
  }));
  std::vector<std::string> stations;
  for (auto &l : launchers) {
    EXPECT_TRUE(l->running());
    stations.push_back(l->settings().stationid);
  }
  std::sort(stations.begin(), stations.end());
  EXPECT_EQ(stations, (std::vector<std::string>{"1", "2", "3", "4"}));
  for (const std::string &station : stations)
    EXPECT_EQ(rows_of(station), 3) << station;  // the three templates, once
  for (std::size_t i = 0; i < launchers.size(); ++i) {
    EXPECT_NE(slurp(folders[i]->path() / "shell.conf").find("stationid = " + launchers[i]->settings().stationid),
              std::string::npos);
    EXPECT_TRUE(stop_launcher(*launchers[i]));
  }
}

// The log goes to launcher.log when that is a file (made owner-only, as it
// may name the database's host and user); anything else in its place is
// left alone and holds nothing up.
TEST_F(StationTest, TheLogFileIsAFileOrNothing)
{
  st_.conf();
  const fs::path log = st_.dir.path() / "launcher.log";
  struct Case {
    const char *what;
    std::function<void()> make;
    bool written;
  };
  const Case cases[] = {
      {"a file others could read", [&] { write_file(log, "before\n", fs::perms(0644)); }, true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, false},
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", log); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(log, ec);
    c.make();
    auto l = make(Edition::sidecar);
    ASSERT_TRUE(start(*l));
    EXPECT_TRUE(l->running());
    EXPECT_TRUE(stop_launcher(*l));
    if (c.written) {
      EXPECT_TRUE(slurp(log).starts_with("before\n"));
      EXPECT_NE(slurp(log).find("supervising"), std::string::npos);
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
    }
  }
  fs::remove(log);
}

// A stationid that names no station is refused, not used.
TEST_F(StationTest, AStationIdThatIsNoNumberIsRefused)
{
  for (const char *bad : {"abc", "-5", "0"}) {
    SCOPED_TRACE(bad);
    st_.conf(std::string("stationid = ") + bad + "\nesc_printer = none\n");
    auto l = make(Edition::sidecar);
    QSignalSpy logged(l.get(), &Launcher::logLine);
    ASSERT_TRUE(start(*l));
    EXPECT_TRUE(l->hasEnded());
    EXPECT_EQ(l->exitStatus(), 2);
    bool told = false;
    for (const auto &args : logged)
      told = told ||
             args.at(0).toString().contains(QString::fromStdString("stationid \"" + std::string(bad) + "\" in " +
                                                                   st_.dir.slash() + "shell.conf is not a station"));
    EXPECT_TRUE(told);
  }
  EXPECT_EQ(rows_of("abc") + rows_of("-5") + rows_of("0"), 0);
}

// --- the program list -------------------------------------------------------------

TEST_F(StationTest, ProgramListAndStartOnStart)
{
  st_.waiting_program("door", "door");
  st_.waiting_program("plain", "plain");
  st_.waiting_program("idle", "idle");
  st_.waiting_program("quillfrontend", "front");
  st_.row("Old front end", "quillfrontend.exe", "", true, false);
  st_.row("Door", "door", "-v door_id=1 -v 'greeting=it''s here' -v \"say=it's\"", true, true);
  st_.row("Idle", "idle", "", false, true);
  st_.row("Plain", "plain", "", true, false);
  const int front = st_.row("Front end", "RUN.SH", "--kiosk", true, false);
  st_.conf();

  auto l = make(Edition::launcher);
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(l->running());
  Supervisor &list = l->supervisor();
  ASSERT_EQ(list.size(), 4u);
  // Slot 0: the later of the two front-end rows, run through the run file.
  EXPECT_EQ(list.at(0).row.id, front);
  EXPECT_EQ(list.at(0).row.name, "Front end");
  EXPECT_EQ(list.at(0).row.executable, "run.sh");
  EXPECT_EQ(list.at(0).row.path, st_.dir.slash());
  EXPECT_EQ((std::vector<std::string>{list.at(1).row.name, list.at(2).row.name, list.at(3).row.name}),
            (std::vector<std::string>{"Door", "Idle", "Plain"}));
  EXPECT_TRUE(list.at(1).running());
  EXPECT_FALSE(list.at(2).running());
  EXPECT_TRUE(list.at(3).running());

  // Each got its arguments (quotes as a shell would take them, never run by
  // one) and the station id; the run file hands its own to the front end.
  ASSERT_TRUE(wait_until([&] {
    return list.at(0).output().contains("front") && list.at(1).output().contains("door") &&
           list.at(3).output().contains("plain");
  }));
  EXPECT_EQ(list.at(1).output(), "door -v door_id=1 -v greeting=its here -v say=it's -v stationid=1\n");
  EXPECT_EQ(list.at(3).output(), "plain -v stationid=1\n");
  EXPECT_EQ(list.at(0).output(), "front --kiosk -v stationid=1\n");
  EXPECT_EQ(slurp(st_.dir.path() / "run.sh"),
            "#!/bin/sh\n# Enter commands to run velmora here\n\"$(dirname \"$0\")\"/'quillfrontend' "
            "\"$@\"\n# End commands here\necho '$$finished$$'\n");

  ASSERT_TRUE(stop_launcher(*l));
  // The supporting programs were asked to stop; the front end was left alone.
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_TRUE(st_.stopped("plain"));
  EXPECT_FALSE(st_.stopped("front"));
  EXPECT_TRUE(list.at(0).processRunning());
  const pid_t front_pid = static_cast<pid_t>(list.at(0).processId());
  l.reset();
  EXPECT_TRUE(alive(front_pid));  // it outlives the launcher
  kill(-front_pid, SIGKILL);
}

TEST_F(StationTest, SidecarNeverRunsTheFrontEnd)
{
  st_.waiting_program("quillfrontend", "front");
  st_.row("Front end", "run.sh", "", true, true);
  st_.row("Blank", "", "", true, true);
  st_.conf();
  auto l = make(Edition::sidecar);
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(l->running());
  ASSERT_EQ(l->supervisor().size(), 1u);  // the blank row was deleted at load
  EXPECT_EQ(rows_of("1"), 1);
  const SupervisedProgram &front = l->supervisor().at(0);
  EXPECT_EQ(front.row.name, "Front end");
  EXPECT_EQ(front.row.executable, "");
  EXPECT_FALSE(front.running());
  // Its run file is written all the same (no question about the front end).
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("'quillfrontend'"), std::string::npos);
  st_.clock.advance(60s);
  l->supervisor().pass();
  EXPECT_FALSE(front.running());
  EXPECT_FALSE(front.processRunning());
  EXPECT_TRUE(said_->lines.empty());
}

TEST_F(StationTest, WithoutFrontEndTheRunFileSaysSo)
{
  st_.conf();
  auto l = make(Edition::launcher);
  ASSERT_TRUE(start(*l));
  // Without a display the question is answered with nothing, from the event
  // loop: the station runs meanwhile.
  EXPECT_TRUE(l->running());
  ASSERT_TRUE(wait_until([&] {
    return said_->count(
               "Your Velmora executable could not be located. You need to edit run.sh to "
               "configure Velmora to run correctly.") == 1;
  }));
  EXPECT_EQ(said_->count("What is the executable name for your Velmora installation? (eg. velmora.exe)"), 1);
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("\n# Your Velmora executable could not be located.\n"),
            std::string::npos);
  EXPECT_EQ(l->supervisor().at(0).row.name, "Velmora");
  EXPECT_TRUE(l->supervisor().at(0).row.runonstart);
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
  QSignalSpy started(l.get(), &Launcher::programStarted);
  ASSERT_TRUE(start(*l));
  SupervisedProgram &quick = *find(*l, "quick");
  SupervisedProgram &idle = *find(*l, "idle");

  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(wait_until([&] { return !quick.running(); })) << "run " << run;
    EXPECT_EQ(quick.restart_count, run);
    EXPECT_TRUE(quick.pending_restart);
    EXPECT_EQ(quick.output(), "run -v stationid=1\n");
    st_.clock.advance(10s);
    l->pass();
    EXPECT_FALSE(quick.running()) << "restarted after 10 s";
    st_.clock.advance(1s);
    l->pass();
    EXPECT_TRUE(quick.running()) << "not restarted after 11 s";
    // Its start is told (it may end again at once).
    EXPECT_TRUE(wait_until([&] { return started.count() == run + 1; }));
  }
  EXPECT_GE(ended.count(), 2);
  // Never started on its own, however long it waits.
  EXPECT_FALSE(idle.running());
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
  ASSERT_TRUE(start(*l));
  SupervisedProgram &door = *find(*l, "door");
  SupervisedProgram &missing = *find(*l, "missing");
  const std::string message = "Velmora Launcher: Failed to create process: \"" + st_.dir.slash() +
                              "missing\"  -v stationid=1 in " + st_.dir.slash() + ".";
  ASSERT_TRUE(wait_until([&] { return said_->count(message) == 1; })) << (said_->lines.empty() ? "" : said_->lines[0]);
  EXPECT_EQ(missing.restart_count, 1);

  // The manager's Stop does not ask for a restart.
  ASSERT_TRUE(door.running());
  ASSERT_TRUE(st_.wait_up("door"));
  l->stopProgram(1);
  ASSERT_TRUE(wait_until([&] { return !door.processRunning(); }));
  EXPECT_TRUE(st_.stopped("door"));
  st_.clock.advance(11s);
  l->pass();
  EXPECT_FALSE(door.running());
  EXPECT_EQ(door.restart_count, 0);
  // The program that cannot start is tried again, one message per attempt.
  ASSERT_TRUE(wait_until([&] { return said_->count(message) == 2; }));
  EXPECT_EQ(missing.restart_count, 2);
  EXPECT_TRUE(missing.pending_restart);
  st_.clock.advance(5s);
  l->pass();
  for (int i = 0; i < 20; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
  ASSERT_TRUE(start(*l));
  SupervisedProgram &chatty = *find(*l, "chatty");
  ASSERT_TRUE(wait_until([&] { return chatty.output().endsWith("y\nEND\n"); }, 20s));
  EXPECT_EQ(chatty.output().size(), OUTPUT_CAP);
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
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(wait_until([&] { return find(*l, "stubborn")->output() == "up\n"; }));
  const pid_t door = static_cast<pid_t>(find(*l, "door")->processId());
  const pid_t stubborn = static_cast<pid_t>(find(*l, "stubborn")->processId());
  ASSERT_TRUE(alive(door) && alive(stubborn));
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
  st_.program("velupd.sh", "touch \"$(dirname \"$0\")/velupd.ran\"");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  auto l = make(Edition::launcher);
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(l->running());
  l->pass();
  EXPECT_TRUE(said_->lines.empty());
  ASSERT_TRUE(st_.wait_up("door"));
  write_file(st_.dir.path() / "doupdate", "");
  write_file(st_.dir.path() / "front.quit", "");
  // Without a display both questions take Yes: the update first.
  ASSERT_TRUE(wait_until([&] {
    l->pass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Do the update now and restart Velmora?"), 1);
  EXPECT_EQ(said_->count("Do you wish to quit all Velmora programs?"), 0);
  EXPECT_TRUE(l->updateAtExit());
  EXPECT_TRUE(st_.stopped("door"));
  // The exit path ran the update.
  EXPECT_TRUE(wait_until([&] { return fs::exists(st_.dir.path() / "velupd.ran"); }));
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
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(wait_until([&] {
    l->pass();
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
  ASSERT_TRUE(start(*l));
  SupervisedProgram &front = l->supervisor().at(0);
  ASSERT_TRUE(wait_until([&] { return front.output() == "front --kiosk -v stationid=1\n"; }));

  // Keep-open mode (the shutdown question's Yes), then the front end ends:
  // nobody is asked anything.
  ASSERT_TRUE(wait_until([&] { return l->notifications() && l->notifications()->listening(); }));
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(supervise_until(*l, [&] { return l->keepOpen(); }));
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] { return !front.processRunning(); }));
  fs::remove(st_.dir.path() / "front.quit");
  const auto questions = said_->lines.size();

  // Someone starts the launcher again: within eleven passes this one starts
  // the front end (without the row's arguments), leaves keep-open mode,
  // hides Exit and ends the newcomer.
  const fs::path other = st_.dir.path() / "VelmoraLauncher";
  fs::copy_file("/bin/sleep", other);
  qint64 pid = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(other.string()), {"60"}, {}, &pid));
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
  // sleep takes no instance signal; a launcher that did would be told. It is
  // ended here as the launcher would have it end.
  for (int i = 0; i < 11; ++i)
    l->pass();
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_FALSE(l->keepOpen());
  EXPECT_FALSE(l->exitVisible());
  ASSERT_TRUE(front.running());
  ASSERT_TRUE(wait_until([&] { return !front.output().isEmpty(); }));
  EXPECT_EQ(front.output(), "front -v stationid=1\n");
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
  ASSERT_TRUE(start(*l));
  SupervisedProgram &front = l->supervisor().at(0);
  ASSERT_TRUE(wait_until([&] { return !front.output().isEmpty(); }));
  const qint64 front_pid = front.processId();

  // Kept open by the shutdown question while the front end still runs.
  ASSERT_TRUE(wait_until([&] { return l->notifications() && l->notifications()->listening(); }));
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(supervise_until(*l, [&] { return l->keepOpen(); }));
  ASSERT_TRUE(front.processRunning());
  const auto said = said_->lines.size();

  // Started again: the front end is watched again, not started a second
  // time, and nobody is asked anything.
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
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(front.running());
  EXPECT_EQ(front.processId(), front_pid);
  EXPECT_FALSE(l->keepOpen());
  EXPECT_FALSE(l->exitVisible());
  for (int i = 0; i < 3; ++i)
    l->pass();
  EXPECT_EQ(said_->lines.size(), said);
  EXPECT_EQ(front.output(), "front -v stationid=1\n");

  // Its end is noticed again: the question comes (Yes without a display).
  write_file(st_.dir.path() / "front.quit", "");
  ASSERT_TRUE(wait_until([&] {
    l->pass();
    return l->hasEnded();
  }));
  EXPECT_EQ(said_->count("Do you wish to quit all Velmora programs? (ie. Card Reader)"), 1);
}

// --- notifications while receipts are printed here ---------------------------------

TEST_F(StationTest, NotificationsAndTheirSubscriptionAcrossAnOutage)
{
  st_.waiting_program("opos-bridge", "opos");
  st_.row("OPOS", "opos-bridge", "", false, true);
  st_.row("OPOS too", "opos-bridge", "", true, true);
  // A device path counts as an installed receipt printer.
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  auto l = make(Edition::sidecar);
  QSignalSpy printed(&l->receipts(), &ReceiptPrinter::batchPrinted);
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(wait_until([&] { return l->escposEnabled() && l->notifications()->listening(); }));
  EXPECT_EQ(said_->count("EscPos and OPos cannot both be enabled at the same time. Disable one of "
                         "these before using the Velmora POS system."),
            1);

  st_.sql("INSERT INTO poscommands (stationid, device) VALUES (1, 2)");
  ASSERT_TRUE(wait_until([&] { return printed.count() == 1; }));
  st_.sql("NOTIFY test");
  st_.sql("NOTIFY shutdown");
  // Without a display "keep all supporting programs open?" takes Yes.
  ASSERT_TRUE(wait_until([&] { return l->keepOpen(); }));
  EXPECT_EQ(said_->count("Do you want to keep all supporting programs open?"), 1);
  EXPECT_TRUE(l->running());
  EXPECT_TRUE(l->exitVisible());

  // The server drops the subscription. Only this test's database: other
  // test programs' launchers share the server and keep their own.
  QSignalSpy logged(l.get(), &Launcher::logLine);
  st_.sql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = 'VelmoraLauncher notifications' AND datname = current_database()");
  // The log says why it went, in the server's words, and that it listens
  // again; a receipt queued meanwhile prints without another announcement.
  ASSERT_TRUE(wait_until([&] {
    for (const auto &args : logged)
      if (args.at(0).toString() == "listening again for notifications")
        return true;
    return false;
  }));
  std::vector<std::string> down;
  for (const auto &args : logged)
    if (args.at(0).toString().startsWith("the notification connection is down"))
      down.push_back(args.at(0).toString().toStdString());
  EXPECT_EQ(down, std::vector<std::string>{
                      "the notification connection is down: terminating connection due to administrator command"});
  st_.sql("INSERT INTO poscommands (stationid, device) VALUES (1, 2)");
  ASSERT_TRUE(wait_until([&] { return printed.count() == 2; }));
  EXPECT_TRUE(stop_launcher(*l));
}

// A receipt printer that is not there does not stop the station: its
// programs run, the log says what is wrong with the printer, and the
// receipts wait for it.
TEST_F(StationTest, AMissingReceiptPrinterLeavesTheStationRunning)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = receipt-printer\n");
  auto l = make(Edition::sidecar);
  QSignalSpy logged(l.get(), &Launcher::logLine);
  ASSERT_TRUE(start(*l));
  ASSERT_TRUE(l->running());
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(wait_until([&] {
    return said_->count(
               "Configured printer does not exist on this machine. Would you like to set up a different "
               "printer?") == 1;
  }));
  bool told = false;
  for (const auto &args : logged)
    told = told || args.at(0).toString() ==
                       "receipt printer \"receipt-printer\" cannot be used: there is no CUPS queue \"receipt-printer\" "
                       "(none installed); receipts stay queued and the printer is tried again";
  EXPECT_TRUE(told);
  EXPECT_TRUE(l->escposEnabled());
  EXPECT_FALSE(l->hasEnded());
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("esc_printer = receipt-printer"), std::string::npos);
  EXPECT_TRUE(stop_launcher(*l));
}

}  // namespace
