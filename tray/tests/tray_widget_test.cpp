// The tray's widgets on Qt's offscreen platform: the about box that does not
// block, the modal flag, the menu, Exit, the popup variant's icon file, the
// status in the tool tip and the icon; the launcher's menu and its clicks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/datadir.h"
#include "trayicon.h"

namespace {

namespace fs = std::filesystem;

int visible_boxes()
{
  int n = 0;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox *>(w) != nullptr && w->isVisible())
      ++n;
  return n;
}

class TrayWidgets : public ::testing::Test {
 protected:
  void SetUp() override
  {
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
    gui_ = std::make_unique<TrayApplication>("tray_widget_test");
    ASSERT_NE(gui_->app(), nullptr);
  }
  void TearDown() override
  {
    gui_.reset();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The door's tray with an about text made of what the door knows when the
  // box opens, as the door controller makes it.
  std::unique_ptr<TrayIcon> door_tray()
  {
    auto tray = std::make_unique<TrayIcon>(TrayVariant::entravo,
                                           [this] { return AboutText("7", doormode_, successes_, display_.c_str()); });
    QObject::connect(tray.get(), &TrayIcon::exitRequested, [this] { ++exits_; });
    return tray;
  }

  fs::path dir_, old_cwd_;
  std::unique_ptr<TrayApplication> gui_;
  int doormode_ = 1;
  int successes_ = 10;
  std::string display_ = "PRESENT CARD";
  int exits_ = 0;
};

TEST_F(TrayWidgets, AboutBoxStaysOpenWithoutBlockingAndKeepsOthersShut)
{
  auto tray = door_tray();
  ASSERT_TRUE(tray->gui());
  EXPECT_EQ(tray->objectName(), QStringLiteral("Velmora Entravo"));
  EXPECT_EQ(tray->icon()->toolTip(), QStringLiteral("Velmora Entravo"));
  EXPECT_FALSE(tray->icon()->icon().isNull());
  EXPECT_TRUE(tray->icon()->isVisible());
  // The offscreen platform has no X connection to wait on.
  EXPECT_EQ(tray->display_fd(), -1);

  // The double click returns at once with the box up: the caller's loop goes
  // on. The text is the door's as it is when the box opens.
  doormode_ = 2;
  emit tray->icon()->activated(QSystemTrayIcon::DoubleClick);
  tray->pump();
  ASSERT_NE(tray->about_box(), nullptr);
  QMessageBox *box = tray->about_box();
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
  EXPECT_TRUE(tray->aboutBoxOpen());

  // While it is open: no second box, no menu, whichever way they are asked.
  emit tray->icon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(tray->OnCommand(TrayCommand::about));
  emit tray->icon()->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(tray->ShowPopupMenu(QPoint(10, 10)));
  tray->pump();
  EXPECT_EQ(visible_boxes(), 1);
  EXPECT_EQ(tray->about_box(), box);
  EXPECT_FALSE(tray->menu()->isVisible());

  // OK closes it, clears the flag and frees the box; the menu opens again,
  // from a right click too.
  box->button(QMessageBox::Ok)->click();
  tray->pump();
  EXPECT_FALSE(tray->aboutBoxOpen());
  EXPECT_EQ(tray->about_box(), nullptr);
  EXPECT_EQ(visible_boxes(), 0);
  EXPECT_TRUE(tray->ShowPopupMenu(QPoint(10, 10)));
  tray->pump();
  EXPECT_TRUE(tray->menu()->isVisible());
  tray->menu()->hide();
  emit tray->icon()->activated(QSystemTrayIcon::Context);
  tray->pump();
  EXPECT_TRUE(tray->menu()->isVisible());
  tray->menu()->hide();
  EXPECT_EQ(exits_, 0);
}

TEST_F(TrayWidgets, MenuHasAboutAsDefaultAndExitAsksToStop)
{
  auto tray = door_tray();
  const QList<QAction *> actions = tray->menu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("About..."));
  EXPECT_EQ(actions[0]->data().toInt(), 2000);
  EXPECT_EQ(tray->menu()->defaultAction(), actions[0]);  // QMenu draws it bold
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Exit"));
  EXPECT_EQ(actions[1]->data().toInt(), 2001);

