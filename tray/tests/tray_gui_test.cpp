// The tray under a real X server: Xvfb with trayer as the tray host, real
// clicks through xdotool, on trayhost (a loop like the door's around the
// tray, with the tray's log on its output). Screenshots go to
// $TRAY_TEST_OUTPUT/<test name>/.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tray_desktop::Child;
using tray_desktop::Desktop;
using tray_desktop::Window;

const std::string kHost = TRAYHOST_PATH;

// The value of `key=` in a line of trayhost's output (up to the next blank,
// or the quoted text).
std::string field(const std::string &line, const std::string &key)
{
  std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos)
    return "";
  at += key.size() + 2;
  if (line[at] == '"') {
    std::size_t end = key == "text" ? line.rfind('"') : line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  return line.substr(at, line.find(' ', at) - at);
}

// "X,Y,W,H" as a window, for clicking.
Window rect(const std::string &text)
{
  Window w;
  std::sscanf(text.c_str(), "%d,%d,%d,%d", &w.x, &w.y, &w.width, &w.height);
  return w;
}

// The number of a "pass N ..." line.
long pass_number(const std::string &line) { return std::atol(line.c_str() + 5); }

bool is_pass(const std::string &l) { return l.rfind("pass ", 0) == 0; }

std::string escaped(const std::string &text)
{
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class TrayGui : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(desk_.ok()) << "Xvfb did not start";
    work_ = desk_.dir() / "work";
    fs::create_directories(work_);
    const char *base = std::getenv("TRAY_TEST_OUTPUT");
    out_ = fs::path(base != nullptr ? base : "tray_gui_test.output") /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  Child *start_host(std::vector<std::string> args)
  {
    args.insert(args.begin(), kHost);
    Child *host = desk_.spawn(args, work_);
    EXPECT_TRUE(host->started());
    return host;
  }

  // Waits until the host has run `n` more passes after line index `from`
  // and returns the index of that pass line.
  std::size_t passes_after(Child *host, std::size_t from, long n)
  {
    long first = -1;
    std::size_t at = from;
    auto line = host->wait_for(
        [&](const std::string &l) {
          if (!is_pass(l))
            return false;
          if (first < 0)
            first = pass_number(l);
          return pass_number(l) >= first + n;
        },
        20s, from, &at);
    EXPECT_TRUE(line) << host->output();
    return at + 1;
  }

  Desktop desk_;
  fs::path work_, out_;
};

