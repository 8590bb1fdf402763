// Start-up and settings: the settings file, the -v arguments of the command
// line, the program name, and the store behind qcconfig_getvalue.

#include "qc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "quill.hpp"
#include "quill_state.h"

#ifndef QUILL_SOURCE_ROOT
#define QUILL_SOURCE_ROOT ""
#endif

namespace quill::detail {

State &state()
{
  static State *instance = new State;
  return *instance;
}

std::string_view display_file(const char *file)
{
  if (file == nullptr)
    return "?";
  std::string_view f(file);
  std::string_view root(QUILL_SOURCE_ROOT);
  if (!root.empty() && f.size() > root.size() && f.substr(0, root.size()) == root)
    f.remove_prefix(root.size());
  return f;
}

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s)
{
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos)
    return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool ends_with_test(std::string_view s)
{
  constexpr std::string_view suffix = ".test";
  if (s.size() <= suffix.size())
    return false;  // ".test" alone stays a name
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i])
      return false;
  }
  return true;
}

// Stores a value; the caller holds cfg.mu. Keeps a replaced value alive.
void store_locked(ConfigState &cfg, const std::string &key, const char *value)
{
  auto it = cfg.values.find(key);
  if (value == nullptr) {
    if (it != cfg.values.end()) {
      cfg.retired.push_back(std::move(it->second));
      cfg.values.erase(it);
    }
    return;
  }
  if (it != cfg.values.end()) {
    if (*it->second == value)
      return;  // nothing changes, nothing to keep alive
    cfg.retired.push_back(std::move(it->second));
    it->second = std::make_unique<std::string>(value);
  } else {
    cfg.values.emplace(key, std::make_unique<std::string>(value));
  }
}

bool affects_log(std::string_view key) { return key == "debug_level" || key == "log_file"; }

enum class ReadResult { ok, missing, failed };

// A settings file holds a few dozen lines; what is larger than this (a
// device such as /dev/zero, a log given by mistake) is read up to here.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Reads the file, at most kMaxSettingsBytes of it; `cut` tells whether there
// was more.
ReadResult read_settings_file(const std::string &path, std::string &out, bool &cut, int &error)
{
  cut = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? ReadResult::missing : ReadResult::failed;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      error = errno;  // a directory gives EISDIR here
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxSettingsBytes) {
      out.resize(kMaxSettingsBytes);
      cut = true;
      break;
    }
  }
  ::close(fd);
  return ReadResult::ok;
}

// key = value lines, as in the launcher's shell.conf. Returns the number of
// distinct keys the text sets.
std::size_t apply_settings_text(std::string_view text)
{
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);  // editors' UTF-8 mark
  std::unordered_set<std::string> keys;
  ConfigState &cfg = state().config;
  std::lock_guard<std::mutex> lock(cfg.mu);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#')
      continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string key(trim(line.substr(0, eq)));
    if (key.empty())
      continue;
    std::string value(trim(line.substr(eq + 1)));
    store_locked(cfg, key, value.c_str());
    keys.insert(std::move(key));
  }
  return keys.size();
}

std::string absolute_path(const std::string &path)
{
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec)
    return path;
  return p.lexically_normal().string();
}

std::string message_prefix()
{
  const char *name = qc_progname();
  return std::string(*name != '\0' ? name : "quill") + ": ";
}

// One -v setting: "key=value". The key is trimmed; the value is taken as the
// command line gives it, since quoting there is deliberate.
void apply_argument(std::string_view shown, std::string_view setting)
{
  std::size_t eq = setting.find('=');
  std::string_view key = eq == std::string_view::npos ? std::string_view{} : trim(setting.substr(0, eq));
  if (eq == std::string_view::npos) {
    write_stderr_line(message_prefix() + "ignoring \"" + std::string(shown) + "\": expected -v key=value");
    return;
  }
  if (key.empty()) {
    write_stderr_line(message_prefix() + "ignoring \"" + std::string(shown) + "\": the setting has no key");
    return;
  }
  std::string k(key);
  std::string v(setting.substr(eq + 1));
  ConfigState &cfg = state().config;
  std::lock_guard<std::mutex> lock(cfg.mu);
  store_locked(cfg, k, v.c_str());
}

void apply_command_line(int argc, char **argv)
{
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr)
      continue;
    std::string_view arg(argv[i]);
    if (arg == "-v") {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        write_stderr_line(message_prefix() + "ignoring \"-v\" at the end of the command line: expected -v key=value");
        continue;
      }
      ++i;
      apply_argument(std::string("-v ") + argv[i], argv[i]);
    } else if (arg.substr(0, 2) == "-v") {
      // "-v key=value" as one quoted argument, or "-vkey=value".
      std::string_view rest = arg.substr(2);
      std::size_t b = rest.find_first_not_of(" \t");
      rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
      apply_argument(arg, rest);
    }
    // Anything else belongs to the program.
  }
}

