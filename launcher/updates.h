// Product updates: the tray's "Update on Restart" leaves the marker doupdate
// in the launcher's folder; at the next start (or when the front end ends and
// the user agrees) runUpdate ends the product's programs by name, starts the
// installation's update script velupd.sh there with the two credentials of
// table config as its arguments, and ends the launcher, which the script
// starts again when it is done.
//
//   Updates updates(launcher);
//   connect(tray, &TrayIcon::updateRequested, &updates, &Updates::requestUpdate);
//   connect(&launcher, &Launcher::updateDue, &updates, &Updates::runUpdate);
#pragma once

#include <QObject>

#include <string>

class Launcher;

inline constexpr const char *UPDATE_MARKER = "doupdate";
inline constexpr const char *UPDATE_SCRIPT = "velupd.sh";

class Updates : public QObject {
  Q_OBJECT

 public:
  explicit Updates(Launcher &launcher, QObject *parent = nullptr);

  // The tray's request: the marker, and a word about what happens next.
  void requestUpdate();

  // Applies a requested update: nothing without the marker; without the
  // script the marker goes and start-up carries on; otherwise the launcher
  // ends with the script started.
  void runUpdate();

 private:
  // The update cannot start now: the marker is kept for the next start.
  void cannotStart(const std::string &why);

  Launcher &launcher_;
};
