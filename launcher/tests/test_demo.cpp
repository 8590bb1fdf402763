// The demo station with a desktop: scripts/demo on this build tree under
// Xvfb with a tray host, where the workstation launcher (VelmoraSidecar)
// starts the door controller from the station's rows. The tour must run to
// its end, the launcher's icon dock, and nothing the demo started stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher_test.h"
#include "tray_desktop.h"

namespace {

using namespace launcher_test;

TEST(DemoWithDesktop, TheLauncherRunsTheDoor)
{
  tray_desktop::Desktop desk;
  ASSERT_TRUE(desk.ok()) << "Xvfb did not start";
  ASSERT_TRUE(desk.start_trayer());
  // Short enough for the cluster's socket, and reachable by the postgres user.
  std::string tmpl = "/tmp/velmora-demo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path work = tmpl;
  chmod(work.c_str(), 0755);

  auto *demo = desk.spawn({"/bin/bash", DEMO_SCRIPT, "--once", "--pause", "0.2", "--build-dir", VELMORA_BINARY_DIR,
                           "--work", work.string()});
  ASSERT_TRUE(demo->wait_line("Starting the workstation launcher", 120s)) << demo->output();
  ASSERT_TRUE(demo->wait_line(
      "[launcher] VelmoraSidecar: started \"" + work.string() + "/station/entravo\" -v door_id=1 -v stationid=1", 60s))
      << demo->output();
  EXPECT_TRUE(desk.wait_docked("VelmoraSidecar", 30s)) << "the launcher's icon did not dock";
  ASSERT_EQ(demo->wait_exit(300s), 0) << demo->output();
  const std::string out = demo->output();
  EXPECT_NE(out.find("The tour is over."), std::string::npos) << out;
  EXPECT_NE(out.find("VelmoraSidecar: stopped: Door controller (entravo)"), std::string::npos) << out;
  EXPECT_NE(out.find("The launcher has stopped (exit status 0)."), std::string::npos) << out;
  EXPECT_NE(out.find("Everything the demo started has stopped."), std::string::npos) << out;
  EXPECT_EQ(slurp(work / "station" / "shell.conf").find("stationid = 1\n") != std::string::npos, true);
  kill_leftovers(work);  // nothing should be left; fails below if something was
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
