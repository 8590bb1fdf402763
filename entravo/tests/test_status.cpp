// The door's health codes, the overall word and the one-line status file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "door_test.h"
#include "status.h"

using door_test::read_text;
using ::testing::HasSubstr;

namespace {

class StatusTest : public door_test::TempDirTest {
 protected:
  Status status;
};

// What each code says in the status line; a code that is not known says
// "(null)" rather than nothing.
TEST_F(StatusTest, EachCodeInTheLine)
{
  status.open("door.status", "/dev/ttyUSB0");
  struct Case {
    int type, code;
    const char *line;
  } cases[] = {
      {STATUS_READER, 1, "status ok: not set starting \n"},
      {STATUS_READER, -3, "WARNING: not set reader recieved bad checksum \n"},
      {STATUS_READER, -4, "ERROR: not set failed to start reader connection \n"},
      {STATUS_READER, 7, "ERROR: not set (null) \n"},
      {STATUS_DATABASE, -8, "ERROR: (null) (null) \n"},
      {STATUS_BOTH, 0, "ERROR: not set not set \n"},
  };
  for (const Case &c : cases) {
    status.setStatus(c.type, c.code);
    EXPECT_EQ(read_text("door.status"), c.line) << c.type << " " << c.code;
  }
}

// The file always holds the one current line: word, database text, reader
// text and the reader's name.
TEST_F(StatusTest, WarningAndErrorSequence)
{
  status.open("door.status", "/dev/ttyUSB0");
  status.set_reader_name("HY805 /dev/ttyUSB0");

  struct Step {
    int type, code;
    const char *file;
  } steps[] = {
      {STATUS_READER, 2, "status ok: not set reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_DATABASE, 6, "status ok: database connection OK reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_DATABASE, -7, "WARNING: no response from database reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_DATABASE, -6, "ERROR: database failed to connect reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_DATABASE, -7, "ERROR: no response from database reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_DATABASE, 6, "status ok: database connection OK reader OK HY805 /dev/ttyUSB0\n"},
      {STATUS_READER, -5, "WARNING: database connection OK failed to message reader HY805 /dev/ttyUSB0\n"},
      {STATUS_READER, -2, "ERROR: database connection OK no response from card reader HY805 /dev/ttyUSB0\n"},
  };
  for (const Step &s : steps) {
    status.setStatus(s.type, s.code);
    EXPECT_EQ(read_text("door.status"), s.file) << s.type << " " << s.code;
  }
  EXPECT_FALSE(std::filesystem::exists("door.status.tmp"));
  // Owner-only, whatever the umask.
  EXPECT_EQ(std::filesystem::status("door.status").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StatusTest, SameCodeTwiceWritesOnce)
{
  status.open("door.status", "/dev/ttyUSB0");
  status.setStatus(STATUS_DATABASE, 6);
  ASSERT_TRUE(std::filesystem::remove("door.status"));
  status.setStatus(STATUS_DATABASE, 6);
  status.setStatus(5, -6);  // no such type: nothing changes
  EXPECT_FALSE(std::filesystem::exists("door.status"));
  status.setStatus(STATUS_DATABASE, -6);
  EXPECT_EQ(read_text("door.status"), "ERROR: database failed to connect not set \n");
}

// The orderly stop sets both codes to "terminated": the word is ERROR, the
// name goes with that line and is dropped afterwards. Setting both counts as
// a change even when nothing differs.
TEST_F(StatusTest, OrderlyStopLine)
{
  status.open("door.status", "/dev/ttyUSB0");
  status.set_reader_name("SL500 /dev/ttyS0");
  status.setStatus(STATUS_DATABASE, 6);
  status.setStatus(STATUS_READER, 2);
  status.setStatus(STATUS_BOTH, -1);
  EXPECT_EQ(read_text("door.status"), "ERROR: terminated terminated SL500 /dev/ttyS0\n");
  EXPECT_EQ(status.readerName, "");
  std::filesystem::remove("door.status");
  status.setStatus(STATUS_BOTH, -1);
  EXPECT_EQ(read_text("door.status"), "ERROR: terminated terminated \n");
}

TEST_F(StatusTest, FileNameSetting)
{
  status.open(std::nullopt, "/dev/ttyUSB0");
  EXPECT_EQ(status.statusfile, "status._dev_ttyUSB0.txt");
  status.setStatus(STATUS_READER, 2);
  EXPECT_EQ(read_text("status._dev_ttyUSB0.txt"), "status ok: not set reader OK \n");

  status.open(std::nullopt, ":scan:");
  EXPECT_EQ(status.statusfile, "status._scan_.txt");

  status.open("none", "/dev/ttyUSB0");
  EXPECT_EQ(status.statusfile, "");
  status.setStatus(STATUS_DATABASE, -6);  // kept, not written
  EXPECT_EQ(status.status_line(), "ERROR: database failed to connect reader OK ");
  EXPECT_FALSE(std::filesystem::exists("none"));
}

// Whatever was left under the file's names (a status file or a stopped
// write's file that others may read, a FIFO), the line is written to a new
// file that is the owner's alone, without waiting.
TEST_F(StatusTest, TheFileIsOwnerOnlyWhateverWasThere)
{
  status.open("door.status", "/dev/ttyUSB0");
  const struct {
    const char *what;
    std::function<void()> leave;
  } cases[] = {
      {"a readable status file",
       [] {
         door_test::write_text("door.status", "old\n");
         ::chmod("door.status", 0644);
       }},
      {"a readable file of a stopped write",
       [] {
         door_test::write_text("door.status.tmp", "half");
         ::chmod("door.status.tmp", 0666);
       }},
      {"a FIFO", [] { ::mkfifo("door.status.tmp", 0644); }},
  };
  int code = 2;
  for (const auto &c : cases) {
    c.leave();
    status.setStatus(STATUS_READER, code = -code);
    struct stat st {};
    ASSERT_EQ(::stat("door.status", &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_THAT(read_text("door.status"), HasSubstr("reader")) << c.what;
  }
}

// A status file that cannot be written changes nothing else; the file that
// was there keeps its whole last line.
TEST_F(StatusTest, UnwritableFileKeepsTheCodesAndTheOldLine)
{
  door_test::write_text("plainfile", "x");
  status.open("plainfile/status.txt", "/dev/ttyUSB0");  // a folder that cannot exist
  status.setStatus(STATUS_DATABASE, 6);
  status.setStatus(STATUS_READER, 2);
  EXPECT_EQ(status.status_line(), "status ok: database connection OK reader OK ");

  status.open("door.status", "/dev/ttyUSB0");
  status.setStatus(STATUS_DATABASE, -7);
  std::filesystem::create_directory("door.status.tmp");  // the next write cannot be made
  std::filesystem::create_directory("door.status.tmp/x");
  status.setStatus(STATUS_DATABASE, -6);
  EXPECT_EQ(status.databaseStatus, -6);
  EXPECT_EQ(read_text("door.status"), "WARNING: no response from database reader OK \n");
}

}  // namespace
