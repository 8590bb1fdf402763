// The real VelmoraSidecar in its tray: Xvfb with trayer as the tray host,
// clicks through xdotool. The launcher runs in a process namespace of its
// own, so that the programs its Exit ends by name are only those of the test.
#include <gtest/gtest.h>

#include "launcher_test.h"
#include "tray_desktop.h"

namespace {

using namespace launcher_test;
using tray_desktop::Desktop;
using tray_desktop::Window;

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(desk_.ok()) << "Xvfb did not start";
    tray_desktop::Child probe({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "true"},
                              desk_.env());
    if (probe.wait_exit(10s) != 0)
      GTEST_SKIP() << "no process namespaces here";
    ASSERT_TRUE(desk_.start_trayer());
  }

  // A top-level window of the launcher on screen other than its icon: the
  // menu.
  std::optional<Window> menu()
  {
    for (const Window &w : desk_.top_level_viewable())
      if (w.description.find("(\"VelmoraSidecar\"") != std::string::npos && w.height > 60)
        return w;
    return std::nullopt;
  }
  std::optional<Window> wait_menu(bool shown)
  {
    for (int i = 0; i < 100; ++i) {
      auto m = menu();
      if (m.has_value() == shown)
        return m;
      std::this_thread::sleep_for(100ms);
    }
    return menu();
  }

  Desktop desk_;
  Station st_{"launcher_tray"};
};

TEST_F(TrayDesktop, ClicksOpenTheMenuAndExitEndsEverything)
{
  const fs::path dir = st_.dir.path();
  fs::copy_file(SIDECAR_BIN, dir / "VelmoraSidecar");
  fs::copy_file(SLEEPER_BIN, dir / "popup");
  fs::copy_file(SLEEPER_BIN, dir / "entravo");
  st_.row("Popup notifier", "popup", "", true, true);
  st_.conf();
  // entravo runs beside the launcher without being its program: Exit ends it
  // by its name all the same.
  auto *l = desk_.spawn({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child",
                         "sh", "-c", "\"$0\"/entravo & \"$0\"/VelmoraSidecar; wait", dir.string()},
                        dir, {"PGPORT=" + st_.db.cluster.port, "CUPS_SERVER=" + (dir / "no-cups").string()});
  ASSERT_TRUE(l->wait_line("supervising", 60s)) << l->output();
  EXPECT_TRUE(l->wait_line("started \"" + dir.string() + "/popup\"", 1s));
  auto icon = desk_.wait_docked("VelmoraSidecar", 20s);
  ASSERT_TRUE(icon) << "the icon did not dock";

  // A left click opens the menu; Escape closes it; a right click opens it.
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 1));
  auto m = wait_menu(true);
  ASSERT_TRUE(m) << "no menu after a left click";
  // For a person to look at: build/.../launcher/tests/launcher_tray_test.menu.png.
  desk_.screenshot(TRAY_MENU_PNG, Window{"", "", m->x - 40, m->y - 40, m->width + 80, m->height + 80});
  ASSERT_TRUE(desk_.key("Escape"));
  ASSERT_FALSE(wait_menu(false)) << "the menu stayed open";
  ASSERT_TRUE(desk_.click(icon->center_x(), icon->center_y(), 3));
  m = wait_menu(true);
  ASSERT_TRUE(m) << "no menu after a right click";

  // Exit is the last item.
  ASSERT_TRUE(desk_.click(m->x + m->width / 2, m->y + m->height - 12, 1));
  EXPECT_EQ(l->wait_exit(30s), 0) << l->output();
  EXPECT_TRUE(l->wait_line("ended (status 0)", 1s)) << l->output();
  EXPECT_FALSE(desk_.find_docked("VelmoraSidecar"));
}

}  // namespace
