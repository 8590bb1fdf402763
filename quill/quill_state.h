// The library's inner state: one object holding settings, log and tracked memory.
// Private to quill/; callers use qc.h and quill.hpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quill.hpp"

namespace quill::detail {

// A source place as the call sites give it (__func__, __LINE__, __FILE__). The
// texts are the compiler's static strings, so they are kept as pointers.
struct Place {
  const char *function = nullptr;
  int line = 0;
  const char *file = nullptr;
};

struct ConfigState {
  std::mutex mu;
  // The current value of each key. Values are held by pointer so that the text
  // handed out by qcconfig_getvalue never moves.
  std::unordered_map<std::string, std::unique_ptr<std::string>> values;
  // Values replaced or unset since qc_init: a caller may still hold them, so they
  // live until qc_cleanup.
  std::vector<std::unique_ptr<std::string>> retired;
  std::optional<std::string> config_file;
  // The keys the file and the command line set, and where, since qc_init.
  std::vector<GivenSetting> given;
};

struct LogState {
  std::mutex mu;
  int fd = 2;            // standard error unless log_file names a file
  bool own_fd = false;   // whether fd is ours to close
  std::string path;      // the open log file, "" for standard error
  std::string progname;  // also what qc_progname hands out
  // Read without the lock so that a filtered debug_msg costs one load.
  std::atomic<int> debug_level{0};
};

struct Allocation {
  Place place;
  std::size_t size = 0;
};

struct MemState {
  std::mutex mu;
  std::unordered_map<void *, Allocation> live;
  // Where recently freed blocks were freed, so that a second free can name the
  // first one. Bounded: cleared when it grows past kFreedHistory.
  std::unordered_map<void *, Place> freed;
  static constexpr std::size_t kFreedHistory = 4096;
};

struct State {
  ConfigState config;
  LogState log;
  MemState mem;
};

// The one instance the program uses. Made on first use and never destroyed, so
// that calls from other static destructors at exit still find it.
State &state();

// The file name as shown in logs and reports: relative to the source tree when
// it lies inside it, else as given.
std::string_view display_file(const char *file);

// Formats like vsnprintf into a std::string; nullopt when the format fails.
std::optional<std::string> vformat(const char *format, va_list args);

// "entravo: ", the start of the program's lines on standard error.
std::string message_prefix();

// Writes one whole line to standard error at once (no log prefix).
void write_stderr_line(const std::string &text);

// Writes one log line; level < 0 means an error line.
void log_line(const Place &place, int level, std::string_view text);

// Applies the settings debug_level and log_file to the log.
void log_configure();

// Resets the log to standard error, level 0, no program name.
void log_reset();

// Sets the program name used in log lines and messages.
void log_set_progname(const std::string &name);

}  // namespace quill::detail
