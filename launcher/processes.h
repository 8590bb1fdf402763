// Ending processes that are not the launcher's own children: the other
// launcher instance by its id, and every process of a program by the name of
// its executable (the front end, the door controller and the popup notifier,
// whoever started them). Only this user's processes are ever touched; each is
// asked with SIGTERM first so that our programs stop in order, and gets
// SIGKILL after a grace.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <string>
#include <vector>

// One process of this user.
struct ProcessEntry {
  pid_t pid = 0;
  std::string exe;               // the executable's full path
  unsigned long long start = 0;  // start time in clock ticks: tells a reused pid
  bool replaced = false;         // its file has been deleted or replaced since it started
};

// This user's processes (from /proc), the calling process left out.
std::vector<ProcessEntry> processTable();

// The start time of a live process, or 0 when it is gone (or a zombie).
unsigned long long processStart(pid_t pid);

// Whether the executable's base name is `name`; either side may carry the
// Windows ".exe" ("popup" matches "popup.exe" and the other way round), in
// any case.
bool imageNameMatches(const std::string &exe, const std::string &name);

// Ends a process: SIGTERM (and SIGCONT, so that a stopped process can act on
// it), then, when it is still there after graceMs, SIGKILL. Waits for it (at
// most graceMs and a moment). True when the SIGTERM was delivered.
bool killProcessById(pid_t pid, int graceMs);

// Ends processes by the name of their executable without waiting for them;
// those still there after the grace get SIGKILL.
class ProcessKiller : public QObject {
  Q_OBJECT

 public:
  explicit ProcessKiller(int graceMs = 3000, QObject *parent = nullptr);

  // Sends SIGTERM to every process of this user whose executable is `name`;
  // returns how many were signalled.
  int killByName(const std::string &name);

  // Waits until every process signalled so far has ended, giving SIGKILL to
  // those that outlive their grace. For the end of the launcher.
  void finish();

  // How many signalled processes may still run.
  std::size_t pending() const { return targets_.size(); }

 private:
  struct Target {
    pid_t pid;
    unsigned long long start;
    std::chrono::steady_clock::time_point deadline;
  };
  void sweep(bool force);  // forgets the ended ones; SIGKILLs the overdue (all with force)

  int graceMs_;
  std::vector<Target> targets_;
  QTimer timer_;
};
