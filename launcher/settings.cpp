#include "settings.h"

#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "platform/setting_keys.h"
#include "quilldb/shellconf.h"

namespace {

// Where each key of shell.conf goes in LauncherConfig.
struct Field {
  const char *key;
  std::string LauncherConfig::*member;
};
constexpr std::array<Field, 8> kFields = {{
    {"db_host", &LauncherConfig::db_host},
    {"db_name", &LauncherConfig::db_name},
    {"db_username", &LauncherConfig::db_username},
    {"db_password", &LauncherConfig::db_password},
    {"esc_printer", &LauncherConfig::esc_printer},
    {"stationid", &LauncherConfig::stationid},
    {"db_username_admin", &LauncherConfig::db_username_admin},
    {"db_password_admin", &LauncherConfig::db_password_admin},
}};

// The keys that the import takes from the front end's configuration.
constexpr std::array<const char *, 6> kImported = {"db_host", "db_username",       "db_password",
                                                   "db_name", "db_username_admin", "db_password_admin"};

}  // namespace

std::vector<std::pair<std::string, std::string>> normalisedLines(const LauncherConfig &config,
                                                                 const std::string &launcher)
{
  std::vector<std::pair<std::string, std::string>> lines = {
      {"db_host", config.db_host},
      {"db_name", config.db_name},
      {"db_username", config.db_username},
      {"db_password", config.db_password},
      {"esc_printer", config.esc_printer.empty() ? "none" : config.esc_printer},
  };
  if (!config.stationid.empty())
    lines.emplace_back("stationid", config.stationid);
  lines.emplace_back("db_username_admin", config.db_username_admin);
  lines.emplace_back("db_password_admin", config.db_password_admin);
  lines.emplace_back("launcher", launcher);
  return lines;
}

ShellConf readShellConf(const std::string &path, const std::string &running_launcher)
{
  ShellConf out;
  auto lines = shellconf::read(path, &out.unreadable);
  if (!lines)
    return out;
  for (const shellconf::Line &line : *lines) {
    out.keys.push_back(line.key);
    if (line.key == "launcher")
      out.launcher = line.value;
    for (const Field &f : kFields)
      if (line.key == f.key)
        out.config.*f.member = line.value;
  }
  if (out.config.esc_printer.empty() || out.launcher != running_launcher) {
    shellconf::Lines rewrite;
    for (auto &[key, value] : normalisedLines(out.config, running_launcher))
      rewrite.push_back({key, value});
    out.rewritten = !shellconf::write(path, rewrite).has_value();
  }
  return out;
}

std::vector<std::string> unknownKeyWarnings(const ShellConf &read, const std::string &path)
{
  std::vector<std::string_view> known = {"launcher"};
  for (const Field &f : kFields)
    known.emplace_back(f.key);
  std::vector<platform::GivenKey> given;
  for (const std::string &key : read.keys)
    given.push_back({key, "in " + path});
  return platform::unknown_key_warnings(given, known);
}

std::vector<std::string> missingDatabaseKeys(const LauncherConfig &config)
{
  std::vector<std::string> missing;
  for (const auto &[key, value] : {std::pair{"db_host", &config.db_host}, std::pair{"db_name", &config.db_name},
                                   std::pair{"db_username", &config.db_username}})
    if (value->empty())
      missing.emplace_back(key);
  return missing;
}

ImportResult importFrontendConf(const std::string &path, const std::string &folder)
{
  ImportResult result;
  std::optional<shellconf::Lines> source;
  for (const char *name : {FRONTEND_CONF, VELMORA_CONF}) {
    if (!fileExists(addSlash(folder) + name))
      continue;
    source = shellconf::read(addSlash(folder) + name);
    break;
  }
  shellconf::Lines copied;
  if (source) {
    result.imported = true;
    for (const shellconf::Line &line : *source)
      for (const char *key : kImported)
        if (line.key == key)
          copied.push_back(line);
  }
  result.error = shellconf::write(path, copied);
  if (result.error)
    result.imported = false;
  return result;
}

std::string executablePath()
{
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string appPath() { return addSlash(std::filesystem::path(executablePath()).parent_path().string()); }

std::string executableName() { return std::filesystem::path(executablePath()).stem().string(); }

std::string addSlash(const std::string &path)
{
  if (path.empty() || path.back() == '/')
    return path;
  return path + "/";
}

bool fileExists(const std::string &path)
{
  if (path.empty() || path.back() == '/')
    return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string escSql(const std::string &text)
{
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\\' || c == '\'')
      out += c;
  }
  return out;
}

std::vector<std::string> listPrinters()
{
  cups_dest_t *dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = dests[i].name;
    if (dests[i].instance != nullptr)
      name += std::string("/") + dests[i].instance;
    names.push_back(std::move(name));
  }
  cupsFreeDests(count, dests);
  return names;
}
