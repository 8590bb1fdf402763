// Logging: one line per call, written whole with a single write(2) and no
// user-space buffer, so that a crash right after a call loses nothing and
// several door processes appending to one file never interleave mid-line.

#include "qcdebug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qcconfig.h"
#include "quill_state.h"

namespace quill::detail {

namespace {

// Loops over short writes and interruptions; false when the descriptor fails.
bool write_all(int fd, const char *data, std::size_t size)
{
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// "2025-01-31 14:02:03.123", local time.
void append_timestamp(std::string &out)
{
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char buf[40];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000L);
  out += buf;
}

// A log entry stays on one line: the text's trailing line ends are dropped and
// line ends or other control characters inside it are escaped (libpq's
// multi-line error texts come out as "ERROR: ...\nLINE 1: ...").
void append_escaped(std::string &out, std::string_view text)
{
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 && c != '\t') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
}

int parse_level(const char *value)
{
  if (value == nullptr)
    return 0;
  char *end = nullptr;
  errno = 0;
  long v = strtol(value, &end, 10);
  if (end == value)
    return 0;
  if (errno == ERANGE || v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

void close_log_file(LogState &log)
{
  if (log.own_fd)
    ::close(log.fd);
  log.fd = 2;
  log.own_fd = false;
  log.path.clear();
}

}  // namespace

void write_stderr_line(const std::string &text)
{
  std::string line = text;
  line += '\n';
  write_all(2, line.data(), line.size());
}

std::optional<std::string> vformat(const char *format, va_list args)
{
  if (format == nullptr)
    return std::nullopt;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0)
    return std::nullopt;
  try {
    std::string out(static_cast<std::size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
  } catch (...) {
    return std::nullopt;  // out of memory
  }
}

void log_line(const Place &place, int level, std::string_view text)
{
  LogState &log = state().log;
  std::string line;
  line.reserve(96 + text.size());
  append_timestamp(line);
  char lvl[16];
  if (level < 0)
    snprintf(lvl, sizeof lvl, " %-5s ", "ERROR");
  else
    snprintf(lvl, sizeof lvl, " %-5d ", level);
  line += lvl;
  std::lock_guard<std::mutex> lock(log.mu);
  line += log.progname.empty() ? std::string_view("-") : std::string_view(log.progname);
  line += ' ';
  line += display_file(place.file);
  line += ':';
  line += std::to_string(place.line);
  line += ' ';
  line += place.function != nullptr ? place.function : "?";
  line += ": ";
  append_escaped(line, text);
  line += '\n';
  if (!write_all(log.fd, line.data(), line.size()) && log.fd != 2) {
    // The log file refuses (disk full, gone): the line still goes somewhere.
    write_all(2, line.data(), line.size());
  }
}

void log_configure()
{
  std::optional<std::string> level_text;
  std::optional<std::string> file;
  {
    ConfigState &cfg = state().config;
    std::lock_guard<std::mutex> lock(cfg.mu);
    auto it = cfg.values.find("debug_level");
    if (it != cfg.values.end())
      level_text = *it->second;
    it = cfg.values.find("log_file");
    if (it != cfg.values.end() && !it->second->empty())
      file = *it->second;
  }
  LogState &log = state().log;
  log.debug_level.store(parse_level(level_text ? level_text->c_str() : nullptr), std::memory_order_relaxed);

  std::string failure;
  {
    std::lock_guard<std::mutex> lock(log.mu);
    if (file && *file == log.path)
      return;  // already open
    close_log_file(log);
    if (file) {
      // Not blocking: a FIFO that nobody reads would otherwise hold the
      // program's start for good. A FIFO with a reader is a log like any.
      int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
        log.fd = fd;
        log.own_fd = true;
        log.path = *file;
      } else {
        failure = message_prefix() + "cannot open log file " + *file + " (" + strerror(errno) +
                  "), logging to standard error";
      }
    }
  }
  if (!failure.empty())
    write_stderr_line(failure);
}

void log_reset()
{
  LogState &log = state().log;
  std::lock_guard<std::mutex> lock(log.mu);
  close_log_file(log);
  log.progname.clear();
  log.debug_level.store(0, std::memory_order_relaxed);
}

void log_set_progname(const std::string &name)
{
  LogState &log = state().log;
  std::lock_guard<std::mutex> lock(log.mu);
  log.progname = name;
}

}  // namespace quill::detail

using quill::detail::Place;

void quill::startup_message(const std::string &text)
{
  using namespace quill::detail;
  write_stderr_line(message_prefix() + text);
  bool to_file = false;
  {
    LogState &log = state().log;
    std::lock_guard<std::mutex> lock(log.mu);
    to_file = log.fd != 2;
  }
  if (to_file)
    log_line(Place{__func__, __LINE__, __FILE__}, -1, text);
}

extern "C" void debug_msg(const char *file, int line, const char *function, int level,
                          DebugMsgType /*type: always Debug_Log*/, const char *format, ...)
{
  if (level > quill::detail::state().log.debug_level.load(std::memory_order_relaxed))
    return;
  try {
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = quill::detail::vformat(format, args);
    va_end(args);
    quill::detail::log_line(Place{function, line, file}, level < 0 ? 0 : level,
                            text ? *text : std::string("(unformattable log text)"));
  } catch (...) {
    // Out of memory while logging: the line is lost, the program goes on.
  }
}

extern "C" void debug_error(const char *file, int line, const char *function, const char *format, ...)
{
  try {
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = quill::detail::vformat(format, args);
    va_end(args);
    quill::detail::log_line(Place{function, line, file}, -1, text ? *text : std::string("(unformattable log text)"));
  } catch (...) {
  }
}
