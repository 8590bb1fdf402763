/*
 * Builds per-device file names, and writes and syncs those files at the low level.
 */
#include "devicefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string device_file_name(std::string_view prefix, const char *device)
{
  std::string_view dev = device ? std::string_view(device) : std::string_view("(null)");
  std::string name(prefix);
  name += dev.substr(0, 80);
  name += ".txt";
  for (char &c : name)
    if (c == '/' || c == ':' || c == '\\')
      c = '_';
  return name;
}

void sync_directory_of(const std::string &path)
{
  std::size_t slash = path.rfind('/');
  // A path without a slash lies in the working directory; for "/x" the slash is at 0, so the root
  // is taken instead of an empty name.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool write_all(int fd, const char *data, std::size_t size)
{
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A write interrupted before moving any byte is tried again; a short write moves on by n
      // bytes.
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
