// The locale a door with a display runs in. A program of its own: Qt takes
// the environment's locale only for the first application of a process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "trayicon.h"

namespace {

namespace fs = std::filesystem;

// QApplication takes the locale from the environment; a door on a German
// desktop must still read its settings' numbers as a headless door does.
TEST(TrayApplicationLocale, NumbersKeepTheirNotationUnderADecimalCommaLocale)
{
  std::string tmpl = (fs::temp_directory_path() / "tray-locale-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string make = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0 || !fs::exists(dir / "de_DE.UTF-8")) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    GTEST_SKIP() << "no de_DE locale source to build a decimal-comma locale from";
  }
  fs::create_directory(dir / "xdg");
  fs::permissions(dir / "xdg", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LOCPATH", dir.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  float value = 0;
  {
    TrayApplication gui("tray_locale_test");
    ASSERT_NE(gui.app(), nullptr);
    // Qt did take the environment's locale: the checks below are not idle.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "de_DE.UTF-8");
    EXPECT_EQ(std::sscanf("0.5", "%f", &value), 1);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 2.5);
    EXPECT_STREQ(printed, "2.5");
  }
  EXPECT_EQ(value, 0.5f);
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  std::setlocale(LC_ALL, "C");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
