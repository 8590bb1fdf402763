// Entravo, the door controller: one process per door. Reads member cards on
// the door's reader, asks the database whether each may pass, plays the
// answer on the reader and opens the door on a database notification.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "cache.h"
#include "db.h"
#include "mifare/mifare.h"
#include "platform/clock.h"
#include "player.h"
#include "quill/qc.h"
#include "quill/quill.hpp"
#include "runstate.h"
#include "status.h"
#include "swipe.h"
#include "trayicon.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

// The default channel ("opendoor" + door_id) when remote_listen is not set.
char *tmplisten = nullptr;
// The channel the door listens on; NULL means none.
const char *notify_listen = nullptr;

struct Setting {
  const char *key, *fallback, *meaning;
};

const Setting settings_help[] = {
    {"door_id", "none", "the door's id in table door; part of the default channel"},
    {"mifare_device", "none (required)", "the reader's serial port, or :scan: or :report:"},
    {"mifare_devicetype", "HY805", "reader family and card-number form"},
    {"baudrate", "the family's speed", "line speed, optionally followed by the Wiegand boundary"},
    {"ascii_transcode", "none", "10H, 8H or 6H: hexadecimal card numbers of text readers"},
    {"dtrrts", "by family", "DTR/RTS pattern of line-driven relays and lamps"},
    {"munge_format", "ASC-%010I64u", "identifier format of transcoded numbers"},
    {"ascii_format", "ASC-%s", "identifier format of plain text readers"},
    {"weigand_format", "W%02d-%010I64u", "identifier format of Wiegand cards (or MX6, MX8)"},
    {"mifare_scan_ports", "/dev/ttyS* /dev/ttyUSB* /dev/ttyACM*", "ports tried by :scan: and :report:"},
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
    {"status_file", "status.<port>.txt", "the one-line health file; none turns it off"},
    {"debug_level", "0", "log debug lines up to this level (errors always)"},
    {"log_file", "standard error", "append the log to this file"},
};

