// The card cache file loader: createCache on a cache file holding the input
// after its first byte, which sets the size of the blocks the file is read in
// (n + 2 bytes, so that lines cross blocks and outgrow them; 255: the normal
// 1 MiB, which costs more per input). Whatever the file holds, the table keeps only allowed cards
// under identifiers the file can hold, and the file rewritten from the table
// reads back as the same table.
#include <map>

#include "cache.h"
#include "fuzz_support.h"

namespace {

const char *const kPort = "fuzz";

std::map<std::string, std::pair<int, long long>> table()
{
  std::map<std::string, std::pair<int, long long>> t;
  for (const auto &[id, a] : cache_state.cardCache)
    t.emplace(id, std::make_pair(a.allow, a.timestamp));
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
  cache_state.read_block = data[0] == 255 ? std::size_t{1} << 20 : data[0] + 2u;
  createCache(kPort);
  FUZZ_CHECK(cache_state.created && cache_state.cachefile >= 0);
  const auto loaded = table();
  for (const auto &[id, a] : loaded) {
    FUZZ_CHECK(a.first != 0);
    FUZZ_CHECK(cache_storable(id));
    FUZZ_CHECK(allowCachedCard(id.c_str()) == a.first);
  }

  FUZZ_CHECK(replaceCacheFile(name) == 0);
  createCache(kPort);
  FUZZ_CHECK(table() == loaded);
  freeCache();
  return 0;
}