  // About... from the menu opens the box.
  ASSERT_TRUE(tray->ShowPopupMenu(QPoint(20, 20)));
  tray->pump();
  actions[0]->trigger();
  tray->pump();
  ASSERT_NE(tray->about_box(), nullptr);
  tray->about_box()->button(QMessageBox::Ok)->click();
  tray->pump();

  // Exit takes the icon and the menu down and asks the program to stop,
  // once; what stops the loop is the program's business.
  ASSERT_TRUE(tray->ShowPopupMenu(QPoint(20, 20)));
  tray->pump();
  actions[1]->trigger();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(tray->icon()->isVisible());
  EXPECT_FALSE(tray->menu()->isVisible());
}

TEST_F(TrayWidgets, StoppingWithTheAboutBoxOpenClosesIt)
{
  QPointer<QMessageBox> box;
  {
    auto tray = door_tray();
    EXPECT_TRUE(tray->OnCommand(TrayCommand::about));
    box = tray->about_box();
    ASSERT_TRUE(box);
    tray->OnClose();
    tray->pump();
    EXPECT_FALSE(box);
    EXPECT_FALSE(tray->aboutBoxOpen());
    EXPECT_FALSE(tray->icon()->isVisible());
  }
  EXPECT_EQ(visible_boxes(), 0);

  // Gone with the tray when nobody closed it first.
  {
    auto tray = door_tray();
    tray->statusbox();
    box = tray->about_box();
    ASSERT_TRUE(box);
  }
  EXPECT_FALSE(box);
  EXPECT_EQ(visible_boxes(), 0);
}

