// The launcher's life: start-up, running, and the way out, as one object
// owned by main (or a test). Its phase says where it is:
//
//   created ─▶ starting ─▶ running ─▶ ending ─▶ ended
//                 │  ▲
//                 ▼  │ (OK or Cancel)
//               asking
//
//   starting  start-up's steps: another instance, shell.conf, the database
//             (five quiet tries 5 s apart), an update, the station, the
//             programs. Each step that waits (a retry, another launcher's
//             answer, the database) waits in the event loop, never inside a
//             nested one.
//   asking    start-up cannot go on with these settings: the settings window
//             is open (without a display the launcher ends instead).
//   running   the passes, once a second; notifications; the tray.
//   ending    the programs are asked to stop and given their grace; then the
//             update asked for at exit, if any.
//   ended     ended(status) went out; main ends the program.
//
// enter() is the one place that changes the phase. A stop (a signal, the
// tray's Exit, an answer) moves any phase to ending; questions open then
// are closed unanswered.
//
// Every question is a box whose answer arrives as a signal: nothing waits
// for the user. The supervision pass never runs inside a question, and a
// question never holds a pass: the supervision, the receipts and a stop go on
// while it waits.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "connection_monitor.h"
#include "dialogs.h"
#include "places.h"
#include "printer_targets.h"
#include "processes.h"
#include "quilldb/quilldb.h"
#include "receipt_printer.h"
#include "settings.h"
#include "supervisor.h"
#include "trayicon.h"
#include "updates.h"

enum class Phase { created, starting, asking, running, ending, ended };
const char *phaseName(Phase phase);

// What one instance of the launcher tells another: "I was started again"
// (to the one that runs) and "I carry on, end" (to the newcomer).
inline constexpr int SIGNAL_STARTED_AGAIN = SIGUSR1;
inline constexpr int SIGNAL_CARRY_ON = SIGUSR2;

// The channels the launcher subscribes to while it prints receipts.
inline constexpr const char *NOTIFY_CHANNELS[] = {"shutdown", "poscommands", "test", "launcherlistentest"};

// Where the launcher is and how it behaves; main fills it from the running
// executable, tests from their own folders and clocks.
struct LauncherOptions {
  Edition edition = Edition::launcher;
  bool gui = false;        // a display exists: tray icon and message boxes
  Places places;           // where its files are
  std::string exe_name;    // written as the launcher line of shell.conf
  std::string executable;  // its full path: how another instance is recognised
  Supervisor::Clock clock = [] { return SteadyClock::now(); };
  int pass_interval_ms = 1000;
  int other_instance_wait_ms = 4000;    // for the running instance to answer a second start
  int other_instance_grace_ms = 10000;  // an ending launcher stops its own programs first
  int schema_retry_wait_ms = 5000;
  int kill_grace_ms = 3000;  // SIGTERM to SIGKILL for the programs
  // The installed printers (the system's, or a test's). Called on a thread
  // of its own; a list not given within printers_wait_ms counts as unknown.
  std::function<std::vector<std::string>()> printers = listPrinters;
  int printers_wait_ms = 10000;
  // A receipt printer written to directly, and how soon rows that could not
  // be printed are tried again.
  PrinterTimeouts printer_timeouts;
  int printer_retry_ms = 30000;
  // What Exit and an update end by name, whoever started them.
  std::vector<std::string> named_programs = {"popup", "entravo", "quillfrontend"};
  // The popup notifier's name: ended when the database comes back, so that
  // it subscribes again.
  std::string popup_program = "popup";
};

// The options of the running executable.
LauncherOptions defaultOptions(Edition edition, bool gui);

// Why the settings window is wanted.
enum class SettingsReason {
  startUp,  // start-up cannot go on: OK or Cancel start it again
  printer,  // the receipt printer's question was answered Yes
};

class Launcher : public QObject {
  Q_OBJECT

 public:
  explicit Launcher(LauncherOptions options, QObject *parent = nullptr);
  ~Launcher() override;

  // Start-up (created or asking): its steps follow from the event loop.
  void start();

  // SIGINT, SIGTERM, SIGHUP: end in order, whatever is going on.
  void requestStop();
  // The tray's Exit: ends the named programs by name, then the launcher.
  void exitFromTray();

  // SIGNAL_STARTED_AGAIN: the launcher was started again. This one carries
  // on: it tells every newer instance to end and (VelmoraLauncher) shows the
  // front end again when it had ended or was left alone. Also looked for
  // every eleventh supervision step.
  void anotherLauncherStarted();
  // SIGNAL_CARRY_ON from `sender`: when that is a running, older instance of
  // this launcher, this one ends in order (status 0); anyone else is ignored.
  void olderLauncherCarriesOn(pid_t sender);

