// The connection monitor on a database server of the test's own, stopped and
// started again three times, with its notice windows on Qt's offscreen
// platform: one loss notice per outage with the count, the recovery notice,
// the popup notifier ended by name on each recovery (and started again by
// the supervision), the launcher's own subscriptions renewed at once; and a
// notice left alone counting down its two hours.
#include <gtest/gtest.h>

#include <QPointer>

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

TEST(Monitor, ThreeOutagesAreCountedAndEachRecoveryRestartsThePopupNotifier)
{
  pgtest::PrivateCluster cluster;
  Station st("launcher_monitor", cluster);
  const LauncherOptions o = st.options(Edition::sidecar, true);
  fs::copy_file(SLEEPER_BIN, st.dir.path() / o.popup_program);
  st.row("Popup notifier", o.popup_program, "", true, true);
  st.conf("stationid = 1\nesc_printer = /dev/null\n");
  Launcher l(o);
  LauncherWindows parts(l);
  l.launcherMain();
  ASSERT_TRUE(l.running());
  ASSERT_EQ(l.programs().size(), 2u);
  ManagedProgram &popup = l.programs()[1];
  ASSERT_TRUE(popup.running());

  // The first look at start-up connects the monitor and leaves the just
  // started notifier alone.
  ConnectionMonitor &m = parts.monitor;
  EXPECT_EQ(entries(m.debugText()), std::vector<std::string>{"Attempting database reconnect"});
  EXPECT_EQ(m.testConnection(), 0);
  EXPECT_EQ(entries(m.debugText()).front(), "Database test success");
  const pid_t first = static_cast<pid_t>(popup.process->processId());
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(m.notices().empty());

  for (int outage = 1; outage <= 3; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    const pid_t before = static_cast<pid_t>(popup.process->processId());
    cluster.stop();
    EXPECT_EQ(m.testConnection(), 1);
    EXPECT_EQ(m.testConnection(), 1);  // still down: no second notice
    EXPECT_FALSE(l.databaseWasUp());
    EXPECT_EQ(m.outageCount(), outage);
    ASSERT_EQ(m.notices().size(), static_cast<qsizetype>(2 * outage - 1));
    const NoticeWindow *lost = m.notices().back();
    EXPECT_EQ(lost->noticeText->text(),
              "Database connection to Velmora server lost.  Please check your network connection");
    EXPECT_EQ(lost->notice2->text().toStdString(),
              "This has happened " + std::to_string(outage) + " time(s) since last restart");
    EXPECT_TRUE(lost->isVisible());
    EXPECT_TRUE(lost->windowTitle().startsWith("Velmora network activity as of "));
    EXPECT_TRUE(alive(before));

    cluster.start();
    EXPECT_EQ(m.testConnection(), 0);
    EXPECT_TRUE(l.databaseWasUp());
    ASSERT_EQ(m.notices().size(), static_cast<qsizetype>(2 * outage));
    const NoticeWindow *back = m.notices().back();
    EXPECT_EQ(back->noticeText->text(), "Velmora database connection recovered.");
    EXPECT_EQ(back->notice2->text().toStdString(),
              "This has happened " + std::to_string(outage) + " time(s) since last restart");
    // The launcher listens again at once, not 100 passes later.
    EXPECT_TRUE(l.quilldb().connected(l.notifyHandle()));

    // The notifier was ended by name, and its supervision starts it again
    // once more than 10 s have passed.
    ASSERT_TRUE(wait_until([&] {
      l.supervise();
      return !popup.running();
    }));
    EXPECT_FALSE(alive(before));
    st.clock.advance(11s);
    l.supervise();
    ASSERT_TRUE(popup.running());
    EXPECT_NE(popup.process->processId(), before);
    EXPECT_EQ(popup.restart_count, outage);
  }
  EXPECT_EQ(entries(m.debugText()).front(), "Attempting database reconnect");

  // A launcher that runs for months keeps only the newest lines.
  for (int i = 0; i < DEBUG_LOG_LINES + 5; ++i)
    ASSERT_EQ(m.testConnection(), 0);
  EXPECT_EQ(entries(m.debugText()), std::vector<std::string>(DEBUG_LOG_LINES, "Database test success"));
  ASSERT_NE(m.debugWindow(), nullptr);
  EXPECT_EQ(m.debugWindow()->debugText->toPlainText(), m.debugText());
  EXPECT_FALSE(m.debugWindow()->isVisible());
  EXPECT_EQ(m.debugWindow()->windowTitle(), "debug");
  EXPECT_TRUE(stop_launcher(l));
}

TEST(Notice, CountsDownTwoHoursThenCloses)
{
  QPointer<NoticeWindow> n = new NoticeWindow("Velmora database connection recovered.", 2);
  n->show();
  EXPECT_EQ(n->secondsLeft(), 7200);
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
