// The demo station end to end: scripts/demo runs on this build tree with a
// private cluster, readersim and the real entravo. The tour must show each of
// its steps on the reader and at the door, and the demo must leave nothing
// running, whether the tour ends by itself or a Ctrl+C cuts it short.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tray_desktop.h"

namespace fs = std::filesystem;

namespace {

class Demo : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Short enough for the cluster's socket to live inside, and reachable by
    // the postgres user, so that every process of the demo names this folder.
    std::string tmpl = "/tmp/velmora-demo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    // Headless on purpose (the tray has its own tests), and a Ctrl+C that the
    // script may trap even when this program was started with SIGINT ignored.
    ::unsetenv("DISPLAY");
    std::signal(SIGINT, SIG_DFL);
  }

  void TearDown() override
  {
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }

  bool start(const std::vector<std::string> &extra)
  {
    std::vector<std::string> args = {DEMO_SCRIPT, "--pause", "0.2", "--build-dir", DEMO_BUILD_DIR, "--work", work_};
    args.insert(args.end(), extra.begin(), extra.end());
    return demo_.start("/bin/bash", args);
  }

  // Processes whose command line or working folder names the demo's folder:
  // the cluster, readersim, entravo and the demo's own helpers all do.
  std::vector<std::string> leftovers() const
  {
    std::vector<std::string> found;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid())
        continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (char &c : cmd)
        if (c == '\0')
          c = ' ';
      std::error_code ec;
      const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
      if (cmd.find(work_) != std::string::npos || (!ec && cwd.rfind(work_, 0) == 0))
        found.push_back(pid + " " + cmd);
    }
    return found;
  }

  // Nothing of the demo runs any more (given a moment for the kernel to
  // clear exiting processes), and its cluster and reader link are gone.
  void expect_nothing_left()
  {
    std::vector<std::string> left = leftovers();
    for (int i = 0; i < 30 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = leftovers();
    }
    EXPECT_TRUE(left.empty()) << "still running:\n" << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(work_ + "/pg/data")) << "the demo's cluster was left behind";
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ + "/reader"))) << "the reader's link was left behind";
    EXPECT_FALSE(fs::exists(work_ + "/reader-in.fifo"));
  }

  std::string work_;
  tooltest::ChildProcess demo_;
};

// The index of the first line from `from` on that starts with the door's tag
// and holds text, or -1. (The door prints some words without a line end, so a
// line may begin with another word.)
long door_line(const std::string &out, const std::string &text, long from = 0)
{
  std::size_t start = 0;
  for (long n = 0; start < out.size(); ++n) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos)
      end = out.size();
    const std::string line = out.substr(start, end - start);
    if (n >= from && line.rfind("[door]   ", 0) == 0 && line.find(text) != std::string::npos)
      return n;
    start = end + 1;
  }
  return -1;
}

// Each marker found after the one before it; the first missing one, or "".
std::string first_missing(const std::string &out, const std::vector<std::string> &markers)
{
  std::size_t at = 0;
  for (const std::string &m : markers) {
    std::size_t p = out.find(m, at);
    if (p == std::string::npos)
      return m;
    at = p + m.size();
  }
  return "";
}

