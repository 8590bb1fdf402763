// The real popup program end to end: its own Xvfb, a database of the
// sandbox cluster (or a private cluster it restarts), door messages written
// as the database side writes them. What it shows is looked at in the X
// tree (window geometry) and in the screen's pixels; what it plays, in the
// samples of SDL's disk driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "doormsg.h"
#include "pgtest.hpp"
#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using popup_test::DoorMsg;
using popup_test::insert;
using tray_desktop::Child;
using tray_desktop::Desktop;
using tray_desktop::Window;

const std::string kPopup = POPUP_PATH;
// The working directory in which the default font, icons and sounds are found.
const fs::path kBuildDir = VELMORA_BINARY_DIR;

std::size_t count(const std::string &text, const std::string &what)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

std::string read_file(const fs::path &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(desk_.ok()) << "Xvfb did not start";
    desk_.set_env("QUILL_CONF=" + (desk_.dir() / "absent.conf").string());
  }

  void use(const pgtest::Database &db)
  {
    db_ = db;
    conn_ = pgtest::connect(db);
  }

  // Starts popup on the database and waits until its first fetch is done.
  Child *start(const std::vector<std::string> &settings, const std::vector<std::string> &env = {})
  {
    std::vector<std::string> args = {kPopup};
    for (const std::string &s : popup_test::popup_settings(db_))
      args.insert(args.end(), {"-v", s});
    for (const std::string &s : settings)
      args.insert(args.end(), {"-v", s});
    Child *p = desk_.spawn(args, kBuildDir, env);
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(p->wait_line("got 0 rows", 60s)) << p->output();
    return p;
  }

  // The first door message after start only sets the last id.
  void prime(Child *p)
  {
    insert(conn_.get(), DoorMsg{});
    std::size_t at = 0;
    ASSERT_TRUE(p->wait_line("got 1 rows", 20s, 0, &at)) << p->output();
    // A few frames later there is still nothing on screen.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(popups().empty());
    EXPECT_EQ(p->output().find("Opperating Mode"), std::string::npos);
  }

  // The popups on screen, top first.
  std::vector<Window> popups()
  {
    std::vector<Window> out;
    for (const Window &w : desk_.find_named("Popup Notifier"))
      if (desk_.viewable(w))
        out.push_back(w);
    std::sort(out.begin(), out.end(), [](const Window &a, const Window &b) { return a.y < b.y; });
    return out;
  }

  std::vector<Window> wait_popups(std::size_t n, std::chrono::milliseconds timeout = 20s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<Window> ws = popups();
    while (ws.size() != n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      ws = popups();
    }
    return ws;
  }

  // The screen's pixels of a window, RGB rows from the top.
  std::string pixels(const Window &w)
  {
    const fs::path file = desk_.dir() / "grab.rgb";
    fs::remove(file);
    desk_.sh("xwd -root -silent | convert xwd:- -crop " + std::to_string(w.width) + "x" + std::to_string(w.height) +
             "+" + std::to_string(w.x) + "+" + std::to_string(w.y) + " +repage -depth 8 rgb:'" + file.string() + "'");
    return read_file(file);
  }

  // Right-clicks the tray icon and clicks Exit, the lower of the menu's two
  // items; false when no menu came up.
  bool exit_from_tray(const Window &icon)
  {
    const std::vector<Window> before = desk_.top_level_viewable();
    if (!desk_.click(icon.center_x(), icon.center_y(), 3))
      return false;
    for (int i = 0; i < 50; ++i) {
      for (const Window &w : desk_.top_level_viewable())
        if (std::none_of(before.begin(), before.end(), [&](const Window &b) { return b.id == w.id; }))
          return desk_.click(w.center_x(), w.y + w.height * 3 / 4);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Exit status 0 and the last words of the orderly stop.
  static void expect_stopped_in_order(Child *p)
  {
    EXPECT_EQ(p->wait_exit(20s), 0) << p->output();
    const std::string out = p->output();
    const std::string last = "End of loop, shutting down";
    EXPECT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) << out;
  }

  Desktop desk_;
  pgtest::Database db_;
  pgtest::Conn conn_;
};

class SandboxNotifier : public Notifier {
 protected:
  void SetUp() override
  {
    Notifier::SetUp();
    use(pgtest::fresh_database("popup_gui"));
  }
};

