// The launcher's windows, with a display: the program manager and the
// settings window behind the tray menu (made when first needed), the
// connection monitor's notices and its hidden diagnostic log. main owns one
// beside its Launcher; a test makes its own.
//
//   Launcher launcher(options);
//   LauncherWindows windows(launcher);
//   launcher.start();
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

#include "notice_window.h"
#include "program_manager_window.h"
#include "settings_window.h"

class Launcher;

class LauncherWindows : public QObject {
  Q_OBJECT

 public:
  explicit LauncherWindows(Launcher &launcher, QObject *parent = nullptr);
  ~LauncherWindows() override;

  // The windows, made on first use.
  ProgramManagerWindow *programManager();
  SettingsWindow *settings();
  // The window shown the way the tray menu shows it.
  void showProgramManager();
  void showSettings();

  // The connection monitor's notices open now, oldest first, and its log.
  QList<NoticeWindow *> notices() const;
  DebugLogWindow *debugWindow() const { return debug_.get(); }

 private:
  Launcher &launcher_;
  std::unique_ptr<ProgramManagerWindow> manager_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<DebugLogWindow> debug_;
  QList<QPointer<NoticeWindow>> notices_;
};
