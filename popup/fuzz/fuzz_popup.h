// What the notifier's fuzzing targets share: the check and the quiet log of
// every target (tests/fuzz/fuzz_check.h), and the same start. Each target is
// one source file, so this header gives each its LLVMFuzzerInitialize.
#pragma once

#include "tests/fuzz/fuzz_check.h"

// The decoders report every refusal through the log; at thousands of inputs
// a second that is noise.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet_log();
  return 0;
}
