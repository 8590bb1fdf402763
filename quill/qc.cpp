// Start-up and settings: the settings file, the -v arguments of the command
// line, the program name, and the store behind qcconfig_getvalue.

#include "qc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::string message_prefix()
{
  const char *name = qc_progname();
  return std::string(*name != '\0' ? name : "quill") + ": ";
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

// A settings file holds a few dozen lines; what is larger than this (a log
// given by mistake, say) is read up to here.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// What a file that is not a regular one is, for the message that refuses it.
const char *kind_of(mode_t mode)
{
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "a special file";
}

// What reading the settings file gave.
struct FileRead {
  ReadResult result = ReadResult::ok;
  std::string text;
  bool cut = false;  // there was more than kMaxSettingsBytes
  mode_t mode = 0;   // the file's mode (ok only)
  std::string why;   // failed: the reason, for the message
};

// Reads the settings file, at most kMaxSettingsBytes of it. Only a regular
// file is read: a FIFO would block start-up (past SIGTERM) until someone
// writes to it, and opening a device may act on it (a serial port raises its
// lines), so anything else is refused before it is opened; the descriptor is
// checked again in case the name was swapped meanwhile.
FileRead read_settings_file(const std::string &path)
{
  FileRead f;
  auto failed = [&f](std::string why) {
    f.result = ReadResult::failed;
    f.why = std::move(why);
    return f;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      f.result = ReadResult::missing;
      return f;
    }
    return failed(strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return failed(std::string(kind_of(st.st_mode)) + ", not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return failed(strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed("not a regular file");
  }
  f.mode = st.st_mode;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      ::close(fd);
      return failed(strerror(error));
    }
    if (n == 0)
      break;
    f.text.append(buf, static_cast<std::size_t>(n));
    if (f.text.size() > kMaxSettingsBytes) {
      f.text.resize(kMaxSettingsBytes);
      f.cut = true;
      break;
    }
  }
  ::close(fd);
  return f;
}

// Whether a key names a password (db_password, remote_db_password, the
// notifier's database_pass).
bool holds_password(std::string_view key)
{
  std::string lower(key);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower.find("pass") != std::string::npos;
}

// A path as a shell word, for a command the user may copy.
std::string shell_word(const std::string &path)
{
  if (!path.empty() &&
      path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,@%:") ==
          std::string::npos)
    return path;
  std::string out = "'";
  for (char c : path)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the settings file set.
struct Applied {
  std::size_t keys = 0;   // distinct keys
  bool password = false;  // a password with a value
};

// key = value lines, as in the launcher's shell.conf, from the file `path`.
Applied apply_settings_text(std::string_view text, const std::string &path)
{
  Applied applied;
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
    if (!value.empty() && holds_password(key))
      applied.password = true;
    cfg.given.push_back({key, path});
    keys.insert(std::move(key));
  }
  applied.keys = keys.size();
  return applied;
}

std::string absolute_path(const std::string &path)
{
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec)
    return path;
  return p.lexically_normal().string();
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
  cfg.given.push_back({std::move(k), ""});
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
  // Said once the log is set up, so that a log file has it too.
  std::string warning;
  try {
    log_set_progname(argc > 0 && argv != nullptr && argv[0] != nullptr ? progname_from_argv0(argv[0]) : std::string());
    {
      ConfigState &cfg = state().config;
      std::lock_guard<std::mutex> lock(cfg.mu);
      cfg.given.clear();
    }

    const char *env = getenv("QUILL_CONF");
    std::string path = absolute_path(env != nullptr && *env != '\0' ? env : "quill.conf");
    FileRead f = read_settings_file(path);
    switch (f.result) {
      case ReadResult::ok: {
        if (f.cut) {
          // The line the limit cuts through is no setting of the file's.
          const std::size_t last = f.text.rfind('\n');
          f.text.resize(last == std::string::npos ? 0 : last + 1);
          write_stderr_line(message_prefix() + "settings file " + path + " is larger than " +
                            std::to_string(kMaxSettingsBytes) + " bytes: only the whole lines of its first " +
                            std::to_string(kMaxSettingsBytes) + " bytes are read");
        }
        const Applied applied = apply_settings_text(f.text, path);
        {
          ConfigState &cfg = state().config;
          std::lock_guard<std::mutex> lock(cfg.mu);
          cfg.config_file = path;
        }
        write_stderr_line(message_prefix() + "settings from " + path + " (" + std::to_string(applied.keys) +
                          (applied.keys == 1 ? " key)" : " keys)"));
        if (applied.password && (f.mode & (S_IRGRP | S_IROTH)) != 0) {
          char mode[8];
          snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode & 07777));
          warning = "settings file " + path + " holds a password and can be read by other users (mode " + mode +
                    "): make it owner-only with chmod 600 " + shell_word(path);
        }
        break;
      }
      case ReadResult::missing:
        write_stderr_line(message_prefix() + "no settings file " + path + ", using defaults");
        break;
      case ReadResult::failed:
        write_stderr_line(message_prefix() + "cannot read settings file " + path + " (" + f.why + "), using defaults");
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
    if (!warning.empty())
      quill::startup_message(warning);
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
    cfg.given.clear();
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

std::vector<GivenSetting> given_settings()
{
  ConfigState &cfg = detail::state().config;
  std::lock_guard<std::mutex> lock(cfg.mu);
  return cfg.given;
}

}  // namespace quill
