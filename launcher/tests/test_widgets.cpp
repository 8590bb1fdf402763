// The launcher's boxes on Qt's offscreen platform: on top, modal to nothing,
// their answers arriving from the event loop; and the launcher's own
// questions on a fresh database, none of which holds the supervision, the
// receipts or a stop while it waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>

#include "answerer.h"
#include "launcher_test.h"

namespace {

using namespace launcher_test;

// --- the boxes on their own ------------------------------------------------------------

TEST(Boxes, OnTopModalToNothingAndAnsweredFromTheEventLoop)
{
  Dialogs d(true);
  Answerer a(d);
  a.then(QMessageBox::Ok);
  a.then(QMessageBox::Yes);
  a.then(QMessageBox::No);
  a.type("velmora");
  a.type("");
  std::vector<std::string> answers;
  QObject context;
  d.message("Could not start.", failureTitle("Permission denied\nsecond line"), BoxIcon::critical);
  d.ask("Keep?", &context, [&](bool yes) { answers.push_back(yes ? "yes" : "no"); });
  d.ask(
      "Configure now?", &context, [&](bool yes) { answers.push_back(yes ? "yes" : "no"); }, false);
  d.input("What is the executable name?", &context, [&](const QString &t) { answers.push_back(t.toStdString()); });
  d.input("What is the executable name?", &context, [&](const QString &t) { answers.push_back(t.toStdString()); });
  // Nothing waited: every box is up, none answered yet.
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(d.open(), 5);
  ASSERT_TRUE(wait_until([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"yes", "no", "velmora", ""}));
  ASSERT_EQ(a.seen.size(), 5u);
  for (const Seen &s : a.seen) {
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.onTop);
    EXPECT_FALSE(s.modal);
  }
  EXPECT_EQ(a.seen[0].title, "Velmora Launcher - Permission denied");
  EXPECT_EQ(a.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(a.seen[0].buttons, std::vector<QMessageBox::StandardButton>{QMessageBox::Ok});
  EXPECT_EQ(a.seen[1].icon, QMessageBox::Question);
  EXPECT_EQ(a.seen[1].buttons, (std::vector<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}));
  EXPECT_EQ(a.seen[1].defaultButton, QMessageBox::Yes);
  EXPECT_EQ(a.seen[2].defaultButton, QMessageBox::No);
  EXPECT_EQ(a.seen[3].title, "Velmora Launcher");
  EXPECT_EQ(a.seen[3].text, "What is the executable name?");
  EXPECT_TRUE(wait_until([&] { return d.open() == 0; }));
}

