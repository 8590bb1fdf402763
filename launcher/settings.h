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
  std::string launcher;           // the launcher line: which launcher wrote the file last
  std::vector<std::string> keys;  // every key as the file gave it, in order
  bool rewritten = false;         // the normalising rewrite ran and succeeded
  std::string unreadable;         // why the file could not be read; empty when it was
};

// A warning for each key of the file that is not one of shell.conf, once per
// key, naming the nearest known one: `unknown setting "db_hots" in
// /opt/velmora/bin/shell.conf (did you mean db_host?)`.
std::vector<std::string> unknownKeyWarnings(const ShellConf &read, const std::string &path);

// The keys without which the launcher cannot reach its database (db_host,
// db_name, db_username) that are empty or absent, in that order.
std::vector<std::string> missingDatabaseKeys(const LauncherConfig &config);

// Reads shell.conf. When esc_printer is empty, or the launcher line names
// another launcher than `running_launcher`, rewrites the whole file in
// canonical order (comments and other keys dropped, "esc_printer = none"
// when it was empty, the launcher line naming the running launcher). The
// in-memory esc_printer stays empty then. A file that cannot be read (no
// file, no rights, not a regular file) gives empty settings and the reason in
// `unreadable`; it is not rewritten.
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
