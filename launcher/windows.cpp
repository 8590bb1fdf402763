/*
 * Connects the launcher's signals to its windows. The program manager and settings windows are
 * built on first use and then kept; until they exist, the events meant for them are dropped. The
 * debug log window exists from the start and is rewritten whole each time the connection monitor's
 * log changes. Each noticed event gets its own notice window, held through guarded pointers so
 * that windows deleted elsewhere turn null instead of dangling.
 */
#include "windows.h"

#include "launcher.h"

LauncherWindows::LauncherWindows(Launcher &launcher, QObject *parent)
    : QObject(parent), launcher_(launcher), debug_(std::make_unique<DebugLogWindow>())
{
  connect(&launcher, &Launcher::settingsWanted, this, [this] { showSettings(); });
  connect(&launcher, &Launcher::settingsClose, this, [this] {
    if (settings_)
      settings_->hide();
  });
  connect(&launcher, &Launcher::programOutput, this, [this](int i) {
    if (manager_)
      manager_->programOutput(i);
  });
  for (auto changed : {&Launcher::programEnded, &Launcher::programStarted, &Launcher::programStopped})
    connect(&launcher, changed, this, [this](int i) {
      if (manager_)
        manager_->programChanged(i);
    });
  connect(&launcher, &Launcher::failingChanged, this, [this] {
    if (manager_)
      manager_->showFailing();
  });
  ConnectionMonitor &monitor = launcher.monitor();
  connect(&monitor, &ConnectionMonitor::logChanged, this,
          [this, &monitor] { debug_->debugText->setPlainText(monitor.debugText()); });
  connect(&monitor, &ConnectionMonitor::noticed, this, [this](const QString &message, int outages) {
    // A window of its own per event, left open without holding anything.
    auto *n = new NoticeWindow(message, outages);
    // Pointers to notice windows already deleted are null by now; pruning them keeps the list from
    // growing with every event.
    notices_.removeAll(nullptr);
    notices_.append(n);
    n->show();
  });
  // Without a tray, none of the three tray requests is connected here.
  if (TrayIcon *tray = launcher.tray()) {
    connect(tray, &TrayIcon::manageRequested, this, [this] { showProgramManager(); });
    connect(tray, &TrayIcon::settingsRequested, this, [this] { showSettings(); });
    connect(tray, &TrayIcon::updateRequested, &launcher.updates(), &Updates::requestUpdate);
  }
}

LauncherWindows::~LauncherWindows()
{
  // Notice windows still open are deleted with this object; those already gone are null, and
  // deleting null does nothing.
  for (const QPointer<NoticeWindow> &n : notices_)
    delete n.data();
}

QList<NoticeWindow *> LauncherWindows::notices() const
{
  QList<NoticeWindow *> open;
  for (const QPointer<NoticeWindow> &n : notices_)
    if (n)
      open.append(n.data());
  return open;
}

ProgramManagerWindow *LauncherWindows::programManager()
{
  if (!manager_)
    manager_ = std::make_unique<ProgramManagerWindow>(launcher_);
  return manager_.get();
}

SettingsWindow *LauncherWindows::settings()
{
  if (!settings_)
    settings_ = std::make_unique<SettingsWindow>(launcher_, launcher_.receipts());
  return settings_.get();
}

void LauncherWindows::showProgramManager()
{
  ProgramManagerWindow *f = programManager();
  // A list loaded anew since (start-up ran again) is shown anew.
  if (f->lstPrograms->count() != static_cast<int>(launcher_.supervisor().size()))
    f->form_reload();
  f->show();
  f->raise();
  f->activateWindow();
}

void LauncherWindows::showSettings()
{
  SettingsWindow *f = settings();
  f->show();
  f->raise();
  f->activateWindow();
  // Loaded on every call, after showing, so a window that is already open is filled again too.
  f->load();
}
