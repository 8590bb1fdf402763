// The leak check of sanitizer builds on a real desktop: what the system's GL,
// X and D-Bus libraries keep at exit is not reported on any machine, while a
// block that our own code loses still fails the program.
#include <gtest/gtest.h>

#include "tray_desktop.h"

namespace {

using namespace std::chrono_literals;

TEST(LeakCheck, ReportsOurLeaksAndNotTheSystemLibraries)
{
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not a sanitizer build";
#endif
  tray_desktop::Desktop desk;
  ASSERT_TRUE(desk.ok()) << "Xvfb did not start";

  tray_desktop::Child clean({LEAK_PROBE_PATH}, desk.env());
  EXPECT_EQ(clean.wait_exit(60s), 0) << clean.output();
  EXPECT_EQ(clean.output().find("LeakSanitizer"), std::string::npos) << clean.output();

  tray_desktop::Child leaky({LEAK_PROBE_PATH, "--leak"}, desk.env());
  EXPECT_NE(leaky.wait_exit(60s).value_or(0), 0) << leaky.output();
  const std::string report = leaky.output();
  EXPECT_NE(report.find("LeakSanitizer: detected memory leaks"), std::string::npos) << report;
  EXPECT_NE(report.find("lose_a_block"), std::string::npos) << report;
  EXPECT_NE(report.find("48 byte(s) leaked in 1 allocation(s)"), std::string::npos) << report;
}

}  // namespace
