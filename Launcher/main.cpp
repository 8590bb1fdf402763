// VelmoraLauncher (and, built with VELMORA_SIDECAR, VelmoraSidecar): the
// workstation launcher. Takes no arguments: everything comes from shell.conf
// in its own folder, from the database and from its tray menu.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>

#include "trayicon.h"  // DisplayAvailable
#include "vbMain.h"
#include "vbParts.h"

#ifdef VELMORA_SIDECAR
constexpr Edition kEdition = Edition::sidecar;
#else
constexpr Edition kEdition = Edition::launcher;
#endif

int main(int argc, char **argv)
{
  // SIGINT, SIGTERM and SIGHUP end the launcher in order. They are blocked
  // before Qt starts any thread and read from a descriptor in the event
  // loop, so no handler runs in the middle of anything (children get them
  // unblocked again; see clsProcess).
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int stop_fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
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

  Launcher launcher(defaultOptions(kEdition, gui));
  // Receipts, the connection monitor, updates and the windows.
  LauncherParts parts(launcher);
  QObject::connect(&launcher, &Launcher::ended, app.get(), [](int status) { QCoreApplication::exit(status); });

  std::unique_ptr<QSocketNotifier> stop_notifier;
  if (stop_fd >= 0) {
    stop_notifier = std::make_unique<QSocketNotifier>(stop_fd, QSocketNotifier::Read);
    QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, &launcher, [&launcher, stop_fd] {
      signalfd_siginfo info{};
      while (read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      launcher.requestStop();
    });
  } else {
    launcher.log("cannot watch for stop signals; Ctrl+C ends the launcher without its exit path");
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }

  launcher.launcherMain();
  const int status = launcher.hasEnded() ? launcher.exitStatus() : app->exec();
  stop_notifier.reset();
  if (stop_fd >= 0)
    close(stop_fd);
  return status;
}
