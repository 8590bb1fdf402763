#include "quilldb/shellconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace shellconf {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s)
{
  const std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string one_line(std::string_view s)
{
  std::string out(s);
  for (char &c : out)
    if (c == '\n' || c == '\r')
      c = ' ';
  return out;
}

bool write_all(int fd, std::string_view data)
{
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// No errno says it: a FIFO, a device or a socket where a file was expected.
constexpr int kNotRegular = -1;

// Reads a whole file; returns 0, kNotRegular or the errno of the failure.
// Regular files only, and at most MAX_FILE_SIZE bytes: a FIFO or a device
// named as the file would otherwise hold up start-up (past a stop signal) or
// fill memory.
int read_text(const std::string &path, std::string &out)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
    ::close(fd);
    return error;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > MAX_FILE_SIZE) {
      ::close(fd);
      return EFBIG;
    }
  }
  ::close(fd);
  return 0;
}

std::string describe(int error) { return error == kNotRegular ? "not a regular file" : std::strerror(error); }

}  // namespace

Lines parse(std::string_view text)
{
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);  // editors' UTF-8 mark
  Lines lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#')
      continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    lines.push_back({std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1)))});
  }
  return lines;
}

std::optional<Lines> read(const std::string &path, std::string *error)
{
  std::string text;
  if (const int failure = read_text(path, text); failure != 0) {
    if (error != nullptr)
      *error = describe(failure);
    return std::nullopt;
  }
  return parse(text);
}

std::optional<std::string> last_value(const Lines &lines, std::string_view key)
{
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->key == key)
      return it->value;
  return std::nullopt;
}

std::string format(const Lines &lines)
{
  std::string text;
  for (const Line &l : lines)
    text += one_line(l.key) + " = " + one_line(l.value) + "\n";
  return text;
}

std::optional<std::string> write(const std::string &path, const Lines &lines)
{
  return write_file_atomic(path, format(lines), 0600);
}

std::optional<std::string> append(const std::string &path, const Line &line)
{
  std::string text;
  if (const int failure = read_text(path, text); failure != 0 && failure != ENOENT)
    return describe(failure);
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += format({line});
  return write_file_atomic(path, text, 0600);
}

std::optional<std::string> write_file_atomic(const std::string &path, std::string_view content, mode_t mode)
{
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0)
    return describe(errno);
  // mkstemp makes the file 0600; give it the mode it will have, unaffected
  // by the umask.
  int error = 0;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return describe(error);
  }
  // The rename itself survives a crash only once the folder is synced.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace shellconf
