// The launcher itself: start-up (launcherMain), the once-a-second pass that
// supervises the station's programs, and the way out. One Launcher object,
// owned by main, holds the whole state; the other launcher parts reach it
// through its signals and accessors:
//
//   connectionTestDue    the connection monitor's test is due (testConnection)
//   settingsWanted       start-up cannot go on: show the settings window
//   settingsClose        start-up begins: close the settings window
//   posCommandsNotified  receipts are queued for this station (printPosCommands);
//                        the notification connection is watched from the
//                        event loop, so a receipt prints as soon as it is
//                        announced, between passes
//   programOutput(i)     program i wrote something (the program manager)
//   programEnded(i)      program i has ended (the program manager)
//   updateDue            at start-up and, when asked for, at the end: runUpdate
//   ended(status)        the launcher is done; main ends the program
//
// One launcher runs per desktop. A second start of the same file tells the
// one that runs (SIGNAL_STARTED_AGAIN); that one carries on, tells the
// newcomer to end (SIGNAL_CARRY_ON) and, in VelmoraLauncher, shows the front
// end again. A launcher that does not answer is ended by the newcomer, which
// then takes over.
//
// Everything runs on one thread. A pass never runs while a handler runs and
// handlers queued with runBetweenPasses never run inside a pass, even when a
// message box of the pass lets events through.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "trayicon.h"
#include "quilldb/quilldb.h"
#include "settings.h"
#include "dialogs.h"
#include "receipt_printer.h"
#include "processes.h"
#include "supervisor.h"

// The two builds of the same sources: VelmoraSidecar never starts the front end.
enum class Edition { launcher, sidecar };

// checkSchema's answers besides the failure numbers below.
inline constexpr int SCHEMA_OK = 0;
inline constexpr int SCHEMA_TOO_OLD = 1;
inline constexpr int SCHEMA_NO_CONNECTION = 2;  // the database could not be opened
inline constexpr int SCHEMA_QUERY_FAILED = 3;   // it answered the query with an error

// The oldest schema the launcher works with.
inline constexpr int MIN_SCHEMA_VERSION = 90;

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
  std::string app_path;    // the launcher's folder, ending in "/"
  std::string exe_name;    // written as the launcher line of shell.conf
  std::string executable;  // its full path: how another instance is recognised
  std::function<SteadyClock::time_point()> clock = [] { return SteadyClock::now(); };
  int pass_interval_ms = 1000;
  int other_instance_wait_ms = 4000;    // for the running instance to answer a second start
  int other_instance_grace_ms = 10000;  // an ending launcher stops its own programs first
  int schema_retry_wait_ms = 5000;
  int kill_grace_ms = 3000;  // SIGTERM to SIGKILL for the programs
  // The installed printers (the system's, or a test's).
  std::function<std::vector<std::string>()> printers = listPrinters;
  // What Exit and an update end by name, whoever started them.
  std::vector<std::string> named_programs = {"popup", "entravo", "quillfrontend"};
  // The popup notifier's name: ended when the database comes back, so that
  // it subscribes again.
  std::string popup_program = "popup";
  // A receipt printer written to directly.
  PrinterTimeouts printer_timeouts;
};

// The options of the running executable.
LauncherOptions defaultOptions(Edition edition, bool gui);

class Launcher : public QObject {
  Q_OBJECT

 public:
  explicit Launcher(LauncherOptions options, QObject *parent = nullptr);
  ~Launcher() override;

  // Start-up: single instance, shell.conf, the database, the station, the
  // programs, the tray; then the passes run from the event loop. Ends early
  // (settingsWanted) when start-up cannot go on. Runs only while the passes
  // do not.
  void launcherMain();

  // One supervision step (what a pass runs).
  void supervise();
  // One whole pass: supervise, renew the subscriptions now and then, run the
  // queued handlers, end when the running flag was cleared.
  void runPass();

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

  // Runs fn now, or right after the current pass or start-up.
  void runBetweenPasses(std::function<void()> fn);

  // checkSchema: SCHEMA_OK, SCHEMA_TOO_OLD (and the warning is shown), or a
  // failure number (its description shown under "Error connecting to
  // database" when report is set).
  int checkSchema(const LauncherConfig &config, bool report);

  // Station set-up: a new station id when there is none (appended to
  // shell.conf), the template rows copied for a station without rows. False
  // (after the message) when it failed; the launcher has ended then.
  bool setupStation();

  // Loads the station's programs and starts those that run on start, then
  // the front end (VelmoraLauncher).
  void loadPrograms();

  // Writes the run file that starts the front end; false (after the
  // message) when it cannot, and the launcher has ended.
  bool writeRunFile();

