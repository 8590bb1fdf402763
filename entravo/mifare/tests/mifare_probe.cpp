// A small door for tests: reads the reader's settings from -v arguments and
// sets the reader up like the door controller does and, with "--loop MS",
// runs a reader loop for MS ms that prints each card identifier. Paths that
// end the program (bad settings, report mode) and a port that vanishes are
// tested by running it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "entravo/mifare/family.h"
#include "entravo/status.h"
#include "platform/clock.h"
#include "quill/qc.h"

int main(int argc, char **argv)
{
  qc_init(argc, argv);
  long loop_ms = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--loop") == 0)
      loop_ms = std::strtol(argv[i + 1], nullptr, 10);

  std::variant<ReaderSettings, std::string> settings = read_reader_settings(qcconfig_getvalue);
  if (const std::string *refused = std::get_if<std::string>(&settings)) {
    QERROR("%s", refused->c_str());
    return 1;
  }
  Status status;
  DoorMode doormode = DoorMode::active;
  Reader reader(status, doormode);
  SetupResult setup = reader.mifare_setup(std::get<ReaderSettings>(std::move(settings)));
  switch (setup.outcome) {
    case SetupOutcome::ReportDone:
      return 0;
    case SetupOutcome::NoReader:
    case SetupOutcome::Ready:
      break;
  }
  int r = setup.outcome == SetupOutcome::Ready ? 0 : -1;
  std::printf("setup=%d family=%s\n", r, reader.family ? reader.family->name : "NIL");
  std::fflush(stdout);
  if (r != 0)
    return 2;

  const std::uint64_t end = platform::monotonic_ms() + static_cast<std::uint64_t>(loop_ms);
  while (reader.running() && platform::monotonic_ms() < end) {
    if (!reader.mifare_waitforinput(100))
      continue;
    if (std::optional<ReaderEvent> ev = reader.next_event())
      if (auto *card = std::get_if<CardPresented>(&*ev)) {
        std::printf("CARD %s\n", card->id.c_str());
        std::fflush(stdout);
      }
  }
  std::printf("stopped running=%d\n", reader.running() ? 1 : 0);
  reader.mifare_shutdown();
  qc_cleanup();
  return 0;
}
