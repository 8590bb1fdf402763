// The launcher's windows on Qt's offscreen platform: its message boxes (on
// top, modal, answerable), the tray menu and its items, and the launcher's
// answers to its own questions on a fresh database.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <deque>

#include "answerer.h"
#include "launcher_test.h"

namespace {

using namespace launcher_test;

// --- the boxes on their own ------------------------------------------------------------

TEST(Boxes, OnTopModalAndAnswerable)
{
  Dialogs d(true);
  Answerer a(d);
  a.then(QMessageBox::Ok);
  a.then(QMessageBox::Yes);
  a.then(QMessageBox::No);
  a.type("velmora");
  a.type("");
  d.message("Could not start.", failureTitle("Permission denied\nsecond line"), BoxIcon::critical);
  EXPECT_TRUE(d.ask("Keep?"));
  EXPECT_FALSE(d.ask("Configure now?", LAUNCHER_TITLE, false));
  EXPECT_EQ(d.input("What is the executable name?"), "velmora");
  EXPECT_EQ(d.input("What is the executable name?"), "");
  ASSERT_EQ(a.seen.size(), 5u);
  for (const Seen &s : a.seen) {
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.activeModal);
    EXPECT_TRUE(s.onTop);
    EXPECT_TRUE(s.applicationModal);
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
  EXPECT_EQ(d.open(), 0);
}

TEST(Boxes, AStopClosesThemWithTheirDefault)
{
  Dialogs d(true);
  Answerer a(d);
  a.then(QMessageBox::NoButton, [&] { d.closeAll(); });  // a stop comes while it waits
  EXPECT_FALSE(d.ask("Configure now?", LAUNCHER_TITLE, false));
  EXPECT_EQ(a.seen.size(), 1u);
  // From now on nothing waits for an answer.
  EXPECT_TRUE(d.ask("Keep?"));
  d.message("Gone.");
  EXPECT_EQ(a.seen.size(), 1u);
}

// --- the launcher's own questions --------------------------------------------------------

class LauncherBoxes : public ::testing::Test {
 protected:
  void start(Edition edition, std::vector<std::string> printers = {})
  {
    LauncherOptions o = st_.options(edition, true);
    o.printers = [printers] { return printers; };
    l_ = std::make_unique<Launcher>(o);
    a_ = std::make_unique<Answerer>(l_->dialogs());
  }

  Station st_{"launcher_boxes"};
  std::unique_ptr<Launcher> l_;
  std::unique_ptr<Answerer> a_;
};

TEST_F(LauncherBoxes, FrontEndEndedAndKeptOpen)
{
  st_.program("quillfrontend", "echo front; exit 0");
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf();
  start(Edition::launcher);
  l_->launcherMain();
  ASSERT_TRUE(l_->running());
  ASSERT_TRUE(l_->tray()->iconShown());
  EXPECT_TRUE(l_->tray()->item(TrayCommand::exit)->isVisible());

  // "No": the supporting programs stay; Exit stays offered.
  a_->then(QMessageBox::No);
  ASSERT_TRUE(wait_until([&] {
    l_->runPass();
    return l_->keepOpen();
  }));
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text, "Do you wish to quit all Velmora programs? (ie. Card Reader)");
  EXPECT_EQ(a_->seen[0].icon, QMessageBox::Question);
  EXPECT_TRUE(a_->seen[0].activeModal);
  EXPECT_TRUE(l_->running());
  EXPECT_TRUE(l_->exitVisible());
  // Asked once, not again while keep-open mode lasts.
  for (int i = 0; i < 5; ++i)
    l_->runPass();
  EXPECT_EQ(a_->seen.size(), 1u);

  ASSERT_TRUE(st_.wait_up("door"));
  l_->tray()->item(TrayCommand::exit)->trigger();
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_FALSE(l_->tray()->iconShown());
}

