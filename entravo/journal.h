// The offline journal: every swipe that the door decided without an answer
// from the database (the cache decided: no connection, no answer within the
// bound, a validation the database refused), kept until the database has
// recorded it. One text file per reader port beside the card cache,
// "journal.<port>.txt", owner-only, one line per swipe:
//
//   <door id>\t<card>\t<time>\t<1 if the door opened, else 0>\n
//
// with the card's bytes below 0x20, 0x7f and '%' written as %XX. Each line
// is synced to disk before the swipe goes on, so a crash or a power cut loses
// none (the door syncs once the card's answer is under way, so a slow disk
// never holds a member). The replay is harmless to repeat (the database ignores a swipe it
// already has), so sent lines are cleared from the file in batches.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

struct JournalEntry {
  std::string door_id;  // "" when the door has no id
  std::string card;
  std::string at;  // the swipe's time, as PostgreSQL reads a timestamptz
  bool opened = false;

  bool operator==(const JournalEntry &) const = default;
};

// The time now as a timestamptz text in UTC with milliseconds.
std::string journal_time_now();

class OfflineJournal {
 public:
  // Beyond this many swipes waiting (about 6 MB) new ones are not kept: a
  // door that has had no database for that long has a bigger problem, and
  // the file must not fill the disk.
  static constexpr std::size_t kMaxEntries = 100000;
  // Sent lines are cleared from the file after this many (and whenever the
  // journal is empty).
  static constexpr std::size_t kClearEvery = 256;

  OfflineJournal() = default;
  OfflineJournal(const OfflineJournal &) = delete;
  OfflineJournal &operator=(const OfflineJournal &) = delete;
  ~OfflineJournal();

  // Opens (or creates, owner-only) the journal file and loads what it holds.
  // A file that cannot be used leaves the journal in memory only, said in the
  // log. Lines that cannot be read (one cut short by a crash) are said and
  // left out.
  void open(const std::string &filename);

  enum class Appended { kept, in_memory_only, full };
  // Adds a swipe at the end of the file: from then on it outlives the
  // door's process. With `sync` it is also on disk (outlives a power cut)
  // when this returns; else once sync() has run.
  Appended append(const JournalEntry &entry, bool sync = true);
  // Puts what was appended on disk.
  void sync();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The oldest swipe not yet recorded by the database.
  const JournalEntry &oldest() const { return entries_.front(); }
  // The i-th oldest (i < size()).
  const JournalEntry &at(std::size_t i) const { return entries_[i]; }
  // The database has recorded the oldest swipe.
  void recorded_oldest();
  const std::string &filename() const { return filename_; }

  // Called after the cleared file is written and synced, before it replaces
  // the old one (tests stop there).
  std::function<void()> before_rename;

 private:
  void clear_sent();
  void say_full_once();

  std::string filename_;
  int fd_ = -1;
  std::deque<JournalEntry> entries_;
  std::size_t sent_since_clear_ = 0;
  bool said_full_ = false;
};

// One journal line (with its newline), and a line read back (without it).
std::string journal_line(const JournalEntry &e);
bool parse_journal_line(const std::string &line, JournalEntry &out);
