#include "windows.h"

#include "launcher.h"

LauncherWindows::LauncherWindows(Launcher &launcher, QObject *parent)
    : QObject(parent), escpos(launcher), monitor(launcher), updates(launcher), launcher_(launcher)
{
  connect(&launcher, &Launcher::connectionTestDue, this, [this] { monitor.testConnection(); });
  connect(&launcher, &Launcher::posCommandsNotified, this, [this] { escpos.printPosCommands(); });
  connect(&launcher, &Launcher::updateDue, this, [this] { updates.runUpdate(); });
  if (!launcher.options().gui)
    return;

  // The windows: without a display nothing can show them, and start-up that
  // cannot go on ends the launcher with a word on standard error instead.
  connect(&launcher, &Launcher::settingsWanted, this, [this] { showSettings(); });
  connect(&launcher, &Launcher::settingsClose, this, [this] {
    if (config_)
      config_->hide();
  });
  connect(&launcher, &Launcher::programOutput, this, [this](int i) {
    if (form1_)
      form1_->programOutput(i);
  });
  connect(&launcher, &Launcher::programEnded, this, [this](int i) {
    if (form1_)
      form1_->programEnded(i);
  });
  if (TrayIcon *tray = launcher.tray()) {
    // Menu items act between passes, like Exit.
    connect(tray, &TrayIcon::manageRequested, this,
            [this] { launcher_.runBetweenPasses([this] { showProgramManager(); }); });
    connect(tray, &TrayIcon::settingsRequested, this,
            [this] { launcher_.runBetweenPasses([this] { showSettings(); }); });
    connect(tray, &TrayIcon::updateRequested, this,
            [this] { launcher_.runBetweenPasses([this] { updates.requestUpdate(); }); });
  }
}

LauncherWindows::~LauncherWindows() = default;

ProgramManagerWindow *LauncherWindows::programManager()
{
  if (!form1_ && launcher_.options().gui)
    form1_ = std::make_unique<ProgramManagerWindow>(launcher_);
  return form1_.get();
}

SettingsWindow *LauncherWindows::settings()
{
  if (!config_ && launcher_.options().gui)
    config_ = std::make_unique<SettingsWindow>(launcher_, escpos);
  return config_.get();
}

void LauncherWindows::showProgramManager()
{
  ProgramManagerWindow *f = programManager();
  if (f == nullptr)
    return;
  // A list loaded anew since (start-up ran again) is shown anew.
  if (f->lstPrograms->count() != static_cast<int>(launcher_.programs().size()))
    f->form_reload();
  f->show();
  f->raise();
  f->activateWindow();
}

void LauncherWindows::showSettings()
{
  SettingsWindow *f = settings();
  if (f == nullptr)
    return;
  f->show();
  f->raise();
  f->activateWindow();
  f->load();
}
