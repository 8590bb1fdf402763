// cache: the door's card cache at a size no gym reaches: a generated cache
// file of a million allowed cards in which 30 % of the lines have been
// superseded by later ones (older grants, refusals followed by a new grant).
//
// It prints the start-up load (createCache, which also compacts such a file),
// the compaction on its own (replaceCacheFile), the load of the compacted
// file, look-ups per second (allowCachedCard, half of them for unknown cards)
// and the peak resident memory (getrusage ru_maxrss).
//
//   cache [--cards N] [--superseded FRACTION] [--lookups N] [--dir DIR]
//
// The file is written in a temporary folder (or DIR) and removed afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cache.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long maxrss_kib()
{
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

// A card identifier as an HY805 reader gives it ("Mx" + 10 hex digits: 40
// bits), spread over the whole range so that the table sees real hashes.
// The mixing is a permutation of the 40-bit numbers, so different cards
// never share an identifier; cards at or above the number of cards in the
// file are unknown to it.
std::uint64_t mix40(std::uint64_t x)
{
  constexpr std::uint64_t mask = (1ULL << 40) - 1;
  x = (x * 0x9e3779b97f4a7c15ULL) & mask;  // odd multiplier: a bijection modulo 2^40
  x ^= x >> 19;
  x = (x * 0xbf58476d1ce4e5b9ULL) & mask;
  return x ^ (x >> 21);
}

void card_id(std::uint64_t n, char out[16])
{
  std::snprintf(out, 16, "Mx%010" PRIx64, static_cast<std::uint64_t>(mix40(n)));
}

// The cache prints "FOUND" for every line that supersedes an earlier one
// (hundreds of thousands here) and a line after loading; standard output goes
// to /dev/null meanwhile, as the figures are about the cache, not a terminal.
class QuietStdout {
 public:
  QuietStdout()
  {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout()
  {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_ = -1;
};

struct Generated {
  long lines = 0, superseded = 0;
  std::uintmax_t bytes = 0;
};

// Writes the file: first the superseded lines (each card's earlier history),
// then every card's final grant, all in random order, with times that grow
// as a real append-only log's do.
Generated generate(const std::string &name, long cards, double superseded_share)
{
  Generated g;
  g.superseded = static_cast<long>(static_cast<double>(cards) * superseded_share / (1.0 - superseded_share) + 0.5);
  g.lines = cards + g.superseded;
  std::FILE *f = std::fopen(name.c_str(), "w");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<long> any_card(0, cards - 1);
  long long t = 1700000000;  // seconds since 1970
  char id[16];
  for (long i = 0; i < g.superseded; ++i) {
    card_id(static_cast<std::uint64_t>(any_card(rng)), id);
    // Two in three are older grants; the rest refusals (the card's last
    // grant comes later in the file).
    int allow = (rng() % 3) != 0 ? 1 : 0;
    std::fprintf(f, "%s\t%lld\t%d\n", id, t, allow);
    t += static_cast<long long>(rng() % 20);
  }
  // A random order of all cards for their final grant.
  std::vector<std::uint32_t> order(static_cast<std::size_t>(cards));
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::uint32_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  for (std::uint32_t n : order) {
    card_id(n, id);
    std::fprintf(f, "%s\t%lld\t1\n", id, t);
    t += static_cast<long long>(rng() % 20);
  }
  std::fclose(f);
  g.bytes = fs::file_size(name);
  return g;
}

void usage()
{
  std::fprintf(stderr, "usage: cache [--cards N] [--superseded FRACTION] [--lookups N] [--dir DIR]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
  long cards = 1000000, lookups = 10000000;
  double superseded = 0.30;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cards" && i + 1 < argc)
      cards = std::atol(argv[++i]);
    else if (a == "--superseded" && i + 1 < argc)
      superseded = std::atof(argv[++i]);
    else if (a == "--lookups" && i + 1 < argc)
      lookups = std::atol(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else
      usage();
  }
  if (cards < 1 || cards > 0x7fffffffL || superseded < 0 || superseded >= 1 || lookups < 1)
    usage();

  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::temp_directory_path() / "cache-bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  fs::current_path(dir);
  const char *hint = "bench";
  const std::string name = cache_file_name(hint);

  Generated g = generate(name, cards, superseded);
  const std::string original = name + ".generated";
  fs::copy_file(name, original, fs::copy_options::overwrite_existing);
  std::printf("cache file: %ld cards, %ld lines of which %ld superseded (%.0f %%), %.1f MB, in %s\n", cards, g.lines,
              g.superseded, 100.0 * static_cast<double>(g.superseded) / static_cast<double>(g.lines),
              static_cast<double>(g.bytes) / 1e6, dir.c_str());
  long rss_before = maxrss_kib();
  CardCache cache;

  // Start-up: load the file; with more than 10000 redundant lines it is
  // compacted on the way.
  double startup_s;
  {
    QuietStdout quiet;
    auto t0 = Clock::now();
    cache.createCache(hint);
    startup_s = seconds_since(t0);
  }
  std::size_t loaded = cache.cardCache.size();
  std::uintmax_t compacted_bytes = fs::file_size(name);
  long rss_loaded = maxrss_kib();

  // Compaction alone, on the loaded table.
  auto t0 = Clock::now();
  int rc = cache.replaceCacheFile(name);
  double compact_s = seconds_since(t0);

  // Load of the compacted file (what every later start-up reads).
  cache.freeCache();
  double reload_s;
  {
    QuietStdout quiet;
    t0 = Clock::now();
    cache.createCache(hint);
    reload_s = seconds_since(t0);
  }

  // Look-ups: half known cards, half unknown, in random order.
  const std::size_t keys = 1 << 20;
  std::vector<std::array<char, 16>> ids(keys);
  std::mt19937_64 rng(7);
  for (auto &k : ids) {
    std::uint64_t n = rng() % static_cast<std::uint64_t>(cards);
    card_id((rng() & 1) ? n : n + static_cast<std::uint64_t>(cards), k.data());
  }
  long allowed = 0;
  t0 = Clock::now();
  for (long i = 0; i < lookups; ++i)
    allowed += cache.allowCachedCard(ids[static_cast<std::size_t>(i) & (keys - 1)].data());
  double lookup_s = seconds_since(t0);
  long rss_end = maxrss_kib();

  cache.freeCache();
  std::error_code ec;
  fs::remove(original, ec);
  if (own_dir) {
    fs::current_path("/");
    fs::remove_all(dir, ec);
  }

  std::printf("\ncards in the table after loading      %zu%s\n", loaded,
              loaded == static_cast<std::size_t>(cards) ? "" : "  (NOT the number of cards generated)");
  std::printf("start-up load (createCache)           %8.3f s   (includes compacting to %.1f MB)   goal <= 0.5 s: %s\n",
              startup_s, static_cast<double>(compacted_bytes) / 1e6, startup_s <= 0.5 ? "met" : "MISSED");
  std::printf("  of which load alone (estimate)      %8.3f s   (start-up minus the compaction below)\n",
              startup_s - compact_s);
  std::printf("compaction (replaceCacheFile)         %8.3f s   %s   goal <= 1 s: %s\n", compact_s,
              rc == 0 ? "written, synced, renamed" : "FAILED", compact_s <= 1.0 ? "met" : "MISSED");
  std::printf("load of the compacted file            %8.3f s\n", reload_s);
  std::printf(
      "look-ups (allowCachedCard)            %8.2f million/s (%ld look-ups, %ld allowed)   goal >= 1 million/s: %s\n",
      static_cast<double>(lookups) / lookup_s / 1e6, lookups, allowed,
      static_cast<double>(lookups) / lookup_s >= 1e6 ? "met" : "MISSED");
  std::printf("peak resident memory (maxrss)         %8.1f MB after loading (%.1f MB before), %.1f MB at the end\n",
              static_cast<double>(rss_loaded) / 1024.0, static_cast<double>(rss_before) / 1024.0,
              static_cast<double>(rss_end) / 1024.0);
  return 0;
}
