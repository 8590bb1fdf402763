// An ASCII reader's text lines as the driver reads them (leading control
// bytes skipped, a control byte or a quiet line ends the line), and their
// identifiers; the input is the byte stream on the line.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::feed_driver(ASCII_READER, data, size);
  return 0;
}
