// The launcher's parts around its core, wired to it: receipt printing, the
// connection monitor, updates and, with a display, the program manager and
// settings windows (made when first needed) behind the tray menu. main owns
// one beside its Launcher; a test makes its own.
//
//   Launcher launcher(options);
//   LauncherWindows parts(launcher);
//   launcher.launcherMain();
#pragma once

#include <QObject>

#include <memory>

#include "program_manager_window.h"
#include "settings_window.h"
#include "receipt_printer.h"
#include "connection_monitor.h"
#include "updates.h"

class Launcher;

class LauncherWindows : public QObject {
  Q_OBJECT

 public:
  explicit LauncherWindows(Launcher &launcher, QObject *parent = nullptr);
  ~LauncherWindows() override;

  ReceiptPrinter escpos;
  ConnectionMonitor monitor;
  Updates updates;

  // The windows, made on first use; nullptr without a display.
  ProgramManagerWindow *programManager();
  SettingsWindow *settings();
  // The window shown the way the tray menu shows it.
  void showProgramManager();
  void showSettings();

 private:
  Launcher &launcher_;
  std::unique_ptr<ProgramManagerWindow> form1_;
  std::unique_ptr<SettingsWindow> config_;
};
