// The run file: the small script through which VelmoraLauncher starts the
// front end and learns that it has ended (its last line prints the marker
// "$$finished$$"). Rewritten at every start.
#include <string>

#include "quilldb/shellconf.h"
#include "vbMain.h"

namespace {

// A file name as one shell word, whatever it holds.
std::string quoted(const std::string &name) {
  std::string out = "'";
  for (char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The line that starts a front end lying in the run file's folder, with the
// run file's own arguments (the station id among them).
std::string start_line(const std::string &name) {
  return "\"$(dirname \"$0\")\"/" + quoted(name) + " \"$@\"";
}

constexpr const char *kNotLocated = "# Your Velmora executable could not be located.";

}  // namespace

bool Launcher::writeRunFile() {
  const std::string folder = options_.app_path;
  std::string line;
  for (const char *known : {"quillfrontend", "velmora"})
    if (line.empty() && fileExists(folder + known)) line = start_line(known);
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
                                      "edit run.bat to configure Velmora to run correctly."),
                       LAUNCHER_TITLE, BoxIcon::exclamation);
      line = kNotLocated;
    }
  }
  const std::string text = "#!/bin/sh\n"
                           "# Enter commands to run velmora here\n" +
                           line +
                           "\n"
                           "# End commands here\n"
                           "echo '$$finished$$'\n";
  const auto failure = shellconf::write_file_atomic(folder + RUN_FILE, text, 0755);
  if (!failure) return true;
  log("cannot write " + folder + RUN_FILE + ": " + *failure);
  dialogs_.message(QStringLiteral("You do not have sufficient rights to create a run file. Please "
                                  "restart as Administrator."),
                   failureTitle(*failure), BoxIcon::information);
  fail(1);
  return false;
}
