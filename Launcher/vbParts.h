// The launcher's parts around its core, wired to it: receipt printing, the
// connection monitor, updates and, with a display, the program manager and
// settings windows (made when first needed) behind the tray menu. main owns
// one beside its Launcher; a test makes its own.
//
//   Launcher launcher(options);
//   LauncherParts parts(launcher);
//   launcher.launcherMain();
#pragma once

#include <QObject>

#include <memory>

#include "Form1.h"
#include "frmConfig.h"
#include "vbEscpos.h"
#include "vbMonitor.h"
#include "vbUpdate.h"

class Launcher;

class LauncherParts : public QObject {
  Q_OBJECT

 public:
  explicit LauncherParts(Launcher &launcher, QObject *parent = nullptr);
  ~LauncherParts() override;

  vbEscpos escpos;
  ConnectionMonitor monitor;
  vbUpdate updates;

  // The windows, made on first use; nullptr without a display.
  Form1 *programManager();
  frmConfig *settings();
  // The window shown the way the tray menu shows it.
  void showProgramManager();
  void showSettings();

 private:
  Launcher &launcher_;
  std::unique_ptr<Form1> form1_;
  std::unique_ptr<frmConfig> config_;
};
