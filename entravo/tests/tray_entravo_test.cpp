// The tray of the real door controller: entravo on an HY805 reader simulator
// (in this process, on a pseudo-terminal) and a fresh database of the
// sandbox, under Xvfb with trayer as the tray host, driven by real clicks
// through xdotool. What the door did is read from the reader (frames and
// display), the database, entravo's output and its log (debug_level 40:
// the tray logs the menu it offers, the about text it shows and the clicks
// it turns away). Screenshots go to $TRAY_TEST_OUTPUT/<test name>/.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pgtest.hpp"
#include "readersim.h"
#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tray_desktop::Child;
using tray_desktop::Clock;
using tray_desktop::Desktop;
using tray_desktop::Window;

const std::string kEntravo = ENTRAVO_PATH;
constexpr const char *kTitle = "Velmora Entravo";
constexpr const char *kDescription =
    "Velmora Entravo\n\nThis software controls the contactless smartcard\nreader and records who "
    "uses it.\n";
constexpr const char *kNoDisplay = "No display found: running without a tray icon\n";
constexpr const char *kDisplayLost = "The display has gone: running without a tray icon";

// A member added to the test's database whose card the HY805 reads as
// "Mx" + UID + BCC: 04^a1^b2^c3 = d4.
const std::vector<std::uint8_t> kUid = {0x04, 0xa1, 0xb2, 0xc3};
constexpr const char *kCard = "Mx04a1b2c3d4";

// HY805 commands whose answers the driver counts in its run of successes:
// clear, text, backlight/relay, beeper, clock. The card polls (Select Card)
// are asked without counting.
bool counted(const readersim::Received &f)
{
  return f.valid && (f.cmd == 0x43 || f.cmd == 0x44 || f.cmd == 0x49 || f.cmd == 0x4B || f.cmd == 0x4C);
}

// The driver's run of successes after the frames the reader received: the
// simulator answers every one of these commands with status 0 (no rules are
// set), and each success adds one, up to 100.
int successes_after(const std::vector<readersim::Received> &frames)
{
  int run = 0;
  for (const auto &f : frames)
    if (counted(f))
      run = std::min(run + 1, 100);
  return run;
}

// The about box's words for the reader's health.
std::string health(int successes)
{
  if (successes < -20)
    return "error";
  if (successes <= -4)
    return "error?";
  if (successes <= 2)
    return "error??";
  if (successes <= 9)
    return "OK - Reader Detected";
  return "OK! - Reader Detected";
}

// A text as one log line holds it.
std::string log_escaped(const std::string &text)
{
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string &text, const std::string &part)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string read_file(const fs::path &path)
{
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout)
{
  auto end = Clock::now() + timeout;
  for (;;) {
    if (pred())
      return true;
    if (Clock::now() >= end)
      return false;
    std::this_thread::sleep_for(50ms);
  }
}