TEST_F(LauncherBoxes, StartedAgainWhileAQuestionWaits)
{
  // The front end ends at once the first time, and runs the second.
  st_.program("quillfrontend",
              "cd \"$(dirname \"$0\")\"\nif [ ! -f front.once ]; then touch front.once; exit 0; fi\n"
              "while [ ! -f front.quit ]; do sleep 0.05; done");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::launcher);
  l_->launcherMain();
  ASSERT_TRUE(l_->running());
  // While the question about its end waits, the launcher is started again:
  // the newcomer is told to end at once, not when the question is answered.
  const fs::path other = st_.dir.path() / "VelmoraLauncher";
  fs::copy_file("/bin/sleep", other);
  bool told = false;
  a_->then(QMessageBox::No, [&] {
    qint64 pid = 0;
    ASSERT_TRUE(QProcess::startDetached(QString::fromStdString(other.string()), {"60"}, {}, &pid));
    ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(pid)); }));
    l_->anotherLauncherStarted();
    told = wait_until([&] { return !alive(static_cast<pid_t>(pid)); });
  });
  ASSERT_TRUE(wait_until([&] {
    l_->runPass();
    return !a_->seen.empty();
  }));
  EXPECT_TRUE(told);
  EXPECT_EQ(a_->seen[0].text, "Do you wish to quit all Velmora programs? (ie. Card Reader)");
  // Kept open by the answer, then (after the pass) the front end is shown
  // again for the second start.
  ManagedProgram &front = l_->programs()[0];
  EXPECT_TRUE(wait_until([&] { return front.running(); }));
  EXPECT_FALSE(l_->keepOpen());
  EXPECT_FALSE(l_->tray()->item(TrayCommand::exit)->isVisible());
  EXPECT_EQ(a_->seen.size(), 1u);
  write_file(st_.dir.path() / "front.quit", "");
  EXPECT_TRUE(stop_launcher(*l_));
}

TEST_F(LauncherBoxes, ExitChosenDuringAQuestionWaitsForThePass)
{
  st_.program("quillfrontend", "exit 0");
  st_.row("Idle", "idle", "", false, false);
  st_.conf();
  start(Edition::launcher);
  l_->launcherMain();
  ASSERT_TRUE(l_->running());
  // While the pass asks, the user picks Exit in the menu: nothing happens
  // until the question is answered and the pass is over.
  a_->then(QMessageBox::No, [&] {
    l_->tray()->item(TrayCommand::exit)->trigger();
    EXPECT_TRUE(l_->running());
  });
  ASSERT_TRUE(wait_until([&] {
    l_->runPass();
    return !a_->seen.empty();
  }));
  EXPECT_TRUE(l_->keepOpen());
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
}

TEST_F(LauncherBoxes, ShutdownAnsweredNoEndsTheSupportingPrograms)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  start(Edition::sidecar);
  l_->launcherMain();
  ASSERT_TRUE(l_->escposEnabled());
  a_->then(QMessageBox::No);
  ASSERT_TRUE(st_.wait_up("door"));
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(wait_until([&] {
    l_->runPass();
    return l_->hasEnded();
  }));
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text, "Do you want to keep all supporting programs open?");
  EXPECT_EQ(a_->seen[0].title, "Velmora Launcher");
  EXPECT_TRUE(st_.stopped("door"));
}

TEST_F(LauncherBoxes, ANotificationsQuestionHoldsThePasses)
{
  st_.waiting_program("door", "door");
  st_.row("Door", "door", "", true, true);
  st_.conf("stationid = 1\nesc_printer = /dev/null\n");
  start(Edition::sidecar);
  l_->launcherMain();
  ASSERT_TRUE(st_.wait_up("door"));
  // Taken from the socket as it arrives, not by a pass; while its question
  // waits, a pass that comes due waits too.
  QSignalSpy output(l_.get(), &Launcher::programOutput);
  a_->then(QMessageBox::Yes, [&] {
    l_->runPass();
    EXPECT_EQ(output.count(), 0);
  });
  st_.sql("NOTIFY shutdown");
  ASSERT_TRUE(wait_until([&] { return l_->keepOpen(); }));
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text, "Do you want to keep all supporting programs open?");
  l_->runPass();
  EXPECT_EQ(output.count(), 1);  // the door's first words, read by the pass
  EXPECT_TRUE(stop_launcher(*l_));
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
  start(Edition::sidecar);
  l_->launcherMain();
  ASSERT_TRUE(l_->running());
  ASSERT_TRUE(wait_until([&] { return alive(static_cast<pid_t>(stranger)); }));
  ASSERT_TRUE(st_.wait_up("door"));
  l_->tray()->ShowPopupMenu(QPoint(5, 5));
  ASSERT_TRUE(l_->tray()->menu()->isVisible());
  l_->tray()->item(TrayCommand::exit)->trigger();
  ASSERT_TRUE(wait_until([&] { return l_->hasEnded(); }));
  EXPECT_FALSE(l_->tray()->iconShown());
  EXPECT_TRUE(wait_until([&] { return !alive(static_cast<pid_t>(stranger)); }));
  EXPECT_TRUE(st_.stopped("door"));
  EXPECT_EQ(l_->exitStatus(), 0);
}

