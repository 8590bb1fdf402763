// The tray icon of every program of the suite, on Qt Widgets: the door
// controller's and the popup notifier's (a menu of "About..." and "Exit", and
// the about box) and the workstation launcher's (a menu of the launcher's
// windows, its update request and Exit).
//
// Who makes the Qt application
// ----------------------------
// The tray needs a QApplication and never makes one behind the program's back:
//
// - A program that always runs on a desktop (the popup notifier) makes its
//   own QApplication in main, before its TrayIcon; so does the launcher when
//   it has a display (without one it makes no TrayIcon). With Qt's event
//   loop running it never calls pump(); with a loop of its own it pumps like
//   the door.
// - The door controller is a console program that may run on a headless
//   computer, where a QApplication on X would abort the process. Its main
//   makes a TrayApplication first, which makes the QApplication only when
//   DisplayAvailable(); then the TrayIcon. The door runs no Qt event loop, so
//   it pumps:
//
//     TrayApplication gui("entravo");   // before the tray, outlives it
//     TrayIcon tray(TrayVariant::entravo, [] { return AboutText(...); });
//     QObject::connect(&tray, &TrayIcon::exitRequested, [&door] { door.stop.request(); });
//     while (!door.stop.requested()) {
//       poll(reader, database socket, {tray.display_fd(), POLLIN}, 100 ms);
//       tray.pump();                    // once per pass, and in long waits
//       ...
//     }
//     tray.OnClose();                   // icon gone, about box closed
//
// Without a QApplication (no display) the TrayIcon makes no GUI object, says
// once on standard output that the program runs without a tray icon, and
// every call on it is harmless. The QApplication must outlive the TrayIcon.
// Everything runs on the thread that made them.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QApplication;
class QMenu;
class QMessageBox;
struct xcb_connection_t;

// True when Qt can open its GUI here: DISPLAY is set and an X connection
// opens. When QT_QPA_PLATFORM names another platform (offscreen, wayland...)
// the X test is skipped and Qt is trusted.
bool DisplayAvailable();

// The Qt application of a console program that may run headless: a
// QApplication when DisplayAvailable() (and no Qt application exists yet),
// nothing otherwise. `program_name` is what the desktop knows the program by
// (its window class), say "entravo". Numbers keep the C locale's notation
// (LC_NUMERIC), as without a display; the rest of the locale is Qt's.
class TrayApplication {
 public:
  explicit TrayApplication(const std::string &program_name);
  ~TrayApplication();
  TrayApplication(const TrayApplication &) = delete;
  TrayApplication &operator=(const TrayApplication &) = delete;

  // The application made here, or nullptr.
  QApplication *app() const { return app_.get(); }

 private:
  // QApplication keeps references to these for its whole life.
  std::string name_;
  int argc_ = 1;
  char *argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Which program the tray belongs to.
enum class TrayVariant { entravo, popup, launcher };

// The menu's commands; their numbers appear in the log. The door controller
// and the popup notifier offer about and exit; the launcher all of them.
enum class TrayCommand : int { about = 2000, exit = 2001, manage = 2002, settings = 2003, update = 2004 };

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // The door controller's about text, asked for each time the box opens.
  using AboutSource = std::function<std::string()>;

