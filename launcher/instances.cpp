/*
 * Compares this process with others running the same executable file, ordering them by start time
 * and then by process id. findOtherInstances() sorts each match into the newer list or keeps the
 * oldest older one; isOlderInstance() checks a single pid.
 */
#include "instances.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "processes.h"

namespace {

// Age order: start time, then process id.
std::pair<unsigned long long, pid_t> age(pid_t pid, unsigned long long start) { return {start, pid}; }

std::pair<unsigned long long, pid_t> own_age() { return age(::getpid(), processStart(::getpid())); }

}  // namespace

OtherInstances findOtherInstances(const std::string &executable)
{
  OtherInstances found;
  if (executable.empty())
    return found;
  const auto mine = own_age();
  std::pair<unsigned long long, pid_t> oldest{};
  for (const ProcessEntry &p : processTable()) {  // never lists the caller itself
    if (p.exe != executable)
      continue;
    const auto theirs = age(p.pid, p.start);
    // Pairs compare by start first, then by pid. Of the older matches, the one with the smallest
    // pair is kept.
    if (theirs > mine) {
      found.newer.push_back(p.pid);
    } else if (found.older < 0 || theirs < oldest) {
      found.older = p.pid;
      found.older_replaced = p.replaced;
      oldest = theirs;
    }
  }
  return found;
}

bool isOlderInstance(pid_t pid, const std::string &executable)
{
  if (pid <= 0 || pid == ::getpid() || executable.empty())
    return false;
  const auto mine = own_age();
  for (const ProcessEntry &p : processTable())
    if (p.pid == pid)
      return p.exe == executable && age(p.pid, p.start) < mine;
  return false;
}
