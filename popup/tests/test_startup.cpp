// The real popup program under Xvfb: its start-up and shutdown lines, the
// signals that stop it, and the start-ups it refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

// The popup executable that every Child below runs, a path the build passes in as POPUP_PATH.
const std::string kPopup = POPUP_PATH;
// The build tree: the working directory in which the default font
// (popup/fonts/consol22.glf) and icons are found.
const fs::path kBuildDir = VELMORA_BINARY_DIR;

// The lines of a run without the common library's own (which start with the
// program's name), up to the start of the main loop: then the feed tries
// the database, which these tests do not have.
std::vector<std::string> program_lines(const Child &c)
{
  // The filter tests prefixes with rfind(prefix, 0), which can only match at position 0. For
  // example, {"Application started.", "popup: no settings file …", "Starting main loop", "x"}
  // gives {"Application started.", "Starting main loop"}.
  std::vector<std::string> out;
  for (const std::string &l : c.lines()) {
    if (l.rfind("popup: ", 0) != 0)
      out.push_back(l);
    // The push comes before this check, so the result ends with "Starting main loop" itself, as
    // kStartup does, and no later line is ever looked at.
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
    // An ASSERT failing in SetUp stops the test before its body runs, so no case below starts the
    // program without the display.
    ASSERT_TRUE(desk_.ok()) << "Xvfb did not start";
    // Settings from the command line only.
    env_ = desk_.env({"QUILL_CONF=" + (desk_.dir() / "absent.conf").string()});
  }
  // Each test gets its own Desktop, so each test uses a fresh folder under desk_.dir().
  Desktop desk_;
  // The environment for the children: the desktop's, plus QUILL_CONF naming a file these tests
  // never create.
  std::vector<std::string> env_;
};

// SIGTERM, SIGINT and SIGHUP must each give status 0, the same start-up lines and the same
// unfinished shutdown line. Each case runs a fresh process.
TEST_F(Startup, RunsUntilASignalAndStopsInOrder)
{
  // popup.test presents itself as popup.
  const fs::path renamed = desk_.dir() / "popup.test";
  // The link is made once, before the loop. Only the SIGHUP case runs it, so one run checks that
  // the library still says "popup:" when the file has another name.
  fs::create_symlink(kPopup, renamed);
  const struct {
    int sig;
    std::string exe;
  } cases[] = {{SIGTERM, kPopup}, {SIGINT, kPopup}, {SIGHUP, renamed.string()}};
  for (const auto &c : cases) {
    // The build tree is the working directory, so the default relative font and icon paths
    // resolve.
    Child p({c.exe}, env_, kBuildDir);
    ASSERT_TRUE(p.started());
    // Streaming "<< c.sig" into a failure message tags it with the signal number, because the
    // three cases share the same checks.
    ASSERT_TRUE(p.wait_line("Starting main loop", 60s)) << c.sig;
    p.signal(c.sig);
    EXPECT_EQ(p.wait_exit(30s), 0) << c.sig;
    EXPECT_EQ(program_lines(p), kStartup) << c.sig;
    // The shutdown message is expected after the last newline, that is, written without one; so it
    // is missing from lines() and from program_lines.
    EXPECT_EQ(p.partial(), "End of loop, shutting down") << c.sig;
    ASSERT_FALSE(p.lines().empty());
    bool named = false;
    // This scans lines() rather than program_lines, because program_lines drops every line
    // starting with "popup: ".
    for (const std::string &l : p.lines())
      named = named || l.rfind("popup: no settings file", 0) == 0;
    EXPECT_TRUE(named) << c.exe;
  }
}

TEST_F(Startup, IconsAndPictureModeShowInTheLines)
{
  // icons=US names two letters. U finds icon[u] and loads a real TGA; S has no icon[s] key, so it
  // takes the "Couldn't find texture" branch of LoadIcons and gets an empty icon.
  Child p({kPopup, "-v", "icons=US", "-v", "icon[u]=popup/icons/alert_u.tga", "-v", "operatingmode=1"}, env_,
          kBuildDir);
  ASSERT_TRUE(p.wait_line("Starting main loop", 60s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0);
  const std::vector<std::string> lines = program_lines(p);
  auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("\t\tLoading texture popup/icons/alert_u.tga"));
  // tga_decode logs this only after the pixels were read in full, so the icon file decoded.
  EXPECT_TRUE(has("\t\t\tReversing BGR"));
  EXPECT_TRUE(has("Couldn't find texture in configuration, icon[s]"));
  // operatingmode=1 replaces the "Operating mode = 0" line that kStartup expects.
  EXPECT_TRUE(has("Operating mode = 1"));
}

