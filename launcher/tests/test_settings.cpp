// The launcher's settings without a database: shell.conf read into typed
// values (every documented key to its field), its normalising rewrite, its
// import from the front end's configuration, files that are no settings
// file, a file others could read, station ids; where the launcher keeps its
// files; the settings window's station ids and status texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "database.h"
#include "launcher_test.h"
#include "places.h"
#include "settings.h"
#include "settings_window.h"

namespace {

using namespace launcher_test;

mode_t mode_of(const fs::path &p)
{
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ShellConfFile : public ::testing::Test {
 protected:
  TempDir dir_{"launcher-conf"};
  fs::path conf() const { return dir_.path() / "shell.conf"; }
};

// Every key the README documents lands in its field, and nowhere else.
TEST_F(ShellConfFile, EveryKeyGoesToItsField)
{
  struct Case {
    const char *key;
    std::function<std::string(const LauncherSettings &)> field;
  };
  const Case cases[] = {
      {"db_host", [](const LauncherSettings &s) { return s.database.host; }},
      {"db_name", [](const LauncherSettings &s) { return s.database.name; }},
      {"db_username", [](const LauncherSettings &s) { return s.database.user; }},
      {"db_password", [](const LauncherSettings &s) { return s.database.password; }},
      {"stationid", [](const LauncherSettings &s) { return s.stationid; }},
      {"esc_printer", [](const LauncherSettings &s) { return s.printer.printer; }},
      {"db_username_admin", [](const LauncherSettings &s) { return s.admin.user; }},
      {"db_password_admin", [](const LauncherSettings &s) { return s.admin.password; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    write_file(conf(), std::string(c.key) + " = 12\nesc_printer = none\nlauncher = L\n" + c.key + " = 42\n",
               fs::perms(0600));
    const ShellConf read = readShellConf(conf().string(), "L");
    EXPECT_EQ(c.field(read.settings), "42");
    EXPECT_TRUE(read.warnings.empty());
    // Nothing else was set from it.
    for (const Case &o : cases) {
      if (std::string(o.key) != c.key && std::string(o.key) != "esc_printer") {
        EXPECT_EQ(o.field(read.settings), "") << o.key;
      }
    }
  }
}

// Which server of a db_host list will do: libpq's values, kept when the file
// is rewritten; anything else is said and the default (read-write) taken.
TEST_F(ShellConfFile, TargetSessionAttrsIsCheckedAndKept)
{
  write_file(conf(), "db_host = a,b\ntarget_session_attrs = any\nlauncher = L\n", fs::perms(0600));
  ShellConf read = readShellConf(conf().string(), "L");
  EXPECT_EQ(read.settings.database.connection("t").target_session_attrs, "any");
  EXPECT_TRUE(read.warnings.empty());
  EXPECT_NE(slurp(conf()).find("target_session_attrs = any\n"), std::string::npos);  // the printer line was added

  write_file(conf(), "db_host = a,b\ntarget_session_attrs = readwrite\nesc_printer = none\nlauncher = L\n",
             fs::perms(0600));
  read = readShellConf(conf().string(), "L");
  EXPECT_EQ(read.settings.database.connection("t").target_session_attrs, "read-write");
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_NE(read.warnings[0].find("target_session_attrs in " + conf().string() + ": \"readwrite\" is not one of"),
            std::string::npos);
}

TEST_F(ShellConfFile, ForeignLauncherLineRewritesInCanonicalOrder)
{
  write_file(conf(),
             "\xEF\xBB\xBF# written by hand\r\n"
             "launcher = VelmoraLauncher\r\n"
             "DB_HOST = ignored\r\n"
             "db_password = se=cret\r\n"
             "db_host = first\r\n"
             "stationid = 12\r\n"
             "db_host = gym-server\r\n"
             "  db_name  =  velmora  \r\n"
             "no equals sign here\r\n"
             "db_username = front\r\n"
             "esc_printer = receipt\r\n"
             "other_key = dropped\r\n",
             fs::perms(0600));
  const ShellConf read = readShellConf(conf().string(), "VelmoraSidecar");
  LauncherSettings expected;
  expected.database = {"gym-server", "velmora", "front", "se=cret", ""};
  expected.stationid = "12";
  expected.printer.printer = "receipt";
  EXPECT_EQ(read.settings, expected);
  EXPECT_EQ(read.launcher, "VelmoraLauncher");
  EXPECT_TRUE(read.rewritten);
  EXPECT_EQ(slurp(conf()),
            "db_host = gym-server\ndb_name = velmora\ndb_username = front\ndb_password = se=cret\n"
            "esc_printer = receipt\nstationid = 12\ndb_username_admin = \ndb_password_admin = \n"
            "launcher = VelmoraSidecar\n");
  EXPECT_EQ(mode_of(conf()), 0600u);
  // The strangers are named, with the nearest known key.
  EXPECT_EQ(read.warnings, (std::vector<std::string>{
                               "unknown setting \"DB_HOST\" in " + conf().string() + " (did you mean db_host?)",
                               "unknown setting \"other_key\" in " + conf().string(),
                           }));
}

TEST_F(ShellConfFile, MissingPrinterIsWrittenAsNoneButStaysUndecided)
{
  write_file(conf(), "db_host = h\nlauncher = VelmoraLauncher\ndb_password_admin = p\n", fs::perms(0600));
  const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
  EXPECT_TRUE(read.rewritten);
  EXPECT_FALSE(read.settings.printer.decided());  // the question still comes in this run
  EXPECT_EQ(slurp(conf()),
            "db_host = h\ndb_name = \ndb_username = \ndb_password = \nesc_printer = none\n"
            "db_username_admin = \ndb_password_admin = p\nlauncher = VelmoraLauncher\n");
  // The next start finds nothing to normalise and leaves the file alone.
  write_file(conf(), "# a note\nesc_printer = none\nlauncher = VelmoraLauncher\n", fs::perms(0600));
  EXPECT_FALSE(readShellConf(conf().string(), "VelmoraLauncher").rewritten);
  EXPECT_EQ(slurp(conf()), "# a note\nesc_printer = none\nlauncher = VelmoraLauncher\n");
}

// What lies where shell.conf should be is read only when it is a regular
// file of at most 1 MB: a FIFO must not hold start-up (a stop signal would
// wait for it) and /dev/zero must not fill memory.
TEST_F(ShellConfFile, WhatIsNoSettingsFileIsRefusedAtOnce)
{
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string unreadable;
  };
  const Case cases[] = {
      {"no file", [] {}, "No such file or directory"},
      {"a FIFO", [this] { ASSERT_EQ(mkfifo(conf().c_str(), 0600), 0); }, "not a regular file"},
      {"/dev/zero", [this] { fs::create_symlink("/dev/zero", conf()); }, "not a regular file"},
      {"a folder", [this] { fs::create_directory(conf()); }, "Is a directory"},
      {"2 MB", [this] { write_file(conf(), "db_host = h\n" + std::string(2 << 20, '#'), fs::perms(0600)); },
       "File too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(conf(), ec);
    c.make();
    const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
    EXPECT_EQ(read.unreadable, c.unreadable);
    EXPECT_EQ(read.settings, LauncherSettings{});
    EXPECT_FALSE(read.rewritten);
  }
  fs::remove_all(conf());
  EXPECT_FALSE(fs::exists(conf()));
}

// A file that holds the database password and that others could read (made
// by hand, or copied) is made owner-only, and the log says so.
TEST_F(ShellConfFile, AFileOthersCouldReadIsMadeOwnerOnly)
{
  write_file(conf(), "db_password = secret\nesc_printer = none\nlauncher = L\n", fs::perms(0644));
  const ShellConf read = readShellConf(conf().string(), "L");
  EXPECT_FALSE(read.rewritten);
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_EQ(read.warnings,
            std::vector<std::string>{conf().string() + " could be read by other users (mode 0644) with the database "
                                                       "password in it: made owner-only (0600)"});
  EXPECT_TRUE(readShellConf(conf().string(), "L").warnings.empty());
}

TEST_F(ShellConfFile, ImportTakesTheFrontEndsDatabaseKeysInItsOrder)
{
  TempDir beside("launcher-frontend");
  const Places places{beside.slash(), dir_.slash(), dir_.slash()};
  write_file(beside.path() / "velmora.conf", "db_host = from-velmora\n");
  write_file(beside.path() / "quillfrontend.conf",
             "# front end\r\ndb_name = velmora\r\ntheme = dark\r\ndb_password = p=w\r\n"
             "db_host = server\r\ndb_password_admin = ap\r\ndb_username = front\r\n"
             "db_username_admin = admin\r\nDB_NAME = ignored\r\n");
  // quillfrontend.conf first, wherever it lies; beside shell.conf first.
  EXPECT_EQ(places.frontEndConfigs(),
            (std::vector<std::string>{dir_.slash() + "quillfrontend.conf", beside.slash() + "quillfrontend.conf",
                                      dir_.slash() + "velmora.conf", beside.slash() + "velmora.conf"}));
  ImportResult r = importFrontendConf(conf().string(), places.frontEndConfigs());
  EXPECT_EQ(r.source, beside.slash() + "quillfrontend.conf");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(slurp(conf()),
            "db_name = velmora\ndb_password = p=w\ndb_host = server\ndb_password_admin = ap\n"
            "db_username = front\ndb_username_admin = admin\n");
  EXPECT_EQ(mode_of(conf()), 0600u);

  fs::remove(beside.path() / "quillfrontend.conf");
  EXPECT_EQ(importFrontendConf(conf().string(), places.frontEndConfigs()).source, beside.slash() + "velmora.conf");
  EXPECT_EQ(slurp(conf()), "db_host = from-velmora\n");

  fs::remove(beside.path() / "velmora.conf");
  r = importFrontendConf(conf().string(), places.frontEndConfigs());
  EXPECT_EQ(r.source, "");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(slurp(conf()), "");

  r = importFrontendConf((dir_.path() / "gone" / "shell.conf").string(), places.frontEndConfigs());
  EXPECT_EQ(r.source, "");
  EXPECT_EQ(r.error, "No such file or directory");
}

// The example of shell.conf in the README, taken as written: what an
// administrator copies must give the values it shows.
TEST_F(ShellConfFile, TheReadmeExampleReadsAsItShows)
{
  const std::string readme = slurp(README_MD);
  const std::size_t section = readme.find("\n## The workstation launcher\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t intro = readme.find("`shell.conf` (owner-only", section);
  ASSERT_NE(intro, std::string::npos);
  const std::size_t fence = readme.find("\n```\n", intro);
  ASSERT_NE(fence, std::string::npos);
  const std::size_t body = fence + 5;
  const std::size_t end = readme.find("\n```\n", body);
  ASSERT_NE(end, std::string::npos);
  const std::string example = readme.substr(body, end + 1 - body);
  write_file(conf(), example, fs::perms(0600));

  const ShellConf read = readShellConf(conf().string(), "VelmoraLauncher");
  LauncherSettings expected;
  expected.database = {"gym-server.example", "velmora", "front", "...", ""};
  expected.printer.printer = "none";
  expected.stationid = "3";
  EXPECT_EQ(read.settings, expected) << example;
  EXPECT_EQ(read.launcher, "VelmoraLauncher");
  EXPECT_TRUE(read.warnings.empty());
  EXPECT_FALSE(read.rewritten);  // complete as it stands
  EXPECT_EQ(slurp(conf()), example);
}

TEST(Settings, StationIdsOfShellConf)
{
  for (const char *good : {"", "1", "7", "007", "32767", "00032767"})
    EXPECT_EQ(stationIdProblem(good, "shell.conf"), std::nullopt) << good;
  for (const char *bad : {"abc", "-5", "0", "000", "32768", "1.5", " 7", "7;DROP TABLE x"})
    EXPECT_EQ(stationIdProblem(bad, "/s/shell.conf"),
              "stationid \"" + std::string(bad) +
                  "\" in /s/shell.conf is not a station number (1 to 32767); remove the line to have one assigned")
        << bad;
  // A hundred thousand digits are named by their start.
  EXPECT_EQ(stationIdProblem(std::string(100000, '9'), "s"),
            "stationid \"99999999999999999999...\" in s is not a station number (1 to 32767); remove the line to "
            "have one assigned");
}

TEST(Settings, StationIdsOfTheSettingsWindow)
{
  struct Case {
    std::string typed;
    std::optional<std::string> saved;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"7", "7"},
      {" 007 ", "7"},
      {"+12", "12"},
      {"7.4", "7"},
      {"7.5", "8"},
      {"6.5", "6"},
      {"6.51", "7"},
      {"1.5", "2"},
      {"9.", "9"},
      {"32767", "32767"},
      {"32767.4", "32767"},
      {"0000000000012", "12"},
      // Not a station: 0 and below never name one.
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"0.5", std::nullopt},
      {".5", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"32767.5", std::nullopt},
      {"32768", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"1e3", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"7;DROP TABLE x", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(normaliseStationId(c.typed), c.saved) << "\"" << c.typed << "\"";
}

TEST(Settings, ConnectionTestStatus)
{
  using S = DbError::Stage;
  struct Case {
    S stage;
    std::string sqlstate;
    const char *status;
  };
  const Case cases[] = {
      {S::connect, "", "No connection"},          // refused, unreachable, timed out
      {S::connect, "28P01", "Bad user/pass"},     // wrong password
      {S::connect, "28000", "Bad user/pass"},     // unknown role, refused by pg_hba
      {S::connect, "3D000", "Connection error"},  // no such database
      {S::connect, "57P03", "Connection error"},  // starting up
      {S::query, "42P01", "Old database"},        // no config table
      {S::query, "42703", "Old database"},        // no schemaversion column
      {S::query, "42501", "Bad user/pass"},       // a user who may not read it
      {S::query, "57P01", "Connection error"},    // ended by the administrator
      {S::query, "", "Connection error"},         // the connection broke
  };
  for (const Case &c : cases)
    EXPECT_EQ(connectionStatus(DbError{c.stage, c.sqlstate, "x"}).toStdString(), c.status) << c.sqlstate;
}

// --- where the files are ------------------------------------------------------------

TEST(Places, BesideTheLauncherWhenItsShellConfIsThereElseTheUsersFolders)
{
  TempDir program("launcher-program"), home("launcher-home");
  const char *keep_home = getenv("HOME");
  const std::string old_home = keep_home != nullptr ? keep_home : "";
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");

  // Installed: the user's folders, made owner-only when first needed.
  Places p = placesOf(program.path().string());
  EXPECT_EQ(p.program_dir, program.slash());
  EXPECT_EQ(p.config_dir, home.slash() + ".config/velmora/");
  EXPECT_EQ(p.data_dir, home.slash() + ".local/share/velmora/");
  EXPECT_FALSE(p.besideProgram());
  EXPECT_EQ(p.shellConf(), home.slash() + ".config/velmora/shell.conf");
  EXPECT_EQ(p.runFile(), home.slash() + ".local/share/velmora/run.sh");
  EXPECT_EQ(p.updateMarker(), home.slash() + ".local/share/velmora/doupdate");
  EXPECT_EQ(p.logFile(), home.slash() + ".local/share/velmora/launcher.log");
  EXPECT_EQ(p.programFolders(), (std::vector<std::string>{program.slash(), p.data_dir}));
  // Programs installed beside the launcher run in the data folder; others
  // in their own.
  EXPECT_EQ(p.workingFolder(program.slash()), p.data_dir);
  EXPECT_EQ(p.workingFolder(program.path().string()), p.data_dir);
  EXPECT_EQ(p.workingFolder("/srv/door/"), "/srv/door/");
  ASSERT_EQ(p.make(), std::nullopt);
  EXPECT_EQ(mode_of(home.path() / ".config/velmora"), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".local/share/velmora"), 0700u);
  EXPECT_EQ(p.make(), std::nullopt);  // there already

  // The XDG variables win when they name an absolute path.
  setenv("XDG_CONFIG_HOME", (home.path() / "cfg/").c_str(), 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);
  p = placesOf(program.path().string());
  EXPECT_EQ(p.config_dir, home.slash() + "cfg/velmora/");
  EXPECT_EQ(p.data_dir, home.slash() + ".local/share/velmora/");

  // A station set up the old way: everything beside the launcher.
  write_file(program.path() / "shell.conf", "", fs::perms(0600));
  p = placesOf(program.path().string());
  EXPECT_TRUE(p.besideProgram());
  EXPECT_EQ(p.shellConf(), program.slash() + "shell.conf");
  EXPECT_EQ(p.runFile(), program.slash() + "run.sh");
  EXPECT_EQ(p.workingFolder(program.slash()), program.slash());
  EXPECT_EQ(p.programFolders(), std::vector<std::string>{program.slash()});

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", old_home.c_str(), 1);
}

TEST(Helpers, Paths)
{
  TempDir dir("launcher-helpers");
  write_file(dir.path() / "file", "");
  EXPECT_EQ(addSlash(""), "");
  EXPECT_EQ(addSlash("/opt/velmora"), "/opt/velmora/");
  EXPECT_EQ(addSlash("/opt/velmora/"), "/opt/velmora/");
  EXPECT_TRUE(fileExists((dir.path() / "file").string()));
  EXPECT_FALSE(fileExists(""));
  EXPECT_FALSE(fileExists(dir.slash()));          // ends in a slash
  EXPECT_FALSE(fileExists(dir.path().string()));  // a folder
  EXPECT_FALSE(fileExists((dir.path() / "none").string()));
  EXPECT_EQ(addSlash(appPath()), appPath());
  EXPECT_EQ(executableName(), "launcher_unit_test");
}

}  // namespace
