// What the programs started by a test printed, kept so that a failed test
// always shows it: when the test has failed by the time the program's log
// goes (the end of its scope), and when the test runs out of time (the
// watchdog of test_main.cpp prints every log still open). A test that
// asserts on output may stream it too; this is for everything else: a
// timeout, a crash of the program, an assertion that names no output.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class ProgramLog;

// Whether the running test has failed; set by the tests' main (a benchmark
// that starts programs through the same helpers leaves it unset).
inline bool (*&test_has_failed())()
{
  static bool (*check)() = nullptr;
  return check;
}

// The logs of the programs running now, for the watchdog's thread.
struct OpenLogs {
  std::mutex mu;
  std::vector<ProgramLog *> logs;
};
inline OpenLogs &open_logs()
{
  static OpenLogs *all = new OpenLogs;
  return *all;
}

class ProgramLog {
 public:
  explicit ProgramLog(std::string name) : name_(std::move(name))
  {
    std::lock_guard<std::mutex> lock(open_logs().mu);
    open_logs().logs.push_back(this);
  }
  ~ProgramLog()
  {
    {
      std::lock_guard<std::mutex> lock(open_logs().mu);
      auto &logs = open_logs().logs;
      logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
    }
    if (test_has_failed() != nullptr && test_has_failed()())
      print(stderr);
  }
  ProgramLog(const ProgramLog &) = delete;
  ProgramLog &operator=(const ProgramLog &) = delete;

  void set_pid(pid_t pid)
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
  }
  pid_t pid() const
  {
    std::lock_guard<std::mutex> lock(mu_);
    return pid_;
  }

  // Keeps the last kKept bytes: enough to see why, bounded for floods.
  void append(std::string_view text)
  {
    std::lock_guard<std::mutex> lock(mu_);
    tail_.append(text);
    if (tail_.size() > 2 * kKept)
      tail_.erase(0, tail_.size() - kKept);
  }

  void print(FILE *to) const
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = tail_;
    const bool cut = text.size() > kKept;
    if (cut)
      text.erase(0, text.size() - kKept);
    std::fprintf(to, "---- output of %s (pid %d)%s ----\n%s%s---- end of %s ----\n", name_.c_str(),
                 static_cast<int>(pid_), cut ? ", its last part" : "", text.c_str(),
                 text.empty() || text.back() == '\n' ? "" : "\n", name_.c_str());
    std::fflush(to);
  }

 private:
  static constexpr std::size_t kKept = 64 * 1024;
  std::string name_;
  mutable std::mutex mu_;
  pid_t pid_ = -1;
  std::string tail_;
};

}  // namespace test_support
