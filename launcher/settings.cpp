/*
 * Maps shell.conf keys to LauncherSettings fields through one table, kFields, which serves both
 * for reading and for the unknown-key check; normalisedLines gives the canonical order for a
 * rewrite. readShellConf reads, warns, tightens permissions and then rewrites, so an invalid
 * target_session_attrs is already cleared when the file is written back. The other helpers check
 * station ids, list missing database keys, seed shell.conf from a front-end file and locate the
 * running executable through /proc.
 */
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/setting_keys.h"
#include "quilldb/shellconf.h"

namespace {

// Where each key of shell.conf goes.
struct Field {
  const char *key;
  // Each entry is a captureless lambda, converted to a function pointer, that returns the field to
  // fill in a given settings object.
  std::string *(*member)(LauncherSettings &);
};
const std::array<Field, 9> kFields = {{
    {"db_host", [](LauncherSettings &s) { return &s.database.host; }},
    {"db_name", [](LauncherSettings &s) { return &s.database.name; }},
    {"db_username", [](LauncherSettings &s) { return &s.database.user; }},
    {"db_password", [](LauncherSettings &s) { return &s.database.password; }},
    {"esc_printer", [](LauncherSettings &s) { return &s.printer.printer; }},
    {"stationid", [](LauncherSettings &s) { return &s.stationid; }},
    {"db_username_admin", [](LauncherSettings &s) { return &s.admin.user; }},
    {"db_password_admin", [](LauncherSettings &s) { return &s.admin.password; }},
    {"target_session_attrs", [](LauncherSettings &s) { return &s.database.target_session_attrs; }},
}};

// The keys that the import takes from the front end's configuration.
constexpr std::array<const char *, 6> kImported = {"db_host", "db_username",       "db_password",
                                                   "db_name", "db_username_admin", "db_password_admin"};

// A file that holds the database password must be the user's alone. One
// written by hand (or copied) may be readable by others: it is made
// owner-only, and the log says so. Nothing when it already is.
std::optional<std::string> make_private(const std::string &path)
{
  struct stat st {};
  // There is nothing to do when stat fails or when no group or other bit (077) is set.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0)
    return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string was = path + " could be read by other users (mode " + mode + ") with the database password in it";
  // Keeps only the owner's bits, so mode 0644 becomes 0600.
  if (::chmod(path.c_str(), st.st_mode & 0700) == 0)
    return was + ": made owner-only (0600)";
  return was + ": it cannot be made owner-only (" + std::strerror(errno) + "); chmod 600 " + path;
}

}  // namespace

pgconn::Settings DatabaseSettings::connection(const std::string &application_name) const
{
  pgconn::Settings s;
  s.host = host;
  s.dbname = name;
  s.user = user;
  s.password = password;
  s.application_name = application_name;
  // Unset: the layer's default, a server that takes writes (a promoted
  // standby is found after a failover).
  if (!target_session_attrs.empty())
    s.target_session_attrs = target_session_attrs;
  return s;
}

std::optional<std::string> stationIdProblem(const std::string &stationid, const std::string &path)
{
  if (stationid.empty())
    return std::nullopt;
  // first skips leading zeros, and the five-digit cap keeps stoi from overflowing before the range
  // test. "007" passes as 7, "0" has no non-zero digit and fails, "40000" fails the range test,
  // and "-5" fails the digit test.
  const std::size_t first = stationid.find_first_not_of('0');
  const bool digits = stationid.find_first_not_of("0123456789") == std::string::npos;
  // Leading zeros are the station's own spelling ("007" is station 7).
  if (digits && first != std::string::npos && stationid.size() - first <= 5 &&
      std::stoi(stationid.substr(first)) <= MAX_STATION)
    return std::nullopt;
  // A long value is cut to 20 characters plus "..." so that the log line stays readable.
  const std::string shown = stationid.size() > 20 ? stationid.substr(0, 20) + "..." : stationid;
  return "stationid \"" + shown + "\" in " + path + " is not a station number (1 to " + std::to_string(MAX_STATION) +
         "); remove the line to have one assigned";
}

