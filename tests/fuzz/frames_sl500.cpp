// The SL500 reader's escaped frames (AA BB LEN DEV CMD STATUS DATA... XOR, an
// AA in the body followed by 00) as the driver reads them: the input is the
// byte stream the reader sends, taken through readmsg and mifare_get_response
// as the main loop takes it. A card event makes the driver ask for the
// anticollision or block 0; those replies come from the same stream.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::feed_driver(SL500, data, size);
  return 0;
}
