// Entravo, the door controller: one process per door. Reads member cards on
// the door's reader, asks the database whether each may pass, plays the
// answer on the reader and opens the door on a database notification.

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "door.h"
#include "platform/program.h"
#include "platform/setting_keys.h"
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "runstate.h"
#include "swipe.h"
#include "trayicon.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

struct Setting {
  const char *key, *fallback, *meaning;
};

const Setting settings_help[] = {
    {"door_id", "none", "the door's id in table door; part of the default channel"},
    {"mifare_device", "none (required)", "the reader's serial port (PC/SC: its name), or :scan: or :report:"},
    {"mifare_devicetype", "HY805", "reader family and card-number form (PCSC: a USB reader through pcscd)"},
    {"baudrate", "the family's speed", "line speed, optionally followed by the Wiegand boundary"},
    {"ascii_transcode", "none", "10H, 8H or 6H: hexadecimal card numbers of text readers"},
    {"dtrrts", "by family", "DTR/RTS pattern of line-driven relays and lamps"},
    {"munge_format", "ASC-%010I64u", "identifier format of transcoded numbers"},
    {"ascii_format", "ASC-%s", "identifier format of plain text readers"},
    {"weigand_format", "W%02d-%010I64u", "identifier format of Wiegand cards (or MX6, MX8)"},
    {"mifare_scan_ports", "/dev/ttyS* /dev/ttyUSB* /dev/ttyACM*", "ports tried by :scan: and :report:"},
    {"relay_device", "none", "serial port whose DTR or RTS drives the door relay (PC/SC readers)"},
    {"relay_line", "DTR", "the line of relay_device that drives the relay: DTR or RTS"},
    {"relay_stretch", "none (factor 3.0)", "multiplies the built-in relay factor 3.0"},
    {"remote_listen", "opendoor<door_id>", "notification channel that opens the door"},
    {"unwelcome_prompt", "NO ACCESS", "prompt while the door is locked"},
    {"reader_prompt", "PRESENT CARD", "prompt while the door is active"},
    {"welcome_prompt", "WELCOME", "prompt while the door is unlocked"},
    {"no_nightrun", "not set", "when true, the periodic SELECT nightrun(); is skipped"},
    {"sql_validate", "none (required)", "the database function that decides a swipe"},
    {"database_local", "FALSE", "boolean passed as the third argument of sql_validate"},
    {"sql_processlog", "swipe_processlog", "the database function called after each validation"},
    {"db_host, db_port, db_name", "libpq defaults", "the local database"},
    {"db_username, db_password", "libpq defaults", "the local database's login"},
    {"db_opts", "none", "shown in the connection diagnostics only"},
    {"remote_db_host", "none", "a remote database for cards the local one does not know"},
    {"remote_db_port, remote_db_name", "libpq defaults", "the remote database"},
    {"remote_db_username, remote_db_password", "libpq defaults", "the remote database's login"},
    {"remote_db_opts", "none", "read with the remote settings; not part of the connection"},
    {"status_file", "status.<port>.txt", "the one-line health file; none turns it off"},
    {"debug_level", "0", "log debug lines up to this level (errors always)"},
    {"log_file", "standard error", "append the log to this file"},
};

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
  for (const Setting &s : settings_help)
    std::printf("  %s\n      %s; default: %s\n", s.key, s.meaning, s.fallback);
  std::printf("\n  --help      this text\n  --version   the version\n");
}

// Every key the door reads: those of its settings table.
std::vector<std::string> known_keys()
{
  std::vector<std::string> keys;
  for (const Setting &s : settings_help)
    platform::add_listed_keys(s.key, keys);
  return keys;
}

void break_handler(int) { server_running = 0; }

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

// The door's run: 0 after an orderly stop. What start-up cannot work with
// (a setting, a reader that cannot be opened or set up) ends the program
// with status 1.
int submain(Door &door, int argc, char **argv, int &exit_status)
{
  qc_init(argc, argv);
  quill::warn_unknown_settings(known_keys());
  if (std::optional<std::string> bad = check_swipe_settings())
    refuse(1, {*bad});
  door.status.open(qcconfig_getvalue("mifare_device"));

  std::variant<ReaderSettings, std::string> reader_settings = read_reader_settings(qcconfig_getvalue);
  if (const std::string *bad = std::get_if<std::string>(&reader_settings))
    refuse(1, {*bad});
  SetupResult setup = door.reader.mifare_setup(std::get<ReaderSettings>(std::move(reader_settings)));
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
  door.setup();
  platform::on_stop_signals(break_handler);

  exit_status = door.run();
  if (door.reader.fault && !door.reader.fault->message.empty())
    QERROR("%s", door.reader.fault->message.c_str());
  mem_display();
  qc_cleanup();
  std::printf("DONE!!\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (platform::answered_help_or_version(argc, argv, "entravo", VELMORA_VERSION, print_help))
    return 0;
  // A Qt application only when a display is there: a door computer may be
  // headless. It outlives the tray, which outlives the door's loop.
  TrayApplication gui("entravo");
  Door door;
  TrayIcon tray(TrayVariant::entravo, [&door] {
    const std::optional<std::string> &shown = door.reader.reader_display;
    return AboutText(qcconfig_getvalue("door_id"), door.doormode, door.reader.successes,
                     shown ? shown->c_str() : nullptr);
  });
  QObject::connect(&tray, &TrayIcon::exitRequested, [] { server_running = 0; });
  door.display = {[&tray] { return tray.wake_fds(); }, [&tray] { tray.pump(); }};
  std::fflush(nullptr);
  int exit_status = 0;
  submain(door, argc, argv, exit_status);
  tray.OnClose();
  return exit_status;
}
