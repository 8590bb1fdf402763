// The program manager and settings windows on Qt's offscreen platform,
// driven with Qt Test as a person would, against a fresh database: edits
// written as they are typed, Add, Run and Stop, the connection test's status
// texts (a good, an old, an unreachable database, a wrong user or password),
// the station id rules, what OK writes, and the windows reached from the
// tray menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "answerer.h"
#include "launcher_test.h"
#include "windows.h"

namespace {

using namespace launcher_test;

class Forms : public ::testing::Test {
 protected:
  // SetUp runs before any launcher exists, so every UPDATE of managedprogram made later, by the
  // windows or by the launcher, adds a row to program_writes. The trigger fires AFTER UPDATE only,
  // so rows inserted by st_.row or by Add are never counted.
  void SetUp() override
  {
    // Every UPDATE of a program row is noted, to count the writes.
    st_.sql("CREATE TABLE program_writes (id integer, name text)");
    // An AFTER row trigger's return value is ignored by PostgreSQL, so RETURN NULL leaves the
    // update itself as it was.
    st_.sql(
        "CREATE FUNCTION note_program_write() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN INSERT INTO program_writes VALUES (NEW.id, NEW.name); RETURN NULL; END $$");
    st_.sql(
        "CREATE TRIGGER note_program_write AFTER UPDATE ON managedprogram FOR EACH ROW "
        "EXECUTE FUNCTION note_program_write()");
  }
  // `answers` are the first questions' answers: they may come while
  // start-up is still under way.
  void start(Edition edition, std::vector<std::string> printers = {},
             std::vector<QMessageBox::StandardButton> answers = {})
  {
    // The printers hook is replaced by a lambda that captures the list by value, so the list
    // outlives this call and the launcher sees exactly the names given.
    LauncherOptions o = st_.options(edition, true);
    o.printers = [printers] { return printers; };
    l_ = std::make_unique<Launcher>(o);
    // The windows and the Answerer are made before start-up, so a settings window or a box that
    // start-up opens is already reachable through parts_ and answered by a_.
    parts_ = std::make_unique<LauncherWindows>(*l_);
    a_ = std::make_unique<Answerer>(l_->dialogs());
    // Each then() queues one reply; replies are used in order, one per box, and the queue is empty
    // once all are used.
    for (QMessageBox::StandardButton b : answers)
      a_->then(b);
    ASSERT_TRUE(launcher_test::start(*l_));
  }
  void TearDown() override
  {
    // Only a launcher that was built and has not ended is stopped, so a test that ends the
    // launcher itself, as Cancel does, is left alone.
    if (l_ && !l_->hasEnded())
      stop_launcher(*l_);
  }
  // The count comes back from the database as text, hence stoi.
  int writes() { return std::stoi(pgtest::scalar(st_.conn.get(), "SELECT count(*) FROM program_writes")); }
  // Waits until the writes are in, and a moment more for any that should not
  // come.
  int writes_settled(int expected)
  {
    // The wait's own result is dropped: a shortfall shows up as a wrong count in the caller's
    // check. The ten event rounds of up to 10 ms each then give a late, unwanted write time to
    // arrive. For example, writes_settled(0) after a change of selection would catch a write that
    // selecting caused.
    wait_until([&] { return writes() >= expected; });
    for (int i = 0; i < 10; ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return writes();
  }
  // The connection test under way is done.
  static bool tested(SettingsWindow *c)
  {
    // The result is wait_until's, so callers can assert that the test ended in time.
    return wait_until([c] { return !c->testing(); });
  }
  std::vector<std::string> row(int id)
  {
    // The columns come back in a fixed order: name, executable, arguments, run on start, restart
    // on failure, path. The two booleans are cast to text so they read "true" or "false", and
    // .at(0) throws when no row has that id.
    return pgtest::rows(st_.conn.get(),
                        "SELECT name, executable, arguments, runonstart::text, restartonfailure::text, path "
                        "FROM managedprogram WHERE id = $1",
                        {std::to_string(id)})
        .at(0);
  }
  static void retype(QLineEdit *field, const QString &text)
  {
    // Focus, then Ctrl+A selecting all, lets the typed text replace the old one. The select itself
    // writes nothing; each typed character is its own key event and so its own write.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
  }
  // A real mouse click at the button's centre, so it goes through Qt's press and release handling.
  static void click(QAbstractButton *b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }
  // Chooses a tray menu item as a person does: the menu opens, the item is
  // picked.
  void choose(QAction *item)
  {
    // The popup is shown first, so the item's enabled state is read as the menu presents it. It is
    // hidden again before trigger, so no open menu lingers.
    l_->tray()->ShowPopupMenu(QPoint(5, 5));
    ASSERT_TRUE(item->isEnabled());
    l_->tray()->menu()->hide();
    item->trigger();
  }
  // Box texts in the order the boxes appeared.
  std::vector<std::string> texts() const
  {
    std::vector<std::string> out;
    for (const Seen &s : a_->seen)
      out.push_back(s.text.toStdString());
    return out;
  }

  Station st_{"launcher_forms"};
  std::unique_ptr<Launcher> l_;
  std::unique_ptr<LauncherWindows> parts_;
  std::unique_ptr<Answerer> a_;
};

// --- the program manager -------------------------------------------------------------

TEST_F(Forms, ProgramManagerWritesWhatIsTypedAndNothingElse)
{
  // st_.row returns the new row's id; the rows appear in the list in the order they are made.
  const int front = st_.row("Front end", "run.sh", "", true, false);
  const int door = st_.row("Door", "door", "-v door_id=1", false, true);
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  ASSERT_TRUE(l_->running());
  // Opened from the tray, as a person would open it.
  choose(l_->tray()->item(TrayCommand::manage));
  ProgramManagerWindow *f = parts_->programManager();
  ASSERT_TRUE(f != nullptr && f->isVisible());
  EXPECT_EQ(f->windowTitle(), "Velmora Launcher");
  EXPECT_EQ(f->objectName(), "Form1");
  for (const char *name : {"cmdAdd", "lstPrograms", "cmdRun", "cmdStop", "txtPName", "txtPPath", "txtArgs",
                           "txtWorking", "chkROS", "chkROF", "cmdClose", "txtOutput"})
    EXPECT_NE(f->findChild<QWidget *>(name), nullptr) << name;
  // The list shows the three rows, and the first one is selected on opening.
  ASSERT_EQ(f->lstPrograms->count(), 3);
  EXPECT_EQ(f->lstPrograms->item(0)->text(), "Front end");
  EXPECT_EQ(f->lstPrograms->currentRow(), 0);
  EXPECT_FALSE(f->txtWorking->isVisible());

  // Looking at programs writes nothing: the front-end slot holds no
  // executable in the sidecar, and its row keeps its own.
  f->lstPrograms->setCurrentRow(1);
  EXPECT_EQ(f->txtPName->text(), "Door");
  EXPECT_EQ(f->txtArgs->text(), "-v door_id=1");
  EXPECT_FALSE(f->chkROS->isChecked());
  EXPECT_TRUE(f->chkROF->isChecked());
  // The checkbox caption ends in ":0".
  EXPECT_EQ(f->chkROF->text(), "Restart on Failure:0");
  f->lstPrograms->setCurrentRow(0);
  f->lstPrograms->setCurrentRow(1);
  EXPECT_EQ(writes_settled(0), 0);
  // The front-end row keeps "run.sh" even though its slot was shown without an executable.
  EXPECT_EQ(row(front)[1], "run.sh");

  // Each keystroke is one write, in the order typed; quotes and backslashes
  // are stored as typed.
  retype(f->txtPName, "It's C:\\d");
  // "It's C:\d" is 9 characters, so 9 keystrokes make 9 writes.
  EXPECT_EQ(writes_settled(9), 9);
  // The stored name keeps the apostrophe and the backslash as typed.
  EXPECT_EQ(row(door)[0], "It's C:\\d");
  // The list entry takes the new name too.
  EXPECT_EQ(f->lstPrograms->item(1)->text(), "It's C:\\d");
  f->txtArgs->setFocus();
  // end(false) puts the cursor after the text without selecting, so " -x" is appended: 3 more
  // writes.
  f->txtArgs->end(false);
  QTest::keyClicks(f->txtArgs, " -x");
  // Four characters are 4 writes and the two checkbox clicks 2, making 9 + 3 + 4 + 2 = 18.
  retype(f->txtPPath, "gate");
  click(f->chkROS);
  click(f->chkROF);
  EXPECT_EQ(writes_settled(9 + 3 + 4 + 2), 18);
  // The path column was never edited and keeps the station folder.
  EXPECT_EQ(row(door),
            (std::vector<std::string>{"It's C:\\d", "gate", "-v door_id=1 -x", "true", "false", st_.dir.slash()}));
  // The running supervisor's copy of the row takes the edit as well, not only the database.
  EXPECT_EQ(l_->supervisor().at(1).row.executable, "gate");

  // The front-end slot: its title is the row's to change, its executable
  // the launcher's (the sidecar runs none), never written over the row's.
  f->lstPrograms->setCurrentRow(0);
  // The front-end slot's executable field cannot be edited.
  EXPECT_TRUE(f->txtPPath->isReadOnly());
  // "Desk" is 4 writes and the checkbox 1, making 23. The row's executable is still "run.sh"
  // afterwards, and restart on failure has turned from false to true.
  retype(f->txtPName, "Desk");
  click(f->chkROF);
  EXPECT_EQ(writes_settled(18 + 5), 23);
  EXPECT_EQ(row(front), (std::vector<std::string>{"Desk", "run.sh", "", "true", "true", st_.dir.slash()}));

  // Close only hides the window; the same object is kept in parts_.
  click(f->cmdClose);
  EXPECT_FALSE(f->isVisible());
}

TEST_F(Forms, AddRunAndStop)
{
  st_.waiting_program("door2", "door2");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  parts_->showProgramManager();
  ProgramManagerWindow *f = parts_->programManager();
  // The new entry is expected at index `before`, both in the list and in the supervisor.
  const int before = f->lstPrograms->count();

  click(f->cmdAdd);
  // Add's entry appears only after the list reloads, so the test waits for it.
  ASSERT_TRUE(wait_until([&] { return f->lstPrograms->count() == before + 1; }));
  EXPECT_EQ(f->lstPrograms->item(before)->text(), "New Program");
  EXPECT_EQ(f->lstPrograms->currentRow(), 0);  // the first entry, as after every reload
  // A reference held for the rest of the test; running() and row.id are read through it.
  SupervisedProgram &p = l_->supervisor().at(static_cast<std::size_t>(before));
  const int id = p.row.id;
  // A new program starts with no executable, no arguments and no path, and with both flags on.
  EXPECT_EQ(row(id), (std::vector<std::string>{"New Program", "", "", "true", "true", ""}));
  EXPECT_EQ(pgtest::scalar(st_.conn.get(), "SELECT machineid FROM managedprogram WHERE id = $1", {std::to_string(id)}),
            "1");

  // Not running: Run offered, Stop greyed.
  f->lstPrograms->setCurrentRow(before);
  // Gives the new program an executable that exists, so Run can start it.
  retype(f->txtPPath, "door2");
  EXPECT_TRUE(f->cmdRun->isEnabled() && f->cmdRun->isVisible());
  EXPECT_TRUE(!f->cmdStop->isEnabled() && f->cmdStop->isVisible());
  click(f->cmdRun);
  // Asserted with no wait: the click has already started the process by the time it returns.
  ASSERT_TRUE(p.running());
  EXPECT_FALSE(f->cmdRun->isEnabled());
  EXPECT_TRUE(f->cmdStop->isEnabled());
  // Its output comes into the window as it is read.
  ASSERT_TRUE(wait_until([&] { return f->txtOutput->toPlainText() == "door2 -v stationid=1\n"; }));
  ASSERT_TRUE(st_.wait_up("door2"));

  click(f->cmdStop);
  // Stopping ends asynchronously; Run comes back once the process has gone.
  ASSERT_TRUE(wait_until([&] { return f->cmdRun->isEnabled(); }));
  EXPECT_TRUE(st_.stopped("door2"));
  EXPECT_FALSE(f->cmdStop->isEnabled());
  // Stopped by hand: not started again, however long it waits.
  st_.clock.advance(60s);
  l_->pass();
  EXPECT_FALSE(p.running());

  // A program that cannot start: the message, and Run stays offered.
  retype(f->txtPPath, "missing");
  // The reply for the failure box is queued before the click that causes it.
  a_->then(QMessageBox::Ok);
  click(f->cmdRun);
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 1u; }));
  // The box gives the quoted full path, then the arguments, then the working folder.
  EXPECT_EQ(a_->seen[0].text.toStdString(),
            "Failed to create process: \"" + st_.dir.slash() + "missing\"  -v stationid=1 in " + st_.dir.slash() + ".");
  EXPECT_TRUE(wait_until([&] { return f->cmdRun->isEnabled(); }));
  EXPECT_FALSE(f->cmdStop->isEnabled());
}

