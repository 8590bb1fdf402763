// A private X desktop for GUI tests of tray programs: its own Xvfb on a free
// display (-displayfd), a private XDG_RUNTIME_DIR, `trayer` as the XEmbed
// tray host, child programs with their output read line by line, xdotool
// clicks, window lookups in the X tree and screenshots.
//
//   tray_desktop::Desktop desk;            // Xvfb up; desk.ok() tells
//   desk.start_trayer();                   // the tray host
//   auto prog = desk.spawn({"/path/prog", "-v", "door_id=7"}, workdir);
//   prog->wait_line("tray gui=1", 10s);
//   auto icon = desk.wait_docked("prog", 10s);   // the icon inside trayer
//   desk.click(icon->center_x(), icon->center_y(), 3);
//   prog->wait_exit(10s);                   // exit status, or nullopt
//   desk.top_level_viewable();               // menus and boxes on screen
//
// Without start_trayer it is a bare X server with a private runtime folder,
// as the popup notifier's start-up and GL tests use it; Child also serves
// programs started without a desktop.
//
// Needs Xvfb, trayer, xdotool, xwininfo (x11-utils), xwd and ImageMagick's
// convert on PATH. Safe for parallel tests: every desktop has its own display
// and folders, and everything it started ends with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_log.h"

extern char **environ;

