// A reader family's frames as the driver reads them: the input is the byte
// stream the reader sends, taken through the driver's events as the door's
// main loop takes them, with each card's identifier and still-here check.
// What the driver sends on the way (HY805 block 0, the SL500 anticollision,
// a card check) is answered from the same stream.
//
// One source for every family: the build compiles it once per target with
// FUZZ_MODES naming the reader modes it feeds (frames_hy805: HengYu805 ...).
// With several modes (frames_cv: the TE5000, CN5600 and EL3000) the first
// input byte picks one.
#include <iterator>

#include "fuzz_support.h"

#ifndef FUZZ_MODES
#error "FUZZ_MODES must name the reader modes of this target"
#endif

namespace {

constexpr readermode_t kModes[] = {FUZZ_MODES};

// A reply of a sequenced family names its command only by the sequence
// number of the frame that asked: as if the reader had been polled in every
// slot but 0, so that replies become card events or stay plain replies by
// their sequence bits.
void polled_in_every_slot(Reader &r)
{
  if (!r.family->sequenced)
    return;
  for (std::size_t i = 1; i < r.seqbuffer.size(); ++i)
    r.seqbuffer[i] = r.mifare_seecard_cmd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::span<const std::uint8_t> input(data, size);
  readermode_t mode = kModes[0];
  if constexpr (std::size(kModes) > 1) {
    if (input.empty())
      return 0;
    mode = kModes[input[0] % std::size(kModes)];
    input = input.subspan(1);
  }
  fuzz::feed_reader(mode, input, polled_in_every_slot);
  return 0;
}