TEST_F(Forms, TheRunningFrontEndIsNotTheWindowsToStartOrStop)
{
  st_.waiting_program("quillfrontend", "front");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  // In the launcher edition the first slot runs the front end, started at start-up.
  start(Edition::launcher);
  ASSERT_TRUE(l_->supervisor().at(0).running());
  parts_->showProgramManager();
  ProgramManagerWindow *f = parts_->programManager();
  EXPECT_EQ(f->lstPrograms->item(0)->text(), "Velmora");
  // Neither Run nor Stop is shown for the running front end.
  EXPECT_FALSE(f->cmdRun->isVisible());
  EXPECT_FALSE(f->cmdStop->isVisible());
  ASSERT_TRUE(st_.wait_up("front"));
  // The front end is stopped through the launcher itself, the only way this test offers.
  l_->stopProgram(0);
}

// A program that keeps failing is shown in red, with the reason as its tip.
TEST_F(Forms, AFailingProgramIsShownSo)
{
  // The program exits at once with status 1; its row runs on start and restarts on failure.
  st_.program("crash", "exit 1");
  st_.row("Crash", "crash", "", true, true);
  st_.conf();
  start(Edition::sidecar);
  parts_->showProgramManager();
  ProgramManagerWindow *f = parts_->programManager();
  SupervisedProgram &p = *find_program(*l_, "crash");
  // Each round waits until the exit is seen and a restart is pending, then moves the test clock on
  // 11 s and runs one pass to start it again. With the first start, that makes FAILING_STARTS
  // starts in all.
  for (int i = 1; i < FAILING_STARTS; ++i) {
    ASSERT_TRUE(wait_until([&] { return !p.running() && p.pending_restart; }));
    st_.clock.advance(11s);
    l_->pass();
  }
  ASSERT_TRUE(p.failing);
  // "Crash" is the list's second entry.
  QListWidgetItem *item = f->lstPrograms->item(1);
  EXPECT_EQ(item->text(), "Crash");
  EXPECT_EQ(item->foreground().color(), QColor(Qt::red));
  EXPECT_EQ(item->toolTip(), "Failing: started 5 times within 2 minutes");
  // The tray names the failing program in its tip and shows its status as not OK.
  EXPECT_EQ(l_->tray()->tool_tip(), "Velmora Launcher\nfailing: Crash");
  EXPECT_FALSE(l_->tray()->status_ok());
}

