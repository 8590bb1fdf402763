/*
 * Works out where the launcher reads and writes. placesOf keeps every file in the program's folder
 * when shell.conf lies there; otherwise it splits them into velmora folders under the XDG base
 * folders. placesIn puts all three places in one folder. Every folder ends in "/", so file paths
 * join by plain concatenation. make() creates the configuration and data folders owner-only.
 */
#include "places.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// An XDG base folder: the variable when it names an absolute path (the
// XDG base-directory rules ignore relative ones), else the default under HOME.
std::string xdg_home(const char *variable, const char *under_home)
{
  const char *set = std::getenv(variable);
  std::string base;
  if (set != nullptr && set[0] == '/') {
    base = set;
  } else {
    const char *home = std::getenv("HOME");
    base = addSlash(home != nullptr && home[0] != '\0' ? home : "/") + under_home;
  }
  // Trailing slashes are trimmed, keeping a lone "/", so callers can append "/velmora/" without
  // doubling the slash.
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return base;
}

void add_once(std::vector<std::string> &list, const std::string &item)
{
  for (const std::string &there : list)
    if (there == item)
      return;
  list.push_back(item);
}

std::optional<std::string> make_private(const std::string &dir)
{
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec))
    return std::nullopt;
  // Parents as the user's umask makes them (~/.config may be missing on a
  // fresh account); the folder itself owner-only: shell.conf holds a password.
  const std::filesystem::path folder = std::filesystem::path(dir).parent_path();
  // dir ends in "/", so its parent_path() is the folder itself: for ".../.config/velmora/" the
  // folder is ".../.config/velmora", and only ".config" and above are made here.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec)
    return ec.message();
  // EEXIST counts as success, as when the folder appeared after the check above; its mode is then
  // left as it is.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

std::string addSlash(const std::string &path)
{
  if (path.empty() || path.back() == '/')
    return path;
  return path + "/";
}

std::vector<std::string> Places::frontEndConfigs() const
{
  std::vector<std::string> out;
  // When config_dir equals program_dir, add_once drops the second copy, so an old-style setup
  // lists each file once.
  for (const std::string &dir : {config_dir, program_dir})
    for (const char *name : {FRONTEND_CONF, VELMORA_CONF})
      add_once(out, dir + name);
  // quillfrontend.conf wins wherever it lies.
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string &p) { return p.ends_with(std::string("/") + FRONTEND_CONF); });
  return out;
}

std::vector<std::string> Places::programFolders() const
{
  std::vector<std::string> out = {program_dir};
  add_once(out, data_dir);
  return out;
}

std::string Places::workingFolder(const std::string &path) const
{
  // program_dir ends in "/", so "/usr/bin" and "/usr/bin/" both map to the data folder.
  if (!besideProgram() && addSlash(path) == program_dir)
    return data_dir;
  return path;
}

std::optional<std::string> Places::make() const
{
  for (const std::string &dir : {config_dir, data_dir})
    if (auto failure = make_private(dir))
      return failure;
  return std::nullopt;
}

Places placesIn(const std::string &folder)
{
  const std::string dir = addSlash(folder);
  return Places{dir, dir, dir};
}

Places placesOf(const std::string &program_dir)
{
  const std::string dir = addSlash(program_dir);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir + SHELL_CONF, ec)))
    return placesIn(dir);
  return Places{dir, xdg_home("XDG_CONFIG_HOME", ".config") + "/velmora/",
                xdg_home("XDG_DATA_HOME", ".local/share") + "/velmora/"};
}
