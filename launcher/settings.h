// The launcher's settings: shell.conf read once per start into typed values,
// checked, and handed to the parts that use them (the database to every
// query, the station to the supervision and the receipts, the receipt
// printer to the receipts); how shell.conf is first made from the front
// end's configuration; and the run-time facts of the launcher itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pgconn/params.h"

// Where the database is and who the launcher is there: db_host, db_name,
// db_username, db_password. Empty ones take libpq's defaults.
struct DatabaseSettings {
  std::string host;  // a host name, an address or a unix-socket folder
  std::string name;
  std::string user;
  std::string password;
  // Which server of a db_host list will do; empty: one that takes writes.
  std::string target_session_attrs;

  // The layer's settings, named for pg_stat_activity.
  pgconn::Settings connection(const std::string &application_name) const;
  bool operator==(const DatabaseSettings &) const = default;
};

// The receipt printer (esc_printer): a CUPS queue, socket://host:port or a
// device; "none"; or empty when it was never decided.
struct PrinterSettings {
  std::string printer;

  bool decided() const { return !printer.empty(); }
  bool wanted() const { return decided() && printer != "none"; }
  bool operator==(const PrinterSettings &) const = default;
};

// Kept and written back; no part of the launcher uses them.
struct AdminCredentials {
  std::string user;      // db_username_admin
  std::string password;  // db_password_admin
  bool operator==(const AdminCredentials &) const = default;
};

struct LauncherSettings {
  DatabaseSettings database;
  std::string stationid;  // the station number (1 to 32767) as written; "" until assigned
  PrinterSettings printer;
  AdminCredentials admin;
  bool operator==(const LauncherSettings &) const = default;
};

// The highest station number: the settings window has always kept station
// numbers within 16 bits.
inline constexpr int MAX_STATION = 32767;

// What is wrong with a station id of shell.conf ("abc", "0", "-5", a
// hundred digits): a sentence naming the file, or nothing when it is a
// station number (leading zeros allowed) or empty.
std::optional<std::string> stationIdProblem(const std::string &stationid, const std::string &path);

// What readShellConf found.
struct ShellConf {
  LauncherSettings settings;
  std::string launcher;           // the launcher line: which launcher wrote the file last
  std::vector<std::string> keys;  // every key as the file gave it, in order
  bool rewritten = false;         // the normalising rewrite ran and succeeded
  std::string unreadable;         // why the file could not be read; empty when it was
  // Warnings for the log: unknown keys (`unknown setting "db_hots" in
  // /home/gym/.config/velmora/shell.conf (did you mean db_host?)`), a file
  // others could read.
  std::vector<std::string> warnings;
  int unknown_keys = 0;  // keys that are no key of shell.conf (the rewrite drops them)
};

// Reads shell.conf. When esc_printer is empty, or the launcher line names
// another launcher than `running_launcher`, rewrites the whole file in
// canonical order (comments and other keys dropped, "esc_printer = none"
// when it was empty, the launcher line naming the running launcher). The
// in-memory printer stays undecided then. A file that group or others may
// read is made owner-only: it holds the database password. A file that
// cannot be read (no file, no rights, not a regular file, too large) gives
// empty settings and the reason in `unreadable`; it is not rewritten.
ShellConf readShellConf(const std::string &path, const std::string &running_launcher);

// The lines the normalising rewrite writes.
std::vector<std::pair<std::string, std::string>> normalisedLines(const LauncherSettings &settings,
                                                                 const std::string &launcher);

// The keys without which the launcher cannot reach its database (db_host,
// db_name, db_username) that are empty or absent, in that order.
std::vector<std::string> missingDatabaseKeys(const DatabaseSettings &database);

// What importFrontendConf did.
struct ImportResult {
  std::string source;                // the front-end file it came from; empty when none
  std::optional<std::string> error;  // shell.conf could not be written: the description
};

// Creates shell.conf at `path` from the first front-end configuration of
// `sources` that exists: its database keys, in the source's order. With
// none the new shell.conf is empty.
ImportResult importFrontendConf(const std::string &path, const std::vector<std::string> &sources);

// The running executable: its full path, its folder (with one trailing "/")
// and its file name without folder and extension ("VelmoraLauncher").
std::string executablePath();
std::string appPath();
std::string executableName();

// False for an empty path or one ending in "/"; otherwise whether a file
// (not a folder) of exactly that path exists.
bool fileExists(const std::string &path);