// --- the settings window ----------------------------------------------------------------

TEST_F(Forms, ConnectionTestStatus)
{
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  // The settings window is opened from the tray.
  choose(l_->tray()->item(TrayCommand::settings));
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(c->isVisible());
  EXPECT_EQ(c->objectName(), "frmConfig");
  EXPECT_EQ(c->windowTitle(), "Velmora Launcher Configuration");
  EXPECT_EQ(c->Frame1->title(), "Database Settings");
  EXPECT_EQ(c->txtPassword->echoMode(), QLineEdit::Password);
  // Opening tests the saved settings at once.
  ASSERT_TRUE(tested(c));
  EXPECT_EQ(c->lblStatus->text(), "Connection OK");
  EXPECT_TRUE(c->connectionTested());
  // The station id is taken from the saved settings.
  EXPECT_EQ(c->txtStationID->text(), "1");

  // An empty folder given as the server has no server socket in it, so that case gets "No
  // connection". The fresh database has no config table, so it counts as old.
  TempDir nowhere("launcher-no-server");
  pgtest::Database other = pgtest::fresh_database("launcher_forms_no_config");
  pgtest::exec(pgtest::connect(other).get(), "DROP TABLE config CASCADE");
  struct Case {
    std::string server, database, user;
    const char *status;
  };
  const std::string host = st_.db.cluster.socket_dir, user = st_.db.cluster.user;
  // Each case changes one field from the good settings. The last case restores them, so the
  // schema-version check that follows runs against the right database.
  const Case cases[] = {
      {nowhere.path().string(), st_.db.name, user, "No connection"},
      {host, st_.db.name, "nobody_of_ours", "Bad user/pass"},
      {host, "no_such_database", user, "Connection error"},
      {host, other.name, user, "Old database"},
      {host, st_.db.name, user, "Connection OK"},
  };
  for (const Case &k : cases) {
    c->txtServer->setText(QString::fromStdString(k.server));
    c->txtDatabase->setText(QString::fromStdString(k.database));
    c->txtUsername->setText(QString::fromStdString(k.user));
    // The password field is left untouched in every case.
    click(c->cmdTestConn);
    ASSERT_TRUE(tested(c));
    EXPECT_EQ(c->lblStatus->text().toStdString(), k.status) << k.server << " " << k.database << " " << k.user;
    // Only a good connection counts as tested.
    EXPECT_EQ(c->connectionTested(), std::string(k.status) == "Connection OK");
  }
  // With good settings but a config table carrying another schema version, the status is again
  // "Old database".
  st_.sql("UPDATE config SET schemaversion = 89");
  click(c->cmdTestConn);
  ASSERT_TRUE(tested(c));
  EXPECT_EQ(c->lblStatus->text(), "Old database");
  EXPECT_FALSE(c->connectionTested());
  EXPECT_TRUE(a_->seen.empty());  // the test never shows a box
}

