// The connection monitor on a database server of the test's own, stopped and
// started again three times, with its notice windows on Qt's offscreen
// platform: one loss notice per outage with the count, the recovery notice,
// the popup notifier ended by name on each recovery (and started again by
// the supervision), the launcher's own subscriptions renewed at once; a
// server that hangs; and a notice left alone counting down its two hours.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include "launcher_test.h"
#include "windows.h"

namespace {

using namespace launcher_test;

// The diagnostic log's lines without their times, newest first.
std::vector<std::string> entries(const QString &log)
{
  std::vector<std::string> out;
  for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    out.push_back(line.mid(20).toStdString());  // "yyyy-MM-dd hh:mm:ss " before each
  return out;
}

// Runs a test of the monitor to its end; its outcome.
bool test(ConnectionMonitor &m)
{
  QSignalSpy tested(&m, &ConnectionMonitor::tested);
  m.testConnection();
  EXPECT_TRUE(wait_until([&] { return tested.count() >= 1; }, 20s));
  return !tested.isEmpty() && tested.first().first().toBool();
}

TEST(Monitor, ThreeOutagesAreCountedAndEachRecoveryRestartsThePopupNotifier)
{
  pgtest::PrivateCluster cluster;
  Station st("launcher_monitor", cluster);
  const LauncherOptions o = st.options(Edition::sidecar, true);
  fs::copy_file(SLEEPER_BIN, st.dir.path() / o.popup_program);
  st.row("Popup notifier", o.popup_program, "", true, true);
  st.conf("stationid = 1\nesc_printer = /dev/null\n");
  Launcher l(o);
  LauncherWindows windows(l);
  ASSERT_TRUE(start(l));
  ASSERT_TRUE(l.running());
  ASSERT_EQ(l.supervisor().size(), 2u);
  SupervisedProgram &popup = l.supervisor().at(1);
  ASSERT_TRUE(popup.running());
  ASSERT_TRUE(wait_until([&] { return l.notifications() && l.notifications()->listening(); }));

  // The first look at start-up connects the monitor and leaves the just
  // started notifier alone.
  ConnectionMonitor &m = l.monitor();
  ASSERT_TRUE(wait_until([&] { return !m.testing(); }));
  EXPECT_EQ(entries(m.debugText()), std::vector<std::string>{"Attempting database reconnect"});
  EXPECT_TRUE(test(m));
  EXPECT_EQ(entries(m.debugText()).front(), "Database test success");
  ASSERT_TRUE(wait_until([&] { return popup.processId() != 0; }));
  const pid_t first = static_cast<pid_t>(popup.processId());
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(windows.notices().empty());

  for (int outage = 1; outage <= 3; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    const pid_t before = static_cast<pid_t>(popup.processId());
    cluster.stop();
    EXPECT_FALSE(test(m));
    EXPECT_FALSE(test(m));  // still down: no second notice
    EXPECT_FALSE(m.databaseWasUp());
    EXPECT_EQ(m.outageCount(), outage);
    ASSERT_EQ(windows.notices().size(), static_cast<qsizetype>(2 * outage - 1));
    const NoticeWindow *lost = windows.notices().back();
    EXPECT_EQ(lost->noticeText->text(),
              "Database connection to Velmora server lost.  Please check your network connection");
    EXPECT_EQ(lost->notice2->text().toStdString(),
              "This has happened " + std::to_string(outage) + " time(s) since last restart");
    EXPECT_TRUE(lost->isVisible());
    EXPECT_TRUE(lost->windowTitle().startsWith("Velmora network activity as of "));
    EXPECT_TRUE(alive(before));

    cluster.start();
    EXPECT_TRUE(test(m));
    EXPECT_TRUE(m.databaseWasUp());
    ASSERT_EQ(windows.notices().size(), static_cast<qsizetype>(2 * outage));
    const NoticeWindow *back = windows.notices().back();
    EXPECT_EQ(back->noticeText->text(), "Velmora database connection recovered.");
    EXPECT_EQ(back->notice2->text().toStdString(),
              "This has happened " + std::to_string(outage) + " time(s) since last restart");
    // The launcher listens again at once, not 100 passes later.
    EXPECT_TRUE(wait_until([&] { return l.notifications()->listening(); }));

    // The notifier was ended by name, and its supervision starts it again
    // once more than 10 s have passed.
    ASSERT_TRUE(wait_until([&] { return !popup.running(); }));
    EXPECT_FALSE(alive(before));
    st.clock.advance(11s);
    l.pass();
    ASSERT_TRUE(popup.running());
    ASSERT_TRUE(wait_until([&] { return popup.processId() != 0; }));
    EXPECT_NE(popup.processId(), before);
    EXPECT_EQ(popup.restart_count, outage);
  }
  EXPECT_EQ(entries(m.debugText()).front(), "Attempting database reconnect");

  // A launcher that runs for months keeps only the newest lines.
  for (int i = 0; i < DEBUG_LOG_LINES + 5; ++i)
    ASSERT_TRUE(test(m));
  EXPECT_EQ(entries(m.debugText()), std::vector<std::string>(DEBUG_LOG_LINES, "Database test success"));
  ASSERT_NE(windows.debugWindow(), nullptr);
  EXPECT_EQ(windows.debugWindow()->debugText->toPlainText(), m.debugText());
  EXPECT_FALSE(windows.debugWindow()->isVisible());
  EXPECT_EQ(windows.debugWindow()->windowTitle(), "debug");
  EXPECT_EQ(windows.debugWindow()->objectName(), "debugForm");
  EXPECT_TRUE(stop_launcher(l));
}

// A server that stops answering (SIGSTOP) is a lost connection once the
// test's statement has had its time; the launcher goes on meanwhile.
TEST(Monitor, AServerThatHangsIsLostNotWaitedFor)
{
  pgtest::PrivateCluster cluster;
  Station st("launcher_monitor_hung", cluster);
  st.conf("stationid = 1\nesc_printer = none\n");
  Launcher l(st.options(Edition::sidecar));
  ASSERT_TRUE(start(l));
  ConnectionMonitor &m = l.monitor();
  ASSERT_TRUE(wait_until([&] { return !m.testing(); }));
  cluster.pause();
  QSignalSpy tested(&m, &ConnectionMonitor::tested);
  m.testConnection();
  // The launcher's passes go on while the test waits for its answer.
  for (int i = 0; i < 5; ++i) {
    l.pass();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_TRUE(m.testing());
  ASSERT_TRUE(wait_until([&] { return tested.count() == 1; }, 20s));
  EXPECT_FALSE(tested.first().first().toBool());
  EXPECT_EQ(m.outageCount(), 1);
  cluster.resume();
  EXPECT_TRUE(test(m));
  EXPECT_TRUE(stop_launcher(l));
}

TEST(Notice, CountsDownTwoHoursThenCloses)
{
  QPointer<NoticeWindow> n = new NoticeWindow("Velmora database connection recovered.", 2);
  n->show();
  EXPECT_EQ(n->secondsLeft(), 7200);
  EXPECT_EQ(n->objectName(), "frmNotice");
  EXPECT_EQ(n->okButton->objectName(), "Command1");
  EXPECT_EQ(n->countdown.objectName(), "Timer1");
  EXPECT_TRUE(n->countdown.isActive());
  EXPECT_EQ(n->countdown.interval(), 1000);
  EXPECT_EQ(n->countdownLabel->text(), "");
  n->tick();
  EXPECT_EQ(n->countdownLabel->text(), "Automatically closing this window in 119 minutes");
  for (int i = 2; i < 7200; ++i)
    n->tick();
  EXPECT_EQ(n->countdownLabel->text(), "Automatically closing this window in 0 minutes");
  EXPECT_TRUE(n->isVisible());
  n->tick();
  EXPECT_FALSE(n->isVisible());
  EXPECT_TRUE(wait_until([&] { return n.isNull(); }));

  // OK closes it at once.
  n = new NoticeWindow("Velmora database connection recovered.", 1);
  n->show();
  n->okButton->click();
  EXPECT_TRUE(wait_until([&] { return n.isNull(); }));
}

}  // namespace