class TrayEntravo : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(sim_.ok()) << "no pseudo-terminal for the reader";
    db_ = pgtest::fresh_database("tray_entravo");
    // A member with a valid membership on an HY805 card: door 1 welcomes it.
    auto conn = pgtest::connect(db_);
    for (const char *sql : {"INSERT INTO member (id, firstname, lastname) VALUES (100, 'Tess', 'Lane')",
                            "INSERT INTO idcard (id, serial) VALUES (100, 'Mx04a1b2c3d4')",
                            "INSERT INTO membership (id, memberid, cardno, plan, startdate, enddate, status) "
                            "VALUES (100, 100, 100, 'Annual', current_date - 1, current_date + 30, 'active')"}) {
      auto r = pgtest::exec(conn.get(), sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error;
    }
    std::string tmpl = (fs::temp_directory_path() / "tray-entravo-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    const char *base = std::getenv("TRAY_TEST_OUTPUT");
    out_ = fs::path(base != nullptr ? base : "tray_entravo_test.output") /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  void TearDown() override
  {
    desk_.reset();  // ends entravo before its reader goes
    std::error_code ec;
    if (!work_.empty())
      fs::remove_all(work_, ec);
  }

  Desktop &desk()
  {
    if (!desk_)
      desk_ = std::make_unique<Desktop>();
    return *desk_;
  }

  // The door controller's command line: door 1 of the test's database on the
  // simulated reader, logging the tray's doings to a file of its own.
  std::vector<std::string> entravo_args() const
  {
    std::vector<std::string> args = {kEntravo,         "-v", "mifare_device=" + sim_.path(),   "-v",
                                     "door_id=1",      "-v", "sql_validate=swipe_validate",    "-v",
                                     "debug_level=40", "-v", "log_file=" + log_path().string()};
    for (auto &a : db_.args())
      args.push_back(a);
    return args;
  }

  fs::path log_path() const { return work_ / "entravo.log"; }
  std::string log() const { return read_file(log_path()); }

  bool wait_log(const std::string &text, std::chrono::milliseconds timeout = 20s) const
  {
    return eventually([&] { return contains(log(), text); }, timeout);
  }

  // The reader shows `prompt` in big text, as the door-mode prompts are.
  bool shows_big(const std::string &prompt) const
  {
    auto rows = sim_.display();
    return sim_.display_big() && contains(rows[0], prompt) && contains(rows[1], prompt);
  }

  bool wait_big(const std::string &prompt, std::chrono::milliseconds timeout = 30s) const
  {
    return eventually([&] { return shows_big(prompt); }, timeout);
  }

  // Started once the door shows its prompt: reader set up, database
  // connected, signal handlers in place.
  Child *start_on_desktop()
  {
    Child *door = desk().spawn(entravo_args(), work_);
    EXPECT_TRUE(door->started());
    EXPECT_TRUE(wait_big("PRESENT CARD")) << door->output();
    return door;
  }

  // entravo's windows on screen other than the about box: the tray menu.
  std::vector<Window> menus()
  {
    std::vector<Window> out;
    for (auto &w : desk().top_level_viewable())
      if (contains(w.description, "(\"entravo\" ") && !contains(w.description, kTitle))
        out.push_back(w);
    return out;
  }

  std::vector<Window> about_boxes()
  {
    std::vector<Window> out;
    for (auto &w : desk().find_named(kTitle))
      if (desk().viewable(w))
        out.push_back(w);
    return out;
  }

  // The one window `find` gives once it has stopped moving: Qt maps a new
  // top-level window and may place and size it a moment later.
  template <class Find>
  std::optional<Window> settled(Find find, std::chrono::milliseconds timeout = 20s)
  {
    std::optional<Window> last, now;
    eventually(
        [&] {
          auto all = find();
          last = now;
          now = all.size() == 1 ? std::optional<Window>(all.front()) : std::nullopt;
          return now && last && now->id == last->id && now->x == last->x && now->y == last->y &&
                 now->width == last->width && now->height == last->height;
        },
        timeout);
    return now && last && now->x == last->x && now->y == last->y ? now : std::nullopt;
  }

  std::optional<Window> wait_about_box()
  {
    return settled([&] { return about_boxes(); });
  }

  // After the door has stopped: it said so, and the reader shows the
  // locked prompt that stays while no door controller runs.
  void expect_orderly_stop(Child *door, std::optional<int> status)
  {
    ASSERT_TRUE(status) << "entravo did not stop\n" << door->output() << "\nlog:\n" << log();
    EXPECT_EQ(*status, 0) << door->output();
    EXPECT_TRUE(contains(door->output(), "DONE!!")) << door->output();
    auto rows = sim_.display();
    EXPECT_TRUE(shows_big("NO ACCESS")) << "|" << rows[0] << "|" << rows[1] << "|";
  }

  readersim::Simulator sim_{readersim::Family::HY805};
  pgtest::Database db_;
  fs::path work_, out_;
  std::unique_ptr<Desktop> desk_;
};

TEST_F(TrayEntravo, IconDocksAndExitFromTheMenuStopsTheDoorInOrder)
{
  ASSERT_TRUE(desk().ok()) << "Xvfb did not start";
  ASSERT_TRUE(desk().start_trayer());
  Child *door = start_on_desktop();

  auto icon = desk().wait_docked("entravo", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock in trayer\n" << door->output();
  auto trayer = desk().find_trayer();
  ASSERT_TRUE(trayer);
  EXPECT_GE(icon->x, trayer->x);
  EXPECT_LE(icon->x + icon->width, trayer->x + trayer->width);
  EXPECT_GT(desk().colours(*icon), 3) << "the docked icon is blank";
  desk().screenshot(out_ / "docked-screen.png");
  desk().screenshot(out_ / "docked-icon-x8.png", trayer, 8);

  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(wait_log("tray menu shown: \"About...\" 2000 default, \"Exit\" 2001\n")) << log();
  // The menu opens where the click was (the tray is in the top-left corner,
  // so nothing pushes it aside).
  auto at_click = [&] {
    std::vector<Window> out;
    for (auto &w : menus())
      if (std::abs(w.x - icon->center_x()) <= 2 && std::abs(w.y - icon->center_y()) <= 2)
        out.push_back(w);
    return out;
  };
  auto placed = settled(at_click);
  ASSERT_TRUE(placed) << "no menu at the icon";
  const Window menu = *placed;
  desk().screenshot(out_ / "menu-x4.png", menu, 4);

  // Two items of equal height: Exit is the lower one.
  ASSERT_TRUE(desk().click(menu.center_x(), menu.y + menu.height * 3 / 4, 1));
  expect_orderly_stop(door, door->wait_exit(30s));
  // The icon went with the door.
  EXPECT_FALSE(desk().find_docked("entravo"));
}

TEST_F(TrayEntravo, AboutBoxTellsTheDoorAndDoesNotHoldItUp)
{
  ASSERT_TRUE(desk().ok()) << "Xvfb did not start";
  ASSERT_TRUE(desk().start_trayer());
  Child *door = start_on_desktop();
  auto icon = desk().wait_docked("entravo", 20s);
  ASSERT_TRUE(icon) << door->output();

  // Start-up is over: the reader has had everything it gets until a card
  // comes, so the run of successes stands.
  const std::size_t before = sim_.received_count();
  const int run = successes_after(sim_.received());
  ASSERT_GT(run, 0);

  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 1, 2));
  auto box = wait_about_box();
  ASSERT_TRUE(box) << "no about box\n" << log();
  // Since the last clear the display got "Door_id:" and the door number on
  // the top row, then the prompt of the active door in big text.
  const std::string text =
      std::string(kDescription) + "\n Door Number 1, active, " + health(run) + "\n" + "\nDoor_id:\n1\nPRESENT CARD";
  ASSERT_TRUE(wait_log("about box shown: " + log_escaped(text) + "\n")) << log();
  ASSERT_EQ(sim_.received_count(), before) << "the reader got commands while the box opened";
  desk().screenshot(out_ / "about-box-screen.png");
  desk().screenshot(out_ / "about-box.png", *box);

  // A second double click and a right click reach the door and change
  // nothing while the box is open.
  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 1, 2));
  ASSERT_TRUE(wait_log("tray command 2000 ignored: the about box is open")) << log();
  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(wait_log("tray menu not shown: the about box is open")) << log();
  EXPECT_EQ(about_boxes().size(), 1u);
  EXPECT_TRUE(menus().empty());
  EXPECT_EQ(count_of(log(), "about box shown: "), 1u);
  EXPECT_EQ(count_of(log(), "tray menu shown: "), 0u);

  // A card while the box is open is decided and played as usual: the
  // welcome program's beep, texts and open relay reach the reader.
  const std::size_t card_from = sim_.received_count();
  sim_.present_card(kUid);
  auto has_text = [](const readersim::Received &f, const std::string &t) {
    return f.valid && f.cmd == 0x44 && f.data.size() >= 2 && std::string(f.data.begin() + 2, f.data.end()) == t;
  };
  EXPECT_TRUE(sim_.wait_for(
      [](const readersim::Received &f) { return f.valid && f.cmd == 0x4B && f.data == std::vector<std::uint8_t>{1}; },
      20000, nullptr, card_from))
      << "no welcome beep";
  EXPECT_TRUE(
      sim_.wait_for([&](const readersim::Received &f) { return has_text(f, "WELCOME"); }, 20000, nullptr, card_from));
  EXPECT_TRUE(
      sim_.wait_for([&](const readersim::Received &f) { return has_text(f, "Tess"); }, 20000, nullptr, card_from));
  EXPECT_TRUE(sim_.wait_for(
      [](const readersim::Received &f) { return f.valid && f.cmd == 0x49 && !f.data.empty() && (f.data[0] & 2) != 0; },
      20000, nullptr, card_from))
      << "the relay did not open";
  auto conn = pgtest::connect(db_);
  EXPECT_TRUE(eventually(
      [&] {
        return pgtest::scalar(conn.get(),
                              "SELECT count(*) FROM entryexit WHERE cardserial = $1 AND access "
                              "AND door = 1",
                              {std::string(kCard)}) == "1";
      },
      20s))
      << "no entry logged for the card";
  sim_.remove_card();
  ASSERT_TRUE(wait_big("PRESENT CARD")) << "the door did not go back to its prompt";
  EXPECT_EQ(about_boxes().size(), 1u) << "the box went away";

  // Closed with its button, the box lets the menu open again.
  ASSERT_TRUE(desk().key_to(*box, "Return"));
  ASSERT_TRUE(wait_log("about box closed")) << log();
  EXPECT_TRUE(eventually([&] { return about_boxes().empty(); }, 10s));
  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(wait_log("tray menu shown: ")) << log();
  ASSERT_TRUE(desk().key("Escape"));
  EXPECT_TRUE(eventually([&] { return menus().empty(); }, 10s));

  // The card raised the run of successes past nine; the display was
  // cleared after it and shows the prompt alone.
  const int later = successes_after(sim_.received());
  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 1, 2));
  const std::string text2 =
      std::string(kDescription) + "\n Door Number 1, active, " + health(later) + "\n" + "\nPRESENT CARD";
  EXPECT_EQ(health(later), "OK! - Reader Detected");
  ASSERT_TRUE(wait_log("about box shown: " + log_escaped(text2) + "\n")) << log();
  ASSERT_TRUE(wait_about_box());

  // Stopping with the box open is an orderly stop like any other.
  door->signal(SIGTERM);
  expect_orderly_stop(door, door->wait_exit(30s));
}

