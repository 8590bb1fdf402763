// Logging: the line format, filtering by debug_level, and log_file.

#include <sys/stat.h>

#include <regex>

#include "support.h"

using namespace quill_test;
namespace fs = std::filesystem;

namespace {

class Log : public QuillTest {};

// time, level or ERROR, program, file:line function, text
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (ERROR|\d+ *) (\S+) (\S+):(\d+) (\S+): (.*)$)");

struct Parsed {
  std::string level, prog, file, function, text;
};

// Matches one log line against kLine. On a mismatch the EXPECT fails and an empty Parsed comes
// back, so the field checks that follow fail instead of reading unmatched groups. Group 4, the
// line number, is not kept.
Parsed parse(const std::string &line)
{
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
  if (m.empty())
    return {};
  std::string level = m[1];
  // "\d+ *" takes the level's padding spaces into group 1, so "40  " is cut back to "40". "ERROR"
  // has no trailing space and is unchanged.
  level.erase(level.find_last_not_of(' ') + 1);
  return {level, m[2], m[3], m[5], m[6]};
}

TEST_F(Log, FormatFilterAndFile)
{
  fs::path log = dir_ / "door.log";
  // With debug_level=40, QDEBUG calls at levels 40 and 2 pass, while 41 and 90 are dropped. The
  // test expects the program field to be "entravo": argv[0] has its directory and its ".test"
  // ending removed.
  init({"/opt/bin/entravo.test", "-v", "debug_level=40", "-v", "log_file=" + log.string()});

  StderrCapture err(dir_ / "run.stderr");
  QDEBUG(40, "reader on %s", "/dev/ttyUSB0");
  QDEBUG(41, "above the level");
  QDEBUG(90, "query details");
  // The expected text is "frame bytes" with no trailing newline.
  QDEBUG(2, "frame bytes\n");  // the text's own newline is not doubled
  // The expected entry keeps the inner newline as a backslash-n, so the entry stays on one line.
  // The trailing newline is dropped.
  QERROR("connection failed: %s", "FATAL: no\nLINE 1: x\n");
  // An empty stderr shows that log_file took every entry, the error included.
  EXPECT_EQ(err.text(), "");  // everything went to the file

  std::vector<std::string> lines = lines_of(read_text(log));
  // The three lines are levels 40 and 2, then the error. The entries at 41 and 90 were filtered.
  ASSERT_EQ(lines.size(), 3u) << read_text(log);
  Parsed a = parse(lines[0]);
  EXPECT_EQ(a.level, "40");
  EXPECT_EQ(a.prog, "entravo");
  EXPECT_EQ(a.file, "quill/tests/test_log.cpp");
  EXPECT_EQ(a.function, "TestBody");
  EXPECT_EQ(a.text, "reader on /dev/ttyUSB0");
  EXPECT_EQ(parse(lines[1]).text, "frame bytes");
  Parsed e = parse(lines[2]);
  EXPECT_EQ(e.level, "ERROR");
  EXPECT_EQ(e.text, "connection failed: FATAL: no\\nLINE 1: x");  // one entry, one line

  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Log, DefaultsToErrorsOnStandardError)
{
  // With no settings given, QDEBUG(1) is filtered and only the error reaches standard error.
  init({"popup"});
  StderrCapture err(dir_ / "run.stderr");
  QDEBUG(1, "hidden at level 0");
  QERROR("shown: %d", 5);
  std::vector<std::string> lines = lines_of(err.text());
  ASSERT_EQ(lines.size(), 1u);
  Parsed p = parse(lines[0]);
  EXPECT_EQ(p.level, "ERROR");
  EXPECT_EQ(p.prog, "popup");
  EXPECT_EQ(p.text, "shown: 5");
}

TEST_F(Log, SettingsChangeTheLogAtRunTime)
{
  fs::path first = dir_ / "first.log";
  fs::path second = dir_ / "second.log";
  // init reads this quill.conf from dir_, which sets level 10 and first.log.
  write_text(dir_ / "quill.conf", "debug_level = 10\nlog_file = " + first.string() + "\n");
  init({"entravo"});
  QDEBUG(10, "one");

  // A restart appends to the same file.
  qc_cleanup();
  // After qc_cleanup and a second init, "two" lands in first.log after "one" rather than replacing
  // it.
  init({"entravo"});
  QDEBUG(10, "two");
  // Lowering the level at run time filters the following QDEBUG(10).
  qcconfig_setvalue("debug_level", "5");
  QDEBUG(10, "filtered now");
  // Entries written after this go to second.log, and first.log keeps its two lines.
  qcconfig_setvalue("log_file", second.c_str());
  QDEBUG(5, "three");

  std::vector<std::string> a = lines_of(read_text(first));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(parse(a[0]).text, "one");
  EXPECT_EQ(parse(a[1]).text, "two");
  std::vector<std::string> b = lines_of(read_text(second));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(parse(b[0]).text, "three");

  // Unset: back to standard error.
  qcconfig_setvalue("log_file", nullptr);
  // The capture starts only after log_file is unset, so it sees only "four".
  StderrCapture err(dir_ / "run.stderr");
  QDEBUG(1, "four");
  std::vector<std::string> c = lines_of(err.text());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(parse(c[0]).text, "four");
}

TEST_F(Log, UnopenableLogFileFallsBackToStandardError)
{
  fs::path bad = dir_ / "no-such-dir" / "door.log";
  Argv args{"entravo", "-v", "log_file=" + bad.string()};
  StderrCapture err(dir_ / "run.stderr");
  // qc_init still returns 0 when the log file cannot be opened.
  EXPECT_EQ(qc_init(args.argc(), args.argv()), 0);
  QERROR("still logged");
  std::vector<std::string> lines = lines_of(err.text());
  ASSERT_EQ(lines.size(), 3u);  // settings line, the open failure, the error
  // rfind with position 0 matches only at the start, so this is a prefix check on the failure
  // line.
  EXPECT_EQ(lines[1].rfind("entravo: cannot open log file " + bad.string(), 0), 0u) << lines[1];
  EXPECT_EQ(parse(lines[2]).text, "still logged");
}

}  // namespace
