// The about text and the tray without a display: no X server, no Qt GUI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "trayicon.h"

namespace {

const std::string kDescription =
    "Velmora Entravo\n\nThis software controls the contactless smartcard\nreader and records who "
    "uses it.\n";

TEST(TrayAbout, HealthBandsAtTheirEdges)
{
  struct Case {
    int successes;
    const char *health;
  };
  const Case cases[] = {
      {-100, "error"},
      {-21, "error"},
      {-20, "error?"},
      {-4, "error?"},
      {-3, "error??"},
      {2, "error??"},
      {3, "OK - Reader Detected"},
      {9, "OK - Reader Detected"},
      {10, "OK! - Reader Detected"},
      {100, "OK! - Reader Detected"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(ReaderHealth(c.successes), c.health) << c.successes;
}

TEST(TrayAbout, ModeNamesNeverIndexPastTheTable)
{
  EXPECT_STREQ(DoorModeName(0), "locked");
  EXPECT_STREQ(DoorModeName(1), "active");
  EXPECT_STREQ(DoorModeName(2), "unlocked");
  for (int bad : {-1, 3, 7, INT_MIN, INT_MAX})
    EXPECT_STREQ(DoorModeName(bad), "unknown") << bad;
}

TEST(TrayAbout, TextWithAndWithoutDisplayMirror)
{
  EXPECT_EQ(AboutText("7", 1, 10, "PRESENT CARD"),
            kDescription + "\n Door Number 7, active, OK! - Reader Detected\nPRESENT CARD");
  EXPECT_EQ(AboutText("12", 0, -20, nullptr), kDescription + "\n Door Number 12, locked, error?\n<>");
  // An unset door number reads as a printf of NULL would; a bad mode is named
  // as such rather than read from past the names.
  EXPECT_EQ(AboutText(nullptr, 9, 3, ""), kDescription + "\n Door Number (null), unknown, OK - Reader Detected\n");
}

// Captures what a file descriptor receives until text() is called.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd)
  {
    std::fflush(nullptr);
    char name[] = "/tmp/tray-capture-XXXXXX";
    int tmp = mkstemp(name);
    path_ = name;
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
  }
  ~Capture()
  {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text()
  {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore()
  {
    if (saved_ < 0)
      return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::string path_;
};

class TrayNoDisplay : public ::testing::Test {
 protected:
  void SetUp() override
  {
    for (const char *v : {"DISPLAY", "QT_QPA_PLATFORM"}) {
      if (const char *old = std::getenv(v))
        saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override
  {
    for (auto &[k, v] : saved_)
      setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(TrayNoDisplay, ProbeFindsNoDisplay)
{
  EXPECT_FALSE(DisplayAvailable());
  setenv("DISPLAY", ":31999", 1);  // nothing listens there
  EXPECT_FALSE(DisplayAvailable());
  // Another platform is Qt's business, not the X probe's.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_TRUE(DisplayAvailable());
}

TEST_F(TrayNoDisplay, EverythingIsHarmlessAndSaidOnce)
{
  int exits = 0;
  int about_asked = 0;
  std::string out;
  {
    Capture cap(1);
    TrayApplication gui("entravo");
    EXPECT_EQ(gui.app(), nullptr);
    TrayIcon tray(TrayVariant::entravo, [&] {
      ++about_asked;
      return AboutText("5", 2, 42, "WELCOME");
    });
    QObject::connect(&tray, &TrayIcon::exitRequested, [&] { ++exits; });
    EXPECT_FALSE(tray.gui());
    EXPECT_EQ(tray.display_fd(), -1);
    EXPECT_EQ(tray.icon(), nullptr);
    EXPECT_EQ(tray.menu(), nullptr);

    tray.pump();
    tray.AddTrayIcon();
    EXPECT_FALSE(tray.ShowPopupMenu());
    EXPECT_FALSE(tray.ShowPopupMenu(QPoint(3, 3)));
    tray.RemoveTrayIcon();
    tray.OnClose();
    tray.pump();

    // About... has no box to show: the text goes to standard error, and
    // nothing is left waiting for a box to close.
    std::string err;
    {
      Capture cap_err(2);
      EXPECT_TRUE(tray.OnCommand(TrayCommand::about));
      err = cap_err.text();
    }
    EXPECT_EQ(err, kDescription + "\n Door Number 5, unlocked, OK! - Reader Detected\nWELCOME\n");
    EXPECT_EQ(about_asked, 1);
    EXPECT_FALSE(tray.aboutBoxOpen());
    EXPECT_TRUE(tray.OnCommand(TrayCommand::about));
    EXPECT_EQ(about_asked, 2);
    EXPECT_EQ(exits, 0);

    EXPECT_TRUE(tray.OnCommand(TrayCommand::exit));
    EXPECT_EQ(exits, 1);
    out = cap.text();
  }
  EXPECT_EQ(out, NO_DISPLAY_MESSAGE);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// A Qt application without widgets cannot hold menus and message boxes:
// the tray stands aside as without a display.
TEST_F(TrayNoDisplay, ApplicationWithoutWidgetsGetsNoTray)
{
  int argc = 1;
  char name[] = "tray_unit_test";
  char *argv[] = {name, nullptr};
  QCoreApplication core(argc, argv);
  std::string out;
  {
    Capture cap(1);
    TrayApplication gui("entravo");
    EXPECT_EQ(gui.app(), nullptr);
    TrayIcon tray(TrayVariant::popup);
    EXPECT_FALSE(tray.gui());
    EXPECT_EQ(tray.objectName(), QStringLiteral("Popup systray icon"));
    std::string err;
    {
      Capture cap_err(2);
      tray.statusbox();
      err = cap_err.text();
    }
    EXPECT_EQ(err, std::string(POPUP_ABOUT) + "\n");
    out = cap.text();
  }
  EXPECT_EQ(out, NO_DISPLAY_MESSAGE);
}

}  // namespace