TEST_F(TrayGui, IconDocksAndExitFromTheMenuStopsTheLoopInOrder)
{
  ASSERT_TRUE(desk_.start_trayer());
  Child *host = start_host({"-v", "door_id=7"});
  ASSERT_TRUE(
      host->wait_line("tray gui=1 available=1 icon=built-in tip=\"Velmora Entravo\" "
                      "class=\"Velmora Entravo\" display_fd=socket",
                      20s))
      << host->output();

  auto icon = desk_.wait_docked("trayhost", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock in trayer";
  auto trayer = desk_.find_trayer();
  ASSERT_TRUE(trayer);
  EXPECT_GE(icon->x, trayer->x);
  EXPECT_LE(icon->x + icon->width, trayer->x + trayer->width);
  // Drawn, not a blank square: the door has frame, leaf, handle and reader.
  EXPECT_GT(desk_.painted_colours(*icon, 4), 3);
  desk_.screenshot(out_ / "docked-screen.png");
  desk_.screenshot(out_ / "docked-icon-x8.png", trayer, 8);

  std::size_t at = 0;
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(host->wait_line("menu open", 10s, 0, &at)) << host->output();
  host->wait_line("menu item=\"Exit\"", 5s, at);
  const auto &lines = host->lines();
  ASSERT_GT(lines.size(), at + 2);
  const std::string about = lines[at + 1], exit = lines[at + 2];
  EXPECT_NE(about.find("item=\"About...\" id=2000 default=1"), std::string::npos) << about;
  EXPECT_NE(exit.find("item=\"Exit\" id=2001 default=0"), std::string::npos) << exit;
  Window menu = rect(field(lines[at], "at"));
  desk_.screenshot(out_ / "menu-x4.png", Window{"", "", menu.x, menu.y, menu.width, menu.height}, 4);

  Window item = rect(field(exit, "at"));
  ASSERT_TRUE(desk_.click(item.center_x(), item.center_y(), 1));
  auto status = host->wait_exit(20s);
  ASSERT_TRUE(status) << host->output();
  EXPECT_EQ(*status, 0) << host->output();
  // The pass in which Exit was chosen ran to its end, then the loop stopped.
  std::size_t stopped = 0;
  ASSERT_TRUE(host->wait_line("stopped after", 0ms, 0, &stopped)) << host->output();
  ASSERT_GT(stopped, 0u);
  EXPECT_NE(host->lines()[stopped - 1].find("running=0"), std::string::npos);
  EXPECT_EQ(field(host->lines()[stopped - 1], "menu"), "0");
}

TEST_F(TrayGui, AboutBoxShowsTheDoorAndDoesNotStopTheLoop)
{
  ASSERT_TRUE(desk_.start_trayer());
  Child *host = start_host(
      {"--successes", "12", "--mirror", "PRESENT CARD", "--doormode", "2", "-v", "door_id=7", "-v", "debug_level=40"});
  auto icon = desk_.wait_docked("trayhost", 20s);
  ASSERT_TRUE(icon) << host->output();

  std::size_t at = 0;
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1, 2));
  auto box = host->wait_line("box title=", 10s, 0, &at);
  ASSERT_TRUE(box) << host->output();
  EXPECT_EQ(field(*box, "title"), "Velmora Entravo");
  EXPECT_EQ(field(*box, "icon"), "1");  // QMessageBox::Information
  EXPECT_EQ(field(*box, "ontop"), "1");
  EXPECT_EQ(field(*box, "modal"), "0");
  EXPECT_EQ(field(*box, "text"), escaped("Velmora Entravo\n\nThis software controls the contactless smartcard\nreader "
                                         "and records who uses it.\n\n Door Number 7, unlocked, OK! - Reader "
                                         "Detected\nPRESENT CARD"));
  // A real top-level X window with that title.
  EXPECT_EQ(desk_.find_named("Velmora Entravo").size(), 1u);

  // The loop keeps running while the box is open.
  std::size_t next = passes_after(host, at, 10);
  EXPECT_NE(host->lines()[next - 1].find("modal=1 menu=0 boxes=1"), std::string::npos) << host->lines()[next - 1];
  desk_.screenshot(out_ / "about-box.png");

  // A second double click and a right click reach the tray and change
  // nothing while it is open.
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1, 2));
  ASSERT_TRUE(host->wait_line("tray command 2000 ignored: the about box is open", 10s, next)) << host->output();
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 3));
  std::size_t refused = 0;
  ASSERT_TRUE(host->wait_line("tray menu not shown: the about box is open", 10s, next, &refused)) << host->output();
  std::size_t after = passes_after(host, refused, 3);
  for (std::size_t i = next; i < after; ++i) {
    const std::string &l = host->lines()[i];
    EXPECT_EQ(l.find("menu open"), std::string::npos) << l;
    EXPECT_EQ(l.find("box title="), std::string::npos) << l;
    if (is_pass(l)) {
      EXPECT_NE(l.find("modal=1 menu=0 boxes=1"), std::string::npos) << l;
    }
  }

  // OK closes it; then the menu opens again.
  Window ok = rect(field(*box, "ok"));
  ASSERT_GT(ok.width, 0);
  ASSERT_TRUE(desk_.click(ok.center_x(), ok.center_y(), 1));
  ASSERT_TRUE(host->wait_line("modal=0 menu=0 boxes=0", 10s, after)) << host->output();
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(host->wait_line("menu open", 10s, after)) << host->output();
  ASSERT_TRUE(desk_.key("Escape"));

  host->signal(SIGTERM);
  auto status = host->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << host->output();
}

