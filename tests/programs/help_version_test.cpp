// Every program of the suite answers --help and --version wherever the
// option stands among its arguments, with status 0, and does nothing else:
// no file in its working folder or its home, no port, no database, no
// window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  const char *name;
  const char *path;
  std::vector<std::string> before;  // arguments in front of the option, which must not matter
};

// clang-format off
const Program kPrograms[] = {
    {"entravo", ENTRAVO_PATH, {"-v", "mifare_device=/dev/ttyUSB9"}},
    {"popup", POPUP_PATH, {"-v", "font=/nonexistent"}},
    {"VelmoraLauncher", LAUNCHER_PATH, {}},
    {"VelmoraSidecar", SIDECAR_PATH, {}},
    {"readerbaud", READERBAUD_PATH, {"/dev/ttyUSB9", "9600"}},
    {"wiegandtap", WIEGANDTAP_PATH, {"/dev/ttyUSB9"}},
    {"readersim", READERSIM_PATH, {"--family", "HY805"}},
};
// clang-format on

bool empty_tree(const fs::path &dir)
{
  return fs::recursive_directory_iterator(dir) == fs::recursive_directory_iterator();
}

TEST(Programs, AnswerHelpAndVersionAndDoNothingElse)
{
  for (const Program &p : kPrograms) {
    for (const bool help : {true, false}) {
      for (const bool alone : {true, false}) {
        const std::string what =
            std::string(p.name) + (help ? " --help" : " --version") + (alone ? "" : " after others");
        tooltest::TempFolder dir;
        const fs::path work = fs::path(dir.path()) / "work", home = fs::path(dir.path()) / "home";
        fs::create_directories(work);
        fs::create_directories(home);
        std::vector<std::string> args = alone ? std::vector<std::string>{} : p.before;
        args.push_back(help ? "--help" : "--version");
        // No desktop, a home of its own, no settings file but the one that is not there.
        tooltest::ToolRun r = tooltest::run_to_end(
            p.path, args, 30000, work.string(),
            {"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
             "XDG_DATA_HOME=" + (home / ".local/share").string(), "QUILL_CONF=" + (work / "quill.conf").string()});
        EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << what;
        if (help)
          EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << what << "\n" << r.out;
        else
          EXPECT_EQ(r.out, std::string(p.name) + " " + VELMORA_VERSION + "\n") << what;
        EXPECT_TRUE(empty_tree(work)) << what << " wrote into its working folder";
        EXPECT_TRUE(empty_tree(home)) << what << " wrote into its home";
      }
    }
  }
}

}  // namespace
