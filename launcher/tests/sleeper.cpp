// A stand-in for the suite's programs in the tray tests: copied under their
// names (popup, entravo), it says it is up, takes any arguments and waits
// until a signal ends it.
#include <unistd.h>

#include <cstdio>

int main()
{
  std::puts("up");
  std::fflush(stdout);
  for (;;)
    pause();
}
