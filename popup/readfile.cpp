#include "readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace popup {

std::optional<std::vector<unsigned char>> read_file_limited(const std::string &path, std::size_t limit,
                                                            std::string *why)
{
  auto fail = [&](const std::string &reason) -> std::optional<std::vector<unsigned char>> {
    if (why)
      *why = reason;
    return std::nullopt;
  };
  // Not blocking: opening a FIFO would otherwise wait for a writer that may
  // never come. Only regular files are read, so the flag changes nothing else.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return fail(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return fail("file of " + std::to_string(st.st_size) + " bytes; at most " + std::to_string(limit) + " are read");
  }
  std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank while being read is taken as it was found.
  data.resize(got);
  return data;
}

}  // namespace popup
