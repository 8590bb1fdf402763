// The door's health codes, the overall word and the one-line status file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "door_test.h"
#include "quill/quill.hpp"
#include "status.h"

using door_test::read_text;
using ::testing::HasSubstr;

namespace {

class StatusTest : public door_test::TempDirTest {
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    status_state = StatusState{};
    qcconfig_setvalue("status_file", nullptr);
  }
  void TearDown() override
  {
    status_state = StatusState{};
    qcconfig_setvalue("status_file", nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(StatusTest, CodeTexts)
{
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {0, "not set"},
      {1, "starting"},
      {-1, "terminated"},
      {2, "reader OK"},
      {-2, "no response from card reader"},
      {-3, "reader recieved bad checksum"},
      {-4, "failed to start reader connection"},
      {-5, "failed to message reader"},
      {6, "database connection OK"},
      {-6, "database failed to connect"},
      {-7, "no response from database"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(getStatus(c.code), c.text) << c.code;
  for (int unknown : {3, -8, 7, 100})
    EXPECT_EQ(getStatus(unknown), nullptr) << unknown;
}

// The file always holds the one current line: word, database text, reader
// text and the reader's name.
TEST_F(StatusTest, WarningAndErrorSequence)
{
  quill::set("status_file", "door.status");
  status_open("/dev/ttyUSB0");
  status_set_reader("HY805", "/dev/ttyUSB0");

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
    setStatus(s.type, s.code);
    EXPECT_EQ(read_text("door.status"), s.file) << s.type << " " << s.code;
  }
  EXPECT_FALSE(std::filesystem::exists("door.status.tmp"));
}

TEST_F(StatusTest, SameCodeTwiceWritesOnce)
{
  quill::set("status_file", "door.status");
  status_open("/dev/ttyUSB0");
  setStatus(STATUS_DATABASE, 6);
  ASSERT_TRUE(std::filesystem::remove("door.status"));
  setStatus(STATUS_DATABASE, 6);
  setStatus(5, -6);  // no such type: nothing changes
  EXPECT_FALSE(std::filesystem::exists("door.status"));
  setStatus(STATUS_DATABASE, -6);
  EXPECT_EQ(read_text("door.status"), "ERROR: database failed to connect not set \n");
}

// The orderly stop sets both codes to "terminated": the word is ERROR, the
// name goes with that line and is dropped afterwards. Setting both counts as
// a change even when nothing differs.
TEST_F(StatusTest, OrderlyStopLine)
{
  quill::set("status_file", "door.status");
  status_open("/dev/ttyUSB0");
  status_set_reader_name("SL500 /dev/ttyS0");
  setStatus(STATUS_DATABASE, 6);
  setStatus(STATUS_READER, 2);
  setStatus(STATUS_BOTH, -1);
  EXPECT_EQ(read_text("door.status"), "ERROR: terminated terminated SL500 /dev/ttyS0\n");
  EXPECT_EQ(status_state.readerName, "");
  std::filesystem::remove("door.status");
  setStatus(STATUS_BOTH, -1);
  EXPECT_EQ(read_text("door.status"), "ERROR: terminated terminated \n");
}

TEST_F(StatusTest, FileNameSetting)
{
  status_open("/dev/ttyUSB0");
  EXPECT_EQ(status_state.statusfile, "status._dev_ttyUSB0.txt");
  setStatus(STATUS_READER, 2);
  EXPECT_EQ(read_text("status._dev_ttyUSB0.txt"), "status ok: not set reader OK \n");

  status_open(":scan:");
  EXPECT_EQ(status_state.statusfile, "status._scan_.txt");

  quill::set("status_file", "none");
  status_open("/dev/ttyUSB0");
  EXPECT_EQ(status_state.statusfile, "");
  setStatus(STATUS_DATABASE, -6);  // kept, not written
  EXPECT_EQ(status_line(), "ERROR: database failed to connect reader OK ");
  EXPECT_FALSE(std::filesystem::exists("none"));
}

// A status file that cannot be written changes nothing else; the file that
// was there keeps its whole last line.
TEST_F(StatusTest, UnwritableFileKeepsTheCodesAndTheOldLine)
{
  door_test::write_text("plainfile", "x");
  quill::set("status_file", "plainfile/status.txt");  // a folder that cannot exist
  status_open("/dev/ttyUSB0");
  setStatus(STATUS_DATABASE, 6);
  setStatus(STATUS_READER, 2);
  EXPECT_EQ(status_line(), "status ok: database connection OK reader OK ");

  quill::set("status_file", "door.status");
  status_open("/dev/ttyUSB0");
  setStatus(STATUS_DATABASE, -7);
  std::filesystem::create_directory("door.status.tmp");  // the next write cannot be made
  std::filesystem::create_directory("door.status.tmp/x");
  setStatus(STATUS_DATABASE, -6);
  EXPECT_EQ(status_state.databaseStatus, -6);
  EXPECT_EQ(read_text("door.status"), "WARNING: no response from database reader OK \n");
}

}  // namespace
