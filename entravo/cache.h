// The offline card cache: every card the database let in, with the time of
// that decision, so that the door can still decide when the database cannot
// answer. Kept in memory as a hash table and on disk as an append-only text
// file per reader port, "tag_cache.<port>.txt" in the working directory, one
// line "%s\t%lld\t%d\n" (identifier, seconds since 1970, decision) per change.
// The file format is shared with existing installations: keep it as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cardtable.h"  // CardTable, and struct access (CardAccess): one card's decision

class CardCache {
 public:
  // Card identifier (case-sensitive) -> decision. Only meaningful while
  // `created` is set: before createCache (and after freeCache) lookups deny
  // and records are dropped.
  CardTable cardCache;
  bool created = false;

  std::string filename;  // the cache file's name
  int cachefile = -1;    // the file, open for appending; -1: the cache works in memory only
  // The file does not end in a newline (a line cut short by a crash or a
  // failed write): the next line starts with one so that it stays whole.
  bool need_newline = false;

  // The file is read in blocks this big; a line that does not fit one is
  // taken as damaged. Tests make it small to reach lines that cross blocks.
  std::size_t read_block = std::size_t{1} << 20;

  // Called by replaceCacheFile after the new file is written and synced and
  // before it is renamed over the old one. Tests use it to stop the process
  // at that point; nothing else sets it.
  std::function<void()> before_rename;

  CardCache() = default;
  CardCache(const CardCache &) = delete;
  CardCache &operator=(const CardCache &) = delete;
  ~CardCache();

  // Creates the table, opens (or creates, owner-only) the cache file named
  // after the reader port and loads it; rewrites it when it holds more than
  // 10000 redundant lines. Prints "read %d cards from cache ok\n" with the
  // lines that gave a card, and how many lines held none. A file that cannot
  // be opened leaves the cache working in memory, with a message saying so.
  void createCache(const char *filename_hint);

  // The cached decision for a card: non-zero to let it in, 0 for an unknown
  // card.
  int allowCachedCard(const char *cardserial);

  // Records a database decision taken now; appends a line to the file
  // (written through at once) when the decision changed or a grant needs
  // refreshing. Identifiers the file cannot hold (empty, longer than 999
  // characters, or holding white space) are refused and logged.
  void recordCardInCache(const char *cardserial, int access);

  // Empties the table and closes the file (the orderly stop).
  void freeCache();

  // Updates the table with a decision taken at `when`; non-zero when the
  // decision must be written to the file.
  int addCardtoCache(std::string_view cardserial, int access, long long when);

  // Rewrites the file from the table: a new file "<name>.tmp" is written,
  // flushed and synced, then renamed over the old one, so that there is
  // always a whole cache file. On failure the old file stays and is appended
  // to as before. Returns 0 on success.
  int replaceCacheFile(const std::string &filename);

 private:
  struct Loaded {
    long lines = 0;  // lines that hold anything
    long cards = 0;  // of them, lines that gave a card
  };
  int add_card(std::string_view cardserial, CardTable::Hash hash, int access, long long when);
  Loaded load_lines(int fd, const std::string &name, bool &ends_in_newline);
};

// A file whose read attempts exceed the cards left in the table by more than
// this is rewritten at start-up.
constexpr long CACHE_COMPACT_SURPLUS = 10000;
// A granted card's line is written again when its previous grant is older
// than this many seconds (about 34.7 days), even if nothing else changed.
constexpr long long CACHE_REFRESH_SECONDS = 3000000;
// The longest identifier the file format can hold.
constexpr std::size_t CACHE_MAX_ID = 999;

// The cache file's name for a reader port: "tag_cache." + the port cut to 80
// characters + ".txt", with '/', ':' and '\' turned into '_'.
std::string cache_file_name(const char *filename_hint);

// One table entry as a file line, "%s\t%lld\t%d\n", appended to `out`.
void append_cache_line(std::string_view key, const CardAccess &value, std::string &out);

// Whether an identifier can be stored in the file and read back unchanged.
bool cache_storable(std::string_view cardserial);
