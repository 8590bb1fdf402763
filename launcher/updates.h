// Product updates: the tray's "Update on Restart" leaves the marker doupdate; at the
// next start (or when the front end ends and the user agrees) runUpdate ends
// the product's programs by name, starts the installation's update script
// velupd.sh with the credentials of table config, and the launcher ends; the
// script starts it again when it is done. The script gets the user name as
// its first argument and both credentials in its environment
// (VELMORA_TE_USERNAME, VELMORA_TE_PASSWORD), which only its own user can
// read. A script that does not read VELMORA_TE_PASSWORD still gets the
// password as its second argument, as scripts always did, with a warning in
// the log: every user of the computer can see arguments.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "dialogs.h"
#include "places.h"
#include "processes.h"
#include "settings.h"

class Updates : public QObject {
  Q_OBJECT

 public:
  using Log = std::function<void(const std::string &)>;

  Updates(Dialogs &dialogs, ProcessKiller &killer, Log log, QObject *parent = nullptr);

  void setPlaces(const Places &places) { places_ = places; }
  // What an update ends by name, whoever started them.
  void setNamedPrograms(std::vector<std::string> names) { named_ = std::move(names); }

  // The tray's request: the marker, and a word about what happens next.
  void requestUpdate();

  // Applies a requested update: nothing without the marker; without the
  // script the marker goes and start-up carries on; otherwise the product's
  // programs are ended and the script is started. `then` gets true when the
  // script took over (the launcher ends), false when the launcher goes on.
  void runUpdate(const DatabaseSettings &database, std::function<void(bool)> then);

 private:
  // The update cannot start now: the marker is kept for the next start.
  void cannotStart(const std::string &why, const std::function<void(bool)> &then);
  void startScript(const std::string &script, const std::string &user, const std::string &password,
                   const std::function<void(bool)> &then);
  std::string script() const;

  Dialogs &dialogs_;
  ProcessKiller &killer_;
  Log log_;
  Places places_;
  std::vector<std::string> named_;
};

// The environment variables the update script finds its credentials in.
inline constexpr const char *UPDATE_USER_VARIABLE = "VELMORA_TE_USERNAME";
inline constexpr const char *UPDATE_PASSWORD_VARIABLE = "VELMORA_TE_PASSWORD";
