#include "cache.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "devicefile.h"
#include "quill/qc.h"

CardCache::~CardCache()
{
  if (cachefile >= 0)
    ::close(cachefile);
}

namespace {

constexpr std::size_t kWriteBlock = 1 << 20;  // the file is rewritten in blocks this big

// ' ', '\t', '\n', '\v', '\f' and '\r' (the last five are 9 to 13).
bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

// Errors always reach the log (standard error unless a log file is set).
void cache_warning(const char *what, const std::string &name, int err, const char *consequence)
{
  QERROR("card cache: %s %s (%s); %s", what, name.c_str(), std::strerror(err), consequence);
}

// One decimal integer with an optional sign, the whole token; false when it is
// not a number or does not fit.
template <typename T>
bool parse_number(std::string_view tok, T &out)
{
  if (!tok.empty() && tok.front() == '+') {
    tok.remove_prefix(1);
    if (!tok.empty() && (tok.front() == '+' || tok.front() == '-'))
      return false;
  }
  if (tok.empty())
    return false;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return ec == std::errc() && end == tok.data() + tok.size();
}

std::string_view next_token(std::string_view &rest)
{
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i]))
    ++i;
  std::size_t j = i;
  while (j < rest.size() && !is_space(rest[j]))
    ++j;
  std::string_view tok = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return tok;
}

// One line of the file: the identifier, the time and the decision, separated
// by any white space. A line is taken only when it holds exactly these three
// fields; a damaged line (cut short, binary, over-long, run into another) is
// skipped on its own instead of shifting the fields of the lines after it.
bool parse_line(std::string_view line, std::string_view &id, long long &when, int &allow)
{
  if (line.find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = line;
  id = next_token(rest);
  if (id.empty() || id.size() > CACHE_MAX_ID)
    return false;
  if (!parse_number(next_token(rest), when) || !parse_number(next_token(rest), allow))
    return false;
  return next_token(rest).empty();
}

bool blank(std::string_view line)
{
  for (char c : line)
    if (!is_space(c))
      return false;
  return true;
}

}  // namespace

// addCardtoCache with the identifier's hash already known (the loader hashes
// lines ahead to prefetch their slots).
int CardCache::add_card(std::string_view cardserial, CardTable::Hash hash, int access, long long when)
{
  CardCache &s = *this;
  if (!s.created) {
    QERROR("cache not initialised\n");
    return 0;
  }
  // One look-up serves for the old decision and the change: a grant sets the
  // card's entry (adding it if need be), a refusal removes it.
  std::optional<CardAccess> old;
  try {
    old = access ? s.cardCache.put(cardserial, hash, CardAccess{access, when}) : s.cardCache.erase(cardserial, hash);
  } catch (const std::exception &) {
    return 0;  // no room for a new card: neither kept nor written
  }
  int old_allow = 0;
  long long old_timestamp = 0;
  if (old) {
    std::fputs("FOUND", stdout);
    old_allow = old->allow;
    old_timestamp = old->timestamp;
  }
  // A grant is written again once the previous one is old, so that the file
  // keeps showing when the card was last let in. (Guarded: a damaged file may
  // hold any time at all.)
  bool stale =
      old_allow != 0 && when >= LLONG_MIN + CACHE_REFRESH_SECONDS && old_timestamp < when - CACHE_REFRESH_SECONDS;
  return (access != old_allow || stale) ? 1 : 0;
}

