// The tray icon of the door controller and of the popup notifier: the icon,
// its menu ("About..." and "Exit") and the about box, on Qt Widgets.
//
// The door's main loop uses it like this:
//
//   RegisterMainWndClass(TrayVariant::entravo, DriverReaderView);  // once, before the loop
//   mifare_set_event_pump(PumpMessages);          // the reader waits pump too
//   while (server_running) {
//     PumpMessages();                             // once per pass (and in long waits)
//     ...
//   }
//   OnClose();                                    // icon gone, about box closed
//   UnregisterMainWndClass();                     // everything Qt released
//
// Without a display (a headless door computer) no Qt GUI object is made, the
// module says so once on standard output and every call here does nothing
// harmful. Everything runs on the caller's thread.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>

#if __has_include("entravo/mifare/mifare.h")
#include "entravo/mifare/mifare.h"
#define TRAY_HAVE_READER_DRIVER 1
#endif

class QApplication;

// Which program the tray belongs to; chosen at set-up.
enum class TrayVariant { entravo, popup };

// Messages of the tray's window procedure.
enum TrayMessage : unsigned {
  TM_CREATE = 1,         // the tray is being set up: add the icon
  TM_CLOSE,              // stop the program: clears server_running, removes the icon
  TM_COMMAND,            // a menu command; wParam is its id
  TM_INITMENUPOPUP,      // the menu is about to show
  TM_TRAYICON = 0x8000,  // something happened on the icon; lParam says what (TrayMouse)
  TM_MENUCLOSED = 0x8001 // the menu has closed
};

// What happened on the icon (lParam of TM_TRAYICON).
enum TrayMouse : long { TRAY_MOUSEMOVE = 1, TRAY_LBUTTONDBLCLK, TRAY_RBUTTONUP };

// Menu commands.
constexpr int IDM_ABOUT = 2000;  // "About...", the default item
constexpr int IDM_EXIT = 2001;   // "Exit"

// Icon resources: the door controller's program icon and the popup
// notifier's built-in icon (used when its popup.ico cannot be read).
constexpr int IDI_ENTRAVO = 1;
constexpr int IDI_POPUP = 2;

// The one tray icon's id.
constexpr unsigned TRAY_ICON_ID = 1;

// The file the popup notifier takes its icon from, in the working directory.
inline constexpr const char *POPUP_ICON_FILE = "popup.ico";

// What the about box shows of the reader: the driver's run of command
// successes (-100..100) and the text its display shows now (NULL: nothing).
struct TrayReaderView {
  int successes = 0;
  const char *reader_display = nullptr;
};
using TrayReaderSource = TrayReaderView (*)();

#ifdef TRAY_HAVE_READER_DRIVER
// The door controller's reader source: the driver's own counters. Inline, so
// that only a program that passes it (and so links the driver) needs them;
// the popup notifier shares this module without a reader.
inline TrayReaderView DriverReaderView() { return {successes, reader_display}; }
#endif

// The module's state. The program uses the one instance `tray`; tests may
// reset it with UnregisterMainWndClass.
struct TrayState {
  TrayVariant variant = TrayVariant::entravo;
  std::string class_name;  // "Velmora Entravo" or "Popup systray icon"
  bool registered = false; // between RegisterMainWndClass and UnregisterMainWndClass
  bool gui = false;        // a display was found and the Qt objects exist
  bool said_no_display = false;
  bool display_lost = false;  // the X server went away while the tray was up

  // TRUE while the about box is open: a second box and the menu stay shut.
  bool g_bModalState = false;

  std::string icon_file;  // the file the icon was read from; empty: built in
  TrayReaderSource reader = nullptr;  // the about box's view of the reader

  std::unique_ptr<QApplication> app;   // only when this module had to make it
  std::unique_ptr<QObject> hWnd;       // the hidden owner: context of the icon's and menu's connections
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
  QPointer<QMessageBox> box;           // the open about box, if any

  // QApplication keeps references to these for its whole life.
  int argc = 1;
  char arg0[32] = "entravo";
  char *argv[2] = {arg0, nullptr};

