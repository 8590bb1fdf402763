#include "processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s)
{
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string without_exe(const std::string &name)
{
  const std::string l = lower(name);
  if (l.size() > 4 && l.compare(l.size() - 4, 4, ".exe") == 0)
    return l.substr(0, l.size() - 4);
  return l;
}

// State and start time from /proc/PID/stat; false when the process is gone.
bool read_stat(pid_t pid, char &state, unsigned long long &start)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return false;
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  fields >> state;
  // Field 22 is the start time; after the state (field 3) come 18 others.
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  return static_cast<bool>(fields >> start);
}

// Waits up to `ms` for the process to end; true when it has.
bool wait_gone(pid_t pid, unsigned long long start, int ms)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (processStart(pid) != start)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

unsigned long long processStart(pid_t pid)
{
  char state = 0;
  unsigned long long start = 0;
  if (!read_stat(pid, state, start) || state == 'Z' || state == 'X')
    return 0;
  return start;
}

std::vector<ProcessEntry> processTable()
{
  std::vector<ProcessEntry> out;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto &dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == self)
      continue;
    struct stat st {};
    if (::stat(dir.path().c_str(), &st) != 0 || st.st_uid != me)
      continue;
    std::error_code link_ec;
    std::string exe = std::filesystem::read_symlink(dir.path() / "exe", link_ec).string();
    if (link_ec || exe.empty())
      continue;  // a kernel thread, or gone meanwhile
    // An executable replaced on disk (an update) still names its old file.
    constexpr std::string_view deleted = " (deleted)";
    const bool replaced = exe.size() > deleted.size() && exe.ends_with(deleted);
    if (replaced)
      exe.resize(exe.size() - deleted.size());
    const unsigned long long start = processStart(pid);
    if (start == 0)
      continue;
    out.push_back({pid, exe, start, replaced});
  }
  return out;
}

bool imageNameMatches(const std::string &exe, const std::string &name)
{
  const std::string base = std::filesystem::path(exe).filename().string();
  return !name.empty() && without_exe(base) == without_exe(name);
}

bool killProcessById(pid_t pid, int graceMs)
{
  if (pid <= 0)
    return false;
  const unsigned long long start = processStart(pid);
  if (start == 0 || ::kill(pid, SIGTERM) != 0)
    return false;
  ::kill(pid, SIGCONT);
  if (!wait_gone(pid, start, graceMs) && processStart(pid) == start) {
    ::kill(pid, SIGKILL);
    wait_gone(pid, start, 1000);
  }
  return true;
}

ProcessKiller::ProcessKiller(int graceMs, QObject *parent) : QObject(parent), graceMs_(graceMs)
{
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, [this] { sweep(false); });
}

int ProcessKiller::killByName(const std::string &name)
{
  int count = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs_);
  for (const ProcessEntry &p : processTable()) {
    if (!imageNameMatches(p.exe, name) || ::kill(p.pid, SIGTERM) != 0)
      continue;
    targets_.push_back({p.pid, p.start, deadline});
    ++count;
  }
  if (!targets_.empty() && !timer_.isActive())
    timer_.start();
  return count;
}

void ProcessKiller::sweep(bool force)
{
  const auto now = Clock::now();
  std::erase_if(targets_, [&](const Target &t) {
    if (processStart(t.pid) != t.start)
      return true;
    if (!force && now < t.deadline)
      return false;
    ::kill(t.pid, SIGKILL);
    return true;
  });
  if (targets_.empty())
    timer_.stop();
}

void ProcessKiller::finish()
{
  while (!targets_.empty()) {
    sweep(false);
    if (targets_.empty())
      break;
    const auto next = std::min_element(targets_.begin(), targets_.end(), [](auto &a, auto &b) {
                        return a.deadline < b.deadline;
                      })->deadline;
    if (Clock::now() >= next)
      continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
