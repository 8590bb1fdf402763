// A BINARY reader's card numbers as the driver reads them (up to five bytes
// as hexadecimal digits; a sixth is lost), and their identifiers; the input is
// the byte stream on the line.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::feed_driver(BINARY_READER, data, size);
  return 0;
}
