// Other running instances of this launcher: processes of this user whose
// executable is the very file the launcher runs from. One launcher runs per
// desktop; which one stays is settled by age, so that two instances that
// find each other always agree: the older one stays.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct OtherInstances {
  // The oldest instance started before this one; -1 when there is none.
  pid_t older = -1;
  // Whether that one runs a file that has since been deleted or replaced
  // (the launcher was installed anew while it ran).
  bool older_replaced = false;
  // The instances started after this one.
  std::vector<pid_t> newer;
};

// The other instances of `executable` (none when it is empty). Of two
// processes started in the same clock tick the lower process id counts as
// the older.
OtherInstances findOtherInstances(const std::string &executable);

// Whether pid is an instance of `executable` that started before this
// process: the only one whose word this launcher takes.
bool isOlderInstance(pid_t pid, const std::string &executable);
