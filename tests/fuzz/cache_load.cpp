// The card cache file loader: createCache of a fresh CardCache on a cache
// file holding the input after its first byte, which sets the size of the
// blocks the file is read in (n + 2 bytes, so that lines cross blocks and
// outgrow them; 255: the normal 1 MiB, which costs more per input). Whatever
// the file holds, the table keeps only allowed cards under identifiers the
// file can hold, and the file rewritten from the table reads back as the
// same table.
#include <map>

#include "cache.h"
#include "fuzz_support.h"

namespace {

const char *const kPort = "fuzz";

std::map<std::string, std::pair<int, long long>> table(const CardCache &cache)
{
  std::map<std::string, std::pair<int, long long>> t;
  for (const auto &[id, a] : cache.cardCache)
    t.emplace(std::string(id), std::make_pair(a.allow, a.timestamp));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  fuzz::private_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  fuzz::InPrivateDir here;
  const std::string name = cache_file_name(kPort);
  fuzz::write_file(name, data + 1, size - 1);
  const std::size_t block = data[0] == 255 ? std::size_t{1} << 20 : data[0] + 2u;

  CardCache cache;
  cache.read_block = block;
  cache.createCache(kPort);
  FUZZ_CHECK(cache.created && cache.cachefile >= 0);
  const auto loaded = table(cache);
  for (const auto &[id, a] : loaded) {
    FUZZ_CHECK(a.first != 0);
    FUZZ_CHECK(cache_storable(id));
    FUZZ_CHECK(cache.allowCachedCard(id.c_str()) == a.first);
  }

  // The rewritten file, read by a door starting afresh.
  FUZZ_CHECK(cache.replaceCacheFile(name) == 0);
  CardCache again;
  again.read_block = block;
  again.createCache(kPort);
  FUZZ_CHECK(table(again) == loaded);
  return 0;
}