// The program's own lines: a sanitizer's report at exit (a leak inside a
// system library, say) is no part of what the notifier said.
std::vector<std::string> own_lines(const Child &c)
{
  // Example: {"a", "", "==123==ERROR: LeakSanitizer"} stops at the third line, and the trimming
  // below then leaves {"a"}.
  std::vector<std::string> out;
  for (const std::string &l : c.lines()) {
    // Everything from the first line starting with "==" onward is dropped, even program lines that
    // come after it.
    if (l.rfind("==", 0) == 0)
      break;
    out.push_back(l);
  }
  // The report starts with a blank line.
  while (!out.empty() && out.back().empty())
    out.pop_back();
  return out;
}

// Every start-up that cannot work ends with status 1, the documented lines
// of its step, and last the reason on a line of its own.
TEST_F(Startup, RefusesWhatItCannotRunWithAndSaysWhyLast)
{
  const fs::path fifo = desk_.dir() / "fifo";
  // The FIFO has no writer, so a loader that opened it and read it would wait for ever; the FIFO
  // case needs the refusal to come without that wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A real file that is not a TGA, used as an icon so that tga_decode's header comparison refuses
  // it.
  const std::string font = (kBuildDir / "popup/fonts/consol22.glf").string();
  const struct {
    const char *what;
    std::vector<std::string> args, env;
    std::vector<std::string> expect;  // in this order, among the lines
    // Compared as a prefix, so text appended after the reason (as in the Qt platform case) still
    // passes.
    std::string reason;               // the last line begins so
  } cases[] = {
      {"frame timing",
       {"-v", "fadeout_time=10"},
       {},
       {"getConfig()"},
       "popup: fadeout_time x frames_per_second must be at least 1000 (fadeout_time = 10, frames_per_second = 30, "
       "product 300)"},
      {"frame interval of 0",
       {"-v", "frames_per_second=5000"},
       {},
       {"getConfig()"},
       "popup: frames_per_second is too high for fadeout_time: the frame interval would be 0 ms (fadeout_time = 500, "
       "frames_per_second = 5000)"},
      {"listen channel not a name",
       {"-v", "popup_listen=door msg"},
       {},
       {"getConfig()"},
       "popup: popup_listen \"door msg\" is not a channel name: letters, digits, \"_\" and \"$\", starting with a "
       "letter or \"_\""},
      {"query with a text conversion",
       {"-v", "popup_query=SELECT * FROM doormsg WHERE message = '%s'"},
       {},
       {"getConfig()"},
       "popup: popup_query has \"%s\" at character 40: the only conversion it may hold is one %d for the last id "
       "(write %% for a percent sign)"},
      {"missing font",
       {"-v", "font=nowhere.glf"},
       {},
       {"\t\tCreate fade font", "Can't load transparent font:nowhere.glf", "initGL failed"},
       "popup: font file nowhere.glf cannot be loaded: No such file or directory"},
      {"font that is a FIFO (never waited on)",
       {"-v", "font=" + fifo.string()},
       {},
       {"Can't load transparent font:" + fifo.string(), "initGL failed"},
       "popup: font file " + fifo.string() + " cannot be loaded: not a regular file"},
      {"font that is a device",
       {"-v", "font=/dev/zero"},
       {},
       {"initGL failed"},
       "popup: font file /dev/zero cannot be loaded: not a regular file"},
      {"empty icons",
       {"-v", "icons="},
       {},
       {"\t\tMake space for icons", "Failed to allocate space for icon textures", "initGL failed"},
       "popup: icons is set but empty: give the alert letters that have icons, or leave it out for popups without "
       "icons"},
      {"missing icon",
       {"-v", "icons=U", "-v", "icon[u]=none.tga"},
       {},
       {"Could not load icon texture at none.tga", "initGL failed"},
       "popup: icon[u] = none.tga cannot be loaded: No such file or directory"},
      {"icon that is no TGA file",
       {"-v", "icons=EU", "-v", "icon[u]=" + font},
       {},
       {"Could not load icon texture at " + font, "initGL failed"},
       "popup: icon[u] = " + font +
           " cannot be loaded: not an uncompressed true-colour TGA file without image id and colour map"},
      {"no display",
       {},
       {"DISPLAY="},
       {"Qt()"},
       "popup: no display: the notifier shows its popups on a desktop and cannot run without one (DISPLAY is not set)"},
      {"a display that does not answer",
       {},
       {"DISPLAY=", "DISPLAY=:65534"},
       {"Qt()"},
       "popup: no display: the notifier shows its popups on a desktop and cannot run without one (DISPLAY is :65534, "
       "which cannot be opened)"},
      {"a Qt platform that cannot start",
       {},
       {"QT_QPA_PLATFORM=no-such-platform"},
       {"Qt()"},
       "popup: the desktop cannot be used (QT_QPA_PLATFORM is no-such-platform): This application failed to start"},
      {"no GL",
       {},
       {"DISPLAY=", "QT_QPA_PLATFORM=offscreen"},
       {"Init()", "Can't create window!init failed"},
       "popup: no OpenGL context (compatibility profile) can be made on this display (Qt platform \"offscreen\", "
       "DISPLAY is not set): the popups could not be drawn"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {kPopup};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The case's entries go to desk_.env; as the display cases show, "DISPLAY=" comes before a new
    // DISPLAY value.
    std::vector<std::string> env = desk_.env(c.env);
    // QUILL_CONF is added here because env_ is not used in this test, so no settings file is read
    // in any case.
    env.push_back("QUILL_CONF=" + (desk_.dir() / "absent.conf").string());
    Child p(args, env, kBuildDir);
    // The full output is attached, because a wrong status usually means a different step failed.
    EXPECT_EQ(p.wait_exit(60s), 1) << c.what << "\n" << p.output();
    const std::vector<std::string> lines = own_lines(p);
    // at is not reset between expected lines, so they must appear in the given order. Example:
    // lines {"getConfig()", "x", "initGL failed"} with expect {"getConfig()", "initGL failed"}
    // give at = 0, then 2.
    std::size_t at = 0;
    for (const std::string &want : c.expect) {
      while (at < lines.size() && lines[at] != want)
        ++at;
      // A missing line leaves at at lines.size(). Every later expected line then also fails, which
      // marks where the order broke.
      EXPECT_LT(at, lines.size()) << c.what << ": no line \"" << want << "\"\n" << p.output();
    }
    ASSERT_FALSE(lines.empty()) << c.what;
    // rfind(reason, 0) == 0 means the last line begins with the reason.
    EXPECT_EQ(lines.back().rfind(c.reason, 0), 0u) << c.what << ": the last line is \"" << lines.back() << "\"";
    // The log (standard error here) has the reason too.
    EXPECT_NE(p.output().find(" ERROR popup "), std::string::npos) << c.what;
    // A refused start must stop before the main loop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Starting main loop"), 0) << c.what;
  }
}

// Files that are not files (a FIFO no one writes to) where the tray icon
// and a sound are read: said, and start-up goes on without them.
TEST_F(Startup, AFifoForTheTrayIconOrASoundNeverHoldsStartUp)
{
  const fs::path work = desk_.dir() / "work";
  // The child runs in this folder, so the relative names popup.ico and sound.wav resolve to the
  // two FIFOs.
  fs::create_directories(work);
  ASSERT_EQ(mkfifo((work / "popup.ico").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((work / "sound.wav").c_str(), 0600), 0);
  std::vector<std::string> env = env_;
  // SDL's dummy audio driver lets sound start without a real device, so only the FIFO decides what
  // happens to sound.wav.
  env.push_back("SDL_AUDIODRIVER=dummy");
  // The font path is absolute because the working directory is not the build tree here.
  Child p({kPopup, "-v", "font=" + (kBuildDir / "popup/fonts/consol22.glf").string(), "-v", "soundenabled=yes", "-v",
           "soundwave[0]=sound.wav"},
          env, work);
  // Reaching the main loop shows that neither FIFO, which has no writer, held start-up.
  ASSERT_TRUE(p.wait_line("Starting main loop", 60s)) << p.output();
  p.signal(SIGTERM);
  // EXPECT_TRUE on the optional only checks that the program exited within 30 s, whatever its
  // status.
  EXPECT_TRUE(p.wait_exit(30s)) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("Couldn't load sound.wav: not a regular file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("popup.ico cannot be read (not a regular file); using the shipped icon"), std::string::npos)
      << out;
}

// Sound switched on with a device that cannot be opened: said, and the
// notifier runs silent.
TEST_F(Startup, ASoundDeviceThatCannotOpenLeavesItSilent)
{
  std::vector<std::string> env = env_;
  // An SDL driver name that cannot be opened, so sound start-up fails while the rest goes on.
  env.push_back("SDL_AUDIODRIVER=no-such-driver");
  Child p({kPopup, "-v", "soundenabled=yes", "-v", "soundwave[0]=popup/sounds/notice.wav"}, env, kBuildDir);
  ASSERT_TRUE(p.wait_line("Starting main loop", 60s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), 0);
  const std::vector<std::string> lines = program_lines(p);
  // at gives lines.size() for a missing line, so each EXPECT_LT below also fails when its later
  // line is absent.
  const auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("\tSDL_Init()"), at("initSound failed"));
  EXPECT_LT(at("initSound failed"), at("GL()"));
  // Being below lines.size() means the line is present.
  EXPECT_LT(at("Sound not enabled."), static_cast<long>(lines.size()));
  bool said = false;
  for (const std::string &l : lines)
    said = said || l.rfind("Couldn't initialize SDL: ", 0) == 0;
  EXPECT_TRUE(said);
}

// This test has no fixture and so no Xvfb.
TEST(NoDisplay, SaysSoAndExitsWithOne)
{
  std::vector<std::string> env;
  // Only DISPLAY and QT_QPA_PLATFORM are removed; every other variable of the test's environment
  // is passed on.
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
  // mkdtemp fills in the XXXXXX of the string's own buffer, so tmpl then holds the created folder.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path conf = fs::path(tmpl) / "quill.conf";
  // Of the file's six keys, only db_pasword is expected in a warning; the bracketed and
  // parenthesised keys and the others must pass in silence.
  std::ofstream(conf) << "db_pasword = x\nicon[q] = q.tga\nsoundwave[3] = s.wav\nignoredoor(4) = 1\n"
                         "database_pass = y\ndebug_level = 0\n";
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  // The environment holds only QUILL_CONF and no DISPLAY, so the run ends with status 1 after
  // warning; the test only reads the warnings.
  std::vector<std::string> env = {"QUILL_CONF=" + conf.string()};
  // fadout_time is the misspelling; stationid and doorignore[2] must not be reported.
  Child p({kPopup, "-v", "fadout_time=600", "-v", "stationid=2", "-v", "doorignore[2]=5"}, env, kBuildDir);
  EXPECT_EQ(p.wait_exit(30s), 1);
  std::vector<std::string> warned;
  for (const std::string &l : p.lines())
    if (l.find("unknown setting") != std::string::npos)
      warned.push_back(l);
  // The warning about the file is expected before the one about the command line.
  const std::vector<std::string> expected = {
      "popup: unknown setting \"db_pasword\" in " + conf.string() + " (did you mean db_password?)",
      "popup: unknown setting \"fadout_time\" on the command line (did you mean fadeout_time?)"};
  EXPECT_EQ(warned, expected);
  // Reached even after a failed EXPECT, so the temporary folder is always removed unless an ASSERT
  // failed first.
  fs::remove_all(tmpl);
}

TEST(Help, ListsSettingsWithDefaults)
{
  // An empty environment and no working directory: --help needs neither a display nor the build
  // tree.
  Child p({kPopup, "--help"}, {});
  EXPECT_EQ(p.wait_exit(30s), 0);
  std::string all;
  for (const std::string &l : p.lines())
    all += l + "\n";
  // Keys are matched with two leading spaces and a newline, so each must stand alone on its line;
  // defaults are matched anywhere.
  for (const char *want : {"  font\n", "default: popup/fonts/consol22.glf", "  fadeout_time\n", "default: 500",
                           "  icons\n", "  popup_listen\n", "default: doormsg"})
    EXPECT_NE(all.find(want), std::string::npos) << want;
}

}  // namespace
