// What the notifier's fuzzing targets share: a check that stops the run and
// a quiet log.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quill/qc.h"

#define POPUP_FUZZ_CHECK(cond)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace popup_fuzz {

// The decoders report every refusal through the log; at thousands of inputs
// a second that is noise. VELMORA_FUZZ_VERBOSE keeps it when replaying one.
inline void quiet_log()
{
  if (!std::getenv("VELMORA_FUZZ_VERBOSE"))
    qcconfig_setvalue("log_file", "/dev/null");
}

}  // namespace popup_fuzz
