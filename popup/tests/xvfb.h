// A private X server for the notifier's GUI tests, and child programs whose
// output is read line by line (the approach of the door's tray tests, cut
// down to what the notifier needs: no tray host, no clicks).
//
//   popup_test::Xvfb x;                      // its own display (-displayfd)
//   auto p = popup_test::Child({exe, "-v", "k=v"}, x.env(), workdir);
//   p.wait_line("Starting main loop", 20s);
//   p.signal(SIGTERM);
//   p.wait_exit(10s);                        // exit status, or nullopt
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace popup_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started program; standard output and error come through one pipe.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::vector<std::string> &env,
        const std::filesystem::path &cwd = {})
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
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
  }
  ~Child()
  {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  const std::vector<std::string> &lines() const { return lines_; }
  // What is left after the last newline (a line written without one).
  const std::string &partial() const { return partial_; }

  std::optional<std::string> wait_line(const std::string &text, std::chrono::milliseconds timeout)
  {
    auto end = Clock::now() + timeout;
    for (std::size_t i = 0;;) {
      for (; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos)
          return lines_[i];
      if (Clock::now() >= end || reap())
        return std::nullopt;
      read_some(50ms);
    }
  }

  // The exit status (-signal when killed), or nullopt while still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout)
  {
    auto end = Clock::now() + timeout;
    while (!reap()) {
      if (Clock::now() >= end)
        return std::nullopt;
      read_some(20ms);
    }
    read_some(0ms);
    return status_;
  }

  void signal(int sig)
  {
    if (pid_ > 0 && !exited_)
      kill(pid_, sig);
  }

 private:
  void read_some(std::chrono::milliseconds wait)
  {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
      partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  bool reap()
  {
    if (exited_ || pid_ <= 0)
      return exited_ = true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_)
      return false;
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
};

// Xvfb on a free display, with a private runtime folder; both go with it.
class Xvfb {
 public:
  Xvfb()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "popup-xvfb-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      return;
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "xdg");
    std::filesystem::permissions(dir_ / "xdg", std::filesystem::perms::owner_all);
    int fds[2];
    if (pipe(fds) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // -displayfd 3: the number, once ready
    int log = open((dir_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-noreset"};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    close(log);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty())
      display_ = ":" + number;
  }
  ~Xvfb()
  {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
  }
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string &display() const { return display_; }
  const std::filesystem::path &dir() const { return dir_; }
  std::string runtime_dir() const { return (dir_ / "xdg").string(); }

  // Our environment with this display, no forced Qt platform or session bus,
  // and `extra` added (NAME=value; NAME= alone removes NAME, DISPLAY= too).
  std::vector<std::string> env(const std::vector<std::string> &extra = {}) const
  {
    std::vector<std::string> out;
    auto dropped = [&](const std::string &v) {
      for (const char *drop : {"DISPLAY=", "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=",
                               "DBUS_SESSION_BUS_ADDRESS=", "WAYLAND_DISPLAY=", "XAUTHORITY="})
        if (v.rfind(drop, 0) == 0)
          return true;
      for (const std::string &x : extra)
        if (x.back() == '=' && v.rfind(x, 0) == 0)
          return true;
      return false;
    };
    for (char **e = environ; *e; ++e)
      if (!dropped(*e))
        out.push_back(*e);
    bool no_display = false;
    for (const std::string &x : extra)
      no_display = no_display || x == "DISPLAY=";
    if (!no_display)
      out.push_back("DISPLAY=" + display_);
    out.push_back("XDG_RUNTIME_DIR=" + runtime_dir());
    for (const std::string &x : extra)
      if (x.back() != '=')
        out.push_back(x);
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace popup_test
