// The offline card cache: the file's name and line format, replaying it at
// start-up, what gets appended, compaction and what a crash can leave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>

#include "cache.h"
#include "door_test.h"

using door_test::lines_of;
using door_test::read_text;
using door_test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char *kDevice = "/dev/ttyUSB0";
constexpr const char *kFile = "tag_cache._dev_ttyUSB0.txt";

std::string line(const std::string &id, long long when, int allow)
{
  return id + "\t" + std::to_string(when) + "\t" + std::to_string(allow) + "\n";
}

class CacheTest : public door_test::TempDirTest {
 protected:
  void SetUp() override { TempDirTest::SetUp(); }
  void TearDown() override
  {
    cache.freeCache();
    TempDirTest::TearDown();
  }
  CardCache cache;

  // createCache, returning what it printed on standard output.
  std::string load(const char *device = kDevice)
  {
    ::testing::internal::CaptureStdout();
    cache.createCache(device);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  void record(const char *id, int access)
  {
    ::testing::internal::CaptureStdout();
    cache.recordCardInCache(id, access);
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(CacheTest, FileNameFollowsThePort)
{
  struct Case {
    const char *device;
    const char *name;
  } cases[] = {
      {"/dev/ttyUSB0", "tag_cache._dev_ttyUSB0.txt"},
      {"\\\\.\\com3", "tag_cache.__._com3.txt"},
      {":scan:", "tag_cache._scan_.txt"},
      {nullptr, "tag_cache.(null).txt"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cache_file_name(c.device), c.name) << (c.device ? c.device : "NULL");
  std::string longdev(100, 'x');
  EXPECT_EQ(cache_file_name(longdev.c_str()), "tag_cache." + std::string(80, 'x') + ".txt");
}

TEST_F(CacheTest, MissingFileIsCreatedEmptyAndLoadsNothing)
{
  ::umask(022);
  std::string out = load();
  EXPECT_TRUE(std::filesystem::exists(kFile));
  EXPECT_EQ(std::filesystem::file_size(kFile), 0u);
  // The identifiers of every admitted card: the door's alone.
  struct stat st {};
  ASSERT_EQ(::stat(kFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(out, "");  // nothing was read
  EXPECT_EQ(cache.allowCachedCard("W26-0008065495"), 0);
}

TEST_F(CacheTest, EmptyFileReadsNoCard)
{
  write_text(kFile, "");
  EXPECT_EQ(load(), "read 0 cards from cache ok\n");
  EXPECT_EQ(cache.cardCache.size(), 0u);
}

TEST_F(CacheTest, LoadReplaysTheDecisionsInOrder)
{
  write_text(kFile, line("W26-0008065495", 1700000000, 1) +  // granted ...
                        line("ASC-0305419896", 1700000001, 1) +
                        line("W26-0008065495", 1700000002, 0) +  // ... then refused
                        line("Mxd7117b", 1700000003, 1) + line("Mxd7117b", 1700000004, 1) +
                        line("mxd7117B", 1700000005, 0) +      // another card: case counts
                        "ASC-0012345678 1700000006 \v1\r\n");  // any blank separates fields
  std::string out = load();
  EXPECT_THAT(out, HasSubstr("read 7 cards from cache ok\n"));
  EXPECT_EQ(cache.allowCachedCard("W26-0008065495"), 0);
  EXPECT_EQ(cache.allowCachedCard("ASC-0305419896"), 1);
  EXPECT_EQ(cache.allowCachedCard("Mxd7117b"), 1);
  EXPECT_EQ(cache.allowCachedCard("mxd7117B"), 0);
  EXPECT_EQ(cache.allowCachedCard("MXD7117B"), 0);
  EXPECT_EQ(cache.cardCache.at("Mxd7117b").timestamp, 1700000004);
  EXPECT_EQ(cache.allowCachedCard("ASC-0012345678"), 1);
  EXPECT_EQ(cache.cardCache.size(), 3u);
}

// Lines cut short, binary junk, over-long identifiers and odd numbers are
// skipped on their own; the lines around them still load, and a file whose
// last line has no newline is appended to on a new line.
TEST_F(CacheTest, DamagedLinesAreSkippedAndTheRestLoads)
{
  std::string junk("\x01\x02\xff\x00\x7f zz", 8);
  write_text(kFile, line("GOOD1", 1700000000, 1) + "CUT\t17000\n" + line("GOOD2", 1700000000, 1) + junk + "\n" +
                        std::string(1000, 'L') + "\t1700000000\t1\n" + line(std::string(999, 'K'), 1700000000, 1) +
                        "FOUR\t1700000000\t1\textra\n" + "BADNUM\t17x\t1\n" + "BIG\t99999999999999999999\t1\n" +
                        "+-\t+-1\t1\n" + line("OLDEST", 9223372036854775807LL, 1) +
                        line("OLDEST", -9223372036854775807LL - 1, 1) + "\n   \n" +
                        "GOOD3\t1700000000\t1");  // no newline at the end
  std::string out = load();
  EXPECT_THAT(out, HasSubstr("read 6 cards from cache ok\nskipped 7 lines of the cache file that hold no card\n"));
  for (const char *id : {"GOOD1", "GOOD2", "GOOD3", "OLDEST"})
    EXPECT_EQ(cache.allowCachedCard(id), 1) << id;
  EXPECT_EQ(cache.allowCachedCard(std::string(999, 'K').c_str()), 1);
  EXPECT_EQ(cache.cardCache.size(), 5u);

  record("NEW1", 1);
  std::string text = read_text(kFile);
  EXPECT_THAT(text, HasSubstr("\nGOOD3\t1700000000\t1\nNEW1\t"));
  cache.freeCache();
  load();
  EXPECT_EQ(cache.allowCachedCard("GOOD3"), 1);
  EXPECT_EQ(cache.allowCachedCard("NEW1"), 1);
}

// The file gets a line only when the decision changes, or when a grant is
// repeated more than 3000000 s after the previous one.
TEST_F(CacheTest, RecordAppendsOnlyWhatChanges)
{
  long long now = std::time(nullptr);
  long long old_grant = now - CACHE_REFRESH_SECONDS - 600;
  long long recent_grant = now - CACHE_REFRESH_SECONDS + 600;
  std::string before = line("OLD", old_grant, 1) + line("RECENT", recent_grant, 1) + line("ALLOWED", now - 10, 1);
  write_text(kFile, before);
  load();

  record("RECENT", 1);   // recent grant again: nothing
  record("UNKNOWN", 0);  // refusal of an unknown card: nothing
  EXPECT_EQ(read_text(kFile), before);

  record("OLD", 1);      // grant older than the refresh time: written again
  record("ALLOWED", 0);  // refusal of an allowed card: written with 0
  record("NEWCARD", 1);  // new grant: written
  auto lines = lines_of(read_text(kFile));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[3], ::testing::MatchesRegex("OLD\t[0-9]+\t1"));
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("ALLOWED\t[0-9]+\t0"));
  EXPECT_THAT(lines[5], ::testing::MatchesRegex("NEWCARD\t[0-9]+\t1"));
  EXPECT_GE(std::stoll(lines[3].substr(4)), now);

  EXPECT_EQ(cache.allowCachedCard("ALLOWED"), 0);
  EXPECT_EQ(cache.allowCachedCard("NEWCARD"), 1);
  EXPECT_EQ(cache.allowCachedCard("OLD"), 1);
}

TEST_F(CacheTest, RefreshBoundaryOnBothSides)
{
  load();
  const long long t = 1700000000;
  struct Case {
    const char *id;
    long long when;
    int expect;
  } cases[] = {
      {"EXACT", t + CACHE_REFRESH_SECONDS, 0},
      {"ONEMORE", t + CACHE_REFRESH_SECONDS + 1, 1},
      {"EARLIER", t - 5, 0},  // a grant dated before the last one
  };
  ::testing::internal::CaptureStdout();
  for (const Case &c : cases) {
    ASSERT_EQ(cache.addCardtoCache(c.id, 1, t), 1);  // first grant: a change
    EXPECT_EQ(cache.addCardtoCache(c.id, 1, c.when), c.expect) << c.id;
    EXPECT_EQ(cache.cardCache.at(c.id).timestamp, c.when) << c.id;  // refreshed in memory
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FOUNDFOUNDFOUND");
}

// Identifiers the line format cannot hold are not recorded at all; 999
// characters without blanks still go through and read back.
TEST_F(CacheTest, IdentifiersTheFileCannotHoldAreRefused)
{
  load();
  std::string too_long(1000, 'A');
  for (const std::string &id :
       {std::string(""), std::string("ASC-12 34"), std::string("T\tAB"), std::string("NL\nX"), too_long}) {
    record(id.c_str(), 1);
    EXPECT_EQ(cache.allowCachedCard(id.c_str()), 0);
  }
  EXPECT_EQ(read_text(kFile), "");

  std::string longest(999, 'B');
  record(longest.c_str(), 1);
  cache.freeCache();
  load();
  EXPECT_EQ(cache.allowCachedCard(longest.c_str()), 1);
}

TEST_F(CacheTest, UninitialisedCacheDeniesAndDropsRecords)
{
  EXPECT_EQ(cache.allowCachedCard("W26-0008065495"), 0);
  record("W26-0008065495", 1);
  EXPECT_EQ(cache.addCardtoCache("W26-0008065495", 1, 1), 0);
  EXPECT_FALSE(std::filesystem::exists(kFile));
}

// A cache file that cannot be opened leaves a cache that works in memory.
TEST_F(CacheTest, UnopenableFileLeavesTheCacheInMemory)
{
  std::filesystem::create_directory(kFile);
  ::testing::internal::CaptureStderr();
  load();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(kFile));
  EXPECT_THAT(err, HasSubstr("in memory only"));
  EXPECT_EQ(cache.cachefile, -1);
  record("W26-0008065495", 1);
  EXPECT_EQ(cache.allowCachedCard("W26-0008065495"), 1);
  record("W26-0008065495", 0);
  EXPECT_EQ(cache.allowCachedCard("W26-0008065495"), 0);
}

// Surplus = read attempts - cards left. Exactly 10000 leaves the file alone;
// 10001 rewrites it to one line per allowed card, and appending goes on in
// the new file.
TEST_F(CacheTest, CompactionStartsAboveTenThousandSurplusLines)
{
  for (int surplus : {10000, 10001}) {
    SCOPED_TRACE(surplus);
    std::string text = line("KEEP1", 1700000000, 1);
    for (int i = 0; i < surplus; ++i)
      text += line("GONE" + std::to_string(i), 1700000000, 0);  // refusals of unknown cards
    text += line("KEEP2", 1700000001, 1);
    write_text(kFile, text);
    std::string out = load();
    EXPECT_THAT(out, HasSubstr("read " + std::to_string(surplus + 2) + " cards from cache ok\n"));
    std::string after = read_text(kFile);
    if (surplus == 10000) {
      EXPECT_EQ(after, text);
    } else {
      auto lines = lines_of(after);
      std::sort(lines.begin(), lines.end());
      EXPECT_THAT(lines, ElementsAre("KEEP1\t1700000000\t1", "KEEP2\t1700000001\t1"));
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(kFile) + ".tmp"));
    record("LATER", 1);
    EXPECT_THAT(read_text(kFile), HasSubstr("\nLATER\t"));
    cache.freeCache();
  }
}

// The file lists the cards that open the door: one that others may read is
// made the owner's alone when the door opens it, and stays so through a
// compaction; the owner's own rights are left as they are.
TEST_F(CacheTest, AnExistingFileIsMadeOwnerOnly)
{
  const struct {
    mode_t before, after;
    bool compacted;
  } cases[] = {{0644, 0600, false}, {0666, 0600, false}, {0640, 0600, true}, {0600, 0600, true}, {0700, 0700, false}};
  for (const auto &c : cases) {
    std::string text;
    for (int i = 0; i < (c.compacted ? 10010 : 3); ++i)
      text += line("C" + std::to_string(i % 3), 1700000000, 1);
    write_text(kFile, text);
    ASSERT_EQ(::chmod(kFile, c.before), 0);
    load();
    EXPECT_EQ(lines_of(read_text(kFile)).size(), 3u);
    record("LATER", 1);
    struct stat st {};
    ASSERT_EQ(::stat(kFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    cache.freeCache();
  }
}

// A FIFO (or a device) under the cache file's name is no cache: the door
// neither waits on it nor reads it, and keeps its decisions in memory.
TEST_F(CacheTest, AFifoInPlaceOfTheFileIsRefused)
{
  ASSERT_EQ(::mkfifo(kFile, 0600), 0);
  load();
  record("KEPT", 1);
  EXPECT_EQ(cache.allowCachedCard("KEPT"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(kFile, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The process dies after the new file is written and before it replaces the
// old one: the old file is still there, whole, and the next start loads it
// (and compacts it then).
TEST_F(CacheTest, CrashBeforeTheRenameLeavesTheOldFileWhole)
{
  std::string text;
  for (int i = 0; i < 10011; ++i)
    text += line("CARD" + std::to_string(i % 10), 1700000000 + i, i % 2);
  text += line("CARD0", 1800000000, 1);
  write_text(kFile, text);

  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "w", stdout);
        cache.before_rename = [] { std::raise(SIGKILL); };
        cache.createCache(kDevice);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  EXPECT_EQ(read_text(kFile), text);
  std::string tmp = std::string(kFile) + ".tmp";
  ASSERT_TRUE(std::filesystem::exists(tmp));
  EXPECT_EQ(lines_of(read_text(tmp)).size(), 6u);  // the new file was complete too

  std::string out = load();
  EXPECT_THAT(out, HasSubstr("read 10012 cards from cache ok\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(lines_of(read_text(kFile)).size(), 6u);
  EXPECT_EQ(cache.allowCachedCard("CARD0"), 1);
  EXPECT_EQ(cache.allowCachedCard("CARD1"), 1);
  EXPECT_EQ(cache.allowCachedCard("CARD2"), 0);
  EXPECT_EQ(cache.cardCache.at("CARD0").timestamp, 1800000000);
}

// An older program removed the old file before renaming the new one; stopped
// in between it left only the new file. That file is taken.
TEST_F(CacheTest, RewrittenFileIsTakenWhenTheCacheFileIsMissing)
{
  write_text(std::string(kFile) + ".tmp", line("SAVED", 1700000000, 1));
  std::string out = load();
  EXPECT_THAT(out, HasSubstr("read 1 cards from cache ok\n"));
  EXPECT_EQ(cache.allowCachedCard("SAVED"), 1);
  EXPECT_EQ(read_text(kFile), line("SAVED", 1700000000, 1));
  EXPECT_FALSE(std::filesystem::exists(std::string(kFile) + ".tmp"));
}

// A rewrite that cannot create its new file keeps the old one and goes on
// appending to it.
TEST_F(CacheTest, FailedRewriteKeepsTheOldFile)
{
  std::string text;
  for (int i = 0; i < 10005; ++i)
    text += line("X" + std::to_string(i % 2), 1700000000, 1);
  write_text(kFile, text);
  std::filesystem::create_directory(std::string(kFile) + ".tmp");
  std::filesystem::create_directory(std::string(kFile) + ".tmp/keep");  // cannot be removed
  ::testing::internal::CaptureStderr();
  load();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("old cache file is kept"));
  EXPECT_EQ(read_text(kFile), text);
  record("AFTER", 1);
  EXPECT_EQ(read_text(kFile).substr(0, text.size()), text);
  EXPECT_THAT(read_text(kFile), HasSubstr("\nAFTER\t"));
}

}  // namespace
