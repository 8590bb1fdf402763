// The offline journal's file: what it writes comes back whole after a
// restart, a line cut short by a crash is left out without taking the rest
// along, and sent swipes leave the file only once the rest is safely on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "journal.h"

namespace fs = std::filesystem;

namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/journal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = (dir_ / "journal._dev_ttyS0.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string text() const
  {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string &content) const { std::ofstream(file_, std::ios::binary) << content; }

  fs::path dir_;
  std::string file_;
};

const JournalEntry kSwipes[] = {
    {"3", "Mv04a1b2c3d4", "2026-12-17 10:00:00.125+00", true},
    {"", "ASC-0012345", "2026-12-17 10:00:01.000+00", false},
    // What a text reader may deliver: separators and escapes stay data.
    {"3", "tab\there\nnewline%25\x7f\x01", "2026-12-17 10:00:02.500+00", false},
};

TEST_F(JournalTest, SwipesComeBackWholeAndInOrderAfterARestart)
{
  {
    OfflineJournal j;
    j.open(file_);
    for (const JournalEntry &e : kSwipes)
      EXPECT_EQ(j.append(e), OfflineJournal::Appended::kept);
  }
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One line per swipe: nothing in a card breaks a line or a field.
  const std::string written = text();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);

  OfflineJournal again;
  again.open(file_);
  ASSERT_EQ(again.size(), std::size(kSwipes));
  for (std::size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(again.at(i), kSwipes[i]) << i;
}

TEST_F(JournalTest, ALineCutShortOrNotTheDoorsIsLeftOutAndTheRestKept)
{
  const std::string good = journal_line(kSwipes[0]) + journal_line(kSwipes[1]);
  for (const std::string &bad : {std::string("garbage without tabs\n"), std::string("x\tcard\t2026-01-01\t1\n"),
                                 std::string("1\tcard\t2026-01-01\t7\n"), std::string("1\t%zz\t2026-01-01\t1\n"),
                                 journal_line(kSwipes[2]).substr(0, 10)}) {
    SCOPED_TRACE(bad);
    write(good + bad);
    OfflineJournal j;
    j.open(file_);
    ASSERT_EQ(j.size(), 2u);
    // The next swipe starts on a line of its own.
    j.append(kSwipes[2]);
    OfflineJournal again;
    again.open(file_);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again.at(2), kSwipes[2]);
  }
}

TEST_F(JournalTest, RecordedSwipesLeaveTheFileOnlyWhenTheRestIsOnDisk)
{
  OfflineJournal j;
  j.open(file_);
  const std::size_t n = OfflineJournal::kClearEvery + 2;
  for (std::size_t i = 0; i < n; ++i)
    j.append({"1", "card" + std::to_string(i), "2026-12-17 10:00:00+00", true});

  // Below the batch the file keeps the sent lines (sent again after a crash,
  // which the database takes as repeats); at the batch it is rewritten, and
  // a crash before the rename leaves the old file whole.
  j.before_rename = [this] {
    OfflineJournal seen;
    seen.open(file_);
    EXPECT_EQ(seen.size(), OfflineJournal::kClearEvery + 2);
  };
  for (std::size_t i = 0; i < OfflineJournal::kClearEvery; ++i)
    j.recorded_oldest();
  j.before_rename = nullptr;
  {
    OfflineJournal after;
    after.open(file_);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.oldest().card, "card" + std::to_string(OfflineJournal::kClearEvery));
  }
  // Appending still works on the new file; emptied, the file is empty.
  j.append({"1", "late", "2026-12-17 10:00:05+00", false});
  while (!j.empty())
    j.recorded_oldest();
  EXPECT_EQ(text(), "");
}

TEST_F(JournalTest, AFileThatIsNoRegularFileKeepsSwipesInMemory)
{
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  OfflineJournal j;
  j.open(file_);  // must not wait for a writer
  EXPECT_EQ(j.append(kSwipes[0]), OfflineJournal::Appended::in_memory_only);
  EXPECT_EQ(j.size(), 1u);
}

TEST(JournalTime, IsATimestampWithZoneAndMilliseconds)
{
  const std::string t = journal_time_now();
  ASSERT_EQ(t.size(), 26u) << t;
  EXPECT_EQ(t.substr(19, 1), ".");
  EXPECT_EQ(t.substr(23), "+00");
}

}  // namespace
