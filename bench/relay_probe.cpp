// A probe for the PC/SC bench, loaded into the door with LD_PRELOAD: every
// change of a serial port's modem lines (the relay board's DTR or RTS) is
// noted with the monotonic clock in the file that VELMORA_RELAY_PROBE names,
// then made as usual. A pseudo-terminal has no modem lines to watch from
// outside; this is how the bench sees the relay command leave the door.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" int ioctl(int fd, unsigned long request, ...)
{
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  using Ioctl = int (*)(int, unsigned long, void *);
  static const Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) {
    if (const char *path = std::getenv("VELMORA_RELAY_PROBE")) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int bits = arg ? *static_cast<const int *>(arg) : 0;
      char line[96];
      const int n = std::snprintf(line, sizeof line, "%.3f %s %d\n", now.tv_sec * 1e3 + now.tv_nsec / 1e6,
                                  request == TIOCMBIS   ? "raise"
                                  : request == TIOCMBIC ? "drop"
                                                        : "set",
                                  bits);
      const int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (out >= 0) {
        if (write(out, line, static_cast<size_t>(n)) < 0) {
        }
        close(out);
      }
    }
  }
  return real(fd, request, arg);
}
