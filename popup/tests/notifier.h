// The real popup program for the GUI tests: its own Xvfb, a database (of
// the sandbox cluster, or a private cluster a test restarts or stops),
// door messages written as the database side writes them, and what it shows
// looked at in the X tree (window geometry) and the screen's pixels.
#pragma once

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

namespace popup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tray_desktop::Child;
using tray_desktop::Desktop;
using tray_desktop::Window;

const std::string kPopup = POPUP_PATH;
// The working directory in which the default font, icons and sounds are found.
const fs::path kBuildDir = VELMORA_BINARY_DIR;

inline std::size_t count(const std::string &text, const std::string &what)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

inline std::string read_file(const fs::path &path)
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

}  // namespace popup_test
