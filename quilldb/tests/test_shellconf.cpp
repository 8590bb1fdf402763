// The shell.conf grammar and how the file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quilldb/shellconf.h"

namespace fs = std::filesystem;
using shellconf::Lines;

namespace {

// Reads the whole file in binary mode, so CR LF pairs and a missing final line end come back byte
// for byte for exact comparison.
std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own fresh folder under the system temp directory and deletes it, with all
// contents, afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string tmpl = (fs::temp_directory_path() / "shellconf-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's buffer in place; a failure here aborts SetUp, so the
    // test body does not run.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(ShellConfGrammar, Lines)
{
  struct Case {
    const char *what;
    std::string text;
    Lines expected;
  };
  // Each case is parsed on its own; the `what` label is printed when a case's result differs.
  const Case cases[] = {
      {"plain", "db_host = server\ndb_name = velmora\n", {{"db_host", "server"}, {"db_name", "velmora"}}},
      {"CR LF and blanks",
       "  db_host =  server \r\n\tdb_name=velmora\r\n",
       {{"db_host", "server"}, {"db_name", "velmora"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "db_host = server\n",
       {{"db_host", "server"}}},
      {"a value holding =", "db_password = a=b = c\n", {{"db_password", "a=b = c"}}},
      {"comments and lines without =", "# db_host = old\n  # note\nnonsense\n\ndb_host = new", {{"db_host", "new"}}},
      {"duplicates kept in order", "stationid = 1\nstationid = 2\n", {{"stationid", "1"}, {"stationid", "2"}}},
      {"case kept", "DB_HOST = x\n", {{"DB_HOST", "x"}}},
      {"empty value", "db_password =\n", {{"db_password", ""}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(shellconf::parse(c.text), c.expected) << c.what;
}

TEST(ShellConfGrammar, LastOccurrenceWinsAndCaseMatters)
{
  // Keys match exactly: db_host's last entry is "c", DB_HOST has only "b", and the mixed-case key
  // finds nothing.
  const Lines lines = shellconf::parse("db_host = a\nDB_HOST = b\ndb_host = c\n");
  EXPECT_EQ(shellconf::last_value(lines, "db_host"), "c");
  EXPECT_EQ(shellconf::last_value(lines, "DB_HOST"), "b");
  EXPECT_EQ(shellconf::last_value(lines, "Db_Host"), std::nullopt);
}

TEST(ShellConfGrammar, LineBreaksInValuesCannotAddKeys)
{
  // format turns the line break inside the value into a space, so the output stays one line and
  // parsing it yields only db_password.
  const std::string text = shellconf::format({{"db_password", "x\nstationid = 99"}});
  EXPECT_EQ(text, "db_password = x stationid = 99\n");
  EXPECT_EQ(shellconf::last_value(shellconf::parse(text), "stationid"), std::nullopt);
}

TEST_F(TempDir, WrittenOwnerOnlyAndWhole)
{
  const fs::path file = dir_ / "shell.conf";
  std::ofstream(file) << "old";
  // Starts at mode 0604 so the check below shows write sets 0600 rather than keeping the old mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_EQ(shellconf::write(file.string(), {{"db_host", "h"}, {"db_name", "n"}}), std::nullopt);
  EXPECT_EQ(slurp(file), "db_host = h\ndb_name = n\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, AppendKeepsEverythingBefore)
{
  const fs::path file = dir_ / "shell.conf";
  // The last line has no line end, so append must add one before its own line, leaving the CR LF
  // untouched.
  std::ofstream(file) << "# kept\r\ndb_host = h";  // no line end at the end
  ASSERT_EQ(shellconf::append(file.string(), {"stationid", "7"}), std::nullopt);
  EXPECT_EQ(slurp(file), "# kept\r\ndb_host = h\nstationid = 7\n");
  // Appending to a file that does not exist creates it with just the one line.
  ASSERT_EQ(shellconf::append((dir_ / "new.conf").string(), {"stationid", "8"}), std::nullopt);
  EXPECT_EQ(slurp(dir_ / "new.conf"), "stationid = 8\n");
}

TEST_F(TempDir, FailuresAreDescribed)
{
  std::string error;
  EXPECT_FALSE(shellconf::read((dir_ / "missing.conf").string(), &error));
  // Errors carry the system's error text, such as the one for ENOENT.
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(shellconf::read(dir_.string(), &error));  // a folder
  EXPECT_EQ(error, "Is a directory");
  // Never waited on, never read without end.
  const fs::path fifo = dir_ / "fifo.conf", zero = dir_ / "zero.conf", big = dir_ / "big.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  // The '#' run alone fills MAX_FILE_SIZE, so the extra bytes push the file past the limit and
  // read refuses it even though a valid key follows.
  std::ofstream(big) << std::string(shellconf::MAX_FILE_SIZE, '#') << "\ndb_host = h\n";
  // Opening a FIFO can block and /dev/zero never ends, so both must be refused by file type, the
  // symlink judged by its target.
  for (const fs::path &p : {fifo, zero}) {
    EXPECT_FALSE(shellconf::read(p.string(), &error)) << p;
    EXPECT_EQ(error, "not a regular file");
  }
  EXPECT_FALSE(shellconf::read(big.string(), &error));
  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(shellconf::append(fifo.string(), {"stationid", "1"}), "not a regular file");
  // The parent folder "no" does not exist, so write fails before anything is written.
  EXPECT_EQ(shellconf::write((dir_ / "no" / "shell.conf").string(), {}), "No such file or directory");
}

}  // namespace