// Replays the file's lines into the table. Counts the lines that hold
// anything and those that gave a card. Sets `ends_in_newline`.
CardCache::Loaded CardCache::load_lines(int fd, const std::string &name, bool &ends_in_newline)
{
  CardCache &s = *this;
  // Growing the index step by step while loading a big file takes a quarter
  // of the load time, so it is sized from the file at once: a line with a
  // reader's identifier takes 26 to 32 bytes. A file of shorter lines only makes the index grow
  // once or twice; one whose lines mostly supersede each other leaves slots
  // untouched, which cost no memory (the index is calloc'd).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    try {
      s.cardCache.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 32, 1 << 24));
    } catch (const std::exception &) {
      // Loading goes on and grows the index as it needs.
    }
  }

  long attempts = 0, cards = 0;
  std::string buf(std::max<std::size_t>(s.read_block, 2), '\0');
  std::size_t have = 0;
  bool skipping = false;  // inside a line too long for the buffer: damaged
  char last = '\n';

  // A card's slot is seldom in the processor's cache: each parsed line asks
  // for its slot and waits in this queue while the lines before it go into
  // the table, so that the memory latencies overlap. The lines still go in
  // in the file's order. The queue's identifiers point into `buf`: it is
  // emptied before `buf` changes.
  struct Parsed {
    std::string_view id;
    CardTable::Hash hash;
    long long when;
    int allow;
  };
  constexpr std::size_t kAhead = 16;
  Parsed queue[kAhead];
  std::size_t first = 0, queued = 0;
  auto replay_one = [&] {
    const Parsed &p = queue[first];
    add_card(p.id, p.hash, p.allow, p.when);
    first = (first + 1) % kAhead;
    --queued;
  };
  auto replay_all = [&] {
    while (queued > 0)
      replay_one();
  };
  auto take = [&](std::string_view line) {
    if (blank(line))
      return;
    ++attempts;
    Parsed p{};
    if (!parse_line(line, p.id, p.when, p.allow))
      return;
    ++cards;
    if (queued == kAhead)
      replay_one();
    p.hash = CardTable::hash(p.id);
    s.cardCache.prefetch(p.hash);
    queue[(first + queued) % kAhead] = p;
    ++queued;
  };

  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      cache_warning("cannot read", name, errno, "the cards read so far are kept");
      break;
    }
    if (n == 0)
      break;
    last = buf[have + static_cast<std::size_t>(n) - 1];
    have += static_cast<std::size_t>(n);
    std::string_view data(buf.data(), have);
    std::size_t start = 0;
    for (;;) {
      const void *nl = std::memchr(data.data() + start, '\n', data.size() - start);
      if (!nl)
        break;
      std::size_t end = static_cast<std::size_t>(static_cast<const char *>(nl) - data.data());
      if (skipping)
        skipping = false;
      else
        take(data.substr(start, end - start));
      start = end + 1;
    }
    replay_all();
    if (start == 0 && have == buf.size()) {
      // A whole block without a line end is no line of ours.
      if (!skipping)
        ++attempts;
      skipping = true;
      have = 0;
      continue;
    }
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
  }
  if (have > 0 && !skipping)
    take(std::string_view(buf.data(), have));
  replay_all();
  ends_in_newline = last == '\n';
  return {attempts, cards};
}

namespace {

// Opens the cache file that is there. Only a regular file is the door's
// cache: a FIFO or a device of that name would hold the start for good (or
// feed it without end), so it is opened without waiting and refused. A file
// that others may read is made the owner's alone, as a new one is: it lists
// the cards that open the door. -1 with `err` set, or 0 when the refusal was
// reported here.
int open_cache_file(const std::string &name, int flags, int &err)
{
  int fd = ::open(name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    QERROR("card cache: %s is not a regular file; decisions are kept in memory only", name.c_str());
    err = 0;
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    cache_warning("cannot make owner-only", name, errno, "others may still read it");
  return fd;
}

}  // namespace

std::string cache_file_name(const char *filename_hint) { return device_file_name("tag_cache.", filename_hint); }

bool cache_storable(std::string_view cardserial)
{
  if (cardserial.empty() || cardserial.size() > CACHE_MAX_ID)
    return false;
  for (char c : cardserial)
    if (is_space(c))
      return false;
  return true;
}

void append_cache_line(std::string_view key, const CardAccess &value, std::string &out)
{
  char num[24];
  out += key;
  out += '\t';
  auto r = std::to_chars(num, num + sizeof num, value.timestamp);
  out.append(num, r.ptr);
  out += '\t';
  r = std::to_chars(num, num + sizeof num, value.allow);
  out.append(num, r.ptr);
  out += '\n';
}

int CardCache::addCardtoCache(std::string_view cardserial, int access, long long when)
{
  return add_card(cardserial, CardTable::hash(cardserial), access, when);
}

int CardCache::allowCachedCard(const char *cardserial)
{
  CardCache &s = *this;
  if (!s.created) {
    QERROR("cache not initialised\n");
    return 0;
  }
  if (!cardserial)
    return 0;
  if (std::optional<CardAccess> found = s.cardCache.find(cardserial)) {
    QDEBUG(60, "lookup found [%s] with value %d\n", cardserial, found->allow);
    return found->allow;
  }
  QDEBUG(60, "not-found [%s]\n", cardserial);
  return 0;
}

void CardCache::recordCardInCache(const char *cardserial, int access)
{
  CardCache &s = *this;
  if (!cardserial)
    return;
  std::string_view id(cardserial);
  if (!cache_storable(id)) {
    // Such an identifier would read back as another card (or as nothing), so
    // it is kept neither in the file nor in memory: the database decides it.
    QERROR(
        "card identifier of %zu characters (empty, over %zu or holding white space) cannot be "
        "kept in the card cache; not recorded: %.60s",
        id.size(), CACHE_MAX_ID, cardserial);
    return;
  }
  long long now = static_cast<long long>(std::time(nullptr));
  if (addCardtoCache(id, access, now) && s.cachefile >= 0) {
    std::string line;
    if (s.need_newline)
      line += '\n';
    append_cache_line(id, CardAccess{access, now}, line);
    if (write_all(s.cachefile, line.data(), line.size())) {
      s.need_newline = false;
    } else {
      int err = errno;
      // Whatever part of the line reached the file stays there cut short;
      // the next line starts on a line of its own.
      s.need_newline = true;
      cache_warning("cannot append to", s.filename, err, "the decision is kept in memory only");
    }
  }
  std::fflush(stdout);
}

int CardCache::replaceCacheFile(const std::string &filename)
{
  CardCache &s = *this;
  std::string tmp = filename + ".tmp";
  // The owner's rights as they are; nobody else's.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0)
    mode = st.st_mode & 0700;

  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    cache_warning("cannot create", tmp, errno, "the old cache file is kept as it is");
    return -1;
  }
  bool ok = true;
  std::string out;
  out.reserve(kWriteBlock + CACHE_MAX_ID + 64);
  for (const auto &[key, value] : s.cardCache) {
    append_cache_line(key, value, out);
    if (out.size() >= kWriteBlock) {
      ok = write_all(fd, out.data(), out.size());
      out.clear();
      if (!ok)
        break;
    }
  }
  ok = ok && write_all(fd, out.data(), out.size());
  ok = ok && ::fchmod(fd, mode) == 0;
  ok = ok && ::fsync(fd) == 0;
  if (ok && s.before_rename)
    s.before_rename();
  ok = ok && ::rename(tmp.c_str(), filename.c_str()) == 0;
  if (!ok) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    cache_warning("cannot rewrite", filename, err, "the old cache file is kept as it is");
    return -1;
  }
  sync_directory_of(filename);
  // The new file is already open for appending: no moment without a file.
  if (s.cachefile >= 0)
    ::close(s.cachefile);
  s.cachefile = fd;
  s.need_newline = false;
  return 0;
}

