// Entravo, the door controller: one process per door. Reads member cards on
// the door's reader, asks the database whether each may pass, plays the
// answer on the reader and opens the door on a database notification.

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "door.h"
#include "platform/program.h"
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "settings.h"
#include "trayicon.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

void print_help(const char *prog)
{
  std::printf(
      "usage: %s [-v key=value]...\n\n"
      "The door controller: reads member cards on the door's reader, asks the\n"
      "database whether each may pass and plays the answer on the reader.\n"
      "Settings come from quill.conf in the working directory (or the file that\n"
      "QUILL_CONF names), then from -v key=value, which win.\n\n"
      "Settings:\n",
      prog);
  for (const SettingHelp &s : door_settings_help())
    std::printf("  %s\n      %s; default: %s\n", s.key, s.meaning, s.fallback);
  std::printf("\n  --help      this text\n  --version   the version\n");
}

// The one process-wide value: what the stop signals' handler can set. The
// door's stop request watches it.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int) { stop_signal = 1; }

// Ends the program at once, for what start-up cannot work with: the reasons
// on standard error (and in the log), then the exit status, so that a
// supervisor sees the failure.
[[noreturn]] void refuse(int status, std::initializer_list<std::string> why)
{
  for (const std::string &line : why)
    if (!line.empty())
      quill::startup_message(line);
  std::fflush(nullptr);
  std::exit(status);
}

// Reads the settings once, into the door's typed values: a value that
// start-up cannot work with ends the program with status 1, naming the
// setting.
EntravoSettings read_door_settings(int argc, char **argv)
{
  qc_init(argc, argv);
  quill::warn_unknown_settings(door_setting_keys());
  SettingsRead read = read_settings(qcconfig_getvalue);
  if (!read.settings)
    refuse(1, {read.refusal});
  for (const std::string &warning : read.warnings)
    QERROR("%s", warning.c_str());
  return std::move(*read.settings);
}

// The door's run: the exit status, 0 after an orderly stop. A reader that
// cannot be opened or set up ends the program with status 1.
int run_door(Door &door)
{
  const std::optional<std::string> &device = door.settings.files.device;
  door.status.open(door.settings.files.status_file, device ? device->c_str() : nullptr);

  SetupResult setup = door.reader.mifare_setup(door.settings.reader);
  switch (setup.outcome) {
    case SetupOutcome::Ready:
      break;
    case SetupOutcome::ReportDone:
      refuse(0, {});
    case SetupOutcome::NoReader:
      refuse(1, {setup.message, "unable to initialise reader"});
  }
  // A port that hung up or refused while the reader was set up leaves no
  // reader to run the door with.
  if (door.reader.fault)
    refuse(1, {door.reader.fault->message, "unable to initialise reader"});
  // From here on a stop signal stops the door in order, also while it
  // waits for its first connection.
  door.stop.watch_signal(&stop_signal);
  platform::on_stop_signals(on_stop_signal);
  door.setup();

  const int exit_status = door.run();
  if (door.reader.fault && !door.reader.fault->message.empty())
    QERROR("%s", door.reader.fault->message.c_str());
  mem_display();
  qc_cleanup();
  std::printf("DONE!!\n");
  std::fflush(stdout);
  return exit_status;
}

}  // namespace

int main(int argc, char **argv)
{
  if (platform::answered_help_or_version(argc, argv, "entravo", VELMORA_VERSION, print_help))
    return 0;
  // A Qt application only when a display is there: a door computer may be
  // headless. It outlives the tray, which outlives the door's loop.
  TrayApplication gui("entravo");
  Door door(read_door_settings(argc, argv));
  TrayIcon tray(TrayVariant::entravo, [&door] {
    const std::optional<std::string> &shown = door.reader.reader_display;
    const std::optional<std::string> &id = door.settings.door.door_id;
    return AboutText(id ? id->c_str() : nullptr, mode_index(door.doormode), door.reader.successes,
                     shown ? shown->c_str() : nullptr);
  });
  QObject::connect(&tray, &TrayIcon::exitRequested, [&door] { door.stop.request(); });
  door.display = {[&tray] { return tray.wake_fds(); }, [&tray] { tray.pump(); }};
  std::fflush(nullptr);
  const int exit_status = run_door(door);
  tray.OnClose();
  return exit_status;
}