  // Starts program i of the list by hand (the program manager's Run); false
  // (after the message) when it cannot start.
  bool runProgram(std::size_t index);

  // Ends the launcher at once, without the exit path: stops the programs it
  // started and ends with the status (a failed start-up step, the update
  // script taking over).
  void endNow(int status);

  // Subscribes the notification connection again (opening it again when it
  // broke) and watches its socket; for the connection monitor when the
  // database has come back.
  void renewNotifications();

  // State for the other parts and for tests.
  const LauncherOptions &options() const { return options_; }
  const LauncherConfig &config() const { return config_; }
  std::vector<ManagedProgram> &programs() { return programs_; }
  bool running() const { return running_; }
  bool escposEnabled() const { return escpos_enabled_; }
  bool keepOpen() const { return keep_open_; }
  bool updateAtExit() const { return update_at_exit_; }
  void setUpdateAtExit(bool on) { update_at_exit_ = on; }
  bool databaseWasUp() const { return db_was_up_; }
  void setDatabaseWasUp(bool up) { db_was_up_ = up; }
  bool exitVisible() const { return exit_visible_; }
  quilldb::QuillDb &quilldb() { return quilldb_; }
  quilldb::Handle notifyHandle() const { return notify_handle_; }
  Dialogs &dialogs() { return dialogs_; }
  TrayIcon *tray() { return tray_.get(); }
  ProcessKiller &killer() { return killer_; }
  std::string shellConfPath() const { return options_.app_path + SHELL_CONF; }
  bool hasEnded() const { return ended_; }
  int exitStatus() const { return exit_status_; }

  // A line for the launcher's log (standard error, and logLine).
  void log(const std::string &line);

 signals:
  void connectionTestDue();
  void settingsWanted();
  void settingsClose();
  void posCommandsNotified();
  void programOutput(int index);
  void programEnded(int index);
  void updateDue();
  void ended(int status);
  void logLine(const QString &line);
  void stopping();  // a stop was requested (quits start-up waits)

 private:
  SteadyClock::time_point now() const { return options_.clock(); }
  bool pause(int ms);  // false when a stop came
  void subscribe();
  // Takes every pending notification (the socket has something to read).
  void takeNotifications();
  // Acts on one notification; true when it announced receipts.
  bool handleNotification(const std::string &channel);
  // False when the notification connection has broken (logged, and the
  // monitor asked to test, when it is first seen so).
  bool notificationsUp();
  // Runs work as a pass runs: handlers queued meanwhile, and another pass,
  // wait until it is done; then the queued handlers, and the way out when
  // the running flag was cleared (false then).
  bool asPass(const std::function<void()> &work);
  // Start-up cannot go on with these settings; `why` says what is wrong
  // (missing keys), when known.
  void wantSettings(const std::string &why = {});
  // A second start of an older instance: asks it to carry on and waits for
  // its answer (false: this launcher was told to end, or asked to stop); one
  // that does not answer, or runs a file since replaced, is ended.
  bool meetOlderInstance(pid_t older, bool replaced);
  // The front end back under watch: the one still running, or a new one.
  void showFrontEndAgain();
  void stopBecause(const std::string &why);
  // The receipt printer of this run, decided at start-up; true when the user
  // wants the settings window instead.
  bool decidePrinterWantsSettings();
  bool startProgram(std::size_t index, const ProgramCommand &command);
  void noteFailedStart(ManagedProgram &program);
  void setExitVisible(bool visible);
  void removeTrayIcon();
  void stopRunning();
  void stopPrograms();
  void exitPath();
  void end(int status);

  LauncherOptions options_;
  LauncherConfig config_;
  Dialogs dialogs_;
  std::unique_ptr<TrayIcon> tray_;
  quilldb::QuillDb quilldb_;
  quilldb::Handle notify_handle_ = 0;
  std::unique_ptr<QSocketNotifier> notify_watch_;  // the notification connection's socket
  ProcessKiller killer_;
  std::vector<ManagedProgram> programs_;
  QTimer pass_timer_;
  std::vector<std::function<void()>> deferred_;

  bool running_ = false;
  bool escpos_enabled_ = false;
  bool db_was_up_ = false;
  bool keep_open_ = false;
  bool update_at_exit_ = false;
  bool exit_visible_ = true;
  bool front_finished_ = false;  // the front end's last output was its end marker
  bool notifications_were_up_ = true;
  int supervision_counter_ = 0;
  int listen_counter_ = 0;

  bool in_startup_ = false;
  bool in_pass_ = false;
  bool stop_requested_ = false;
  bool exiting_ = false;
  bool ended_ = false;
  int exit_status_ = 0;
};