TEST_F(SandboxNotifier, SecondMessageShowsAtTheConfiguredSpotInItsColours)
{
  Child *p = start({"window_pos_x=30", "window_pos_y=40", "popup_display_time=60000"});
  prime(p);

  DoorMsg m;
  m.message = "Magenta Member";
  m.colour = "FF00FF";
  m.message2 = "Cyan Door";
  m.colour2 = "00ffff";
  const int id = insert(conn_.get(), m);
  std::vector<Window> ws = wait_popups(1);
  ASSERT_EQ(ws.size(), 1u) << p->output();
  EXPECT_EQ(ws[0].x, 30);
  EXPECT_EQ(ws[0].y, 40);
  ASSERT_TRUE(p->wait_line("id=" + std::to_string(id) + " mMagenta Member", 10s)) << p->output();
  // Past its fade-in (1.1 fade units) the popup is no longer redrawn.
  std::this_thread::sleep_for(1s);
  desk_.screenshot(desk_.dir() / "colours.png");

  // The text colours are on screen: the first line's magenta above the
  // second line's cyan.
  const std::string px = pixels(ws[0]);
  ASSERT_EQ(px.size(), static_cast<std::size_t>(ws[0].width * ws[0].height * 3));
  long magenta = 0, cyan = 0, magenta_y = 0, cyan_y = 0;
  for (int y = 0; y < ws[0].height; ++y)
    for (int x = 0; x < ws[0].width; ++x) {
      const auto *c = reinterpret_cast<const unsigned char *>(&px[(static_cast<std::size_t>(y) * ws[0].width + x) * 3]);
      if (c[0] > 200 && c[1] < 60 && c[2] > 200) {
        ++magenta;
        magenta_y += y;
      } else if (c[0] < 60 && c[1] > 200 && c[2] > 200) {
        ++cyan;
        cyan_y += y;
      }
    }
  EXPECT_GT(magenta, 30);
  EXPECT_GT(cyan, 30);
  if (magenta > 0 && cyan > 0) {
    EXPECT_LT(magenta_y / magenta, cyan_y / cyan);
  }
}

TEST_F(SandboxNotifier, PopupsStackRetireOnAClickAndTheFreedSpotIsTakenAgain)
{
  Child *p = start({"popup_display_time=60000"});
  prime(p);

  // Alice's 64 x 80 photo shown 100 high: three popups of height 100.
  DoorMsg alice;
  alice.memberid = "1";
  for (int i = 0; i < 3; ++i)
    insert(conn_.get(), alice);
  std::vector<Window> ws = wait_popups(3);
  ASSERT_EQ(ws.size(), 3u) << p->output();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ws[i].x, 10);
    EXPECT_EQ(ws[i].y, 10 + 110 * static_cast<int>(i));
    EXPECT_EQ(ws[i].height, 100);
  }

  // A click on the middle one while it still fades in: it goes once the
  // fade is done, the others stay.
  ASSERT_TRUE(desk_.click(ws[1].center_x(), ws[1].center_y()));
  // The click did not give it the keyboard.
  const std::optional<std::string> focus = desk_.sh("xdotool getwindowfocus -f 2>/dev/null");
  ASSERT_TRUE(focus);
  EXPECT_NE(std::stoul(*focus), std::stoul(ws[1].id, nullptr, 16));
  ASSERT_TRUE(p->wait_line("Windows Shown 1", 10s)) << p->output();
  std::vector<Window> left = wait_popups(2);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].y, 10);
  EXPECT_EQ(left[1].y, 230);

  insert(conn_.get(), alice);
  ws = wait_popups(3);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[1].y, 120);
}

TEST_F(SandboxNotifier, PopupsRetireAfterTheDisplayTime)
{
  Child *p = start({"popup_display_time=1200"});
  prime(p);
  for (int i = 0; i < 2; ++i)
    insert(conn_.get(), DoorMsg{});
  // Both were up; both go on time, counted.
  ASSERT_TRUE(p->wait_line("Windows Shown 2", 20s)) << p->output();
  EXPECT_TRUE(wait_popups(0).empty());
  EXPECT_EQ(count(p->output(), "Windows Shown "), 2u);
}

// With stacking off a new popup takes the place of the one shown, which
// goes without being counted.
TEST_F(SandboxNotifier, WithoutStackingANewPopupReplacesTheOld)
{
  Child *p = start({"stackingdisabled=yes", "popup_display_time=60000"});
  prime(p);
  DoorMsg a, b;
  a.message = "First";
  b.message = "Second";
  insert(conn_.get(), a);
  ASSERT_EQ(wait_popups(1).size(), 1u) << p->output();
  insert(conn_.get(), b);
  ASSERT_TRUE(p->wait_line("id=", 10s, p->lines().size() - 1)) << p->output();
  std::this_thread::sleep_for(500ms);
  const std::vector<Window> ws = wait_popups(1);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].y, 10);
  EXPECT_EQ(count(p->output(), "Windows Shown"), 0u);
}

