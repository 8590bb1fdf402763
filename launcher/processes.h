// Ending processes that are not the launcher's own children: another
// launcher instance by its id, and every process of a program by the name of
// its executable (the front end, the door controller and the popup notifier,
// whoever started them). Only this user's processes are ever touched; each is
// asked with SIGTERM first so that our programs stop in order, and gets
// SIGKILL after a grace. Nothing here waits: the grace is kept by a timer.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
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

// Whether a live process of this user's session is in the process group.
bool groupAlive(pid_t pgid);

// Whether a process blocks or catches the signal (so that sending it does
// not end the process): from its /proc status.
bool handlesSignal(pid_t pid, int signal);

// Whether the executable's base name is `name`; either side may carry the
// Windows ".exe" ("popup" matches "popup.exe" and the other way round), in
// any case.
bool imageNameMatches(const std::string &exe, const std::string &name);

class ProcessKiller : public QObject {
  Q_OBJECT

 public:
  explicit ProcessKiller(int graceMs = 3000, QObject *parent = nullptr);

  // Sends SIGTERM to every process of this user whose executable is `name`;
  // returns how many were signalled.
  int killByName(const std::string &name);

  // Ends one process: SIGTERM (and SIGCONT, so that a stopped process can act
  // on it), SIGKILL when it is still there after graceMs. False when it is
  // not there (or not ours to signal).
  bool kill(pid_t pid, int graceMs);

  // How many signalled processes may still run; whether one of them is pid.
  std::size_t pending() const { return targets_.size(); }
  bool pendingFor(pid_t pid) const;

  // Runs fn from the event loop once every process signalled so far has
  // gone (at once when none is left), unless `context` has gone first.
  void whenAllGone(QObject *context, std::function<void()> fn);

 signals:
  // The last signalled process has gone.
  void allGone();

 private:
  struct Target {
    pid_t pid;
    unsigned long long start;
    std::chrono::steady_clock::time_point deadline;
  };
  bool signal(pid_t pid, unsigned long long start, int graceMs);
  void sweep();  // forgets the ended ones, SIGKILLs the overdue

  int graceMs_;
  std::vector<Target> targets_;
  QTimer timer_;
};
