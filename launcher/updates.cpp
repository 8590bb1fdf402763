// Updates (see Updates.h), and the run file: the small script through
// which VelmoraLauncher starts the front end and learns that it has ended
// (its last line prints the marker "$$finished$$"). Rewritten at every start.
#include "updates.h"

#include <unistd.h>

#include <QProcess>

#include <filesystem>
#include <string>

#include "quilldb/shellconf.h"
#include "database.h"
#include "launcher.h"

namespace {

// A file name as one shell word, whatever it holds.
std::string quoted(const std::string &name)
{
  std::string out = "'";
  for (char c : name)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The line that starts a front end lying in the run file's folder, with the
// run file's own arguments (the station id among them).
std::string start_line(const std::string &name) { return "\"$(dirname \"$0\")\"/" + quoted(name) + " \"$@\""; }

constexpr const char *kNotLocated = "# Your Velmora executable could not be located.";

}  // namespace

bool Launcher::writeRunFile()
{
  const std::string folder = options_.app_path;
  std::string line;
  for (const char *known : {"quillfrontend", "velmora"})
    if (line.empty() && fileExists(folder + known))
      line = start_line(known);
  if (line.empty() && options_.edition == Edition::sidecar) {
    // The sidecar never runs the front end: no question about where it is.
    line = kNotLocated;
  } else if (line.empty()) {
    const std::string name =
        dialogs_
            .input(QStringLiteral("What is the executable name for your Velmora installation? (eg. "
                                  "velmora.exe)"))
            .trimmed()
            .toStdString();
    if (!name.empty() && name.find('/') == std::string::npos && fileExists(folder + name)) {
      line = start_line(name);
    } else {
      dialogs_.message(QStringLiteral("Your Velmora executable could not be located. You need to "
                                      "edit run.sh to configure Velmora to run correctly."),
                       LAUNCHER_TITLE, BoxIcon::exclamation);
      line = kNotLocated;
    }
  }
  const std::string text =
      "#!/bin/sh\n"
      "# Enter commands to run velmora here\n" +
      line +
      "\n"
      "# End commands here\n"
      "echo '$$finished$$'\n";
  const auto failure = shellconf::write_file_atomic(folder + RUN_FILE, text, 0755);
  if (!failure)
    return true;
  log("cannot write " + folder + RUN_FILE + ": " + *failure);
  dialogs_.message(QStringLiteral("You do not have sufficient rights to create a run file. Please "
                                  "restart as Administrator."),
                   failureTitle(*failure), BoxIcon::information);
  endNow(1);
  return false;
}

// --- updates -------------------------------------------------------------------

Updates::Updates(Launcher &launcher, QObject *parent) : QObject(parent), launcher_(launcher) {}

void Updates::requestUpdate()
{
  const std::string marker = launcher_.options().app_path + UPDATE_MARKER;
  if (const auto failure = shellconf::write_file_atomic(marker, "", 0644)) {
    launcher_.log("cannot write " + marker + ": " + *failure);
    launcher_.dialogs().message(
        QStringLiteral("You do not have sufficient rights to do an update. "
                       "Please restart as Administrator."));
    return;
  }
  launcher_.log("an update is asked for at the next start");
  launcher_.dialogs().message(QStringLiteral("Velmora needs to be closed for the update to begin."));
}

void Updates::cannotStart(const std::string &why)
{
  launcher_.log("the update cannot start: " + why);
  shellconf::write_file_atomic(launcher_.options().app_path + UPDATE_MARKER, "", 0644);
  launcher_.dialogs().message(QStringLiteral("The update could not be started. Starting normally."), failureTitle(why));
}

void Updates::runUpdate()
{
  const std::string folder = launcher_.options().app_path;
  const std::string marker = folder + UPDATE_MARKER;
  if (!fileExists(marker))
    return;
  // Gone first: without the script the message comes once per request.
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec)
    launcher_.log("cannot remove " + marker + ": " + ec.message());
  const std::string script = folder + UPDATE_SCRIPT;
  if (!fileExists(script)) {
    launcher_.log("an update was asked for, but there is no " + script);
    launcher_.dialogs().message(QStringLiteral("No update script found. Starting normally."));
    return;
  }
  if (::access(script.c_str(), X_OK) != 0)
    return cannotStart(script + " is not executable");
  Database db(launcher_.config());
  const DbResult r = db.exec("SELECT te_username, te_password FROM config");
  db.close();
  if (r.error)
    return cannotStart(r.error->description);
  // The product's programs go first, whoever started them, so that the
  // script finds their files free.
  ProcessKiller &killer = launcher_.killer();
  for (const std::string &name : launcher_.options().named_programs)
    killer.killByName(name);
  killer.finish();
  // Started on its own (it outlives the launcher), with an argument list:
  // the credentials are never parsed by a shell. Never logged.
  const QStringList credentials = {QString::fromStdString(r.text(0, "te_username")),
                                   QString::fromStdString(r.text(0, "te_password"))};
  if (!QProcess::startDetached(QString::fromStdString(script), credentials, QString::fromStdString(folder)))
    return cannotStart("cannot start " + script);
  launcher_.log("started the update script " + script + "; ending");
  launcher_.endNow(0);
}
