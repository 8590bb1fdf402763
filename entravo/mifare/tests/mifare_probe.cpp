// A small door for tests: sets the reader up from the -v settings like the
// door controller does and, with "--loop MS", runs a reader loop for MS ms
// that prints each card identifier. Paths that end the program (bad settings,
// report mode) and a port that vanishes are tested by running it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entravo/mifare/mifare.h"
#include "platform/clock.h"
#include "quill/qc.h"

int main(int argc, char **argv)
{
  qc_init(argc, argv);
  long loop_ms = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--loop") == 0)
      loop_ms = std::strtol(argv[i + 1], nullptr, 10);

  int r = mifare_setup();
  std::printf("setup=%d family=%s\n", r, readermodenames[readermode]);
  std::fflush(stdout);
  if (r != 0)
    return 2;

  const std::uint64_t end = platform::monotonic_ms() + static_cast<std::uint64_t>(loop_ms);
  while (server_running && platform::monotonic_ms() < end) {
    if (!mifare_waitforinput(100))
      continue;
    mifare_response *resp = mifare_get_response(0, -1);
    if (!resp)
      continue;
    if (resp->status == 0 && resp->cmd == mifare_seecard_cmd) {
      char *id = mifare_getcardid(resp);
      std::printf("CARD %s\n", id ? id : "(none)");
      std::fflush(stdout);
      mem_free(id);
    } else {
      mem_free(resp);
    }
  }
  std::printf("stopped running=%d\n", static_cast<int>(server_running));
  mifare_shutdown();
  qc_cleanup();
  return 0;
}
