// The HY805 reader's frames (BD LEN CMD STATUS DATA... XOR) and card events,
// as the driver reads them: the input is the byte stream the reader sends,
// taken through readmsg and mifare_get_response as the main loop takes it.
// A card event with a 7-byte UID makes the driver read block 0; its reply
// comes from the same stream.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::feed_driver(HengYu805, data, size);
  return 0;
}