  // The door controller's tray ("Velmora Entravo", its built-in icon, the
  // about text from `about`; without one the box shows the description
  // alone) or the popup notifier's ("Popup Notifier", the icon of popup.ico
  // in the working directory, else the one shipped in the data folder, else
  // the built-in one; a fixed about text; `about` is not used): the icon goes
  // up at once. The object's name is the variant's class name, "Velmora
  // Entravo" or "Popup systray icon".
  //
  // The launcher's tray ("Velmora Launcher", its built-in icon; object name
  // "frmPopup") goes up when the launcher says so (AddTrayIcon), once its
  // programs run. Its menu "mnuPopup" holds About (which does nothing), a
  // separator, Manage Programs, Launcher Settings, Update on Restart and
  // Exit; a left or a right click opens it. An item whose window belongs to
  // another part of the launcher is greyed out until something is connected
  // to its signal.
  explicit TrayIcon(TrayVariant variant, AboutSource about = {}, QObject *parent = nullptr);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon &) = delete;
  TrayIcon &operator=(const TrayIcon &) = delete;

  // Whether the icon, its menu and the about box live on a display now:
  // false without one and after the display has gone.
  bool gui() const { return gui_; }

  // The X connection's descriptor, for a loop that waits in poll() to wake
  // up on clicks; -1 without a GUI or on another platform. Qt reads the
  // connection on a thread of its own, so a wake-up may come before the
  // events are ready (or the reading thread may take the bytes first): the
  // once-per-pass pump() is what guarantees they are handled.
  int display_fd() const;

  // For programs without a Qt event loop: runs the Qt events that are
  // waiting (clicks on the icon, the menu, the about box) and the deferred
  // deletions, and returns; cheap when there are none. When the display has
  // gone away (the desktop session ended, the X server stopped) it says so
  // once on standard output, before Qt would end the process, and the
  // program goes on without a tray.
  void pump();

  // False (after saying so once, and going on without a tray) when the X
  // server has gone. A program that asks the display anything outside pump()
  // asks this first: Qt ends the process on a broken connection.
  bool display_alive();

  // What a loop of the program's own waits on (besides its own descriptors)
  // to run the tray's events as they come: the display connection and Qt's
  // wake-up, which Qt's reader thread rings once it has taken a click from
  // the connection. When one is readable, pump(). Empty without a GUI.
  std::vector<int> wake_fds() const;

  // Puts the icon up with the variant's image and tool tip; again after
  // RemoveTrayIcon. Qt docks it whenever a tray host runs.
  void AddTrayIcon();

  // Takes the icon down; twice is harmless.
  void RemoveTrayIcon();

  // Removes the icon and closes the menu and an open about box. Done on Exit
  // and again by the program at its end.
  void OnClose();

  // Opens the menu at the position (the cursor's when none) without waiting
  // for a choice: the chosen command is carried out while events are
  // pumped. False, showing nothing, while the about box is open or without
  // a display.
  bool ShowPopupMenu(std::optional<QPoint> position = std::nullopt);

  // Carries out a menu command: About... opens the about box (the launcher's
  // About does nothing), Exit removes the icon and emits exitRequested, the
  // launcher's other items emit their signals. False, doing nothing, while
  // the about box is open.
  bool OnCommand(TrayCommand id);

  // The menu's item for a command; nullptr when the variant has none or
  // without a display.
  QAction *item(TrayCommand id) const;

  // Shows the about box without blocking the caller (the door keeps deciding
  // cards while it is open); it stays until the user closes it. Without a
  // display the text goes to standard error instead.
  void statusbox();

  // True while the about box is open: a second box and the menu stay shut.
  bool aboutBoxOpen() const { return modal_; }
  // Whether the icon is up now.
  bool iconShown() const;

  // A line about the program's state under the variant's tool tip, and
  // whether it is in working order: while it is not, the icon is shown in
  // shades of grey. Shown at once (and logged at level 40) when it changes;
  // kept, and harmless, without a display. A program that never calls it
  // keeps the variant's own tool tip and icon.
  void setStatus(const std::string &line, bool ok);
  // The tool tip as it stands: the variant's, then the status line if any.
  std::string tool_tip() const;
  bool status_ok() const { return status_ok_; }

  // A variant's built-in icon, 16 and 32 pixels.
  static QIcon LoadSmallIcon(TrayVariant which);

  // For the program's own looks and for tests; nullptr without a display.
  QSystemTrayIcon *icon() const { return icon_.get(); }
  QMenu *menu() const { return menu_.get(); }
  QMessageBox *about_box() const;
  // The file the icon was read from; empty when built in.
  const std::string &icon_file() const { return icon_file_; }

 Q_SIGNALS:
  // Exit was chosen: the program stops its loop in order.
  void exitRequested();
  // The launcher's items: its program manager, its settings window, an
  // update at the next start.
  void manageRequested();
  void settingsRequested();
  void updateRequested();

 private:
  void onActivated(QSystemTrayIcon::ActivationReason reason);
  void make_menu();
  // Greys out the launcher's items that nothing serves.
  void grey_unserved();
  std::string about_text() const;
  // The variant's own tip, without the status line.
  const char *tip() const;
  // Puts the tool tip and the icon of the status on the tray icon.
  void show_status();

  TrayVariant variant_;
  AboutSource about_;
  bool gui_ = false;
  bool display_lost_ = false;
  bool modal_ = false;
  xcb_connection_t *x_ = nullptr;  // Qt's own connection; nullptr on other platforms
  std::string icon_file_;
  QIcon image_, image_greyed_;
  std::string status_;
  bool status_ok_ = true;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  QPointer<QMessageBox> box_;
};

// --- the about text -----------------------------------------------------------

// The reader's health in words, from the driver's run of command successes.
const char *ReaderHealth(int successes);

// "locked", "active" or "unlocked"; "unknown" for any other value.
const char *DoorModeName(int doormode);

// The door controller's about text. A NULL door_id reads "(null)", a NULL
// reader_display "<>".
std::string AboutText(const char *door_id, int doormode, int successes, const char *reader_display);

// Titles and texts of the variants.
inline constexpr const char *ENTRAVO_TITLE = "Velmora Entravo";
inline constexpr const char *POPUP_CLASS = "Popup systray icon";
inline constexpr const char *POPUP_TIP = "Popup Notifier";
inline constexpr const char *POPUP_TITLE = "Popup Notifier";
inline constexpr const char *POPUP_ABOUT =
    "Velmora Popup Notifier\n\nThis software notifies you whenever a member enters the gym.\n";
inline constexpr const char *LAUNCHER_CLASS = "frmPopup";
inline constexpr const char *LAUNCHER_TIP = "Velmora Launcher";

// The file the popup notifier takes its icon from: in the working directory,
// else in the data folder's popup/ (platform/datadir.h).
inline constexpr const char *POPUP_ICON_FILE = "popup.ico";

// Said once on standard output when there is no display.
inline constexpr const char *NO_DISPLAY_MESSAGE = "No display found: running without a tray icon\n";
// Said once on standard output when the display goes away under the tray.
inline constexpr const char *DISPLAY_LOST_MESSAGE = "The display has gone: running without a tray icon\n";