// The base name of argv[0] without a trailing ".test" in any case: a test
// build presents itself under the program's own name.
std::string progname_from_argv0(std::string_view argv0)
{
  std::size_t slash = argv0.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (ends_with_test(base))
    base.remove_suffix(5);
  return std::string(base);
}

}  // namespace

}  // namespace quill::detail

using namespace quill::detail;

extern "C" int qc_init(int argc, char **argv)
{
  try {
    log_set_progname(argc > 0 && argv != nullptr && argv[0] != nullptr ? progname_from_argv0(argv[0]) : std::string());

    const char *env = getenv("QUILL_CONF");
    std::string path = absolute_path(env != nullptr && *env != '\0' ? env : "quill.conf");
    std::string text;
    int error = 0;
    bool cut = false;
    switch (read_settings_file(path, text, cut, error)) {
      case ReadResult::ok: {
        if (cut) {
          // The line the limit cuts through is no setting of the file's.
          const std::size_t last = text.rfind('\n');
          text.resize(last == std::string::npos ? 0 : last + 1);
          write_stderr_line(message_prefix() + "settings file " + path + " is larger than " +
                            std::to_string(kMaxSettingsBytes) + " bytes: only the whole lines of its first " +
                            std::to_string(kMaxSettingsBytes) + " bytes are read");
        }
        std::size_t n = apply_settings_text(text);
        {
          ConfigState &cfg = state().config;
          std::lock_guard<std::mutex> lock(cfg.mu);
          cfg.config_file = path;
        }
        write_stderr_line(message_prefix() + "settings from " + path + " (" + std::to_string(n) +
                          (n == 1 ? " key)" : " keys)"));
        break;
      }
      case ReadResult::missing:
        write_stderr_line(message_prefix() + "no settings file " + path + ", using defaults");
        break;
      case ReadResult::failed:
        write_stderr_line(message_prefix() + "cannot read settings file " + path + " (" + strerror(error) +
                          "), using defaults");
        break;
    }
  } catch (...) {
    // Out of memory at start-up: run on what was read so far.
  }
  // The command line's settings are the program's own: they are taken
  // whatever became of the file.
  try {
    apply_command_line(argc, argv);
  } catch (...) {
  }
  try {
    log_configure();
  } catch (...) {
  }
  return 0;
}

extern "C" void qc_cleanup(void)
{
  {
    ConfigState &cfg = state().config;
    std::lock_guard<std::mutex> lock(cfg.mu);
    cfg.values.clear();
    cfg.retired.clear();
    cfg.config_file.reset();
  }
  log_reset();
}

extern "C" const char *qc_progname(void)
{
  // Set only by qc_init and qc_cleanup, which the program calls from one place.
  return state().log.progname.c_str();
}

extern "C" const char *qc_config_file(void)
{
  ConfigState &cfg = state().config;
  std::lock_guard<std::mutex> lock(cfg.mu);
  return cfg.config_file ? cfg.config_file->c_str() : nullptr;
}

extern "C" char *qcconfig_getvalue(const char *key)
{
  if (key == nullptr)
    return nullptr;
  try {
    ConfigState &cfg = state().config;
    std::lock_guard<std::mutex> lock(cfg.mu);
    auto it = cfg.values.find(key);
    return it == cfg.values.end() ? nullptr : it->second->data();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void qcconfig_setvalue(const char *key, const char *value)
{
  if (key == nullptr)
    return;
  try {
    std::string k(key);
    {
      ConfigState &cfg = state().config;
      std::lock_guard<std::mutex> lock(cfg.mu);
      store_locked(cfg, k, value);
    }
    if (affects_log(k))
      log_configure();
  } catch (...) {
  }
}

namespace quill {

std::optional<std::string> get(const std::string &key)
{
  ConfigState &cfg = detail::state().config;
  std::lock_guard<std::mutex> lock(cfg.mu);
  auto it = cfg.values.find(key);
  if (it == cfg.values.end())
    return std::nullopt;
  return *it->second;
}

std::string get_or(const std::string &key, std::string_view fallback)
{
  std::optional<std::string> v = get(key);
  return v ? *v : std::string(fallback);
}

void set(const std::string &key, const std::string &value) { qcconfig_setvalue(key.c_str(), value.c_str()); }

std::vector<std::string> keys()
{
  ConfigState &cfg = detail::state().config;
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(cfg.mu);
    out.reserve(cfg.values.size());
    for (const auto &kv : cfg.values)
      out.push_back(kv.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quill