// The desktop goes away under a running door (log-out, X server stopped):
// the door goes on without its tray and still stops in order.
// The door answers the tray while it is busy, not once per pass: a right
// click in the middle of a long wait of a remote opening (the door shows
// "ENTER" for two waits of 12 s with relay_stretch 8) opens the menu while
// the door goes on showing "ENTER".
TEST_F(TrayEntravo, AClickIsAnsweredWhileTheDoorHoldsItOpen)
{
  ASSERT_TRUE(desk().ok()) << "Xvfb did not start";
  ASSERT_TRUE(desk().start_trayer());
  std::vector<std::string> args = entravo_args();
  args.insert(args.end(), {"-v", "relay_stretch=8"});
  Child *door = desk().spawn(args, work_);
  ASSERT_TRUE(wait_big("PRESENT CARD")) << door->output();
  auto icon = desk().wait_docked("entravo", 20s);
  ASSERT_TRUE(icon) << door->output();

  auto r = pgtest::exec(pgtest::connect(db_).get(), "NOTIFY opendoor1");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(wait_big("ENTER")) << door->output();
  // Into the second wait, past the pump that starts it.
  std::this_thread::sleep_for(13000ms);
  ASSERT_TRUE(desk().click(icon->center_x(), icon->center_y(), 3));
  ASSERT_TRUE(wait_log("tray menu shown: ")) << log();
  auto still_open = [&] {
    auto rows = sim_.display();
    return ::testing::AssertionResult(shows_big("ENTER"))
           << "the menu waited for the door to finish opening: |" << rows[0] << "|" << rows[1] << "|\n"
           << door->output() << "\nlog:\n"
           << log();
  };
  EXPECT_TRUE(still_open());
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(still_open());
  EXPECT_TRUE(wait_big("PRESENT CARD", 40s)) << door->output();
}