std::vector<std::pair<std::string, std::string>> normalisedLines(const LauncherSettings &settings,
                                                                 const std::string &launcher)
{
  std::vector<std::pair<std::string, std::string>> lines = {
      {"db_host", settings.database.host},
      {"db_name", settings.database.name},
      {"db_username", settings.database.user},
      {"db_password", settings.database.password},
      {"esc_printer", settings.printer.decided() ? settings.printer.printer : "none"},
  };
  // Optional keys are written only when set, so an empty stationid stays absent from the file.
  if (!settings.database.target_session_attrs.empty())
    lines.emplace_back("target_session_attrs", settings.database.target_session_attrs);
  if (!settings.stationid.empty())
    lines.emplace_back("stationid", settings.stationid);
  lines.emplace_back("db_username_admin", settings.admin.user);
  lines.emplace_back("db_password_admin", settings.admin.password);
  lines.emplace_back("launcher", launcher);
  return lines;
}

ShellConf readShellConf(const std::string &path, const std::string &running_launcher)
{
  ShellConf out;
  auto lines = shellconf::read(path, &out.unreadable);
  if (!lines)
    return out;
  // A key may repeat: every occurrence is kept in keys, and for a setting the last occurrence
  // wins.
  for (const shellconf::Line &line : *lines) {
    out.keys.push_back(line.key);
    if (line.key == "launcher")
      out.launcher = line.value;
    for (const Field &f : kFields)
      if (line.key == f.key)
        *f.member(out.settings) = line.value;
  }
  // A misspelt key is otherwise only a setting that seems to be missing.
  std::vector<std::string_view> known = {"launcher"};
  for (const Field &f : kFields)
    known.emplace_back(f.key);
  std::vector<platform::GivenKey> given;
  for (const std::string &key : out.keys)
    given.push_back({key, "in " + path});
  out.warnings = platform::unknown_key_warnings(given, known);
  // Counted before any other warning is added, so it holds only the unknown keys.
  out.unknown_keys = static_cast<int>(out.warnings.size());
  std::string &attrs = out.settings.database.target_session_attrs;
  // An invalid value is cleared before the rewrite below, so it is never written back.
  if (std::string problem = pgconn::target_session_attrs_problem(attrs); !problem.empty()) {
    out.warnings.push_back("target_session_attrs in " + path + ": " + problem + "; using read-write");
    attrs.clear();
  }
  if (auto loose = make_private(path))
    out.warnings.push_back(*loose);
  // out.settings is not changed here, so the in-memory printer stays undecided even though the
  // file now says "none". A read failure has already returned, so an unreadable file is never
  // rewritten.
  if (!out.settings.printer.decided() || out.launcher != running_launcher) {
    shellconf::Lines rewrite;
    for (auto &[key, value] : normalisedLines(out.settings, running_launcher))
      rewrite.push_back({key, value});
    // write gives back an error description or nothing, so rewritten is true only on success.
    out.rewritten = !shellconf::write(path, rewrite).has_value();
  }
  return out;
}

std::vector<std::string> missingDatabaseKeys(const DatabaseSettings &database)
{
  std::vector<std::string> missing;
  // The password is not checked here; an empty one is left to libpq's defaults.
  for (const auto &[key, value] : {std::pair{"db_host", &database.host}, std::pair{"db_name", &database.name},
                                   std::pair{"db_username", &database.user}})
    if (value->empty())
      missing.emplace_back(key);
  return missing;
}

ImportResult importFrontendConf(const std::string &path, const std::vector<std::string> &sources)
{
  ImportResult result;
  std::optional<shellconf::Lines> source;
  // The first candidate that exists ends the search, whether or not it can be read.
  for (const std::string &candidate : sources) {
    if (!fileExists(candidate))
      continue;
    source = shellconf::read(candidate);
    result.source = candidate;
    break;
  }
  shellconf::Lines copied;
  if (source) {
    for (const shellconf::Line &line : *source)
      for (const char *key : kImported)
        if (line.key == key)
          copied.push_back(line);
  }
  // The file is written even with no source, which creates an empty shell.conf. On a write error,
  // source is cleared so that no import is reported.
  result.error = shellconf::write(path, copied);
  if (result.error)
    result.source.clear();
  return result;
}

std::string executablePath()
{
  std::error_code ec;
  // Reads the /proc link of the running process; any error gives an empty string.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string appPath()
{
  const std::string folder = std::filesystem::path(executablePath()).parent_path().string();
  // An empty path gives ""; the root folder already ends in "/" and does not get a second one.
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

std::string executableName() { return std::filesystem::path(executablePath()).stem().string(); }

bool fileExists(const std::string &path)
{
  // A trailing slash names a folder, so it is rejected before stat. stat follows symlinks, so a
  // link to a file counts as a file.
  if (path.empty() || path.back() == '/')
    return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
