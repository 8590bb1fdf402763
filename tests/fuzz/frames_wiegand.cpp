// A Wiegand reader's pulses as the driver reads them: every byte until the
// line goes quiet is one card event, which is then decoded into the card
// number (the input is the byte stream on the line).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::feed_driver(WEIGAND26, data, size);
  return 0;
}