  TrayState();
  ~TrayState();
  TrayState(const TrayState &) = delete;
  TrayState &operator=(const TrayState &) = delete;
};

extern TrayState tray;

// --- set-up, pumping, tear-down -------------------------------------------

// True when Qt can open its GUI here: DISPLAY is set and an X connection
// opens. When QT_QPA_PLATFORM names another platform (offscreen, wayland...)
// the X test is skipped and Qt is trusted.
bool DisplayAvailable();

// Sets up the tray of the given program: the Qt application (unless one
// exists), the hidden owner, the menu and the icon. `reader` feeds the door
// controller's about box (the popup notifier has none). Without a display it
// prints once that the program runs without a tray and sets up nothing.
void RegisterMainWndClass(TrayVariant variant = TrayVariant::entravo,
                          TrayReaderSource reader = nullptr);

// Tears down what RegisterMainWndClass made (closing an open about box).
// Harmless when nothing was set up; RegisterMainWndClass may run again after.
void UnregisterMainWndClass();

// Runs the Qt events that are waiting (clicks on the icon, the menu, the
// about box) and returns; cheap when none are. Call once per pass of the main
// loop and in every wait that may last longer than a pass. When the display
// has gone away (the desktop session ended, the X server stopped) it says so
// once and the program goes on without a tray.
void PumpMessages();

// --- the window procedure and its handlers ----------------------------------

// Dispatches one message; returns 0 unless the handler says otherwise
// (TM_COMMAND returns OnCommand's result).
long WindowProc(unsigned message, unsigned long wParam, long lParam);

// Puts the icon up with the given tool tip. icon_resource 0 means the popup
// notifier's file popup.ico (the built-in popup icon when unreadable).
void AddTrayIcon(unsigned id, unsigned callback_message, int icon_resource, const std::string &tip);

// Takes the icon down; removing it twice is harmless.
void RemoveTrayIcon(unsigned id);

// Removes the icon and closes an open about box. Called on Exit and again
// at the end of the program.
void OnClose();

// Opens the tray menu at the position (the cursor's when none) without
// waiting for a choice: the chosen command arrives as TM_COMMAND while the
// events are pumped. Returns false, showing nothing, while the about box is
// open or without a display. default_item is not used (About... is always
// the default).
bool ShowPopupMenu(std::optional<QPoint> position = std::nullopt, int default_item = IDM_ABOUT);

// Carries out a menu command: About... opens the about box, Exit stops the
// program in order. Returns 1 (doing nothing) while the about box is open,
// else 0.
int OnCommand(int id);

// Shows the about box without blocking the caller; it stays until the user
// closes it. Without a display the text goes to standard error instead.
void statusbox();

// The program's small icon (16 and 32 pixels) of an icon resource; a null
// icon for an unknown id.
QIcon LoadSmallIcon(int resource_id);

// Nothing to do for either; kept as the places to hook into.
void OnTrayIconMouseMove();
void OnInitMenuPopup();

// --- the about text -----------------------------------------------------------

// The reader's health in words, from the driver's run of command successes.
const char *ReaderHealth(int successes);

// "locked", "active" or "unlocked"; "unknown" for any other value.
const char *DoorModeName(int doormode);

// The door controller's about text. A NULL door_id reads "(null)", a NULL
// reader_display "<>".
std::string AboutText(const char *door_id, int doormode, int successes,
                      const char *reader_display);

// Titles and texts of the two variants.
inline constexpr const char *ENTRAVO_TITLE = "Velmora Entravo";
inline constexpr const char *POPUP_CLASS = "Popup systray icon";
inline constexpr const char *POPUP_TIP = "Popup Notifier";
inline constexpr const char *POPUP_TITLE = "Popup Notifier";
inline constexpr const char *POPUP_ABOUT =
    "Velmora Popup Notifier\n\nThis software notifies you whenever a member enters the gym.\n";

// Said once on standard output when there is no display.
inline constexpr const char *NO_DISPLAY_MESSAGE = "No display found: running without a tray icon\n";
// Said once on standard output when the display goes away under the tray.
inline constexpr const char *DISPLAY_LOST_MESSAGE = "The display has gone: running without a tray icon\n";