// A program that runs Qt's own event loop (the popup notifier, the
// launcher) connects Exit to its quit; closing the about box must not end
// that loop on its own.
TEST_F(TrayWidgets, ExitEndsAProgramsOwnEventLoop)
{
  TrayIcon tray(TrayVariant::popup);
  int exits = 0;
  QObject::connect(&tray, &TrayIcon::exitRequested, [&] { ++exits; });
  QObject::connect(&tray, &TrayIcon::exitRequested, QApplication::instance(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  bool box_closed_in_loop = false;
  QTimer::singleShot(0, &tray, [&] {
    ASSERT_TRUE(tray.OnCommand(TrayCommand::about));
    ASSERT_NE(tray.about_box(), nullptr);
    QObject::connect(tray.about_box(), &QObject::destroyed, &tray, [&] {
      box_closed_in_loop = true;
      QTimer::singleShot(0, &tray, [&] { tray.menu()->actions()[1]->trigger(); });
    });
    tray.about_box()->button(QMessageBox::Ok)->click();
  });
  // Ends the loop if Exit never does.
  QTimer::singleShot(20000, QApplication::instance(), [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(box_closed_in_loop);
  EXPECT_EQ(exits, 1);  // the loop was still there to take Exit
  EXPECT_FALSE(tray.aboutBoxOpen());
}

TEST_F(TrayWidgets, BuiltInIconsHaveBothSizes)
{
  for (TrayVariant which : {TrayVariant::entravo, TrayVariant::popup, TrayVariant::launcher}) {
    QIcon icon = TrayIcon::LoadSmallIcon(which);
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_FALSE(icon.pixmap(16, 16).toImage().isNull());
  }
  // Three different pictures.
  const auto picture = [](TrayVariant which) { return TrayIcon::LoadSmallIcon(which).pixmap(16, 16).toImage(); };
  EXPECT_NE(picture(TrayVariant::entravo), picture(TrayVariant::popup));
  EXPECT_NE(picture(TrayVariant::launcher), picture(TrayVariant::popup));
  EXPECT_NE(picture(TrayVariant::launcher), picture(TrayVariant::entravo));
}

// The launcher's tray: its documented menu, its icon up only when the
// launcher says so, both clicks opening the menu, items greyed out until a
// part of the launcher serves them.
TEST_F(TrayWidgets, LauncherMenuItemsInOrderAndEachClickOpensIt)
{
  TrayIcon tray(TrayVariant::launcher);
  ASSERT_TRUE(tray.gui());
  EXPECT_EQ(tray.objectName(), QStringLiteral("frmPopup"));
  QMenu *menu = tray.menu();
  EXPECT_EQ(menu->objectName(), QStringLiteral("mnuPopup"));
  EXPECT_EQ(menu->title(), QStringLiteral("Popup"));
  std::vector<std::string> items;
  for (QAction *a : menu->actions())
    items.push_back(a->objectName().toStdString() + (a->isSeparator() ? ":-" : ":" + a->text().toStdString()));
  EXPECT_EQ(items,
            (std::vector<std::string>{"mnuAbout:About", "mnuSep1:-", "mnuManage:Manage Programs",
                                      "mnuDB:Launcher Settings", "mnuUpdate:Update on Restart", "mnuExit:Exit"}));
  EXPECT_EQ(menu->defaultAction(), nullptr);

  // Not up until the launcher runs its programs.
  EXPECT_FALSE(tray.iconShown());
  tray.AddTrayIcon();
  ASSERT_TRUE(tray.iconShown());
  EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Velmora Launcher"));
  EXPECT_EQ(tray.icon()->icon().pixmap(16, 16).toImage(),
            TrayIcon::LoadSmallIcon(TrayVariant::launcher).pixmap(16, 16).toImage());

  // A right click and a left click both open the menu; a double click opens
  // no box.
  for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::Trigger}) {
    emit tray.icon()->activated(reason);
    tray.pump();
    EXPECT_TRUE(menu->isVisible()) << reason;
    menu->hide();
  }
  emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  tray.pump();
  EXPECT_EQ(visible_boxes(), 0);
  EXPECT_EQ(tray.about_box(), nullptr);

  // Nobody serves the windows yet: greyed out. About and Exit always work.
  ASSERT_TRUE(tray.ShowPopupMenu(QPoint(10, 10)));
  EXPECT_TRUE(tray.item(TrayCommand::about)->isEnabled());
  EXPECT_FALSE(tray.item(TrayCommand::manage)->isEnabled());
  EXPECT_FALSE(tray.item(TrayCommand::settings)->isEnabled());
  EXPECT_FALSE(tray.item(TrayCommand::update)->isEnabled());
  EXPECT_TRUE(tray.item(TrayCommand::exit)->isEnabled());
  menu->hide();

  int manage = 0, settings = 0, update = 0, exit = 0;
  QObject::connect(&tray, &TrayIcon::manageRequested, [&] { ++manage; });
  QObject::connect(&tray, &TrayIcon::settingsRequested, [&] { ++settings; });
  QObject::connect(&tray, &TrayIcon::updateRequested, [&] { ++update; });
  QObject::connect(&tray, &TrayIcon::exitRequested, [&] { ++exit; });
  ASSERT_TRUE(tray.ShowPopupMenu(QPoint(10, 10)));
  EXPECT_TRUE(tray.item(TrayCommand::manage)->isEnabled());
  for (TrayCommand id : {TrayCommand::about, TrayCommand::manage, TrayCommand::settings, TrayCommand::update})
    tray.item(id)->trigger();
  EXPECT_EQ(std::vector<int>({manage, settings, update, exit}), std::vector<int>({1, 1, 1, 0}));
  EXPECT_EQ(tray.about_box(), nullptr);
  EXPECT_TRUE(tray.iconShown());

  // Exit takes the icon and the menu down, then asks the launcher to end.
  tray.item(TrayCommand::exit)->trigger();
  EXPECT_EQ(exit, 1);
  EXPECT_FALSE(tray.iconShown());
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(tray.item(TrayCommand::about)->data().toInt(), 2000);
  EXPECT_EQ(tray.item(TrayCommand::manage)->data().toInt(), 2002);
}

TEST_F(TrayWidgets, PopupVariantTakesItsIconFromTheWorkingDirectory)
{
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
      // Never waited on: no writer will come.
      {"a FIFO", [] { ASSERT_EQ(mkfifo("popup.ico", 0600), 0); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all("popup.ico", ec);
    c.make();
    TrayIcon tray(TrayVariant::popup);
    ASSERT_TRUE(tray.gui());
    EXPECT_EQ(tray.icon_file(), c.expected_file);
    EXPECT_FALSE(tray.icon()->icon().isNull());
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Popup Notifier"));
    EXPECT_EQ(tray.objectName(), QStringLiteral("Popup systray icon"));
  }

  TrayIcon tray(TrayVariant::popup, [] { return std::string("not the popup's text"); });
  EXPECT_TRUE(tray.OnCommand(TrayCommand::about));
  ASSERT_NE(tray.about_box(), nullptr);
  EXPECT_EQ(tray.about_box()->windowTitle(), QStringLiteral("Popup Notifier"));
  EXPECT_EQ(tray.about_box()->text().toStdString(),
            "Velmora Popup Notifier\n\nThis software notifies you whenever a member enters the gym.\n");
  EXPECT_EQ(tray.about_box()->icon(), QMessageBox::Information);
}

// Without a popup.ico of the site's, the one shipped in the data folder
// (beside this test program's bin folder, as for an installed notifier);
// a site's own still wins.
TEST_F(TrayWidgets, PopupVariantFallsBackToTheShippedIcon)
{
  const fs::path data = platform::data_dir() / "popup";
  fs::path made;  // the top folder this test makes, gone again at its end
  for (fs::path p = data; !fs::exists(p); p = p.parent_path())
    made = p;
  fs::create_directories(data);
  fs::copy_file(TRAY_POPUP_ICON, data / "popup.ico", fs::copy_options::overwrite_existing);
  {
    TrayIcon tray(TrayVariant::popup);
    EXPECT_EQ(tray.icon_file(), (data / "popup.ico").string());
    EXPECT_FALSE(tray.icon()->icon().isNull());
  }
  {
    fs::copy_file(TRAY_POPUP_ICON, "popup.ico");
    TrayIcon tray(TrayVariant::popup);
    EXPECT_EQ(tray.icon_file(), "popup.ico");
  }
  std::error_code ec;
  fs::remove(data / "popup.ico", ec);
  if (!made.empty())
    fs::remove_all(made, ec);
}

// How far an image is from grey: the largest spread between the colour
// channels of a visible pixel.
int colourfulness(const QIcon &icon)
{
  const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
  int most = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qAlpha(p) == 0)
        continue;
      most = std::max(most, std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)}));
    }
  return most;
}

