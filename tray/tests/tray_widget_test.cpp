// The tray's widgets on Qt's offscreen platform: the about box that does not
// block, the modal flag, the menu, the popup variant's icon file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPointer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "quill/qc.h"
#include "runstate.h"
#include "trayicon.h"

namespace {

namespace fs = std::filesystem;

int visible_boxes() {
  int n = 0;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox *>(w) != nullptr && w->isVisible()) ++n;
  return n;
}

TrayReaderView reader_fine() { return {10, "PRESENT CARD"}; }

class TrayWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string tmpl = (fs::temp_directory_path() / "tray-widget-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A private runtime folder, as Qt wants one (0700).
    fs::create_directory(dir_ / "xdg");
    fs::permissions(dir_ / "xdg", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir_ / "xdg").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    server_running = 1;
    doormode = 1;
    qcconfig_setvalue("door_id", "7");
  }
  void TearDown() override {
    UnregisterMainWndClass();
    qcconfig_setvalue("door_id", nullptr);
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    server_running = 1;
  }
  fs::path dir_, old_cwd_;
};

TEST_F(TrayWidgets, AboutBoxStaysOpenWithoutBlockingAndKeepsOthersShut) {
  RegisterMainWndClass(TrayVariant::entravo, reader_fine);
  ASSERT_TRUE(tray.gui);
  EXPECT_EQ(tray.icon->toolTip(), QStringLiteral("Velmora Entravo"));
  EXPECT_FALSE(tray.icon->icon().isNull());

  // The double click returns at once with the box up: the caller's loop goes on.
  doormode = 2;
  EXPECT_EQ(WindowProc(TM_TRAYICON, TRAY_ICON_ID, TRAY_LBUTTONDBLCLK), 0);
  PumpMessages();
  ASSERT_TRUE(tray.box);
  QMessageBox *box = tray.box.data();
  EXPECT_TRUE(box->isVisible());
  EXPECT_FALSE(box->isModal());
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Velmora Entravo"));
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(),
            "Velmora Entravo\n\nThis software controls the contactless smartcard\nreader and "
            "records who uses it.\n\n Door Number 7, unlocked, OK! - Reader Detected\nPRESENT CARD");
  EXPECT_TRUE(tray.g_bModalState);

  // While it is open: no second box, no menu.
  EXPECT_EQ(WindowProc(TM_TRAYICON, TRAY_ICON_ID, TRAY_LBUTTONDBLCLK), 0);
  EXPECT_EQ(OnCommand(IDM_ABOUT), 1);
  EXPECT_EQ(WindowProc(TM_TRAYICON, TRAY_ICON_ID, TRAY_RBUTTONUP), 0);
  EXPECT_FALSE(ShowPopupMenu(QPoint(10, 10)));
  PumpMessages();
  EXPECT_EQ(visible_boxes(), 1);
  EXPECT_EQ(tray.box.data(), box);
  EXPECT_FALSE(tray.menu->isVisible());

  // OK closes it, clears the flag and frees the box; the menu opens again.
  box->button(QMessageBox::Ok)->click();
  PumpMessages();
  EXPECT_FALSE(tray.g_bModalState);
  EXPECT_FALSE(tray.box);
  EXPECT_EQ(visible_boxes(), 0);
  EXPECT_TRUE(ShowPopupMenu(QPoint(10, 10)));
  PumpMessages();
  EXPECT_TRUE(tray.menu->isVisible());
  tray.menu->hide();
  EXPECT_EQ(server_running, 1);
}

TEST_F(TrayWidgets, MenuHasAboutAsDefaultAndExitStopsTheLoop) {
  RegisterMainWndClass(TrayVariant::entravo, reader_fine);
  const QList<QAction *> actions = tray.menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("About..."));
  EXPECT_EQ(actions[0]->data().toInt(), IDM_ABOUT);
  EXPECT_EQ(tray.menu->defaultAction(), actions[0]);  // QMenu draws it bold
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Exit"));
  EXPECT_EQ(actions[1]->data().toInt(), IDM_EXIT);

  ASSERT_TRUE(ShowPopupMenu(QPoint(20, 20)));
  PumpMessages();
  actions[1]->trigger();
  EXPECT_EQ(server_running, 0);
  EXPECT_FALSE(tray.icon->isVisible());
  EXPECT_FALSE(tray.menu->isVisible());
}

TEST_F(TrayWidgets, StoppingWithTheAboutBoxOpenClosesIt) {
  RegisterMainWndClass(TrayVariant::entravo, reader_fine);
  EXPECT_EQ(OnCommand(IDM_ABOUT), 0);
  QPointer<QMessageBox> box = tray.box;
  ASSERT_TRUE(box);
  OnClose();
  UnregisterMainWndClass();
  EXPECT_FALSE(box);
  EXPECT_FALSE(tray.g_bModalState);
  EXPECT_EQ(visible_boxes(), 0);
}

TEST_F(TrayWidgets, ProgramIconHasBothSizes) {
  RegisterMainWndClass(TrayVariant::entravo, reader_fine);
  QIcon icon = LoadSmallIcon(IDI_ENTRAVO);
  const QList<QSize> sizes = icon.availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(16, 16)));
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  EXPECT_FALSE(icon.pixmap(16, 16).toImage().isNull());
  EXPECT_TRUE(LoadSmallIcon(99).isNull());
}

TEST_F(TrayWidgets, PopupVariantTakesItsIconFromTheWorkingDirectory) {
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string expected_file;
  };
  const fs::path shipped = TRAY_POPUP_ICON;
  const Case cases[] = {
      {"the shipped popup.ico", [&] { fs::copy_file(shipped, "popup.ico"); }, "popup.ico"},
      {"a PNG named popup.ico",
       [] {
         QImage img(24, 24, QImage::Format_ARGB32);
         img.fill(Qt::red);
         img.save("popup.ico", "PNG");
       },
       "popup.ico"},
      {"no file", [] {}, ""},
      {"garbage", [] { std::ofstream("popup.ico") << "not an icon at all"; }, ""},
      {"a folder", [] { fs::create_directory("popup.ico"); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all("popup.ico", ec);
    c.make();
    RegisterMainWndClass(TrayVariant::popup);
    ASSERT_TRUE(tray.gui);
    EXPECT_EQ(tray.icon_file, c.expected_file);
    EXPECT_FALSE(tray.icon->icon().isNull());
    EXPECT_EQ(tray.icon->toolTip(), QStringLiteral("Popup Notifier"));
    EXPECT_EQ(tray.class_name, "Popup systray icon");
    UnregisterMainWndClass();
  }

  RegisterMainWndClass(TrayVariant::popup);
  EXPECT_EQ(OnCommand(IDM_ABOUT), 0);
  ASSERT_TRUE(tray.box);
  EXPECT_EQ(tray.box->windowTitle(), QStringLiteral("Popup Notifier"));
  EXPECT_EQ(tray.box->text().toStdString(),
            "Velmora Popup Notifier\n\nThis software notifies you whenever a member enters the gym.\n");
  EXPECT_EQ(tray.box->icon(), QMessageBox::Information);
}

}  // namespace
