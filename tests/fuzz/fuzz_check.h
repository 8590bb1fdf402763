// What every fuzzing target shares: a check that stops the run, and a quiet
// process.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quill/qc.h"

namespace fuzz {

// A broken expectation is a finding like a crash: say what and stop, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline bool verbose() { return std::getenv("VELMORA_FUZZ_VERBOSE") != nullptr; }

// The modules report on standard output and through the log at every frame;
// at thousands of inputs a second that is only noise. Set
// VELMORA_FUZZ_VERBOSE (to a debug level) to see it when replaying one input.
inline void quiet_log()
{
  if (verbose())
    qcconfig_setvalue("debug_level", std::getenv("VELMORA_FUZZ_VERBOSE"));
  else
    qcconfig_setvalue("log_file", "/dev/null");
}

inline void quiet()
{
  if (!verbose() && !std::freopen("/dev/null", "w", stdout))
    std::perror("stdout");
  quiet_log();
}

}  // namespace fuzz
