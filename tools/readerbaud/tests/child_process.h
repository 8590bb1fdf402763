// Runs one of our console tools as a child process for a test: its standard
// output and error come back through pipes, read as they arrive, so a test
// can wait for a line and then signal the tool.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_log.h"

extern char **environ;

namespace tooltest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess()
  {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_pipes();
  }

  // Starts program with args (argv[0] is program itself), in the folder cwd
  // when one is given, with this process's environment changed by env_edits:
  // "NAME=value" sets a variable, "NAME" removes it. false on failure.
  bool start(const std::string &program, const std::vector<std::string> &args, const std::string &cwd = "",
             const std::vector<std::string> &env_edits = {})
  {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
      return false;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (!cwd.empty())
      posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = edited_environment(env_edits);
    std::vector<char *> envp;
    for (std::string &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    log_ = std::make_unique<test_support::ProgramLog>(std::filesystem::path(program).filename().string());
    log_->set_pid(rc == 0 ? pid_ : -1);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      close_pipes();
      return false;
    }
    return true;
  }

  // Reads output until pred(out()) holds or timeout_ms pass. Returns pred's
  // final verdict.
  bool read_until(const std::function<bool(const std::string &)> &pred, int timeout_ms)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred(out_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count())))
        return pred(out_);
    }
    return true;
  }

  bool read_until_contains(const std::string &text, int timeout_ms)
  {
    return read_until([&](const std::string &o) { return o.find(text) != std::string::npos; }, timeout_ms);
  }

  void signal(int sig)
  {
    if (pid_ > 0)
      ::kill(pid_, sig);
  }

  // Reads the rest of the output and reaps the child. Its exit status,
  // 128 + signal when a signal ended it, or -1 when it did not end within
  // timeout_ms (it is then killed).
  int wait(int timeout_ms)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pump(static_cast<int>(left.count()));
    }
    if (pid_ <= 0)
      return -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      ::usleep(10000);
    if (got == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    if (WIFEXITED(status))
      return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
    return -1;
  }

  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

 private:
  static std::vector<std::string> edited_environment(const std::vector<std::string> &edits)
  {
    auto name_of = [](const std::string &v) { return v.substr(0, v.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool edited = false;
      for (const std::string &x : edits)
        edited = edited || name_of(x) == name_of(v);
      if (!edited)
        env.push_back(v);
    }
    for (const std::string &x : edits)
      if (x.find('=') != std::string::npos)
        env.push_back(x);
    return env;
  }

  // One poll over both pipes; false once both are at their end.
  bool pump(int timeout_ms)
  {
    pollfd p[2];
    nfds_t n = 0;
    int *fds[2];
    std::string *sinks[2];
    if (out_fd_ >= 0) {
      p[n] = {out_fd_, POLLIN, 0};
      fds[n] = &out_fd_;
      sinks[n++] = &out_;
    }
    if (err_fd_ >= 0) {
      p[n] = {err_fd_, POLLIN, 0};
      fds[n] = &err_fd_;
      sinks[n++] = &err_;
    }
    if (n == 0)
      return false;
    int r = ::poll(p, n, timeout_ms);
    if (r <= 0)
      return r == 0 || errno == EINTR;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        log_->append({buf, static_cast<std::size_t>(got)});
      } else if (got == 0 || errno != EINTR) {
        ::close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return true;
  }

  void close_pipes()
  {
    if (out_fd_ >= 0)
      ::close(out_fd_);
    if (err_fd_ >= 0)
      ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }

  // Both streams as they came, shown when the test fails or runs out of time.
  std::unique_ptr<test_support::ProgramLog> log_;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// A finished run of a tool: its exit status (as ChildProcess::wait gives it;
// -1 when it could not start or did not end) and all it printed.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline ToolRun run_to_end(const std::string &program, const std::vector<std::string> &args, int timeout_ms,
                          const std::string &cwd = "", const std::vector<std::string> &env_edits = {})
{
  ChildProcess child;
  ToolRun r;
  if (!child.start(program, args, cwd, env_edits))
    return r;
  r.status = child.wait(timeout_ms);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// A fresh empty folder under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder()
  {
    char tmpl[] = "/tmp/tooltest-XXXXXX";
    if (::mkdtemp(tmpl))
      path_ = tmpl;
  }
  ~TempFolder()
  {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &path() const { return path_; }
  // The names in the folder, for a test that wants it left empty.
  std::vector<std::string> entries() const
  {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path_, ec))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace tooltest