TEST_F(Forms, AWrongPasswordIsBadUserPass)
{
  // A server that asks for passwords over TCP.
  pgtest::PrivateCluster cluster;
  {
    pgtest::Conn admin = pgtest::connect(cluster.velmora());
    const std::string hba = pgtest::scalar(admin.get(), "SHOW hba_file");
    write_file(hba, "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n", fs::perms(0600));
    // Reloading makes the new rules apply to new sessions.
    pgtest::exec(admin.get(), "SELECT pg_reload_conf()");
    pgtest::exec(admin.get(), "CREATE ROLE clerk LOGIN PASSWORD 'right'");
    // stranger has the same password as clerk but gets no SELECT on config. It can log in yet
    // still gets "Bad user/pass".
    pgtest::exec(admin.get(), "CREATE ROLE stranger LOGIN PASSWORD 'right'");
    pgtest::exec(admin.get(), "GRANT SELECT ON config TO clerk");
  }
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  parts_->showSettings();
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(tested(c));
  const std::string port = getenv("PGPORT");
  setenv("PGPORT", cluster.info().port.c_str(), 1);
  c->txtServer->setText("127.0.0.1");
  c->txtDatabase->setText("velmora");
  struct Case {
    const char *user, *password, *status;
  };
  for (const Case k : {Case{"clerk", "wrong", "Bad user/pass"}, Case{"clerk", "", "Bad user/pass"},
                       Case{"stranger", "right", "Bad user/pass"},  // may not read config
                       Case{"clerk", "right", "Connection OK"}}) {
    // Copies for the lambda and for the failure message.
    const std::string status = k.status, password = k.password;
    c->txtUsername->setText(k.user);
    c->txtPassword->setText(k.password);
    // pg_reload_conf takes effect at once for new sessions; allow a moment.
    EXPECT_TRUE(wait_until(
        [&] {
          // Each retry clicks Test again, until the status matches or 5 s pass.
          click(c->cmdTestConn);
          tested(c);
          return c->lblStatus->text().toStdString() == status;
        },
        5s))
        << k.user << " \"" << password << "\": " << c->lblStatus->text().toStdString();
  }
  setenv("PGPORT", port.c_str(), 1);
}