TEST_F(Demo, OnceShowsEveryStepAndStopsEverything)
{
  ASSERT_TRUE(start({"--once"}));
  const int status = demo_.wait(300000);
  const std::string &out = demo_.out();
  ASSERT_EQ(status, 0) << out << demo_.err();

  EXPECT_EQ(first_missing(out,
                          {
                              "No desktop here (DISPLAY is not set): the front desk's popups need one",
                              "[reader] /dev/",  // the simulated reader's port
                              "[door]   entravo: settings from " + work_ + "/door/quill.conf",
                              "PRESENT CARD |  big text",
                              // an allowed card: welcome, name, relay
                              "1. A member who may enter",
                              "[reader] card 5E110A01 presented",
                              "|WELCOME        |",
                              "|Alice          |",
                              "[reader] relay ON for",
                              "[reader] card removed",
                              "|  PRESENT CARD |  big text",
                              "Logged for the front desk's popup: Alice Baker / Main entrance",
                              // refusals
                              "2. An expired member",
                              "[reader] beep 700 ms",
                              "|EXPIRED        |",
                              "|SEE RECEPTION  |",
                              "Chloe Dunn / EXPIRED",
                              "3. An unknown card",
                              "|UNKNOWN CARD   |",
                              "Card Mx5e110a99dc / UNKNOWN CARD",
                              // the remote opening
                              "4. The front desk opens the door",
                              "|     ENTER     |  big text",
                              "|  PRESENT CARD |  big text",
                              // the door modes
                              "5. The office locks the door",
                              "|   NO ACCESS   |  big text",
                              "|DOOR LOCKED    |",
                              "6. The office unlocks the door",
                              "|    WELCOME    |  big text",
                              "7. Back to normal",
                              "|  PRESENT CARD |  big text",
                              "The tour is over.",
                              // the orderly stop
                              "Stopping the door controller",
                              "|   NO ACCESS   |  big text",
                              "The door controller has stopped (exit status 0).",
                              "The reader simulator has stopped.",
                              "The database is stopped and removed.",
                              "Everything the demo started has stopped.",
                          }),
            "")
      << out;
  // The door's own lines come through a printer of their own, so only their
  // order among themselves is fixed: the first card's display program (four
  // rows) before the remote opening, and that before the stop.
  const long played = door_line(out, "ROWS=4 CMD=");
  EXPECT_GE(played, 0) << out;
  const long opened = door_line(out, "OPEN DOOR!", played + 1);
  EXPECT_GE(opened, 0) << out;
  EXPECT_GT(door_line(out, "DONE!!", opened + 1), opened) << out;
  EXPECT_EQ(out.find("SENDCMD:"), std::string::npos) << "the driver's command markers are left out";
  EXPECT_EQ(out.find("did not"), std::string::npos) << out;
  expect_nothing_left();
}

// With a desktop the demo runs as a workstation: the launcher starts the door
// controller and the front desk's popup notifier from the station's rows,
// every card's door message pops up, and all of it stops with the rest.
TEST_F(Demo, WithADesktopEveryCardPopsUp)
{
  tray_desktop::Desktop x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", x.runtime_dir().c_str(), 1);
  ASSERT_TRUE(start({"--once"}));
  const int status = demo_.wait(300000);
  ::unsetenv("DISPLAY");
  const std::string &out = demo_.out();
  ASSERT_EQ(status, 0) << out << demo_.err();

  const std::string shown = "The front desk's popup shows it on the desktop, with a sound.";
  EXPECT_EQ(
      first_missing(
          out, {"Starting the workstation launcher", "the door controller (entravo, door 1) and the popup notifier",
                "1. A member who may enter", "Alice Baker / Main entrance", shown, "2. An expired member",
                "Chloe Dunn / EXPIRED", shown, "3. An unknown card", "Card Mx5e110a99dc / UNKNOWN CARD", shown,
                "5. The office locks the door", "Alice Baker / DOOR LOCKED", shown, "The tour is over.",
                "The launcher has stopped (exit status 0).", "The database is stopped and removed."}),
      "")
      << out;
  EXPECT_EQ(out.find("did not"), std::string::npos) << out;
  expect_nothing_left();
}

TEST_F(Demo, CtrlCDuringACardStopsEverythingInOrder)
{
  ASSERT_TRUE(start({}));
  ASSERT_TRUE(demo_.read_until_contains("[reader] card 5E110A01 presented", 120000)) << demo_.out() << demo_.err();
  demo_.signal(SIGINT);
  const int status = demo_.wait(120000);
  const std::string &out = demo_.out();
  EXPECT_EQ(status, 130) << out << demo_.err();

  EXPECT_EQ(first_missing(
                out, {"[reader] card 5E110A01 presented", "Stopping the door controller", "|   NO ACCESS   |  big text",
                      "The door controller has stopped (exit status 0).", "The reader simulator has stopped.",
                      "The database is stopped and removed.", "Everything the demo started has stopped."}),
            "")
      << out;
  EXPECT_GE(door_line(out, "DONE!!"), 0) << out;
  EXPECT_EQ(out.find("2. An expired member"), std::string::npos) << "the tour went on after Ctrl+C\n" << out;
  expect_nothing_left();
}

}  // namespace
