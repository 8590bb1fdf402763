// The launcher's presence on the desktop: an icon in the tray (tip "Velmora
// Launcher") whose left and right click open the menu mnuPopup. The menu
// offers About, Manage Programs, Launcher Settings, Update on Restart and
// Exit; an item whose window belongs to another part of the launcher is
// greyed out until that part connects to its signal.
#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>

#include <memory>

inline constexpr const char *TRAY_TIP = "Velmora Launcher";

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  TrayMenu();
  ~TrayMenu() override;

  // Puts the icon in the tray (docked as soon as a tray host runs).
  void addTrayIcon();
  // Takes the icon away; harmless when it is not there.
  void removeTrayIcon();
  bool iconShown() const { return icon_ && icon_->isVisible(); }

  // While busy (a supervision pass runs), clicks on the icon open nothing.
  void setBusy(bool busy) { busy_ = busy; }

  // Opens the menu at a screen position, as a click on the icon does.
  void showMenu(const QPoint &at);

  QMenu *mnuPopup() const { return menu_.get(); }
  QSystemTrayIcon *trayIcon() const { return icon_.get(); }

  // The items, top to bottom.
  QAction *mnuAbout = nullptr;
  QAction *mnuSep1 = nullptr;
  QAction *mnuManage = nullptr;
  QAction *mnuDB = nullptr;
  QAction *mnuUpdate = nullptr;
  QAction *mnuExit = nullptr;

  // The launcher's icon, drawn (16 and 32 pixels).
  static QIcon launcherIcon();

 signals:
  void manageRequested();    // Manage Programs: the program manager window
  void settingsRequested();  // Launcher Settings: the settings window
  void updateRequested();    // Update on Restart
  void exitRequested();      // Exit

 private:
  void updateItems();  // greys out the items nobody serves

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  bool busy_ = false;
};