TEST_F(Forms, OkChecksTheStationIdAndTheSettingsBeforeWritingAnything)
{
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  parts_->showSettings();
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(tested(c));
  // The file as it is before OK, for comparing once the checks have refused it.
  const std::string conf = slurp(st_.dir.path() / "shell.conf");
  // Letters, too large and too small numbers, an exponent, two numbers, zero and a negative: each
  // is refused with the same critical box, and the window stays open.
  for (const char *bad : {"abc", "40000", "-32769", "1e3", "7;8", "0", "-5"}) {
    c->txtStationID->setText(bad);
    a_->then(QMessageBox::Ok);
    click(c->cmdOK);
    // The queued Ok is used up once the box has been shown and answered.
    ASSERT_TRUE(wait_until([&] { return !a_->seen.empty() && a_->replies.empty(); })) << bad;
    EXPECT_EQ(a_->seen.back().text, "The station id provided is invalid. The station id needs to be a number.");
    EXPECT_EQ(a_->seen.back().icon, QMessageBox::Critical);
    EXPECT_TRUE(c->isVisible());
  }
  c->txtStationID->setText("3");
  c->txtDatabase->setText("no_such_database");
  a_->then(QMessageBox::Ok);
  click(c->cmdOK);
  // The seven id boxes plus this one make eight.
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 8u; }));
  EXPECT_EQ(a_->seen.back().text, "The current database connection settings are incorrect.");
  // OK runs the connection test itself, and its result shows in the status label.
  EXPECT_EQ(c->lblStatus->text(), "Connection error");
  // The file is unchanged, byte for byte.
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"), conf);
}