TEST_F(SandboxNotifier, AnIgnoredDoorShowsNothing)
{
  Child *p = start({"doorignore[1]=7", "popup_display_time=60000"});
  prime(p);
  DoorMsg pool;
  pool.doorid = "7";
  insert(conn_.get(), pool);
  ASSERT_TRUE(p->wait_line("Door set to be ignored", 20s)) << p->output();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(popups().empty());
  insert(conn_.get(), DoorMsg{});
  EXPECT_EQ(wait_popups(1).size(), 1u);
}

TEST_F(SandboxNotifier, AMessagesSoundReallyPlays)
{
  const fs::path capture = desk_.dir() / "audio.raw";
  Child *p = start({"soundenabled=1", "soundwave[1]=popup/sounds/welcome.wav", "soundwave[2]=popup/sounds/refused.wav"},
                   {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + capture.string()});
  ASSERT_NE(p->output().find("Sound enabled.\n"), std::string::npos) << p->output();
  prime(p);
  // The device runs: silence so far.
  std::string before = read_file(capture);
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before.find_first_not_of('\0'), std::string::npos);

  insert(conn_.get(), DoorMsg{});  // sound "1"
  ASSERT_TRUE(p->wait_line("message Main entrance", 20s)) << p->output();
  // The wave's own samples come out of the mixer unchanged.
  const std::string wave = read_file(kBuildDir / "popup/sounds/welcome.wav").substr(44);
  ASSERT_GT(wave.size(), 1000u);
  const std::string start_of_tone = wave.substr(wave.find_first_not_of('\0'), 400);
  std::string after;
  for (int i = 0; i < 50 && after.find(start_of_tone) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    after = read_file(capture);
  }
  EXPECT_NE(after.find(start_of_tone), std::string::npos) << "the welcome tone was not played";
}

TEST_F(SandboxNotifier, ShutdownEndsTheProgramWithPopupsUp)
{
  Child *p = start({"popup_display_time=60000"});
  prime(p);
  insert(conn_.get(), DoorMsg{});
  ASSERT_EQ(wait_popups(1).size(), 1u);
  pgtest::exec(conn_.get(), "NOTIFY shutdown");
  expect_stopped_in_order(p);
  EXPECT_NE(p->output().find("ASYNC NOTIFY of 'shutdown'"), std::string::npos) << p->output();
}

TEST_F(Notifier, SurvivesTheDatabaseRestartedInTheMiddle)
{
  pgtest::PrivateCluster cluster;
  use(cluster.fresh_database("popup_gui"));
  Child *p = start({"popup_display_time=60000"});
  prime(p);
  conn_.reset();
  cluster.stop();
  ASSERT_TRUE(p->wait_line("Connection to database '" + db_.name + "' failed", 30s)) << p->output();
  cluster.start();
  conn_ = pgtest::connect(db_);
  DoorMsg m;
  m.message = "Back again";
  const int id = insert(conn_.get(), m);
  ASSERT_EQ(wait_popups(1, 40s).size(), 1u) << p->output();
  ASSERT_TRUE(p->wait_line("id=" + std::to_string(id) + " mBack again", 10s));
  insert(conn_.get(), DoorMsg{});
  EXPECT_EQ(wait_popups(2).size(), 2u);
  EXPECT_EQ(count(p->output(), "id=" + std::to_string(id) + " "), 1u);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(30s), 0);
  conn_.reset();
}

// The popup variant of the tray: it docks, its about box tells what the
// notifier is, and Exit from its menu ends the program in order.
TEST_F(SandboxNotifier, TrayDocksShowsItsAboutBoxAndExitsInOrder)
{
  ASSERT_TRUE(desk_.start_trayer());
  Child *p = start({"debug_level=40"});
  auto icon = desk_.wait_docked("popup", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock";

  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1, 2));
  ASSERT_TRUE(
      p->wait_line("about box shown: Velmora Popup Notifier\\n\\nThis software notifies you "
                   "whenever a member enters the gym.",
                   10s))
      << p->output();
  std::vector<Window> boxes = wait_popups(1);
  ASSERT_EQ(boxes.size(), 1u);  // titled "Popup Notifier" like the popups
  ASSERT_TRUE(desk_.key_to(boxes[0], "Return"));
  ASSERT_TRUE(p->wait_line("about box closed", 10s)) << p->output();

  ASSERT_TRUE(exit_from_tray(*icon)) << "no menu on screen";
  ASSERT_TRUE(p->wait_line("tray menu shown: \"About...\" 2000 default, \"Exit\" 2001", 10s)) << p->output();
  expect_stopped_in_order(p);
}

