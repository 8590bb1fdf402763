// The real popup program under Xvfb: its start-up and shutdown lines, the
// signals that stop it, and the start-ups it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tray_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tray_desktop::Child;
using tray_desktop::Desktop;

const std::string kPopup = POPUP_PATH;
// The build tree: the working directory in which the default font
// (popup/fonts/consol22.glf) and icons are found.
const fs::path kBuildDir = VELMORA_BINARY_DIR;
// The tray's desktop integration leaves libdbus blocks behind at exit.
const std::string kLsan = "LSAN_OPTIONS=print_suppressions=0:suppressions=" TRAY_LSAN_SUPP;

// The lines of a run without the common library's own (which start with the
// program's name), up to the start of the main loop: then the feed tries
// the database, which these tests do not have.
std::vector<std::string> program_lines(const Child &c)
{
  std::vector<std::string> out;
  for (const std::string &l : c.lines()) {
    if (l.rfind("popup: ", 0) != 0)
      out.push_back(l);
    if (l == "Starting main loop")
      break;
  }
  return out;
}

// clang-format off
const std::vector<std::string> kStartup = {
    "Application started.", "qc()", "Qt()", "getConfig()", "Init()", "\tZeroMemory()",
    "\tSetup window properties", "\tLoadIcon()", "\tRegisterClassEx()", "Sound()", "\tqcconfig_getvalue()",
    "\tget the number of wave files", "\tcalloc()", "\tqcconfig_getvalue(sound enabled?)", "GL()",
    "\tLoad Icons", "\tLoad Font", "\t\tGet font config", "\t\tCreate fade font",
    "\t\tCreate opaque font", "Sigs()", "Getting time start", "Calc time intervals",
    "Register main window class", "Created window", "Sound not enabled.", "Operating mode = 0",
    "Starting main loop",
};
// clang-format on

class Startup : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(desk_.ok()) << "Xvfb did not start";
    // Settings from the command line only.
    env_ = desk_.env({"QUILL_CONF=" + (desk_.dir() / "absent.conf").string(), kLsan});
  }
  Desktop desk_;
  std::vector<std::string> env_;
};

TEST_F(Startup, RunsUntilASignalAndStopsInOrder)
{
  // popup.test presents itself as popup.
  const fs::path renamed = desk_.dir() / "popup.test";
  fs::create_symlink(kPopup, renamed);
  const struct {
    int sig;
    std::string exe;
  } cases[] = {{SIGTERM, kPopup}, {SIGINT, kPopup}, {SIGHUP, renamed.string()}};
  for (const auto &c : cases) {
    Child p({c.exe}, env_, kBuildDir);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_line("Starting main loop", 60s)) << c.sig;
    p.signal(c.sig);
    EXPECT_EQ(p.wait_exit(30s), 0) << c.sig;
    EXPECT_EQ(program_lines(p), kStartup) << c.sig;
    EXPECT_EQ(p.partial(), "End of loop, shutting down") << c.sig;
    ASSERT_FALSE(p.lines().empty());
    bool named = false;
    for (const std::string &l : p.lines())
      named = named || l.rfind("popup: no settings file", 0) == 0;
    EXPECT_TRUE(named) << c.exe;
  }
}

TEST_F(Startup, IconsAndPictureModeShowInTheLines)
{
  Child p({kPopup, "-v", "icons=US", "-v", "icon[u]=popup/icons/alert_u.tga", "-v", "operatingmode=1"}, env_,
          kBuildDir);
  ASSERT_TRUE(p.wait_line("Starting main loop", 60s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0);
  const std::vector<std::string> lines = program_lines(p);
  auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("\t\tLoading texture popup/icons/alert_u.tga"));
  EXPECT_TRUE(has("\t\t\tReversing BGR"));
  EXPECT_TRUE(has("Couldn't find texture in configuration, icon[s]"));
  EXPECT_TRUE(has("Operating mode = 1"));
}