TEST_F(Forms, OkWritesTheSettingsInTheirOrder)
{
  st_.row("Idle", "idle", "", false, false);
  // Besides the station id and printer lines, the file holds a comment line, an unknown key and a
  // pair of admin keys.
  st_.conf(
      "stationid = 1\nesc_printer = none\n# a note\nother = dropped\ndb_username_admin = au\n"
      "db_password_admin = ap\n");
  start(Edition::sidecar);
  ASSERT_TRUE(l_->running());
  parts_->showSettings();
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(tested(c));
  EXPECT_FALSE(c->chkEscPos->isChecked());
  EXPECT_FALSE(c->cmbPrinter->isEnabled());
  // The id " 007 " is saved as "7": the spaces and leading zeros are dropped, and the field shows
  // the result.
  c->txtStationID->setText(" 007 ");
  // An '=' in the password is written as typed.
  c->txtPassword->setText("s=cret");
  click(c->chkEscPos);
  EXPECT_TRUE(c->cmbPrinter->isEnabled());
  // No queue installed: a network printer is typed in.
  c->cmbPrinter->setEditText("socket://127.0.0.1:9100");
  a_->then(QMessageBox::Ok);
  click(c->cmdOK);
  ASSERT_TRUE(wait_until([&] { return !a_->seen.empty(); }));
  // Only the restart notice is shown.
  ASSERT_EQ(texts(), std::vector<std::string>{"Restart required for changes to take effect."});
  EXPECT_FALSE(c->isVisible());
  EXPECT_EQ(c->txtStationID->text(), "7");
  // The four database lines come first, in this order.
  const std::string head = "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = " + st_.db.name +
                           "\ndb_username = " + st_.db.cluster.user + "\ndb_password = s=cret\n";
  // The comment and the unknown key are dropped. Printer, station id and launcher follow, then the
  // admin pair.
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            head +
                "esc_printer = socket://127.0.0.1:9100\nstationid = 7\nlauncher = VelmoraSidecar\n"
                "db_password_admin = ap\ndb_username_admin = au\n");
  // In force from the next start only.
  EXPECT_EQ(l_->settings().stationid, "1");

  // Opened again, the window shows the running launcher's settings:
  // printing off, no password. Saved without a station id: no stationid
  // line.
  parts_->showSettings();
  ASSERT_TRUE(tested(c));
  EXPECT_FALSE(c->chkEscPos->isChecked());
  EXPECT_EQ(c->txtPassword->text(), "");
  c->txtStationID->setText("");
  a_->then(QMessageBox::Ok);
  click(c->cmdOK);
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 2; }));
  // Cutting the head at "db_password" keeps the first three lines. The empty password is still
  // written, and no stationid line is.
  EXPECT_EQ(slurp(st_.dir.path() / "shell.conf"),
            head.substr(0, head.find("db_password")) +
                "db_password = \nesc_printer = none\nlauncher = VelmoraSidecar\ndb_password_admin = ap\n"
                "db_username_admin = au\n");

  // A file that cannot be replaced (here a folder stands in its place).
  fs::remove(st_.dir.path() / "shell.conf");
  fs::create_directory(st_.dir.path() / "shell.conf");
  parts_->showSettings();
  // The folder cannot be replaced by a file, so OK reports missing rights and leaves the window
  // open.
  ASSERT_TRUE(tested(c));
  a_->then(QMessageBox::Ok);
  click(c->cmdOK);
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 3; }));
  EXPECT_EQ(texts().back(), "You do not have sufficient rights to modify these settings.");
  EXPECT_TRUE(c->isVisible());
}

