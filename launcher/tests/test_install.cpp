// "cmake --install" of this build tree into a folder of its own: the two
// launchers, the door controller and the tools side by side with the files
// they need, and the XDG autostart entry that starts the launcher at log-in.
#include <gtest/gtest.h>

#include "launcher_test.h"
#include "tray_desktop.h"

namespace {

using namespace launcher_test;

TEST(Install, ProgramsSideBySideAndAnAutostartEntry)
{
  TempDir prefix("launcher-install");
  tray_desktop::Child cmake({"cmake", "--install", VELMORA_BINARY_DIR, "--prefix", prefix.path().string()},
                            {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(cmake.wait_exit(120s), 0) << cmake.output();
  const fs::path bin = prefix.path() / "bin";
  for (const char *program :
       {"VelmoraLauncher", "VelmoraSidecar", "entravo", "readerbaud", "wiegandtap", "readersim"}) {
    EXPECT_TRUE(fs::exists(bin / program)) << program;
    EXPECT_NE(fs::status(bin / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  EXPECT_TRUE(fs::exists(bin / "popup.ico"));
  const fs::path entry = prefix.path() / "etc/xdg/autostart/velmora-launcher.desktop";
  const std::string text = slurp(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + (bin / "VelmoraLauncher").string() + "\n"), std::string::npos) << text;
}

}  // namespace
