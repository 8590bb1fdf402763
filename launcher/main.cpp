// VelmoraLauncher (and, built with VELMORA_SIDECAR, VelmoraSidecar): the
// workstation launcher. Takes no arguments but --help and --version:
// everything comes from shell.conf (beside it, or in ~/.config/velmora), from
// the database and from its tray menu.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <vector>

#include "background.h"
#include "launcher.h"
#include "platform/program.h"
#include "trayicon.h"  // DisplayAvailable
#include "windows.h"

namespace {

#ifdef VELMORA_SIDECAR
constexpr Edition kEdition = Edition::sidecar;
constexpr const char *kProgram = "VelmoraSidecar";
constexpr const char *kWhat =
    "The workstation launcher of a station without the front end: starts the\n"
    "programs that the database lists for this station (the door controller,\n"
    "the popup notifier), starts again those that fail and ends them at Exit;\n"
    "prints receipts. It never starts the front end.\n";
#else
constexpr Edition kEdition = Edition::launcher;
constexpr const char *kProgram = "VelmoraLauncher";
constexpr const char *kWhat =
    "The workstation launcher: starts the front end and the programs that the\n"
    "database lists for this station (the door controller, the popup\n"
    "notifier), starts again those that fail and ends them at Exit; prints\n"
    "receipts.\n";
#endif

void print_help(const char *argv0)
{
  std::printf("usage: %s\n\n%s\n", argv0, kWhat);
  std::printf(
      "It runs in the tray (without a display: headless, its messages on standard\n"
      "error) and takes no arguments. Its settings are shell.conf in its own\n"
      "folder, or else in ~/.config/velmora (made at the first start from the\n"
      "front end's quillfrontend.conf or velmora.conf, or asked for):\n\n"
      "  db_host, db_name, db_username, db_password   the database (PGPORT for\n"
      "                                               another port than 5432)\n"
      "  esc_printer         receipt printer: a CUPS queue, socket://host:port, a\n"
      "                      device, or none\n"
      "  stationid           this workstation's station, added at the first start\n"
      "  db_username_admin, db_password_admin, launcher\n\n"
      "Started again while it runs, the running launcher carries on%s.\n\n"
      "  --help      this text\n"
      "  --version   the version\n",
      kEdition == Edition::launcher ? "\nand shows the front end again" : "");
}

}  // namespace

int main(int argc, char **argv)
{
  // Answered before anything else: no file is written, no database reached.
  if (platform::answered_help_or_version(argc, argv, kProgram, VELMORA_VERSION, print_help))
    return 0;

  // SIGINT, SIGTERM and SIGHUP end the launcher in order; SIGNAL_STARTED_AGAIN
  // and SIGNAL_CARRY_ON come from other instances of it. They are blocked
  // before Qt starts any thread and read from a descriptor in the event
  // loop, so no handler runs in the middle of anything (children get them
  // unblocked again; see SupervisedProgram).
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stops, sig);
  sigset_t handled = stops;
  sigaddset(&handled, SIGNAL_STARTED_AGAIN);
  sigaddset(&handled, SIGNAL_CARRY_ON);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  const int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  // A log reader that went away (a closed terminal, the demo's printer) must
  // not end the launcher in the middle of a line; its children get the
  // default back.
  signal(SIGPIPE, SIG_IGN);

  // Without a display (no X server to talk to) the launcher still supervises;
  // its messages then go to standard error.
  const bool gui = DisplayAvailable();
  std::unique_ptr<QCoreApplication> app;
  if (gui) {
    app = std::make_unique<QApplication>(argc, argv);
    // The tray is not a window: closing a message box ends nothing.
    QApplication::setQuitOnLastWindowClosed(false);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  // What the toolkit took (-display, -platform ...) is gone by now; anything
  // left is a mistake that must not start a whole station.
  if (const QStringList args = QCoreApplication::arguments(); args.size() > 1) {
    std::fprintf(stderr, "%s: unknown argument \"%s\": it takes none (see --help)\n", kProgram,
                 args[1].toLocal8Bit().constData());
    return 2;
  }

  Launcher launcher(defaultOptions(kEdition, gui));
  // The windows behind the tray, with a display.
  std::unique_ptr<LauncherWindows> windows;
  if (gui)
    windows = std::make_unique<LauncherWindows>(launcher);
  QObject::connect(&launcher, &Launcher::ended, app.get(), [](int status) { QCoreApplication::exit(status); });

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (signal_fd >= 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(signal_fd, QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, &launcher, [&launcher, signal_fd] {
      // Everything pending first: a stop outweighs what came with it.
      bool stop = false;
      bool started_again = false;
      std::vector<pid_t> carry_on;
      signalfd_siginfo info{};
      while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (static_cast<int>(info.ssi_signo) == SIGNAL_STARTED_AGAIN)
          started_again = true;
        else if (static_cast<int>(info.ssi_signo) == SIGNAL_CARRY_ON)
          carry_on.push_back(static_cast<pid_t>(info.ssi_pid));
        else
          stop = true;
      }
      if (stop)
        return launcher.requestStop();
      for (pid_t sender : carry_on)
        launcher.olderLauncherCarriesOn(sender);
      if (started_again)
        launcher.anotherLauncherStarted();
    });
  } else {
    // The instance signals stay blocked: never delivered, never fatal.
    launcher.log("cannot watch for signals; Ctrl+C ends the launcher without its exit path");
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }

  launcher.start();
  const int status = app->exec();
  signal_notifier.reset();
  if (signal_fd >= 0)
    close(signal_fd);
  // A CUPS call that hangs holds its thread for as long as the scheduler
  // hangs: the launcher does not wait for it.
  if (background::running() > 0) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