TEST_F(Forms, PrintersAndTheOposWarning)
{
  st_.row("Bridge", "OPOS-bridge", "", true, false);  // not started: there is no such file
  st_.conf("stationid = 1\nesc_printer = office\n");
  // Two installed printers, "receipt" then "office"; the file names "office".
  start(Edition::sidecar, {"receipt", "office"});
  ASSERT_TRUE(l_->running());
  // Start-up compares with exact case, the window ignoring it.
  ASSERT_TRUE(wait_until([&] { return l_->escposEnabled() && a_->seen.size() == 1; }));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Failed to create process: \"" + st_.dir.slash() +
                                               "OPOS-bridge\"  -v stationid=1 in " + st_.dir.slash() + "."}));
  a_->then(QMessageBox::Ok);
  // The reply for the warning box that opening the window shows.
  parts_->showSettings();
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 2 && c->cmbPrinter->count() == 2; }));
  EXPECT_EQ(texts().back(),
            "EscPos and OPos cannot both be enabled at the same time. Disable one of these "
            "before using the Velmora POS system.");
  EXPECT_EQ(a_->seen.back().icon, QMessageBox::Critical);
  EXPECT_TRUE(c->chkEscPos->isChecked());
  // The installed printers are listed in the order given, and the saved one is selected.
  EXPECT_EQ(c->cmbPrinter->itemText(0), "receipt");
  EXPECT_EQ(c->cmbPrinter->currentText(), "office");
  for (QWidget *w : std::initializer_list<QWidget *>{c->lblPrinter, c->cmbPrinter, c->cmdTestPrint, c->cmdTestDrawer})
    EXPECT_TRUE(w->isEnabled());
  // Unchecking turns off every printer control except the checkbox itself.
  click(c->chkEscPos);
  for (QWidget *w : std::initializer_list<QWidget *>{c->lblPrinter, c->cmbPrinter, c->cmdTestPrint, c->cmdTestDrawer})
    EXPECT_FALSE(w->isEnabled());
  EXPECT_TRUE(c->chkEscPos->isEnabled());
}

// --- opened by start-up ------------------------------------------------------------------

