// The CV family's frames (STX SEQ x LEN STATUS DATA... XOR ETX) as the driver
// reads them for the TE5000 (CV5600), the CN5600 and the EL3000: the first
// input byte picks the reader, the rest is the byte stream it sends, taken
// through readmsg and mifare_get_response as the main loop takes it.
#include "fuzz_support.h"

namespace {

// A reply names its command only by the sequence number of the frame that
// asked: as if the reader had been polled in every slot but slot 0, so that
// replies become card events or stay plain replies by their sequence bits.
void polled(MifareState &st)
{
  for (int i = 1; i < 8; ++i)
    st.cv_seqbuffer[i] = st.mifare_seecard_cmd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  static const readermode_t kModes[] = {CV5600, CN5600, EL3000};
  fuzz::feed_driver(kModes[data[0] % 3], data + 1, size - 1, polled);
  return 0;
}