TEST(Boxes, AStopClosesThemUnanswered)
{
  Dialogs d(true);
  Answerer a(d);
  a.then(QMessageBox::NoButton, [&] { d.dismissAll(); });  // a stop comes while it waits
  int answered = 0;
  QObject context;
  d.ask(
      "Configure now?", &context, [&](bool) { ++answered; }, false);
  ASSERT_TRUE(wait_until([&] { return a.seen.size() == 1u && d.open() == 0; }));
  // From now on nothing is asked, and nothing answers.
  d.ask("Keep?", &context, [&](bool) { ++answered; });
  d.message("Gone.");
  for (int i = 0; i < 20; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(answered, 0);
}

// A message that comes again while the first is still open (a program that
// cannot start, every 11 s) is not piled up on screen.
TEST(Boxes, TheSameMessageIsNotShownTwiceAtOnce)
{
  Dialogs d(true);
  Answerer a(d);
  a.then(QMessageBox::NoButton);  // left open
  QSignalSpy said(&d, &Dialogs::said);
  d.message("Failed to create process: x", LAUNCHER_TITLE, BoxIcon::exclamation);
  d.message("Failed to create process: x", LAUNCHER_TITLE, BoxIcon::exclamation);
  d.message("Another one.");
  EXPECT_EQ(d.open(), 2);
  EXPECT_EQ(said.count(), 3);  // the log hears each
}

// --- the launcher's own questions --------------------------------------------------------

class LauncherBoxes : public ::testing::Test {
 protected:
  void make(Edition edition, std::vector<std::string> printers = {})
  {
    LauncherOptions o = st_.options(edition, true);
    o.printers = [printers] { return printers; };
    a_.reset();
    l_ = std::make_unique<Launcher>(o);
    a_ = std::make_unique<Answerer>(l_->dialogs());
    settings_ = std::make_unique<QSignalSpy>(l_.get(), &Launcher::settingsWanted);
  }
  void TearDown() override
  {
    if (l_ && !l_->hasEnded())
      stop_launcher(*l_);
  }
  QAction *exit() { return l_->tray()->item(TrayCommand::exit); }

  Station st_{"launcher_boxes"};
  std::unique_ptr<Launcher> l_;
  std::unique_ptr<Answerer> a_;
  std::unique_ptr<QSignalSpy> settings_;
};

TEST_F(LauncherBoxes, FrontEndEndedAndKeptOpen)
{
  st_.program("quillfrontend", "echo front; exit 0");
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  make(Edition::launcher);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(l_->running());
  ASSERT_TRUE(l_->tray()->iconShown());
  EXPECT_TRUE(exit()->isVisible());

  // "No": the supporting programs stay; Exit stays offered.
  a_->then(QMessageBox::No);
  ASSERT_TRUE(wait_until([&] {
    l_->pass();
    return l_->keepOpen();
  }));
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text, "Do you wish to quit all Velmora programs? (ie. Card Reader)");
  EXPECT_EQ(a_->seen[0].icon, QMessageBox::Question);
  EXPECT_TRUE(l_->running());
  EXPECT_TRUE(l_->exitVisible());
  // Asked once, not again while keep-open mode lasts.
  for (int i = 0; i < 5; ++i)
    l_->pass();
  EXPECT_EQ(a_->seen.size(), 1u);

  ASSERT_TRUE(st_.wait_up("door"));
  exit()->trigger();
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_FALSE(l_->tray()->iconShown());
}

// Nobody answers the question: the supervision goes on (a failed program is
// started again), receipts are printed, and a stop ends the launcher at once
// with the question closed unanswered.
TEST_F(LauncherBoxes, AnOpenQuestionHoldsNothing)
{
  st_.program("quillfrontend", "exit 0");
  st_.program("quick", "echo quick; exit 1");
  st_.row("Quick", "quick", "", true, true);
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  make(Edition::launcher);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return l_->escposEnabled() && l_->notifications()->listening(); }));
  a_->then(QMessageBox::NoButton);  // left unanswered
  ASSERT_TRUE(wait_until([&] {
    l_->pass();
    return a_->seen.size() == 1;
  }));
  EXPECT_EQ(a_->seen[0].text, "Do you wish to quit all Velmora programs? (ie. Card Reader)");
  SupervisedProgram &quick = *find_program(*l_, "quick");
  for (int restart = 1; restart <= 2; ++restart) {
    ASSERT_TRUE(wait_until([&] { return !quick.running() && quick.pending_restart; }));
    st_.clock.advance(11s);
    l_->pass();
    EXPECT_TRUE(quick.running()) << restart;
  }
  QSignalSpy printed(&l_->receipts(), &ReceiptPrinter::batchPrinted);
  st_.sql("INSERT INTO poscommands (stationid, device) VALUES (1, 2)");
  ASSERT_TRUE(wait_until([&] { return printed.count() == 1; }));
  EXPECT_EQ(l_->dialogs().open(), 1);
  l_->requestStop();
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_EQ(l_->exitStatus(), 0);
  EXPECT_EQ(l_->dialogs().open(), 0);
  EXPECT_FALSE(l_->keepOpen());
}