void print_help(const char *prog)
{
  std::printf("usage: %s [-v key=value]...\n\n"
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

void break_handler(int) { server_running = 0; }

void install_break_handler()
{
  struct sigaction sa {};
  sa.sa_handler = break_handler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in progress ends at once.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
}

// The prompt of each door mode and where it starts on the display.
struct Prompts {
  std::string msg[3];
  int mpos[3];

  Prompts()
  {
    const char *keys[3] = {"unwelcome_prompt", "reader_prompt", "welcome_prompt"};
    const char *fallbacks[3] = {"NO ACCESS", "PRESENT CARD", "WELCOME"};
    for (int i = 0; i < 3; ++i) {
      msg[i] = quill::get_or(keys[i], fallbacks[i]);
      int len = static_cast<int>(msg[i].size());
      mpos[i] = 62 - 4 * (len < 15 ? len : 15);
    }
  }
  void show(int mode) const
  {
    if (mode < 0 || mode > 2)
      mode = 1;
    mifare_displaybig(mpos[mode], msg[mode].c_str());
  }
};

// The database side of start-up. 1 when the door's mode could not be read.
int setup()
{
  createCache(qcconfig_getvalue("mifare_device"));

  // "%f" also reads "nan" and "inf", which make every relay time and door
  // wait meaningless, and a factor of 0 or less makes every relay time 0,
  // which the reader takes as "no limit": the door would stay open. Like any
  // other value that is not a number, these leave the built-in factor alone.
  float factor = 0;
  if (const char *v = qcconfig_getvalue("relay_stretch");
      v && std::sscanf(v, "%f", &factor) == 1 && std::isfinite(relay_stretch * factor) && factor > 0)
    relay_stretch *= factor;
  else if (v)
    QERROR("relay_stretch \"%s\" is not a usable number; the relay factor stays %.1f", v, relay_stretch);

  notify_listen = qcconfig_getvalue("remote_listen");
  if (!notify_listen) {
    const char *door = qcconfig_getvalue("door_id");
    tmplisten = mem_strdup_printf("opendoor%s", door ? door : "(null)");
    notify_listen = tmplisten;
  }
  if (notify_listen)
    db_notify_listen(notify_listen);
  return getdoorstatus() < 0 ? 1 : 0;
}

// A notification on the door's channel opens the door; "DELTA" (the door's
// mode changed) only brings the relay to the new mode's rest state.
int remote_open_door(const char *why)
{
  if (std::strcmp(why, "DELTA") == 0) {
    mifare_relay_backlight(stretched(11, relay_stretch, kDayTenths), "*");
    return 0;
  }
  if (doormode == 0)
    doormode = 1;  // a locked door's relay would never close
  std::printf("\n OPEN DOOR! \n\n");
  std::fflush(stdout);
  mifare_relay_backlight(stretched(11, relay_stretch, kDayTenths), "+rb");
  mifare_displaybig(6, "    ENTER    ");
  int st = getdoorstatus();
  mifare_waitforinput(stretched(500, relay_stretch, kDayMs));
  mifare_waitforinput(stretched(500, relay_stretch, kDayMs));
  return st < 0 ? 1 : 0;
}

void wire_hooks(TrayIcon &tray)
{
  mifare_set_notify_source(db_check_notify);
  mifare_set_db_socket(db_socket);
  mifare_set_event_pump([&tray] { tray.pump(); });
}

int submain(int argc, char **argv, TrayIcon &tray)
{
  qc_init(argc, argv);
  if (std::optional<std::string> bad = check_swipe_settings()) {
    std::fprintf(stderr, "%s: %s\n", qc_progname(), bad->c_str());
    QERROR("%s", bad->c_str());
    std::exit(1);
  }
  status_open(qcconfig_getvalue("mifare_device"));
  wire_hooks(tray);

  if (mifare_setup() != 0) {
    QERROR("unable to initialise reader");
    return 1;
  }
  setup();
  install_break_handler();

  Prompts prompts;
  const char *door = qcconfig_getvalue("door_id");
  mifare_displaystr(0, 0, "Door_id:");
  mifare_displaystr(0, 64, door ? door : "");
  mifare_relay_backlight(0, "*");
  mifare_beep(200);
  mifare_noisecount = 0;
  int timer_count = 3000;
  int maint_count = 100;
  int disconnect_count = 0;
  prompts.show(doormode);

  while (server_running) {
    tray.pump();
    mifare_response *resp = nullptr;
    int stx = mifare_waitforinput(100);
    if (stx) {
      resp = mifare_get_response(0, -1);
      QDEBUG(99, "R=%p\n", static_cast<void *>(resp));
    }
    if (stx && resp) {
      QDEBUG(99, "MAIN %p : cmd=0x%02x / st=0x%02x\n", static_cast<void *>(resp), resp->cmd,
             resp->status);
      if (resp->status != 0) {
        if (resp->cmd != mifare_seecard_cmd)
          mifare_perror(resp);
        mem_free(resp);
      } else if (resp->cmd == mifare_seecard_cmd) {
        char *name = mifare_getcardid(resp);
        if (name) {
          if (std::strncmp(name, "Mx000000", 8) == 0) {
            std::printf("Card is not clearly presented and reader is unable to finish read. (%s)\n",
                        name);
            std::fflush(stdout);
            mem_free(name);
            continue;
          }
          mifare_relay_backlight(100, "*+b");
          disconnect_count = 30;
          if (std::strncmp(name, "N_", 2) == 0)
            remote_open_door(name + 2);
          else
            swipe(name);
          while (server_running && mifare_card_still_here(name))
            platform::sleep_ms(100);
          if (!mifare_different_card(name))
            mifare_displayclr();
          prompts.show(doormode);
          mem_free(name);
        }
      } else {
        mem_free(resp);
      }
    } else if (disconnect_count > 0) {
      if (--disconnect_count == 0 && !notify_listen)
        disConnectDB();
    }

    if (++timer_count > 3599 || mifare_noisecount > 40) {
      timer_count = 0;
      mifare_noisecount = 0;
      mifare_setclock(std::time(nullptr));
      mifare_displayclr();
      prompts.show(doormode);
      if (notify_listen && reConnectDB() != 0) {
        // The database is gone for good: end at once so that the launcher
        // starts the door controller afresh.
        std::fflush(nullptr);
        _exit(1);
      }
    }
    if (maint_count <= 29 && disconnect_count <= maint_count)
      disconnect_count = maint_count + 1;
    --maint_count;
    if (disconnect_count + maint_count < 0) {
      maint_count = 3600;
      if (mem_IsFalse(qcconfig_getvalue("no_nightrun")))
        dbexec("SELECT nightrun();");
    }
  }

  while (mifare_response *left = mifare_get_response(0, -1))
    mem_free(left);
  mifare_displayclr();
  disConnectDB();
  prompts.show(0);
  // The reader goes on showing the locked prompt by itself; the copy kept for
  // the status window has no reader any more, and the memory report below
  // would count it as live.
  mem_free(reader_display);
  reader_display = nullptr;
  setStatus(STATUS_BOTH, -1);
  freeCache();
  mem_free(tmplisten);
  tmplisten = nullptr;
  mem_display();
  qc_cleanup();
  std::printf("DONE!!\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      print_help(argv[0]);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("entravo %s\n", VELMORA_VERSION);
      return 0;
    }
  }
  // A Qt application only when a display is there: a door computer may be
  // headless. It outlives the tray.
  TrayApplication gui("entravo");
  TrayIcon tray(TrayVariant::entravo, [] {
    return AboutText(qcconfig_getvalue("door_id"), doormode, successes, reader_display);
  });
  QObject::connect(&tray, &TrayIcon::exitRequested, [] { server_running = 0; });
  std::fflush(nullptr);
  submain(argc, argv, tray);
  tray.OnClose();
  return 0;
}
