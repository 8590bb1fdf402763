// Another running instance of this launcher: a process of this user whose
// executable is the very file the launcher runs from.
#pragma once

#include <sys/types.h>

#include <string>

// The id of another process (of this user) running `executable`, the last one
// the process table lists; -1 when there is none.
pid_t findOtherInstance(const std::string &executable);
