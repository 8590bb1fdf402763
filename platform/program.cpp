/*
 * Shared start-up steps: one handler for the three stop signals, and an argument scan that answers
 * --help or --version before any other work.
 */
#include "platform/program.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace platform {

void on_stop_signals(void (*handler)(int))
{
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
}

bool answered_help_or_version(int argc, char **argv, const char *program, const char *version,
                              void (*print_help)(const char *argv0))
{
  // Whichever of the two options comes first wins, and later arguments are not examined.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      print_help(argv[0]);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", program, version);
      return true;
    }
  }
  return false;
}

}  // namespace platform
