// A reader family's frames as the driver reads them: the input is the byte
// stream the reader sends, taken through the driver's events as the door's
// main loop takes them, with each card's identifier and still-here check.
// What the driver sends on the way (HY805 block 0, the SL500 anticollision,
// a card check) is answered from the same stream.
//
// One target for every family of the registry: the first line of the input
// names the family (as the registry calls it: HY805, TE5000...); a first line
// that names none picks one by its bytes, so that no input is wasted. The
// seeds are in corpus/frames/<family>/.
#include <algorithm>
#include <numeric>
#include <string_view>

#include "fuzz_support.h"

namespace {

const ReaderFamily *family_of_line(std::string_view line)
{
  const auto families = reader_families();
  for (const ReaderFamily *f : families)
    if (line == family_key(*f))
      return f;
  const unsigned sum = std::accumulate(line.begin(), line.end(), 0u,
                                       [](unsigned s, char c) { return s * 31 + static_cast<unsigned char>(c); });
  return families[sum % families.size()];
}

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
  const auto newline = std::find(input.begin(), input.end(), '\n');
  const std::string_view line(reinterpret_cast<const char *>(data), static_cast<std::size_t>(newline - input.begin()));
  const ReaderFamily *family = family_of_line(line);
  input = newline == input.end() ? input.last(0) : input.subspan(line.size() + 1);
  fuzz::feed_reader(family, input, polled_in_every_slot);
  return 0;
}