TEST_F(TrayGui, IconDocksWhenTheTrayHostStartsLater)
{
  Child *host = start_host({});
  ASSERT_TRUE(host->wait_line("tray gui=1 available=0", 20s)) << host->output();
  passes_after(host, 0, 5);
  EXPECT_FALSE(desk_.find_docked("trayhost"));

  ASSERT_TRUE(desk_.start_trayer());
  auto icon = desk_.wait_docked("trayhost", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock once trayer ran";
  EXPECT_GT(desk_.painted_colours(*icon, 4), 3);

  host->signal(SIGTERM);
  auto status = host->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << host->output();
}

// The X server goes away under the loop (the desktop session ended): the
// loop goes on without a tray, says so once and still stops in order.
TEST_F(TrayGui, LoopOutlivesItsDisplay)
{
  ASSERT_TRUE(desk_.start_trayer());
  Child *host = start_host({});
  ASSERT_TRUE(desk_.wait_docked("trayhost", 20s)) << host->output();

  desk_.stop_server();
  std::size_t at = 0;
  ASSERT_TRUE(host->wait_line("The display has gone: running without a tray icon", 20s, 0, &at)) << host->output();
  std::size_t after = passes_after(host, at, 5);
  EXPECT_NE(host->lines()[after - 1].find("modal=0 menu=0 boxes=0 running=1"), std::string::npos)
      << host->lines()[after - 1];

  host->signal(SIGTERM);
  auto status = host->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << host->output();
  const std::string out = host->output();
  EXPECT_EQ(out.find("The display has gone"), out.rfind("The display has gone")) << out;
  EXPECT_NE(out.find("stopped after"), std::string::npos) << out;
}

TEST_F(TrayGui, PopupVariantUsesItsIconFileAndAboutBox)
{
  fs::copy_file(TRAY_POPUP_ICON, work_ / "popup.ico");
  ASSERT_TRUE(desk_.start_trayer());
  Child *host = start_host({"--popup"});
  ASSERT_TRUE(host->wait_line("icon=popup.ico tip=\"Popup Notifier\" class=\"Popup systray icon\"", 20s))
      << host->output();
  auto icon = desk_.wait_docked("trayhost", 20s);
  ASSERT_TRUE(icon);
  desk_.screenshot(out_ / "popup-docked-x8.png", desk_.find_trayer(), 8);

  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1, 2));
  auto box = host->wait_line("box title=", 10s);
  ASSERT_TRUE(box) << host->output();
  EXPECT_EQ(field(*box, "title"), "Popup Notifier");
  EXPECT_EQ(field(*box, "icon"), "1");
  EXPECT_EQ(field(*box, "text"), escaped("Velmora Popup Notifier\n\nThis software notifies you whenever a member "
                                         "enters the gym.\n"));

  host->signal(SIGTERM);
  auto status = host->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << host->output();
}

// No X server at all: the loop runs and stops as usual, and says once that
// there is no tray.
TEST(TrayNoDisplay, HostRunsAndStopsNormally)
{
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0)
      env.push_back(v);
  }
  auto dir = fs::temp_directory_path() / ("tray-nodisplay-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    Child host({kHost, "--passes", "5", "-v", "door_id=3"}, env, dir);
    auto status = host.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << host.output();
    const std::string out = host.output();
    const std::string said = "No display found: running without a tray icon\n";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
    EXPECT_NE(out.find("tray gui=0 available=0 icon=built-in tip=\"\" class=\"Velmora Entravo\" "
                       "display_fd=none"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pass 5 modal=0 menu=0 boxes=0 running=1"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped after 5 passes"), std::string::npos) << out;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