TEST_F(LauncherBoxes, ReceiptPrinterNotDecidedYet)
{
  st_.row("Idle", "idle", "", false, false);
  st_.conf("stationid = 1\n");  // no esc_printer: never decided
  start(Edition::sidecar, {"receipt", "office"});
  a_->then(QMessageBox::No);
  l_->launcherMain();
  ASSERT_EQ(a_->seen.size(), 1u);
  const Seen &q = a_->seen[0];
  EXPECT_EQ(q.text,
            "If you have a receipt Esc/Pos printer, would you like to configure it now?\r\n"
            "(Must be a specialised receipt printer. Just click on Launcher Settings in the "
            "system tray to do this at a later date.)");
  EXPECT_EQ(q.title, "Velmora Launcher");
  EXPECT_EQ(q.defaultButton, QMessageBox::No);
  EXPECT_TRUE(q.onTop && q.activeModal);
  EXPECT_TRUE(l_->running());
  EXPECT_FALSE(l_->escposEnabled());
  ASSERT_TRUE(stop_launcher(*l_));

  // The file says "none" since that first start: no question any more.
  start(Edition::sidecar, {"receipt", "office"});
  l_->launcherMain();
  EXPECT_TRUE(a_->seen.empty());
  ASSERT_TRUE(stop_launcher(*l_));

  // Yes: the settings window instead of the start.
  st_.conf("stationid = 1\n");
  start(Edition::sidecar, {"receipt"});
  QSignalSpy settings(l_.get(), &Launcher::settingsWanted);
  a_->then(QMessageBox::Yes);
  l_->launcherMain();
  EXPECT_EQ(settings.count(), 1);
  EXPECT_FALSE(l_->running());
}

TEST_F(LauncherBoxes, ConfiguredReceiptPrinter)
{
  st_.row("Idle", "idle", "", false, false);
  st_.conf("stationid = 1\nesc_printer = kitchen\n");
  start(Edition::sidecar, {"receipt"});
  a_->then(QMessageBox::No);
  l_->launcherMain();
  ASSERT_EQ(a_->seen.size(), 1u);
  EXPECT_EQ(a_->seen[0].text,
            "Configured printer does not exist on this machine. Would you like to set "
            "up a different printer?");
  EXPECT_EQ(a_->seen[0].defaultButton, QMessageBox::Yes);
  EXPECT_TRUE(l_->running());
  EXPECT_FALSE(l_->escposEnabled());
  EXPECT_EQ(l_->notifyHandle(), 0);
  EXPECT_NE(slurp(st_.dir.path() / "shell.conf").find("esc_printer = kitchen"), std::string::npos);
  ASSERT_TRUE(stop_launcher(*l_));

  // The printer is there: receipts are printed here, announced by
  // notifications.
  start(Edition::sidecar, {"office", "kitchen"});
  l_->launcherMain();
  EXPECT_TRUE(a_->seen.empty());
  EXPECT_TRUE(l_->escposEnabled());
  EXPECT_NE(l_->notifyHandle(), 0);
  ASSERT_TRUE(stop_launcher(*l_));
}

TEST_F(LauncherBoxes, ProgramThatCannotStartAndTheRunFileQuestion)
{
  st_.row("Missing", "missing", "", true, true);
  st_.program("my-front", "exit 0");
  st_.conf();
  start(Edition::launcher);
  a_->then(QMessageBox::Ok);
  a_->type("my-front");
  l_->launcherMain();
  ASSERT_GE(a_->seen.size(), 2u);
  EXPECT_EQ(a_->seen[0].text.toStdString(),
            "Failed to create process: \"" + st_.dir.slash() + "missing\"  -v stationid=1 in " + st_.dir.slash() + ".");
  EXPECT_EQ(a_->seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(a_->seen[1].text, "What is the executable name for your Velmora installation? (eg. velmora.exe)");
  EXPECT_NE(slurp(st_.dir.path() / "run.sh").find("\"$(dirname \"$0\")\"/'my-front' \"$@\""), std::string::npos);
  EXPECT_TRUE(stop_launcher(*l_));
}

}  // namespace
