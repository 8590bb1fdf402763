// The launcher's settings (shell.conf), how they are first made from the
// front end's configuration, and the small helpers every launcher part uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The settings of shell.conf; every field empty when absent.
struct LauncherConfig {
  std::string db_host;
  std::string db_name;
  std::string db_username;
  std::string db_password;
  std::string stationid;          // decimal digits; empty until assigned
  std::string esc_printer;        // receipt printer, "none", or empty when never decided
  std::string db_username_admin;  // kept and rewritten, used by no launcher part
  std::string db_password_admin;
  bool operator==(const LauncherConfig &) const = default;
};

// File names in the launcher's folder.
inline constexpr const char *SHELL_CONF = "shell.conf";
inline constexpr const char *FRONTEND_CONF = "quillfrontend.conf";
inline constexpr const char *VELMORA_CONF = "velmora.conf";

// What readShellConf found.
struct ShellConf {
  LauncherConfig config;
  std::string launcher;    // the launcher line: which launcher wrote the file last
  bool rewritten = false;  // the normalising rewrite ran and succeeded
};

// Reads shell.conf. When esc_printer is empty, or the launcher line names
// another launcher than `running_launcher`, rewrites the whole file in
// canonical order (comments and other keys dropped, "esc_printer = none"
// when it was empty, the launcher line naming the running launcher). The
// in-memory esc_printer stays empty then. Failures (no file, no rights) are
// not reported: the fields read so far are returned.
ShellConf readShellConf(const std::string &path, const std::string &running_launcher);

// The lines the normalising rewrite writes for a configuration.
std::vector<std::pair<std::string, std::string>> normalisedLines(const LauncherConfig &config,
                                                                 const std::string &launcher);

// What importFrontendConf did.
struct ImportResult {
  bool imported = false;             // a front-end file was the source
  std::optional<std::string> error;  // shell.conf could not be written: the description
};

// Creates shell.conf at `path` from the front end's quillfrontend.conf (or
// else velmora.conf) in `folder`: its database keys, in the source's order.
// With neither source the new shell.conf is empty.
ImportResult importFrontendConf(const std::string &path, const std::string &folder);

// The folder of the running executable, with exactly one trailing "/".
std::string appPath();

// The running executable's file name without folder and extension
// ("VelmoraLauncher").
std::string executableName();

// The full path of the running executable.
std::string executablePath();

// The path with a "/" appended when it is not empty and does not end in one.
std::string addSlash(const std::string &path);

// False for an empty path or one ending in "/"; otherwise whether a file
// (not a folder) of exactly that path exists.
bool fileExists(const std::string &path);

// Backslashes doubled, then single quotes doubled: the body of an e'...'
// literal. Every value the launcher sends itself goes as a parameter
// instead.
std::string escSql(const std::string &text);

// The names of the installed printers (CUPS queues), in the order the system
// lists them; empty when there are none.
std::vector<std::string> listPrinters();
