/*
 * Turns swipes into journal lines and back, opens the journal file, loads its waiting swipes at
 * start and appends new ones, optionally syncing each. The deque entries_ holds the waiting swipes
 * oldest first, in the file's order, and fd_ is -1 when only memory is used. open() must run
 * before append(). Each recorded_oldest() drops the front entry, and after kClearEvery of them, or
 * once the deque is empty, clear_sent() rewrites the file to match the deque.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "devicefile.h"
#include "quill/qc.h"

namespace {

// More than kMaxEntries lines of the longest card never fit in this; a file
// bigger than that was not written by the door.
constexpr std::size_t kMostRead = std::size_t{256} << 20;

// Control bytes such as tab and newline would split the line, so they are escaped. '%' is escaped
// too, so that decoding never mistakes a card's own '%' for an escape.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Digits only and at most ten characters. The empty string passes, for a door without an id.
bool whole_number_or_empty(const std::string &s)
{
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return s.size() <= 10;
}

// Opens the journal without following a link, without waiting on a FIFO;
// only a regular file is used, and it is made the owner's alone.
int open_journal(const std::string &name)
{
  // O_NONBLOCK only keeps open() from hanging on a FIFO. It is taken off again below, once the
  // file is known to be regular, so that writes block as usual.
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    QERROR("offline journal: cannot open %s (%s); swipes decided without the database are kept in memory only",
           name.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    QERROR("offline journal: %s is not a regular file; swipes decided without the database are kept in memory only",
           name.c_str());
    return -1;
  }
  // Clears the group and other bits and keeps the owner's. A failing fchmod is ignored.
  if ((st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string journal_time_now()
{
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long millis =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  // Appends the milliseconds and the UTC offset, so a time 42 ms past the second ends in
  // ".042+00".
  std::snprintf(text + n, sizeof text - n, ".%03ld+00", millis);
  return text;
}

std::string journal_line(const JournalEntry &e)
{
  std::string line = e.door_id + '\t';
  for (unsigned char c : e.card) {
    if (needs_escape(c)) {
      char hex[4];
      // Writes the byte as two uppercase hex digits: a tab (0x09) becomes "%09" and '%' becomes
      // "%25".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\t' + e.at + '\t' + (e.opened ? '1' : '0') + '\n';
  return line;
}

bool parse_journal_line(const std::string &line, JournalEntry &out)
{
  const std::size_t t1 = line.find('\t');
  const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
  const std::size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
  // Exactly one character must follow the third tab, and it must be '0' or '1'. For "7\tAB\tT\t1"
  // the third tab is at 6 and the size is 8.
  if (t3 == std::string::npos || line.size() != t3 + 2 || (line[t3 + 1] != '0' && line[t3 + 1] != '1'))
    return false;
  JournalEntry e;
  e.door_id = line.substr(0, t1);
  if (!whole_number_or_empty(e.door_id))
    return false;
  for (std::size_t i = t1 + 1; i < t2; ++i) {
    if (line[i] != '%') {
      e.card += line[i];
      continue;
    }
    // An escape needs two hex digits before the card field ends, so a "%4" at its end rejects the
    // line.
    if (i + 2 >= t2 || hex_value(line[i + 1]) < 0 || hex_value(line[i + 2]) < 0)
      return false;
    e.card += static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
    i += 2;
  }
  e.at = line.substr(t2 + 1, t3 - t2 - 1);
  if (e.card.empty() || e.at.empty())
    return false;
  e.opened = line[t3 + 1] == '1';
  out = std::move(e);
  return true;
}

OfflineJournal::~OfflineJournal()
{
  if (fd_ >= 0)
    ::close(fd_);
}

void OfflineJournal::open(const std::string &filename)
{
  filename_ = filename;
  fd_ = open_journal(filename);
  if (fd_ < 0)
    return;
  std::string data;
  char block[65536];
  for (;;) {
    // Reads by position, from where the data read so far ends, and retries a read that a signal
    // interrupted.
    const ssize_t n = ::pread(fd_, block, sizeof block, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data.append(block, static_cast<std::size_t>(n));
    if (data.size() >= kMostRead) {
      QERROR("offline journal: %s is larger than %zu MB; only its start is read", filename.c_str(), kMostRead >> 20);
      break;
    }
  }
  std::size_t unreadable = 0, line_no = 0;
  // Loading stops at kMaxEntries, and any lines after that are not kept in memory.
  for (std::size_t at = 0; at < data.size() && entries_.size() < kMaxEntries;) {
    std::size_t end = data.find('\n', at);
    const bool whole = end != std::string::npos;
    if (!whole)
      end = data.size();
    ++line_no;
    JournalEntry e;
    // A final piece with no newline is counted as unreadable, even when its text would parse.
    if (whole && parse_journal_line(data.substr(at, end - at), e)) {
      entries_.push_back(std::move(e));
    } else {
      ++unreadable;
      QERROR("offline journal: line %zu of %s cannot be read and is left out", line_no, filename.c_str());
    }
    at = end + 1;
  }
  if (!entries_.empty())
    QERROR("offline journal: %zu swipe(s) decided without the database wait to be recorded", entries_.size());
  // A line cut short, or anything the door did not write, goes now: what
  // follows must start on a line of its own.
  if (unreadable > 0 || (!data.empty() && data.back() != '\n'))
    clear_sent();
}

OfflineJournal::Appended OfflineJournal::append(const JournalEntry &entry, bool sync_now)
{
  if (entries_.size() >= kMaxEntries) {
    // A full journal keeps this swipe nowhere, neither in memory nor on disk.
    say_full_once();
    return Appended::full;
  }
  // The swipe goes into memory before the write, so a failed write still leaves it waiting for the
  // database.
  entries_.push_back(entry);
  if (fd_ < 0)
    return Appended::in_memory_only;
  const std::string line = journal_line(entry);
  if (!write_all(fd_, line.data(), line.size())) {
    QERROR("offline journal: cannot write %s (%s); this swipe is kept in memory only", filename_.c_str(),
           std::strerror(errno));
    return Appended::in_memory_only;
  }
  if (sync_now)
    sync();
  return Appended::kept;
}

void OfflineJournal::sync()
{
  if (fd_ >= 0 && ::fdatasync(fd_) != 0)
    QERROR("offline journal: cannot sync %s (%s); its last swipes may not outlive a power cut", filename_.c_str(),
           std::strerror(errno));
}

void OfflineJournal::say_full_once()
{
  if (said_full_)
    return;
  said_full_ = true;
  QERROR(
      "offline journal: %s is full (%zu swipes wait for the database); later swipes are not recorded until it "
      "has room",
      filename_.c_str(), kMaxEntries);
}

void OfflineJournal::recorded_oldest()
{
  if (entries_.empty())
    return;
  entries_.pop_front();
  said_full_ = false;
  // Clearing in batches limits how often the whole file is rewritten. An empty journal is always
  // cleared at once, which only truncates the file.
  if (++sent_since_clear_ >= kClearEvery || entries_.empty())
    clear_sent();
}

void OfflineJournal::clear_sent()
{
  sent_since_clear_ = 0;
  if (fd_ < 0)
    return;
  if (entries_.empty()) {
    // Because of O_APPEND, later writes go to the new end after the truncation.
    if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0)
      QERROR("offline journal: cannot empty %s (%s); its swipes will be sent again, which is harmless",
             filename_.c_str(), std::strerror(errno));
    return;
  }
  // The swipes still waiting go to a new file, which replaces the old one
  // only once it is on disk: a crash meanwhile leaves the old file whole.
  const std::string tmp = filename_ + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  std::string out;
  for (const JournalEntry &e : entries_) {
    out += journal_line(e);
    // Writes in chunks of about 64 KiB, so the text of up to kMaxEntries lines is never held
    // whole.
    if (ok && out.size() >= 65536) {
      ok = write_all(fd, out.data(), out.size());
      out.clear();
    }
  }
  ok = ok && write_all(fd, out.data(), out.size()) && ::fsync(fd) == 0;
  if (ok && before_rename)
    before_rename();
  ok = ok && ::rename(tmp.c_str(), filename_.c_str()) == 0;
  if (!ok) {
    QERROR("offline journal: cannot rewrite %s (%s); sent swipes stay in it and are sent again, which is harmless",
           filename_.c_str(), std::strerror(errno));
    if (fd >= 0)
      ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  // The directory is synced so the rename itself survives a power cut. The new descriptor then
  // replaces the old file's descriptor, which is closed.
  sync_directory_of(filename_);
  ::close(fd_);
  fd_ = fd;
}
