/*
 * Reads /proc to list this user's processes with their start times, process groups and signal
 * masks, and ends processes by pid without hitting a pid that was reused meanwhile.
 * ProcessKiller's signal() sends SIGTERM and SIGCONT, then records the pid, its start time and a
 * deadline. A 50 ms timer runs sweep(), which drops each target whose start time no longer matches
 * (gone, zombie or reused) and sends SIGKILL to overdue ones. When the list empties, the timer
 * stops and allGone fires, which whenAllGone turns into a one-shot callback. killByName and kill
 * are the entry points, and both take the start time before signalling.
 */
#include "processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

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
  // The name is lower-cased first, so "Popup.EXE" becomes "popup"; a name that is just ".exe"
  // (size 4) is kept whole.
  if (l.size() > 4 && l.compare(l.size() - 4, 4, ".exe") == 0)
    return l.substr(0, l.size() - 4);
  return l;
}

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp,
// session, ... Empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return {};
  // The command name may hold blanks and parentheses: the fields start
  // after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return {};
  // Index 0 of the result is the state, 1 the ppid, 2 the process group and 3 the session.
  std::istringstream s(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; s >> f;)
    fields.push_back(f);
  return fields;
}

bool numeric(const std::string &name)
{
  // Digits only, so non-pid entries of /proc such as "self" are skipped.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; });
}

// The pids of this user's processes.
std::vector<pid_t> own_pids()
{
  std::vector<pid_t> out;
  const uid_t me = ::geteuid();
  std::error_code ec;
  // With the error_code constructor, an unreadable /proc gives an empty list rather than an
  // exception.
  for (const auto &dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    struct stat st {};
    // A pid whose directory vanished between listing and stat fails the stat and is skipped.
    if (numeric(name) && ::stat(dir.path().c_str(), &st) == 0 && st.st_uid == me)
      out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

}  // namespace

unsigned long long processStart(pid_t pid)
{
  const std::vector<std::string> f = stat_fields(pid);
  // Field 22 of the line is the start time: index 19 after the state.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X")
    return 0;
  return std::strtoull(f[19].c_str(), nullptr, 10);
}

bool groupAlive(pid_t pgid)
{
  if (pgid <= 0)
    return false;
  const std::string group = std::to_string(pgid);
  // The launcher's own session; only group members in that session count, so a same-numbered group
  // elsewhere is not taken as alive.
  const std::string session = stat_fields(::getpid()).size() > 3 ? stat_fields(::getpid())[3] : "";
  for (pid_t pid : own_pids()) {
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() > 3 && f[2] == group && f[3] == session && f[0] != "Z" && f[0] != "X")
      return true;
  }
  return false;
}

bool handlesSignal(pid_t pid, int signal)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Signal numbers start at 1: SIGTERM (15) is bit 1 << 14, or 0x4000 in the hex masks of the
  // status file.
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test; strtoull skips the tab after the colon.
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
      if ((std::strtoull(line.c_str() + 7, nullptr, 16) & bit) != 0)
        return true;
  }
  return false;
}

std::vector<ProcessEntry> processTable()
{
  std::vector<ProcessEntry> out;
  const pid_t self = ::getpid();
  for (pid_t pid : own_pids()) {
    if (pid == self)
      continue;
    std::error_code link_ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec).string();
    if (link_ec || exe.empty())
      continue;  // a kernel thread, or gone meanwhile
    // An executable replaced on disk (an update) still names its old file.
    constexpr std::string_view deleted = " (deleted)";
    // For example, "/opt/bin/popup (deleted)" becomes "/opt/bin/popup" with replaced set. A path
    // that is only the suffix is not cut to empty.
    const bool replaced = exe.size() > deleted.size() && exe.ends_with(deleted);
    if (replaced)
      exe.resize(exe.size() - deleted.size());
    const unsigned long long start = processStart(pid);
    // A process that turned zombie or ended after the listing is left out.
    if (start == 0)
      continue;
    out.push_back({pid, exe, start, replaced});
  }
  return out;
}

bool imageNameMatches(const std::string &exe, const std::string &name)
{
  const std::string base = std::filesystem::path(exe).filename().string();
  // An empty name never matches. "/opt/bin/Popup.exe" and "popup" both reduce to "popup".
  return !name.empty() && without_exe(base) == without_exe(name);
}

ProcessKiller::ProcessKiller(int graceMs, QObject *parent) : QObject(parent), graceMs_(graceMs)
{
  // The grace is thus kept to about 50 ms. The timer runs only while targets are pending.
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, &ProcessKiller::sweep);
}

bool ProcessKiller::signal(pid_t pid, unsigned long long start, int graceMs)
{
  // Nothing is recorded for a process that is gone, a zombie or not ours to signal.
  if (start == 0 || ::kill(pid, SIGTERM) != 0)
    return false;
  // A stopped process acts on its SIGTERM only once it runs again.
  ::kill(pid, SIGCONT);
  // Each target keeps its own deadline, so different graces can overlap.
  targets_.push_back({pid, start, Clock::now() + std::chrono::milliseconds(graceMs)});
  // Restarted only when idle, so one sweep loop serves every target.
  if (!timer_.isActive())
    timer_.start();
  return true;
}

int ProcessKiller::killByName(const std::string &name)
{
  int count = 0;
  for (const ProcessEntry &p : processTable())
    if (imageNameMatches(p.exe, name) && signal(p.pid, p.start, graceMs_))
      ++count;
  return count;
}

bool ProcessKiller::kill(pid_t pid, int graceMs)
{
  // Pid 0 and negative pids are refused, because kill() would take them as process groups; the
  // launcher itself is refused too.
  return pid > 0 && pid != ::getpid() && signal(pid, processStart(pid), graceMs);
}

void ProcessKiller::whenAllGone(QObject *context, std::function<void()> fn)
{
  if (targets_.empty()) {
    // Even with nothing pending, fn runs from the event loop rather than inside this call, and not
    // at all if context is destroyed first.
    QTimer::singleShot(0, context, std::move(fn));
    return;
  }
  // The shared connection lets the lambda disconnect itself after the first allGone, so each
  // call's fn runs once.
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = connect(this, &ProcessKiller::allGone, context, [once, fn = std::move(fn)] {
    QObject::disconnect(*once);
    fn();
  });
}

bool ProcessKiller::pendingFor(pid_t pid) const
{
  return std::any_of(targets_.begin(), targets_.end(), [pid](const Target &t) { return t.pid == pid; });
}

void ProcessKiller::sweep()
{
  const auto now = Clock::now();
  std::erase_if(targets_, [&](Target &t) {
    // The start time is 0 for a gone or zombie process and differs for a reused pid; either way
    // the target is forgotten.
    if (processStart(t.pid) != t.start)
      return true;
    if (now >= t.deadline) {
      ::kill(t.pid, SIGKILL);
      // Gone at the next sweep; no second SIGKILL before that.
      t.deadline = now + std::chrono::hours(1);
    }
    return false;
  });
  // allGone is emitted once per batch, because the timer stops here until the next signal().
  if (targets_.empty()) {
    timer_.stop();
    emit allGone();
  }
}