void CardCache::freeCache()
{
  CardCache &s = *this;
  s.cardCache.clear();
  s.created = false;
  if (s.cachefile >= 0)
    ::close(s.cachefile);
  s.cachefile = -1;
  s.need_newline = false;
}

void CardCache::createCache(const char *filename_hint)
{
  CardCache &s = *this;
  freeCache();
  s.created = true;
  s.filename = cache_file_name(filename_hint);
  const std::string &name = s.filename;
  std::string tmp = name + ".tmp";

  int err = 0;
  int fd = open_cache_file(name, O_RDWR | O_APPEND, err);
  if (err == ENOENT && ::access(tmp.c_str(), F_OK) == 0 && ::rename(tmp.c_str(), name.c_str()) == 0) {
    // The file is gone but a rewrite's new file is there: an older version
    // of this program removed the old file before renaming the new one and
    // was stopped in between. The new file was complete by then; take it.
    QERROR("card cache: %s was missing; took the rewritten %s", name.c_str(), tmp.c_str());
    err = 0;
    fd = open_cache_file(name, O_RDWR | O_APPEND, err);
  }
  if (fd < 0 && err == 0)
    return;  // not a file to keep the cache in
  if (err == ENOENT) {
    // Card identifiers are credentials (a cloned fob needs only its number):
    // the file is the door's alone.
    fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      cache_warning("cannot create", name, errno, "decisions are kept in memory only");
    s.cachefile = fd;
    return;
  }
  if (fd < 0) {
    cache_warning("cannot open", name, err, "decisions are kept in memory only");
    fd = open_cache_file(name, O_RDONLY, err);
    if (fd < 0)
      return;
  } else {
    s.cachefile = fd;
    // What a rewrite left behind when it was stopped before its rename. The
    // cache file is whole and current; a new rewrite starts afresh.
    ::unlink(tmp.c_str());
  }

  bool ends_in_newline = true;
  const Loaded loaded = load_lines(fd, name, ends_in_newline);
  if (fd != s.cachefile)
    ::close(fd);
  s.need_newline = !ends_in_newline;

  // Lines that superseded each other, or that hold no card, make the file
  // worth rewriting.
  long surplus = loaded.lines - static_cast<long>(s.cardCache.size());
  if (surplus > CACHE_COMPACT_SURPLUS && s.cachefile >= 0)
    replaceCacheFile(name);

  std::printf("read %d cards from cache ok\n", static_cast<int>(loaded.cards));
  if (loaded.lines > loaded.cards)
    std::printf("skipped %ld lines of the cache file that hold no card\n", loaded.lines - loaded.cards);
  std::fflush(stdout);
}