TEST_F(LauncherBoxes, StartedAgainWhileAQuestionWaits)
{
  // The front end ends at once the first time, and runs the second.
  st_.program("quillfrontend",
              "cd \"$(dirname \"$0\")\"\nif [ ! -f front.once ]; then touch front.once; exit 0; fi\n"
              "while [ ! -f front.quit ]; do sleep 0.05; done");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  make(Edition::launcher);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(l_->running());
  a_->then(QMessageBox::NoButton);
  ASSERT_TRUE(wait_until([&] {
    l_->pass();
    return !a_->seen.empty();
  }));
  EXPECT_EQ(a_->seen[0].text, "Do you wish to quit all Velmora programs? (ie. Card Reader)");
  // While the question about its end waits, the launcher is started again:
  // the front end is shown again at once, not when the question is answered.
  const fs::path other = st_.dir.path() / "VelmoraLauncher";
  fs::copy_file("/bin/sleep", other);
  qint64 pid = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(other.string()), {"60"}, {}, &pid));
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
  l_->anotherLauncherStarted();
  kill(static_cast<pid_t>(pid), SIGTERM);
  SupervisedProgram &front = l_->supervisor().at(0);
  EXPECT_TRUE(wait_until([&] { return front.running() && front.processId() != 0; }));
  EXPECT_FALSE(l_->keepOpen());
  EXPECT_FALSE(exit()->isVisible());
  EXPECT_EQ(a_->seen.size(), 1u);
  write_file(st_.dir.path() / "front.quit", "");
}

TEST_F(LauncherBoxes, ExitDuringAQuestionEndsTheLauncher)
{
  st_.program("quillfrontend", "exit 0");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  make(Edition::launcher);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(l_->running());
  // While the pass's question waits, the user picks Exit in the menu.
  a_->then(QMessageBox::NoButton, [&] { exit()->trigger(); });
  ASSERT_TRUE(wait_until([&] {
    l_->pass();
    return !a_->seen.empty();
  }));
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_FALSE(l_->keepOpen());  // the question went unanswered
  EXPECT_EQ(l_->dialogs().open(), 0);
}

TEST_F(LauncherBoxes, ShutdownAnsweredNoEndsTheSupportingPrograms)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  make(Edition::sidecar);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return l_->escposEnabled() && l_->notifications()->listening(); }));
  a_->then(QMessageBox::No);
  ASSERT_TRUE(st_.wait_up("door"));
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text, "Do you want to keep all supporting programs open?");
  EXPECT_EQ(a_->seen[0].title, "Velmora Launcher");
  EXPECT_TRUE(st_.stopped("door"));
}

TEST_F(LauncherBoxes, ExitEndsTheNamedProgramsWhoeverStartedThem)
{
  // A program of one of the Exit names that the launcher did not start.
  const std::string name = st_.options(Edition::sidecar).named_programs.front();
  const fs::path copy = st_.dir.path() / name;
  fs::copy_file("/bin/sleep", copy);
  qint64 stranger = 0;
  ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(copy.string()), {"60"}, {}, &stranger));
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  make(Edition::sidecar);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(l_->running());
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(stranger)); }));
  ASSERT_TRUE(st_.wait_up("door"));
  l_->tray()->ShowPopupMenu(QPoint(5, 5));
  ASSERT_TRUE(l_->tray()->menu()->isVisible());
  exit()->trigger();
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_FALSE(l_->tray()->iconShown());
  EXPECT_TRUE(wait_until([&] { return !alive(static_cast<pid_t>(stranger)); }));
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_EQ(l_->exitStatus(), 0);
}