TEST_F(Startup, RefusesWhatItCannotRunWith)
{
  const struct {
    const char *what;
    std::vector<std::string> args, env;
    std::vector<std::string> expect;  // in this order, among the lines
  } cases[] = {
      {"frame timing",
       {"-v", "fadeout_time=10"},
       {},
       {"popup: fadeout_time x frames_per_second must be at least 1000 (fadeout_time = 10, "
        "frames_per_second = 30, product 300)"}},
      {"frame interval of 0",
       {"-v", "frames_per_second=5000"},
       {},
       {"popup: frames_per_second is too high for fadeout_time: the frame interval would be 0 ms "
        "(fadeout_time = 500, frames_per_second = 5000)"}},
      {"missing font",
       {"-v", "font=nowhere.glf"},
       {},
       {"\t\tCreate fade font", "Can't load transparent font:nowhere.glf", "initGL failed"}},
      {"empty icons",
       {"-v", "icons="},
       {},
       {"\t\tMake space for icons", "Failed to allocate space for icon textures", "initGL failed"}},
      {"missing icon",
       {"-v", "icons=U", "-v", "icon[u]=none.tga"},
       {},
       {"Could not load icon texture at none.tga", "initGL failed"}},
      {"listen channel not a name",
       {"-v", "popup_listen=door msg"},
       {},
       {"getConfig()",
        "popup: popup_listen \"door msg\" is not a channel name: letters, digits, \"_\" and "
        "\"$\", starting with a letter or \"_\""}},
      {"query with a text conversion",
       {"-v", "popup_query=SELECT * FROM doormsg WHERE message = '%s'"},
       {},
       {"getConfig()",
        "popup: popup_query has \"%s\" at character 40: the only conversion it may hold is "
        "one %d for the last id (write %% for a percent sign)"}},
      {"no display", {}, {"DISPLAY="}, {"Qt()"}},
      {"no GL", {}, {"DISPLAY=", "QT_QPA_PLATFORM=offscreen"}, {"Init()", "Can't create window!init failed"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {kPopup};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = desk_.env(c.env);
    env.push_back("QUILL_CONF=" + (desk_.dir() / "absent.conf").string());
    env.push_back(kLsan);
    Child p(args, env, kBuildDir);
    EXPECT_EQ(p.wait_exit(60s), 1) << c.what;
    std::size_t at = 0;
    const auto &lines = p.lines();
    for (const std::string &want : c.expect) {
      while (at < lines.size() && lines[at] != want)
        ++at;
      EXPECT_LT(at, lines.size()) << c.what << ": no line \"" << want << "\"";
    }
    bool loop = false;
    for (const std::string &l : lines)
      loop = loop || l == "Starting main loop";
    EXPECT_FALSE(loop) << c.what;
  }
}

// Sound switched on with a device that cannot be opened: said, and the
// notifier runs silent.
TEST_F(Startup, ASoundDeviceThatCannotOpenLeavesItSilent)
{
  std::vector<std::string> env = env_;
  env.push_back("SDL_AUDIODRIVER=no-such-driver");
  Child p({kPopup, "-v", "soundenabled=yes", "-v", "soundwave[0]=popup/sounds/notice.wav"}, env, kBuildDir);
  ASSERT_TRUE(p.wait_line("Starting main loop", 60s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0);
  const std::vector<std::string> lines = program_lines(p);
  const auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("\tSDL_Init()"), at("initSound failed"));
  EXPECT_LT(at("initSound failed"), at("GL()"));
  EXPECT_LT(at("Sound not enabled."), static_cast<long>(lines.size()));
  bool said = false;
  for (const std::string &l : lines)
    said = said || l.rfind("Couldn't initialize SDL: ", 0) == 0;
  EXPECT_TRUE(said);
}

TEST(NoDisplay, SaysSoAndExitsWithOne)
{
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0 && std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0)
      env.push_back(*e);
  Child p({kPopup}, env, kBuildDir);
  EXPECT_EQ(p.wait_exit(30s), 1);
  ASSERT_FALSE(p.lines().empty());
  EXPECT_EQ(p.lines().back(),
            "popup: no display: the notifier shows its popups on a desktop and cannot run without "
            "one (DISPLAY is not set)");
}

// A misspelt key of the settings file or the command line is named at start,
// with the key it likely meant; the notifier's bracketed keys and the keys
// every program takes are known.
TEST(NoDisplay, UnknownSettingsAreWarnedAboutFirst)
{
  std::string tmpl = (fs::temp_directory_path() / "popup-keys-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path conf = fs::path(tmpl) / "quill.conf";
  std::ofstream(conf) << "db_pasword = x\nicon[q] = q.tga\nsoundwave[3] = s.wav\nignoredoor(4) = 1\n"
                         "database_pass = y\ndebug_level = 0\n";
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> env = {"QUILL_CONF=" + conf.string()};
  Child p({kPopup, "-v", "fadout_time=600", "-v", "stationid=2", "-v", "doorignore[2]=5"}, env, kBuildDir);
  EXPECT_EQ(p.wait_exit(30s), 1);
  std::vector<std::string> warned;
  for (const std::string &l : p.lines())
    if (l.find("unknown setting") != std::string::npos)
      warned.push_back(l);
  const std::vector<std::string> expected = {
      "popup: unknown setting \"db_pasword\" in " + conf.string() + " (did you mean db_password?)",
      "popup: unknown setting \"fadout_time\" on the command line (did you mean fadeout_time?)"};
  EXPECT_EQ(warned, expected);
  fs::remove_all(tmpl);
}

TEST(Help, ListsSettingsWithDefaults)
{
  Child p({kPopup, "--help"}, {});
  EXPECT_EQ(p.wait_exit(30s), 0);
  std::string all;
  for (const std::string &l : p.lines())
    all += l + "\n";
  for (const char *want : {"  font\n", "default: popup/fonts/consol22.glf", "  fadeout_time\n", "default: 500",
                           "  icons\n", "  popup_listen\n", "default: doormsg"})
    EXPECT_NE(all.find(want), std::string::npos) << want;
}

}  // namespace
