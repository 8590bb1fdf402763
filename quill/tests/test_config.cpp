// Settings: the file's grammar, the -v forms, their precedence, QUILL_CONF,
// the program name and the lifetime of the values handed out.

#include <sys/stat.h>

#include <cstring>

#include "quill/quill.hpp"
#include "support.h"

using namespace quill_test;
namespace fs = std::filesystem;

namespace {

std::string value_of(const char *key)
{
  const char *v = qcconfig_getvalue(key);
  return v != nullptr ? std::string(v) : std::string("<unset>");
}

class Config : public QuillTest {};

TEST_F(Config, FileGrammar)
{
  write_text(dir_ / "quill.conf",
             "\xEF\xBB\xBF# door settings\r\n"
             "door_id = 7\r\n"
             "\r\n"
             "   # an indented comment = not a setting\n"
             "  mifare_device\t=\t/dev/ttyUSB0  \n"
             "soundwave[0] = sounds/ok.wav\n"
             "icon[a]=icons/a.tga\n"
             "doorignore[3] = 12\n"
             "popup_query = SELECT a FROM b WHERE c = 'd=e'\n"
             "a line without an equals sign\n"
             "= no key\n"
             "Door_ID = other case\n"
             "empty =\n"
             "door_id = 8\n"
             "last = no newline at the end");
  std::string err = init({"/opt/velmora/entravo"});

  std::string path = (dir_ / "quill.conf").string();
  EXPECT_EQ(err, "entravo: settings from " + path + " (9 keys)\n");
  ASSERT_NE(qc_config_file(), nullptr);
  EXPECT_EQ(std::string(qc_config_file()), path);

  EXPECT_EQ(value_of("door_id"), "8");  // the last occurrence wins
  EXPECT_EQ(value_of("Door_ID"), "other case");
  EXPECT_EQ(value_of("mifare_device"), "/dev/ttyUSB0");
  EXPECT_EQ(value_of("soundwave[0]"), "sounds/ok.wav");
  EXPECT_EQ(value_of("icon[a]"), "icons/a.tga");
  EXPECT_EQ(value_of("doorignore[3]"), "12");
  EXPECT_EQ(value_of("popup_query"), "SELECT a FROM b WHERE c = 'd=e'");
  EXPECT_EQ(value_of("empty"), "");
  EXPECT_EQ(value_of("last"), "no newline at the end");
  EXPECT_EQ(value_of("# door settings"), "<unset>");
  EXPECT_EQ(value_of("# an indented comment"), "<unset>");
  EXPECT_EQ(value_of("a line without an equals sign"), "<unset>");
  EXPECT_EQ(value_of(""), "<unset>");
  EXPECT_EQ(value_of("nothing"), "<unset>");
}

TEST_F(Config, CommandLineFormsWinOverFile)
{
  write_text(dir_ / "quill.conf", "a = file\nb = file\nc = file\nd = file\nstationid = 1\n");
  std::string err =
      init({"popup", "-v", "a=two args", "-v b=one arg", "-vc=x=y", "extra", "-v", "stationid=12", "--other"});
  EXPECT_EQ(lines_of(err).size(), 1u) << err;  // only the settings line

  EXPECT_EQ(value_of("a"), "two args");
  EXPECT_EQ(value_of("b"), "one arg");
  EXPECT_EQ(value_of("c"), "x=y");
  EXPECT_EQ(value_of("d"), "file");
  EXPECT_EQ(value_of("stationid"), "12");
  EXPECT_EQ(value_of("extra"), "<unset>");
}

TEST_F(Config, MalformedArgumentsAreReportedAndSkipped)
{
  std::string err = init({"entravo", "-v", "novalue", "-v", "=x", "-vbad", "-v", "door_id=3", "-v  =blank", "-v"});
  std::vector<std::string> lines = lines_of(err);
  ASSERT_EQ(lines.size(), 6u) << err;  // the settings line and one per fault
  EXPECT_EQ(lines[0], "entravo: no settings file " + (dir_ / "quill.conf").string() + ", using defaults");
  EXPECT_NE(lines[1].find("\"-v novalue\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"-v =x\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"-vbad\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\"-v  =blank\""), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("\"-v\" at the end"), std::string::npos) << lines[5];
  for (const auto &l : lines)
    EXPECT_EQ(l.rfind("entravo: ", 0), 0u) << l;

  // The program goes on with the good settings.
  EXPECT_EQ(value_of("door_id"), "3");
  EXPECT_EQ(qc_config_file(), nullptr);
}

TEST_F(Config, QuillConfNamesTheFile)
{
  write_text(dir_ / "quill.conf", "source = working directory\n");
  fs::create_directory(dir_ / "etc");
  write_text(dir_ / "etc" / "door2.conf", "source = QUILL_CONF\nonly_here = yes\n");

  setenv("QUILL_CONF", "etc/door2.conf", 1);
  std::string err = init({"entravo", "-v", "only_here=no"});
  std::string path = (dir_ / "etc" / "door2.conf").string();
  EXPECT_EQ(err, "entravo: settings from " + path + " (2 keys)\n");
  EXPECT_EQ(value_of("source"), "QUILL_CONF");
  EXPECT_EQ(value_of("only_here"), "no");

  // A named file that is missing is not replaced by ./quill.conf.
  qc_cleanup();
  setenv("QUILL_CONF", (dir_ / "missing.conf").c_str(), 1);
  err = init({"entravo"});
  EXPECT_EQ(err, "entravo: no settings file " + (dir_ / "missing.conf").string() + ", using defaults\n");
  EXPECT_EQ(value_of("source"), "<unset>");
  EXPECT_EQ(qc_config_file(), nullptr);

  // Unreadable: a folder where the file should be.
  qc_cleanup();
  setenv("QUILL_CONF", (dir_ / "etc").c_str(), 1);
  err = init({"entravo"});
  EXPECT_EQ(err.rfind("entravo: cannot read settings file " + (dir_ / "etc").string(), 0), 0u) << err;
  EXPECT_NE(err.find("using defaults"), std::string::npos) << err;
  EXPECT_EQ(lines_of(err).size(), 1u);
}

// Only a regular file is read as the settings file: a FIFO would hold the
// start until someone writes to it, a device may never end. Anything else
// is refused with a message naming it, and the command line's settings are
// taken all the same.
TEST_F(Config, OnlyARegularFileIsReadAndTheCommandLineStillCounts)
{
  ASSERT_EQ(mkfifo((dir_ / "door.fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  const struct {
    std::string path;
    const char *kind;
  } cases[] = {
      {(dir_ / "door.fifo").string(), "a FIFO"},
      {"/dev/zero", "a character device"},
      {(dir_ / "folder").string(), "a folder"},
  };
  for (const auto &c : cases) {
    qc_cleanup();
    setenv("QUILL_CONF", c.path.c_str(), 1);
    std::string err = init({"entravo", "-v", "door_id=3"});
    EXPECT_EQ(err, "entravo: cannot read settings file " + c.path + " (" + c.kind +
                       ", not a regular file), using defaults\n");
    EXPECT_EQ(value_of("door_id"), "3") << c.path;
    EXPECT_EQ(qc_config_file(), nullptr) << c.path;
  }
}

// A big settings file is read up to 1 MB, in whole lines, with a message:
// the line the limit cuts through is dropped, the lines before it count.
TEST_F(Config, ABigFileIsReadUpToItsLimit)
{
  std::string big = "first = 1\n" + std::string(1 << 20, '#') + "\nlast = 2\n";
  write_text(dir_ / "big.conf", big);
  setenv("QUILL_CONF", (dir_ / "big.conf").c_str(), 1);
  std::string err = init({"entravo", "-v", "door_id=4"});
  EXPECT_NE(err.find("entravo: settings file " + (dir_ / "big.conf").string() + " is larger than 1048576 bytes"),
            std::string::npos)
      << err;
  EXPECT_EQ(value_of("first"), "1");
  EXPECT_EQ(value_of("last"), "<unset>");
  EXPECT_EQ(value_of("door_id"), "4");
  EXPECT_NE(err.find("settings from " + (dir_ / "big.conf").string() + " (1 key)"), std::string::npos) << err;
}

// A settings file holding a password that its group or other users can read
// is named at start, with the command that mends it; in the log too when
// the log is a file.
TEST_F(Config, APasswordInAFileOthersCanReadIsWarnedAbout)
{
  const std::string path = (dir_ / "quill.conf").string();
  const std::string warning = "entravo: settings file " + path + " holds a password and can be read by other users";
  const struct {
    const char *text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"db_password = s3cret\n", 0644, true},   {"remote_db_password = s3cret\n", 0640, true},
      {"database_pass = s3cret\n", 0604, true}, {"db_password = s3cret\n", 0600, false},
      {"db_password = s3cret\n", 0620, false},  // writable, not readable, by the group
      {"db_password =\n", 0644, false},         // no password in it
      {"db_host = gym\n", 0644, false},
  };
  for (const auto &c : cases) {
    qc_cleanup();
    write_text(path, c.text);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string err = init({"entravo", "-v", "db_password=given"});
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string expected = warning + " (mode " + mode + "): make it owner-only with chmod 600 " + path + "\n";
    EXPECT_EQ(err.find(expected) != std::string::npos, c.warned) << c.text << mode << err;
    EXPECT_EQ(lines_of(err).size(), c.warned ? 2u : 1u) << err;
  }

  // With a log file the warning is written there as well; a path that a
  // shell would split is quoted in the command.
  qc_cleanup();
  const std::string odd = (dir_ / "door 1's.conf").string();
  write_text(odd, "db_password = s3cret\nlog_file = door.log\n");
  ASSERT_EQ(::chmod(odd.c_str(), 0644), 0);
  setenv("QUILL_CONF", odd.c_str(), 1);
  std::string err = init({"entravo"});
  std::string quoted = "'" + (dir_ / "door 1").string() + "'\\''s.conf'";
  EXPECT_NE(err.find("chmod 600 " + quoted + "\n"), std::string::npos) << err;
  EXPECT_NE(read_text(dir_ / "door.log").find("holds a password and can be read by other users"), std::string::npos);
}

// Which settings were given where: the file's keys with its path, the
// command line's with none; a misspelt one of either is warned about once,
// with the nearest known key, and bracketed families count as known.
TEST_F(Config, UnknownSettingsOfTheFileAndTheCommandLineAreWarnedAbout)
{
  const std::string path = (dir_ / "quill.conf").string();
  write_text(path,
             "db_host = gym\n"
             "db_pasword = s3cret\n"
             "icon[a] = a.tga\n"
             "soundwave[12] = ok.wav\n"
             "sounwave[3] = typo.wav\n"
             "db_pasword = again\n"
             "debug_level = 0\n"
             "colour = red\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  init({"popup", "-v", "db_hots=gym", "-v", "stationid=3", "-v", "icon[b]=b.tga", "-v", "log_file=popup.log"});

  std::vector<std::pair<std::string, std::string>> given;
  for (const quill::GivenSetting &g : quill::given_settings())
    given.emplace_back(g.key, g.file);
  const std::vector<std::pair<std::string, std::string>> expected_given = {
      {"db_host", path},     {"db_pasword", path}, {"icon[a]", path},     {"soundwave[12]", path},
      {"sounwave[3]", path}, {"db_pasword", path}, {"debug_level", path}, {"colour", path},
      {"db_hots", ""},       {"stationid", ""},    {"icon[b]", ""},       {"log_file", ""}};
  EXPECT_EQ(given, expected_given);

  StderrCapture cap(dir_ / "warn.stderr");
  quill::warn_unknown_settings({"db_host", "db_password", "icon[]", "soundwave[]"});
  const std::vector<std::string> expected = {
      "popup: unknown setting \"db_pasword\" in " + path + " (did you mean db_password?)",
      "popup: unknown setting \"sounwave[3]\" in " + path + " (did you mean soundwave[3]?)",
      "popup: unknown setting \"colour\" in " + path,
      "popup: unknown setting \"db_hots\" on the command line (did you mean db_host?)",
  };
  EXPECT_EQ(lines_of(cap.text()), expected);
  // The log file has them too.
  const std::string log = read_text(dir_ / "popup.log");
  for (const std::string &w : expected)
    EXPECT_NE(log.find(w.substr(std::strlen("popup: "))), std::string::npos) << w;

  // A file full of strangers is cut short.
  qc_cleanup();
  std::string many;
  for (int i = 0; i < 500; ++i)
    many += "stranger" + std::to_string(i) + " = 1\n";
  write_text(path, many);
  init({"popup"});
  StderrCapture flood(dir_ / "flood.stderr");
  quill::warn_unknown_settings({"db_host"});
  std::vector<std::string> lines = lines_of(flood.text());
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.back(), "popup: ... and 480 more unknown settings");
}

TEST_F(Config, ProgramNameDropsTestSuffix)
{
  struct Case {
    const char *argv0;
    const char *name;
  } cases[] = {
      {"/opt/x/entravo.test", "entravo"},
      {"entravo.TEST", "entravo"},
      {"./popup.Test", "popup"},
      {"popup", "popup"},
      {"/srv/build.test/popup", "popup"},
      {"a.test.test", "a.test"},
      {"entravo.tester", "entravo.tester"},
      {"entravotest", "entravotest"},
      {".test", ".test"},
      {"", ""},
  };
  for (const auto &c : cases) {
    qc_cleanup();
    EXPECT_STREQ(qc_progname(), "");
    init({c.argv0});
    EXPECT_STREQ(qc_progname(), c.name) << c.argv0;
  }
}

TEST_F(Config, ValuesBeforeInitAndTheirLifetime)
{
  // Usable before qc_init: nothing set, and a stored value reads back.
  EXPECT_EQ(qcconfig_getvalue("door_id"), nullptr);
  qcconfig_setvalue("door_id", "4");
  EXPECT_EQ(value_of("door_id"), "4");

  write_text(dir_ / "quill.conf", "relay_stretch = 2\n");
  init({"entravo"});
  EXPECT_EQ(value_of("door_id"), "4");  // set before qc_init and not overridden
  EXPECT_EQ(value_of("relay_stretch"), "2");

  // A value handed out stays readable after the key is set again or unset.
  const char *first = qcconfig_getvalue("relay_stretch");
  qcconfig_setvalue("relay_stretch", "3");
  const char *second = qcconfig_getvalue("relay_stretch");
  qcconfig_setvalue("relay_stretch", nullptr);
  EXPECT_EQ(qcconfig_getvalue("relay_stretch"), nullptr);
  EXPECT_STREQ(first, "2");
  EXPECT_STREQ(second, "3");

  // The C++ face reads and writes the same store.
  quill::set("icons", "abc");
  EXPECT_EQ(value_of("icons"), "abc");
  EXPECT_EQ(quill::get("icons"), std::optional<std::string>("abc"));
  EXPECT_EQ(quill::get("relay_stretch"), std::nullopt);
  EXPECT_EQ(quill::get_or("welcome_prompt", "WELCOME"), "WELCOME");
  EXPECT_EQ(quill::get_or("icons", "x"), "abc");

  qc_cleanup();
  EXPECT_EQ(qcconfig_getvalue("door_id"), nullptr);
  EXPECT_EQ(qcconfig_getvalue("icons"), nullptr);
  EXPECT_STREQ(qc_progname(), "");
  EXPECT_EQ(qc_config_file(), nullptr);
}

}  // namespace