// While the database is away the notifier keeps trying to connect; its
// tray still answers, and Exit stops it in order.
TEST_F(SandboxNotifier, TrayExitWorksWhileTheDatabaseIsAway)
{
  ASSERT_TRUE(desk_.start_trayer());
  std::vector<std::string> args = {kPopup,
                                   "-v",
                                   "db_host=" + db_.cluster.socket_dir,
                                   "-v",
                                   "database_port=" + db_.cluster.port,
                                   "-v",
                                   "db_username=" + db_.cluster.user,
                                   "-v",
                                   "db_name=no_such_database"};
  Child *p = desk_.spawn(args, kBuildDir);
  ASSERT_TRUE(p->wait_line("Connection to database 'no_such_database' failed", 60s)) << p->output();
  auto icon = desk_.wait_docked("popup", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock";
  ASSERT_TRUE(exit_from_tray(*icon)) << "no menu on screen";
  expect_stopped_in_order(p);
}

// How far the screen's pixels of a window are from grey: the largest spread
// between the colour channels of a pixel.
int colourfulness(const std::string &rgb)
{
  int most = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const auto *c = reinterpret_cast<const unsigned char *>(&rgb[i]);
    most = std::max(most, std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}));
  }
  return most;
}

// Without its database the tray says why (a grey icon, the reason in its
// tool tip) and the console says the failure once; when the database comes
// the tray says so in colour, and the console how often the failure came.
TEST_F(Notifier, TrayShowsWhetherTheDatabaseIsThereAndAFailureIsSaidOnce)
{
  ASSERT_TRUE(desk_.start_trayer());
  pgtest::PrivateCluster cluster;
  use(cluster.fresh_database("popup_gui"));
  conn_.reset();
  cluster.stop();
  std::vector<std::string> args = {kPopup, "-v", "debug_level=40"};
  for (const std::string &s : popup_test::popup_settings(db_))
    args.insert(args.end(), {"-v", s});
  Child *p = desk_.spawn(args, kBuildDir);
  ASSERT_TRUE(p->started());

  // The log escapes the tool tip's newline.
  const std::string tip = "tray tool tip: Popup Notifier\\n";
  ASSERT_TRUE(p->wait_line(tip + "no database connection: connection to server on socket", 60s)) << p->output();
  auto icon = desk_.wait_docked("popup", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock";
  // The tray host's own background is nearly grey; the icon's colours are
  // far from it.
  constexpr int kGrey = 20, kColour = 60;
  std::string px;
  for (int i = 0; i < 50 && (px.empty() || colourfulness(px) > kGrey); ++i) {
    std::this_thread::sleep_for(100ms);
    px = pixels(*icon);
  }
  EXPECT_LE(colourfulness(px), kGrey) << "the icon is not grey without the database";
  // A few attempts, a second apart, each failing the same way.
  std::this_thread::sleep_for(3s);
  const std::string failed = "Connection to database '" + db_.name + "' failed: ";
  EXPECT_EQ(count(p->output(), failed), 1u) << p->output();
  EXPECT_EQ(count(p->output(), tip), 2u) << p->output();  // connecting, then the failure

  cluster.start();
  ASSERT_TRUE(p->wait_line(tip + "connected to " + db_.name, 40s)) << p->output();
  ASSERT_TRUE(p->wait_line("got 0 rows", 10s)) << p->output();
  const std::string out = p->output();
  EXPECT_EQ(count(out, failed), 2u) << out;  // the failure, and how often it came
  const std::size_t repeated = out.find("on that socket? (repeated ");
  ASSERT_NE(repeated, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + repeated + std::string("on that socket? (repeated ").size()), 1) << out;
  for (int i = 0; i < 50 && colourfulness(px) < kColour; ++i) {
    std::this_thread::sleep_for(100ms);
    px = pixels(*icon);
  }
  EXPECT_GE(colourfulness(px), kColour) << "the icon is not in colour with the database";

  p->signal(SIGTERM);
  expect_stopped_in_order(p);
}

}  // namespace