  // One whole pass: the supervision step, the subscriptions renewed now and
  // then. The pass timer runs it once a second while running.
  void pass();

  // The settings window's outcome: saved (with the settings now in the
  // file), cancelled, or closed by its window's X.
  void settingsSaved(const LauncherSettings &saved);
  void settingsCancelled();
  void settingsClosed();

  // The program manager's Run and Stop, and its Add.
  void runProgram(std::size_t index);
  void stopProgram(std::size_t index);
  void addProgram(std::function<void(bool added)> then);
  // Writes program i's fields to its row (every field; the front-end slot's
  // executable stays the row's own).
  void saveProgram(std::size_t index);

  Phase phase() const { return phase_; }
  bool running() const { return phase_ == Phase::running; }
  bool hasEnded() const { return phase_ == Phase::ended; }
  int exitStatus() const { return exit_status_; }

  // State for the other parts and for tests.
  const LauncherOptions &options() const { return options_; }
  const LauncherSettings &settings() const { return settings_; }
  const Places &places() const { return options_.places; }
  Supervisor &supervisor() { return supervisor_; }
  ReceiptPrinter &receipts() { return receipts_; }
  ConnectionMonitor &monitor() { return monitor_; }
  Updates &updates() { return updates_; }
  Dialogs &dialogs() { return dialogs_; }
  ProcessKiller &killer() { return killer_; }
  TrayIcon *tray() { return tray_.get(); }
  quilldb::Notifications *notifications() { return notifications_.get(); }
  bool escposEnabled() const { return receipts_.enabled(); }
  bool keepOpen() const { return supervisor_.keptOpen(); }
  bool updateAtExit() const { return update_at_exit_; }
  bool exitVisible() const { return exit_visible_; }
  std::string shellConfPath() const { return places().shellConf(); }

  // A line for the launcher's log: standard error, its log file, logLine.
  void log(const std::string &line);

 signals:
  void phaseChanged(Phase phase);
  void settingsWanted(SettingsReason why);
  void settingsClose();
  void programOutput(int index);
  void programEnded(int index);
  void programStarted(int index);
  void programStopped(int index);
  void failingChanged();
  void ended(int status);
  void logLine(const QString &line);

 private:
  // The one place where the phase changes.
  void enter(Phase next);
  // Runs fn from the event loop, unless start-up was begun anew (or left)
  // meanwhile: a step of the start-up under way.
  void next(std::function<void()> fn);
  bool stale(unsigned generation) const { return generation != generation_ || phase_ != Phase::starting; }

  // Start-up's steps, in order.
  void meetOtherInstances();
  void waitForOlderInstance(pid_t older, int waited_ms, bool asked);
  void takeOver(pid_t older);
  void readSettings();
  void checkDatabase(int attempt);
  void applyUpdate();
  void setUpTheStation();
  void loadPrograms();
  void writeTheRunFile();
  void beginRunning();
  // Start-up cannot go on with these settings; `why` says what is wrong.
  void wantSettings(const std::string &why = {});

  // The receipt printer of this run, decided once the programs run.
  void decidePrinter();
  void printerFound(const std::vector<std::string> &installed);
  void enablePrinting();
  void disablePrinting();

  // Answers to the questions of a running launcher.
  void askAboutFrontEnd();
  void askAboutShutdown();
  void keepSupportingProgramsOpen();
  void notified(const QString &channel);

  void showFrontEndAgain();
  void setExitVisible(bool visible);
  void showFailing();
  // Ends the launcher in order: the programs, the update asked for, the
  // rest. `update` runs the update asked for at exit.
  void stop(const std::string &why, int status = 0);
  void ending();
  void end(int status);

  LauncherOptions options_;
  Phase phase_ = Phase::created;
  unsigned generation_ = 0;  // counts start-ups: a step of an old one does nothing
  LauncherSettings settings_;
  Dialogs dialogs_;
  ProcessKiller killer_;
  Supervisor supervisor_;
  ReceiptPrinter receipts_;
  ConnectionMonitor monitor_;
  Updates updates_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<quilldb::Notifications> notifications_;
  // The program manager's edits, written in the order they are made.
  std::unique_ptr<pgconn::QtConnection> edits_;
  QTimer pass_timer_;
  FILE *log_file_ = nullptr;

  bool after_cancel_ = false;   // start-up runs again after the settings' Cancel
  bool printer_asked_ = false;  // the settings window was opened for the printer
  bool asking_front_end_ = false;
  bool asking_shutdown_ = false;
  bool notifications_were_up_ = true;
  bool update_at_exit_ = false;
  bool exit_visible_ = true;
  bool run_file_written_ = false;
  int supervision_counter_ = 0;
  int listen_counter_ = 0;
  int exit_status_ = 0;
};

Q_DECLARE_METATYPE(SettingsReason)
