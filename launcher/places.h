// Where the launcher keeps the files it reads and writes.
//
// A station set up the old way keeps everything in the launcher's own folder,
// where its shell.conf lies: the launcher goes on reading and writing there.
// Installed (the program in /usr/bin, no shell.conf beside it) it keeps what
// it writes in the user's own folders: shell.conf in
// $XDG_CONFIG_HOME/velmora (~/.config/velmora), the front end's run.sh, the
// update marker and its log in $XDG_DATA_HOME/velmora
// (~/.local/share/velmora), which is also the working folder of the
// station's programs that are installed beside the launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

inline constexpr const char *SHELL_CONF = "shell.conf";
inline constexpr const char *FRONTEND_CONF = "quillfrontend.conf";
inline constexpr const char *VELMORA_CONF = "velmora.conf";
inline constexpr const char *RUN_FILE = "run.sh";
inline constexpr const char *UPDATE_MARKER = "doupdate";
inline constexpr const char *UPDATE_SCRIPT = "velupd.sh";
inline constexpr const char *LOG_FILE = "launcher.log";

struct Places {
  std::string program_dir;  // the launcher's own folder
  std::string config_dir;   // shell.conf
  std::string data_dir;     // run.sh, doupdate, launcher.log
  // Each ends in "/".

  // Everything in the launcher's folder: a station set up the old way.
  bool besideProgram() const { return config_dir == program_dir && data_dir == program_dir; }

  std::string shellConf() const { return config_dir + SHELL_CONF; }
  std::string runFile() const { return data_dir + RUN_FILE; }
  std::string updateMarker() const { return data_dir + UPDATE_MARKER; }
  std::string logFile() const { return data_dir + LOG_FILE; }
  // The front end's configuration files shell.conf is first made from, in
  // the order they are looked for: beside shell.conf, then beside the
  // launcher; quillfrontend.conf before velmora.conf.
  std::vector<std::string> frontEndConfigs() const;
  // The folders that may hold the front end and the update script: the
  // launcher's own, then the data folder.
  std::vector<std::string> programFolders() const;
  // The working folder of a program whose row names `path`: that path,
  // except the installed launcher's own folder (not the user's to write to),
  // which stands for the data folder.
  std::string workingFolder(const std::string &path) const;

  // Makes the configuration and data folders (owner-only) when they are not
  // there; the failure's description.
  std::optional<std::string> make() const;
};

// Every file in one folder (a station set up the old way, and tests).
Places placesIn(const std::string &folder);

// The places of a launcher in program_dir: its own folder when shell.conf
// lies there, else the user's XDG folders (from XDG_CONFIG_HOME and
// XDG_DATA_HOME, or HOME).
Places placesOf(const std::string &program_dir);

// The path with a "/" appended when it is not empty and does not end in one.
std::string addSlash(const std::string &path);