TEST_F(TrayEntravo, TheDoorOutlivesItsDisplay)
{
  ASSERT_TRUE(desk().ok()) << "Xvfb did not start";
  ASSERT_TRUE(desk().start_trayer());
  Child *door = start_on_desktop();
  ASSERT_TRUE(desk().wait_docked("entravo", 20s)) << door->output();

  desk().stop_server();
  ASSERT_TRUE(door->wait_line(kDisplayLost, 20s)) << door->output();

  const std::size_t from = sim_.received_count();
  sim_.present_card(kUid);
  EXPECT_TRUE(sim_.wait_for(
      [](const readersim::Received &f) { return f.valid && f.cmd == 0x49 && !f.data.empty() && (f.data[0] & 2) != 0; },
      20000, nullptr, from))
      << "the relay did not open\n"
      << door->output();
  sim_.remove_card();
  ASSERT_TRUE(wait_big("PRESENT CARD"));

  door->signal(SIGTERM);
  expect_orderly_stop(door, door->wait_exit(30s));
  EXPECT_EQ(count_of(door->output(), kDisplayLost), 1u) << door->output();
}

// A headless door computer: no X server to talk to.
TEST_F(TrayEntravo, WithoutADisplayTheDoorRunsAndStopsNormally)
{
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
      env.push_back(v);
  }
  Child door(entravo_args(), env, work_);
  ASSERT_TRUE(door.started());
  ASSERT_TRUE(wait_big("PRESENT CARD")) << door.output();

  // Still a door: a card is decided.
  const std::size_t from = sim_.received_count();
  sim_.present_card(kUid);
  EXPECT_TRUE(sim_.wait_for(
      [](const readersim::Received &f) { return f.valid && f.cmd == 0x49 && !f.data.empty() && (f.data[0] & 2) != 0; },
      20000, nullptr, from))
      << "the relay did not open";
  sim_.remove_card();
  ASSERT_TRUE(wait_big("PRESENT CARD"));

  door.signal(SIGTERM);
  auto status = door.wait_exit(30s);
  expect_orderly_stop(&door, status);
  EXPECT_EQ(count_of(door.output(), kNoDisplay), 1u) << door.output();
}

}  // namespace
