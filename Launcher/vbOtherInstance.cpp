/*
 * Scans the process table for another process running this executable path, keeping the last
 * match.
 */
#include "vbOtherInstance.h"

#include "vbKill.h"

pid_t findOtherInstance(const std::string &executable)
{
  pid_t found = -1;
  if (executable.empty())
    return found;
  for (const ProcessEntry &p : processTable())  // never lists the caller itself
    if (p.exe == executable)
      found = p.pid;
  return found;
}