namespace tray_desktop {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started program whose standard output and error come through one pipe.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::vector<std::string> &env,
        const std::filesystem::path &cwd = {})
      : log_(args.empty() ? "?" : std::filesystem::path(args[0]).filename().string())
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty())
      posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that ending it ends whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    log_.set_pid(pid_);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
  }
  ~Child()
  {
    stop();
    if (out_ >= 0)
      close(out_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Every line read so far.
  const std::vector<std::string> &lines() const { return lines_; }
  // What came after the last newline (a last line written without one).
  const std::string &partial() const { return partial_; }
  std::string output() const
  {
    std::string all;
    for (auto &l : lines_)
      all += l + "\n";
    return all + partial_;
  }

  // Reads what is there, waiting up to `wait` for something to arrive.
  void read_some(std::chrono::milliseconds wait = 0ms)
  {
    if (out_ < 0)
      return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0)
        break;
      partial_.append(buf, static_cast<std::size_t>(n));
      log_.append({buf, static_cast<std::size_t>(n)});
    }
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  // The first line from index `from` on for which pred holds, waiting up to
  // `timeout`; its index is stored in *at when given.
  std::optional<std::string> wait_for(const std::function<bool(const std::string &)> &pred,
                                      std::chrono::milliseconds timeout, std::size_t from = 0,
                                      std::size_t *at = nullptr)
  {
    auto end = Clock::now() + timeout;
    std::size_t i = from;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          if (at != nullptr)
            *at = i;
          return lines_[i];
        }
      if (Clock::now() >= end || (exited_ && !has_data()))
        return std::nullopt;
      read_some(50ms);
      reap();
    }
  }

  // The first line from `from` on that contains `text`.
  std::optional<std::string> wait_line(const std::string &text, std::chrono::milliseconds timeout, std::size_t from = 0,
                                       std::size_t *at = nullptr)
  {
    return wait_for([&](const std::string &l) { return l.find(text) != std::string::npos; }, timeout, from, at);
  }

  // The exit status once the program has ended (-signal when killed), or
  // nullopt when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout)
  {
    auto end = Clock::now() + timeout;
    while (!reap()) {
      if (Clock::now() >= end)
        return std::nullopt;
      read_some(20ms);
    }
    while (has_data())
      read_some();
    return status_;
  }

  void signal(int sig)
  {
    if (pid_ > 0 && !exited_)
      kill(pid_, sig);
  }

  // Ends the program (SIGTERM, then SIGKILL) and what it started.
  void stop()
  {
    if (pid_ <= 0 || exited_)
      return;
    kill(pid_, SIGTERM);
    auto end = Clock::now() + 3s;
    while (!reap() && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (!exited_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (!reap())
        std::this_thread::sleep_for(5ms);
    }
  }

 private:
  bool has_data()
  {
    if (out_ < 0)
      return false;
    pollfd p{out_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  bool reap()
  {
    if (exited_)
      return true;
    int st = 0;
    if (pid_ <= 0)
      return exited_ = true;
    if (waitpid(pid_, &st, WNOHANG) != pid_)
      return false;
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  }

  // Shown when the test fails or runs out of time.
  test_support::ProgramLog log_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
};

// One window of the X tree: id, WM_CLASS text and absolute geometry.
struct Window {
  std::string id;
  std::string description;  // what xwininfo prints: name and ("res_name" "res_class")
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// The lines of "xwininfo -root -tree" as windows with their depth.
struct TreeEntry {
  int depth;
  Window window;
};

inline std::vector<TreeEntry> parse_tree(const std::string &text)
{
  std::vector<TreeEntry> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line.compare(indent, 2, "0x") != 0)
      continue;
    Window w;
    std::size_t sp = line.find(' ', indent);
    w.id = line.substr(indent, sp - indent);
    // The geometry comes last: "WxH+X+Y  +AX+AY".
    std::size_t abs_at = line.rfind(" +");
    if (abs_at == std::string::npos)
      continue;
    std::size_t size_end = line.find_last_not_of(' ', abs_at);
    if (size_end == std::string::npos)
      continue;
    std::size_t size_at = line.rfind(' ', size_end);
    if (size_at == std::string::npos || size_at <= sp)
      continue;
    int rx, ry;
    if (std::sscanf(line.c_str() + size_at + 1, "%dx%d%d%d", &w.width, &w.height, &rx, &ry) != 4)
      continue;
    if (std::sscanf(line.c_str() + abs_at + 1, "%d%d", &w.x, &w.y) != 2)
      continue;
    std::size_t desc_end = line.find_last_not_of(' ', size_at);
    w.description = line.substr(sp + 1, desc_end - sp);
    out.push_back({static_cast<int>(indent), w});
  }
  return out;
}

class Desktop {
 public:
  explicit Desktop(std::string screen = "1280x1024x24")
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tray-desktop-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      return;
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "xdg");
    std::filesystem::permissions(dir_ / "xdg", std::filesystem::perms::owner_all);

    int fds[2];
    if (pipe(fds) != 0)
      return;
    // Xvfb writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    int log = open((dir_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&xvfb_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0)
      xvfb_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    close(log);
    if (xvfb_ > 0) {
      std::string number;
      pollfd p{fds[0], POLLIN, 0};
      char c;
      while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
      if (!number.empty())
        display_ = ":" + number;
    }
    close(fds[0]);
  }

  ~Desktop()
  {
    children_.clear();  // ends the programs before their display goes
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      int st;
      auto end = Clock::now() + 3s;
      while (waitpid(xvfb_, &st, WNOHANG) == 0) {
        if (Clock::now() >= end) {
          kill(xvfb_, SIGKILL);
          waitpid(xvfb_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
  }
  Desktop(const Desktop &) = delete;
  Desktop &operator=(const Desktop &) = delete;

  bool ok() const { return !display_.empty(); }

  // Ends the X server under the programs, as when the desktop session ends.
  void stop_server()
  {
    if (xvfb_ <= 0)
      return;
    kill(xvfb_, SIGTERM);
    waitpid(xvfb_, nullptr, 0);
    xvfb_ = -1;
  }
  const std::string &display() const { return display_; }
  const std::filesystem::path &dir() const { return dir_; }
  // The private XDG_RUNTIME_DIR (owner only) of the programs on this desktop.
  std::string runtime_dir() const { return (dir_ / "xdg").string(); }

  // The environment for programs on this desktop: ours, with DISPLAY and
  // XDG_RUNTIME_DIR replaced and no Qt platform or session bus forced, then
  // what set_env added and `extra`. A bare NAME= among those removes NAME
  // instead (DISPLAY= too: a program started without a display).
  std::vector<std::string> env(const std::vector<std::string> &extra = {}) const
  {
    std::vector<std::string> added = common_env_;
    added.insert(added.end(), extra.begin(), extra.end());
    auto bare = [](const std::string &x) { return !x.empty() && x.find('=') == x.size() - 1; };
    auto removed = [&](const std::string &v) {
      for (auto &x : added)
        if (bare(x) && v.rfind(x, 0) == 0)
          return true;
      return false;
    };
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      for (const char *drop : {"DISPLAY=", "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=", "DBUS_SESSION_BUS_ADDRESS=",
                               "WAYLAND_DISPLAY=", "XAUTHORITY="})
        if (v.rfind(drop, 0) == 0)
          v.clear();
      if (!v.empty() && !removed(v))
        out.push_back(v);
    }
    for (const std::string &v : {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_dir()})
      if (!removed(v))
        out.push_back(v);
    for (auto &x : added)
      if (!bare(x))
        out.push_back(x);
    return out;
  }

  // Adds NAME=value to the environment of every program started from now on
  // (for instance QUILL_CONF).
  void set_env(const std::string &name_value) { common_env_.push_back(name_value); }

  // Starts a program on this desktop; it ends with the desktop at the latest.
  Child *spawn(const std::vector<std::string> &args, const std::filesystem::path &cwd = {},
               const std::vector<std::string> &extra_env = {})
  {
    children_.push_back(std::make_unique<Child>(args, env(extra_env), cwd));
    return children_.back().get();
  }

  // Starts trayer as the tray host; its window is there when this returns true.
  bool start_trayer()
  {
    spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200", "--height", "32",
           "--SetDockType", "false", "--transparent", "false"});
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      if (find_trayer())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Runs a shell command on this desktop; returns its output, or nullopt
  // when it failed.
  std::optional<std::string> sh(const std::string &command)
  {
    Child c({"/bin/sh", "-c", command}, env());
    auto status = c.wait_exit(20s);
    if (!status || *status != 0)
      return std::nullopt;
    return c.output();
  }

  std::vector<TreeEntry> tree()
  {
    auto text = sh("xwininfo -root -tree");
    return text ? parse_tree(*text) : std::vector<TreeEntry>{};
  }

  // trayer's panel: WM_CLASS ("panel" "trayer"); the icons dock inside it.
  static bool is_trayer_panel(const Window &w) { return w.description.find("\"trayer\")") != std::string::npos; }

  // trayer's panel window.
  std::optional<Window> find_trayer()
  {
    for (auto &e : tree())
      if (is_trayer_panel(e.window))
        return e.window;
    return std::nullopt;
  }

  // A window whose WM_CLASS names `res_name`, nested inside trayer's window:
  // the program's icon, docked.
  std::optional<Window> find_docked(const std::string &res_name)
  {
    auto entries = tree();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!is_trayer_panel(entries[i].window))
        continue;
      int depth = entries[i].depth;
      for (std::size_t j = i + 1; j < entries.size() && entries[j].depth > depth; ++j)
        if (entries[j].window.description.find("(\"" + res_name + "\"") != std::string::npos &&
            entries[j].window.width > 0)
          return entries[j].window;
    }
    return std::nullopt;
  }

  std::optional<Window> wait_docked(const std::string &res_name, std::chrono::milliseconds timeout)
  {
    auto end = Clock::now() + timeout;
    for (;;) {
      if (auto w = find_docked(res_name))
        return w;
      if (Clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The top-level windows (children of the root) for which `keep` holds.
  template <typename Keep>
  std::vector<Window> top_level(Keep keep)
  {
    std::vector<Window> out;
    int top = -1;
    for (auto &e : tree()) {
      if (top < 0)
        top = e.depth;
      if (e.depth == top && keep(e.window))
        out.push_back(e.window);
    }
    return out;
  }

  // Top-level windows whose name is exactly `name`.
  std::vector<Window> find_named(const std::string &name)
  {
    return top_level([&](const Window &w) { return w.description.rfind("\"" + name + "\"", 0) == 0; });
  }

  // A click (or `count` clicks) of `button` at a screen position.
  bool click(int x, int y, int button = 1, int count = 1)
  {
    // No --sync: it waits for a motion event that never comes when the
    // pointer is already there.
    return sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.05 click --repeat " +
              std::to_string(count) + " --delay 120 " + std::to_string(button))
        .has_value();
  }

  bool key(const std::string &keysym) { return sh("xdotool key " + keysym).has_value(); }

  // Gives a window the keyboard focus (there is no window manager to do it
  // on a click), then types a key into it.
  bool key_to(const Window &w, const std::string &keysym)
  {
    return sh("xdotool windowfocus " + w.id + " sleep 0.1 key " + keysym).has_value();
  }

  // Whether a window is mapped and visible now (the tree also lists
  // windows that a program has hidden but not destroyed).
  bool viewable(const Window &w)
  {
    auto out = sh("xwininfo -id " + w.id);
    return out && out->find("Map State: IsViewable") != std::string::npos;
  }

  // The top-level windows (children of the root) that are on screen.
  std::vector<Window> top_level_viewable()
  {
    return top_level([&](const Window &w) { return w.width > 1 && viewable(w); });
  }

  // A PNG of the screen (or of a part of it, enlarged `zoom` times).
  bool screenshot(const std::filesystem::path &png, std::optional<Window> part = std::nullopt, int zoom = 1)
  {
    std::string crop;
    if (part)
      crop = " -crop " + std::to_string(part->width) + "x" + std::to_string(part->height) + "+" +
             std::to_string(part->x) + "+" + std::to_string(part->y) + " +repage";
    if (zoom > 1)
      crop += " -filter point -resize " + std::to_string(zoom * 100) + "%";
    return sh("xwd -root -silent | convert xwd:-" + crop + " png:'" + png.string() + "'").has_value();
  }

  // How many distinct colours a part of the screen shows: 1 for a blank area.
  int colours(const Window &part)
  {
    auto out =
        sh("xwd -root -silent | convert xwd:- -crop " + std::to_string(part.width) + "x" + std::to_string(part.height) +
           "+" + std::to_string(part.x) + "+" + std::to_string(part.y) + " +repage -format %k info:");
    return out ? std::atoi(out->c_str()) : 0;
  }

  // The colours of a part once it has been painted: a window that has just
  // docked may still be blank for a moment on a busy machine.
  int painted_colours(const Window &part, int at_least, std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    auto until = std::chrono::steady_clock::now() + timeout;
    int n = colours(part);
    while (n < at_least && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = colours(part);
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  pid_t xvfb_ = -1;
  std::string display_;
  std::vector<std::string> common_env_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace tray_desktop