// A program's state under the tool tip, the icon greyed while it is not in
// order; the door, which sets none, keeps its own tip and icon.
TEST_F(TrayWidgets, StatusShowsInTheToolTipAndGreysTheIconWhileNotInOrder)
{
  TrayIcon popup_tray(TrayVariant::popup);
  ASSERT_TRUE(popup_tray.gui());
  EXPECT_EQ(popup_tray.icon()->toolTip(), QStringLiteral("Popup Notifier"));
  const QImage own = popup_tray.icon()->icon().pixmap(16, 16).toImage();
  EXPECT_GT(colourfulness(popup_tray.icon()->icon()), 60);

  const struct {
    const char *line;
    bool ok;
    const char *tip;  // as the tray host gets it
  } steps[] = {
      {"connecting to velmora", false, "Popup Notifier\nconnecting to velmora"},
      {"no database connection: connection to server on socket \"/run/x/.s.PGSQL.5432\" failed: "
       "No such file or directory\n\tIs the server running locally?",
       false,
       "Popup Notifier\nno database connection: connection to server on socket \"/run/x/.s.PGSQL.5432\" failed: "
       "No such file or directory\n\tIs the server running locally?"},
      {"connected to velmora", true, "Popup Notifier\nconnected to velmora"},
      // Others' words are never taken for markup.
      {"<b>no</b> database connection", false, "Popup Notifier\n<b>no</b> database connection"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.line);
    popup_tray.setStatus(s.line, s.ok);
    EXPECT_EQ(popup_tray.icon()->toolTip().toStdString(), s.tip);
    EXPECT_FALSE(Qt::mightBeRichText(popup_tray.icon()->toolTip()));
    EXPECT_EQ(popup_tray.tool_tip(), std::string("Popup Notifier\n") + s.line);
    if (s.ok) {
      EXPECT_EQ(popup_tray.icon()->icon().pixmap(16, 16).toImage(), own);
    } else {
      EXPECT_EQ(colourfulness(popup_tray.icon()->icon()), 0);
      EXPECT_FALSE(popup_tray.icon()->icon().pixmap(16, 16).toImage().isNull());
    }
  }

  std::unique_ptr<TrayIcon> door = door_tray();
  EXPECT_EQ(door->icon()->toolTip(), QStringLiteral("Velmora Entravo"));
  EXPECT_EQ(door->tool_tip(), "Velmora Entravo");
  EXPECT_EQ(door->icon()->icon().pixmap(16, 16).toImage(),
            TrayIcon::LoadSmallIcon(TrayVariant::entravo).pixmap(16, 16).toImage());
}

}  // namespace