TEST_F(Forms, StartUpThatCannotGoOnOpensTheSettingsAndOkStartsAgain)
{
  st_.row("Idle", "idle", "", false, false);
  // Nothing configured yet.
  write_file(st_.dir.path() / "shell.conf", "esc_printer = none\nstationid = 1\n", fs::perms(0600));
  start(Edition::sidecar);
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(c != nullptr && c->isVisible());
  // Start-up is held at the asking phase while the window waits.
  EXPECT_EQ(l_->phase(), Phase::asking);
  c->txtServer->setText(QString::fromStdString(st_.db.cluster.socket_dir));
  c->txtDatabase->setText(QString::fromStdString(st_.db.name));
  c->txtUsername->setText(QString::fromStdString(st_.db.cluster.user));
  click(c->cmdOK);
  // OK saves the typed settings and starts up again with them; no box appears.
  ASSERT_TRUE(wait_until([&] { return l_->running(); }));
  EXPECT_FALSE(c->isVisible());
  EXPECT_EQ(l_->settings().database.name, st_.db.name);
  EXPECT_TRUE(a_->seen.empty());
}

TEST_F(Forms, CancelWhenStartUpStillCannotGoOnEndsTheLauncher)
{
  st_.row("Idle", "idle", "", false, false);
  write_file(st_.dir.path() / "shell.conf",
             "db_host = " + st_.db.cluster.socket_dir + "\ndb_name = no_such_database\ndb_username = " +
                 st_.db.cluster.user + "\nesc_printer = none\nstationid = 1\n",
             fs::perms(0600));
  a_.reset();
  // Built by hand like start(), but without a printers hook.
  LauncherOptions o = st_.options(Edition::sidecar, true);
  l_ = std::make_unique<Launcher>(o);
  parts_ = std::make_unique<LauncherWindows>(*l_);
  a_ = std::make_unique<Answerer>(l_->dialogs());
  a_->then(QMessageBox::Ok);  // "Error connecting to database"
  ASSERT_TRUE(launcher_test::start(*l_));
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(c->isVisible());
  ASSERT_TRUE(tested(c));
  EXPECT_EQ(c->lblStatus->text(), "Connection error");
  a_->then(QMessageBox::Ok);  // the second start fails the same way
  click(c->cmdCancel);
  // Cancel tries one more start, which fails with a second box, and then ends the launcher.
  EXPECT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_EQ(a_->seen.size(), 2u);
  EXPECT_EQ(a_->seen[1].title, "Error connecting to database");
  EXPECT_FALSE(c->isVisible());
}

// A receipt printer chosen after the start-up's question is taken at once:
// the programs run on, and receipts print without a restart.
TEST_F(Forms, APrinterChosenAfterTheQuestionIsTakenAtOnce)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\n");  // never decided
  // Yes answers the one question start-up asks; the settings window then opens on its own.
  start(Edition::sidecar, {"receipt"}, {QMessageBox::Yes});
  ASSERT_TRUE(st_.wait_up("door"));
  SettingsWindow *c = parts_->settings();
  ASSERT_TRUE(wait_until([&] { return c->isVisible(); }));
  ASSERT_TRUE(tested(c));
  click(c->chkEscPos);
  c->cmbPrinter->setEditText("/dev/null");
  click(c->cmdOK);
  // Once the printer is taken, the launcher listens for notifications again.
  ASSERT_TRUE(wait_until([&] { return l_->escposEnabled() && l_->notifications()->listening(); }));
  // The edited printer is in force at once, and it is also written to the file.
  EXPECT_EQ(l_->settings().printer.printer, "/dev/null");
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("esc_printer = /dev/null"), std::string::npos);
  EXPECT_EQ(a_->seen.size(), 1u);  // no "Restart required"
  // The program keeps running throughout.
  EXPECT_FALSE(st_.stopped("door"));
}

// --- the tray's update request ---------------------------------------------------------------

TEST_F(Forms, UpdateOnRestartFromTheTray)
{
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::sidecar);
  // The reply for the update box.
  a_->then(QMessageBox::Ok);
  choose(l_->tray()->item(TrayCommand::update));
  ASSERT_TRUE(wait_until([&] { return !a_->seen.empty(); }));
  EXPECT_EQ(texts(), std::vector<std::string>{"Velmora needs to be closed for the update to begin."});
  EXPECT_EQ(a_->seen[0].icon, QMessageBox::Information);
  // Choosing update leaves a "doupdate" file in the station folder.
  EXPECT_TRUE(fs::exists(st_.dir.path() / "doupdate"));
}

}  // namespace