TEST_F(LauncherBoxes, ReceiptPrinterNotDecidedYet)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\n");  // no esc_printer: never decided
  make(Edition::sidecar, {"receipt", "office"});
  a_->then(QMessageBox::No);
  ASSERT_TRUE(start(*l_));
  // The station runs while the question waits.
  EXPECT_TRUE(l_->running());
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 1; }));
  const Seen &q = a_->seen[0];
  EXPECT_EQ(q.text,
            "If you have a receipt Esc/Pos printer, would you like to configure it now?\r\n"
            "(Must be a specialised receipt printer. Just click on Launcher Settings in the "
            "system tray to do this at a later date.)");
  EXPECT_EQ(q.title, "Velmora Launcher");
  EXPECT_EQ(q.defaultButton, QMessageBox::No);
  EXPECT_TRUE(q.onTop);
  EXPECT_FALSE(l_->escposEnabled());
  ASSERT_TRUE(stop_launcher(*l_));

  // The file says "none" since that first start: no question any more.
  make(Edition::sidecar, {"receipt", "office"});
  ASSERT_TRUE(start(*l_));
  for (int i = 0; i < 30; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(a_->seen.empty());
  ASSERT_TRUE(stop_launcher(*l_));

  // Yes: the settings window, for the printer; the station runs.
  st_.conf("stationid = 1\n");
  make(Edition::sidecar, {"receipt"});
  a_->then(QMessageBox::Yes);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return settings_->count() == 1; }));
  EXPECT_EQ(settings_->first().first().value<SettingsReason>(), SettingsReason::printer);
  EXPECT_TRUE(l_->running());
}

// The configured printer is not there: the station starts all the same, the
// question comes, and No prints nothing this run.
TEST_F(LauncherBoxes, ConfiguredReceiptPrinter)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = kitchen\n");
  make(Edition::sidecar, {"receipt"});
  a_->then(QMessageBox::No);
  ASSERT_TRUE(start(*l_));
  EXPECT_TRUE(l_->running());
  ASSERT_TRUE(st_.wait_up("door"));
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() == 1 && !l_->escposEnabled(); }));
  EXPECT_EQ(a_->seen[0].text,
            "Configured printer does not exist on this machine. Would you like to set "
            "up a different printer?");
  EXPECT_EQ(a_->seen[0].defaultButton, QMessageBox::Yes);
  EXPECT_EQ(l_->notifications(), nullptr);
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("esc_printer = kitchen"), std::string::npos);
  ASSERT_TRUE(stop_launcher(*l_));

  // The printer is there: receipts are printed here, announced by
  // notifications.
  make(Edition::sidecar, {"office", "kitchen"});
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return l_->escposEnabled() && l_->notifications()->listening(); }));
  EXPECT_TRUE(a_->seen.empty());
}

// A stop while the printer's question waits ends the launcher in order: no
// settings window, and the stop is not lost.
TEST_F(LauncherBoxes, AStopDuringThePrinterQuestionEndsTheLauncher)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = kitchen\n");
  make(Edition::sidecar, {"receipt"});
  a_->then(QMessageBox::NoButton, [&] { l_->requestStop(); });
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(settings_->count(), 0);
  EXPECT_EQ(l_->exitStatus(), 0);
  EXPECT_TRUE(st_.stopped("door"));
}

TEST_F(LauncherBoxes, ProgramThatCannotStartAndTheRunFileQuestion)
{
  st_.row("Missing", "missing", "", true, true);
  st_.program("my-front", "exit 0");
  st_.conf();
  make(Edition::launcher);
  a_->type("my-front");
  a_->then(QMessageBox::Ok);
  ASSERT_TRUE(start(*l_));
  ASSERT_TRUE(wait_until([&] { return a_->seen.size() >= 2; }));
  EXPECT_EQ(a_->seen[0].text, "What is the executable name for your Velmora installation? (eg. velmora.exe)");
  EXPECT_EQ(a_->seen[1].text.toStdString(),
            "Failed to create process: \"" + st_.dir.slash() + "missing\"  -v stationid=1 in " + st_.dir.slash() + ".");
  EXPECT_EQ(a_->seen[1].icon, QMessageBox::Warning);
  ASSERT_TRUE(wait_until([&] { return slurp(st_.dir.path() / "run.sh").find("'my-front'") != std::string::npos; }));
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("\"$(dirname \"$0\")\"/'my-front' \"$@\""), std::string::npos);
}

}  // namespace
