// Start-up, the passes and the way out of the launcher (see launcher.h).
#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDateTime>
#include <QMetaMethod>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "background.h"
#include "database.h"
#include "instances.h"
#include "quilldb/shellconf.h"
#include "run_file.h"
#include "station.h"

namespace {

// The launcher's log file is started afresh beyond this size (the old one
// kept as launcher.log.1): a launcher runs for months.
constexpr long kLogFileLimit = 1024 * 1024;

// How often another launcher is looked at while it is asked to carry on.
constexpr int kInstanceStepMs = 100;

// The log file, appended to and owner-only; nullptr unless it is a regular
// file: a FIFO or a device in its place would hold the launcher on every
// line.
FILE *openLogFile(const std::string &path)
{
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, O_APPEND);  // writes wait again, as a file's do
  FILE *file = ::fdopen(fd, "a");
  if (file == nullptr)
    ::close(fd);
  return file;
}

}  // namespace

const char *phaseName(Phase phase)
{
  switch (phase) {
    case Phase::created:
      return "created";
    case Phase::starting:
      return "starting";
    case Phase::asking:
      return "asking";
    case Phase::running:
      return "running";
    case Phase::ending:
      return "ending";
    case Phase::ended:
      break;
  }
  return "ended";
}

LauncherOptions defaultOptions(Edition edition, bool gui)
{
  LauncherOptions o;
  o.edition = edition;
  o.gui = gui;
  o.places = placesOf(appPath());
  o.exe_name = executableName();
  o.executable = executablePath();
  return o;
}

Launcher::Launcher(LauncherOptions options, QObject *parent)
    : QObject(parent),
      options_(std::move(options)),
      dialogs_(options_.gui),
      killer_(options_.kill_grace_ms),
      supervisor_(options_.edition, options_.clock, options_.kill_grace_ms),
      receipts_(dialogs_, [this](const std::string &line) { log(line); }),
      updates_(dialogs_, killer_, [this](const std::string &line) { log(line); })
{
  qRegisterMetaType<SettingsReason>();
  pass_timer_.setSingleShot(true);
  connect(&pass_timer_, &QTimer::timeout, this, &Launcher::pass);
  receipts_.setTimeouts(options_.printer_timeouts);
  receipts_.setRetryInterval(options_.printer_retry_ms);
  updates_.setPlaces(options_.places);
  updates_.setNamedPrograms(options_.named_programs);
  if (options_.gui) {
    tray_ = std::make_unique<TrayIcon>(TrayVariant::launcher);
    connect(tray_.get(), &TrayIcon::exitRequested, this, &Launcher::exitFromTray);
  }

  // What the supervision sees, told on, and said in the log.
  connect(&supervisor_, &Supervisor::programStarted, this, [this](int i) {
    const SupervisedProgram &p = supervisor_.at(static_cast<std::size_t>(i));
    log("started " + p.commandLine().toStdString() + " (pid " + std::to_string(p.processId()) + ")");
    emit programStarted(i);
  });
  connect(&supervisor_, &Supervisor::startFailed, this, [this](int i, const QString &message, const QString &why) {
    const SupervisedProgram &p = supervisor_.at(static_cast<std::size_t>(i));
    log("cannot start " + p.commandLine().toStdString() + ": " + why.toStdString());
    dialogs_.message(message, LAUNCHER_TITLE, BoxIcon::exclamation);
    emit programStarted(i);  // its state changed all the same
  });
  connect(&supervisor_, &Supervisor::programEnded, this, [this](int i) {
    const SupervisedProgram &p = supervisor_.at(static_cast<std::size_t>(i));
    log("ended: " + p.row.name + " (" + p.row.executable + ")");
    emit programEnded(i);
  });
  connect(&supervisor_, &Supervisor::programStopped, this, [this](int i) {
    const SupervisedProgram &p = supervisor_.at(static_cast<std::size_t>(i));
    log("stopped: " + p.row.name + " (" + p.row.executable + ")");
    emit programStopped(i);
  });
  connect(&supervisor_, &Supervisor::programOutput, this, &Launcher::programOutput);
  connect(&supervisor_, &Supervisor::frontEndEnded, this, &Launcher::askAboutFrontEnd);
  connect(&supervisor_, &Supervisor::failingChanged, this, &Launcher::showFailing);

  connect(&monitor_, &ConnectionMonitor::lost, this,
          [this](const QString &why) { log("the database connection is lost: " + why.toStdString()); });
  connect(&monitor_, &ConnectionMonitor::recovered, this, [this] {
    // The popup notifier lost its subscription with the connection: it is
    // ended, and its supervision starts it again.
    log("the database connection is back");
    killer_.killByName(options_.popup_program);
    if (notifications_)
      notifications_->open();
  });
  connect(&monitor_, &ConnectionMonitor::noticed, this, [this](const QString &message, int outages) {
    if (!options_.gui)
      log(message.toStdString() + " (" + std::to_string(outages) + " time(s) since last restart)");
  });
}

Launcher::~Launcher()
{
  if (log_file_ != nullptr)
    std::fclose(log_file_);
}

void Launcher::log(const std::string &line)
{
  std::fprintf(stderr, "%s: %s\n", options_.exe_name.c_str(), line.c_str());
  std::fflush(stderr);
  if (log_file_ != nullptr) {
    if (std::ftell(log_file_) > kLogFileLimit) {
      std::fclose(log_file_);
      const std::string path = places().logFile();
      std::rename(path.c_str(), (path + ".1").c_str());
      log_file_ = openLogFile(path);
    }
    if (log_file_ != nullptr) {
      const QString when = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss "));
      std::fprintf(log_file_, "%s%s\n", when.toUtf8().constData(), line.c_str());
      std::fflush(log_file_);
    }
  }
  emit logLine(QString::fromStdString(line));
}

void Launcher::enter(Phase next)
{
  if (next == phase_)
    return;
  // Nothing comes back from an end; ending goes only forward.
  if (phase_ == Phase::ended || (phase_ == Phase::ending && next != Phase::ended))
    return;
  phase_ = next;
  if (next != Phase::running)
    pass_timer_.stop();
  emit phaseChanged(next);
}

void Launcher::next(std::function<void()> fn)
{
  const unsigned generation = generation_;
  QTimer::singleShot(0, this, [this, generation, fn = std::move(fn)] {
    if (!stale(generation))
      fn();
  });
}

// --- start-up ------------------------------------------------------------------------

void Launcher::start()
{
  if (phase_ != Phase::created && phase_ != Phase::asking)
    return;
  ++generation_;
  enter(Phase::starting);
  disablePrinting();
  edits_.reset();
  emit settingsClose();
  // One launcher per desktop: the one that runs already carries on.
  next([this] { meetOtherInstances(); });
}

void Launcher::meetOtherInstances()
{
  const OtherInstances others = findOtherInstances(options_.executable);
  if (others.older <= 0)
    return readSettings();
  const std::string who = "(pid " + std::to_string(others.older) + ")";
  if (others.older_replaced) {
    // Installed anew while it ran: the new files take over.
    log("a launcher of a file since replaced runs here " + who + ": ending it and taking over");
    return takeOver(others.older);
  }
  log("another launcher runs here " + who + ": asking it to carry on");
  waitForOlderInstance(others.older, 0, false);
}

void Launcher::waitForOlderInstance(pid_t older, int waited_ms, bool asked)
{
  // Its answer (SIGNAL_CARRY_ON) ends this launcher, and so the wait.
  if (processStart(older) == 0)
    return readSettings();  // it has ended meanwhile (its Exit)
  // A launcher that has only just started takes the signal for an end: it
  // is asked once, as soon as it listens for it.
  if (!asked && handlesSignal(older, SIGNAL_STARTED_AGAIN))
    asked = ::kill(older, SIGNAL_STARTED_AGAIN) == 0;
  if (waited_ms >= options_.other_instance_wait_ms) {
    log("the launcher running here (pid " + std::to_string(older) + ") does not answer: ending it and taking over");
    return takeOver(older);
  }
  const unsigned generation = generation_;
  const int step = std::min(kInstanceStepMs, options_.other_instance_wait_ms - waited_ms);
  QTimer::singleShot(step, this, [this, generation, older, waited_ms, step, asked] {
    if (!stale(generation))
      waitForOlderInstance(older, waited_ms + step, asked);
  });
}

void Launcher::takeOver(pid_t older)
{
  // It stops its programs in order; this one then starts them again.
  killer_.kill(older, options_.other_instance_grace_ms);
  const unsigned generation = generation_;
  killer_.whenAllGone(this, [this, generation] {
    if (!stale(generation))
      readSettings();
  });
}

void Launcher::readSettings()
{
  if (const auto failure = places().make()) {
    log("cannot make " + places().config_dir + " or " + places().data_dir + ": " + *failure);
    dialogs_.message(QStringLiteral("You do not have sufficient rights to create a configuration "
                                    "file. Please restart as Administrator."),
                     failureTitle(*failure), BoxIcon::information);
    return stop("start-up cannot go on", 1);
  }
  if (log_file_ == nullptr) {
    const std::string path = places().logFile();
    log_file_ = openLogFile(path);
  }
  // shell.conf, made once from the front end's configuration.
  const std::string conf = shellConfPath();
  if (!fileExists(conf)) {
    const ImportResult imported = importFrontendConf(conf, places().frontEndConfigs());
    if (imported.error) {
      log("cannot create " + conf + ": " + *imported.error);
      dialogs_.message(QStringLiteral("You do not have sufficient rights to create a configuration "
                                      "file. Please restart as Administrator."),
                       failureTitle(*imported.error), BoxIcon::information);
      return stop("start-up cannot go on", 1);
    }
    if (!imported.source.empty())
      log("created " + conf + " from " + imported.source);
  }
  const ShellConf read = readShellConf(conf, options_.exe_name);
  settings_ = read.settings;
  if (!read.unreadable.empty())
    log("cannot read " + conf + ": " + read.unreadable);
  for (const std::string &warning : read.warnings)
    log(warning);
  if (read.rewritten && read.unknown_keys > 0)
    log("rewrote " + conf + " in its usual order, without the unknown settings");

  // Without a database to talk to only the settings can help.
  if (const std::vector<std::string> missing = missingDatabaseKeys(settings_.database); !missing.empty()) {
    std::string names;
    for (const std::string &key : missing)
      names += (names.empty() ? "" : ", ") + key;
    return wantSettings("empty or absent: " + names);
  }
  if (const auto problem = stationIdProblem(settings_.stationid, conf))
    return wantSettings(*problem);
  supervisor_.setStation(settings_.stationid, places());
  monitor_.configure(settings_.database);
  checkDatabase(0);
}

void Launcher::checkDatabase(int attempt)
{
  // The database, given some time to come up with the workstation: five
  // quiet tries 5 s apart, then one that tells what is wrong.
  const bool report = attempt == 5;
  const unsigned generation = generation_;
  const auto retry = [this, generation, attempt] {
    if (attempt == 5) {
      monitor_.setDatabaseWasUp(true);
      return wantSettings();
    }
    QTimer::singleShot(options_.schema_retry_wait_ms, this, [this, generation, attempt] {
      if (!stale(generation))
        checkDatabase(attempt + 1);
    });
  };
  auto *task = readSchemaVersion(settings_.database, this, [this, generation, retry](long long version) {
    if (stale(generation))
      return;
    if (version >= MIN_SCHEMA_VERSION)
      return applyUpdate();
    dialogs_.message(QStringLiteral("Database version too old, please upgrade to the newest version "
                                    "or connect to a different database."),
                     LAUNCHER_TITLE, BoxIcon::exclamation);
    retry();
  });
  connect(task, &DatabaseTask::failed, this, [this, generation, report, retry](const DbError &e) {
    if (stale(generation))
      return;
    log("database check failed: " + e.description);
    if (report)
      dialogs_.message(QString::fromStdString(e.description), QStringLiteral("Error connecting to database"),
                       BoxIcon::exclamation);
    retry();
  });
}

void Launcher::applyUpdate()
{
  monitor_.setDatabaseWasUp(true);
  // An update asked for earlier is applied before anything starts.
  const unsigned generation = generation_;
  updates_.runUpdate(settings_.database, [this, generation](bool took_over) {
    if (stale(generation))
      return;
    if (took_over)
      return end(0);
    setUpTheStation();
  });
}

void Launcher::setUpTheStation()
{
  const unsigned generation = generation_;
  auto *task =
      setUpStation(settings_.database, settings_.stationid, places().program_dir, options_.edition, this,
                   [this, generation](const StationSetUp &set) {
                     if (stale(generation))
                       return;
                     if (set.assigned) {
                       settings_.stationid = set.stationid;
                       if (auto failure = shellconf::append(shellConfPath(), {"stationid", settings_.stationid})) {
                         log("cannot add the station to " + shellConfPath() + ": " + *failure);
                         dialogs_.message(QStringLiteral("You do not have sufficient rights to set up on this "
                                                         "workstation. Please restart as Administrator."),
                                          failureTitle(*failure), BoxIcon::information);
                         return stop("start-up cannot go on", 1);
                       }
                       log("this workstation is station " + settings_.stationid);
                     }
                     if (set.copied > 0)
                       log("copied " + std::to_string(set.copied) + " program(s) for station " + settings_.stationid);
                     supervisor_.setStation(settings_.stationid, places());
                     loadPrograms();
                   });
  connect(task, &DatabaseTask::failed, this, [this, generation](const DbError &e) {
    if (stale(generation))
      return;
    log("station set-up failed: " + e.description);
    dialogs_.message(QStringLiteral("You do not have sufficient rights to set up on this workstation. "
                                    "Please restart as Administrator."),
                     failureTitle(e.description), BoxIcon::information);
    stop("start-up cannot go on", 1);
  });
}

void Launcher::loadPrograms()
{
  const unsigned generation = generation_;
  auto *task = loadStationRows(settings_.database, settings_.stationid, options_.edition, this,
                               [this, generation](std::vector<ProgramRow> rows) {
                                 if (stale(generation))
                                   return;
                                 supervisor_.load(rows);
                                 writeTheRunFile();
                               });
  connect(task, &DatabaseTask::failed, this, [this, generation](const DbError &e) {
    if (stale(generation))
      return;
    // The station then runs what it can: the front end still starts.
    log("cannot load the station's programs: " + e.description);
    monitor_.testConnection();
    supervisor_.load({});
    writeTheRunFile();
  });
}

void Launcher::writeTheRunFile()
{
  const unsigned generation = generation_;
  // Written at every start; the front end starts through it once it is.
  const auto write = [this, generation](const std::string &line) {
    if (stale(generation) && phase_ != Phase::running)
      return;
    if (const auto failure = writeRunFile(places(), line)) {
      log("cannot write " + places().runFile() + ": " + *failure);
      dialogs_.message(QStringLiteral("You do not have sufficient rights to create a run file. Please "
                                      "restart as Administrator."),
                       failureTitle(*failure), BoxIcon::information);
      return stop("the run file cannot be written", 1);
    }
    run_file_written_ = true;
    supervisor_.startFrontEnd();
  };
  run_file_written_ = false;
  const auto known = knownFrontEndLine(places());
  if (known) {
    write(*known);
  } else if (options_.edition == Edition::sidecar) {
    // The sidecar never runs the front end: no question about where it is.
    write(FRONT_END_NOT_LOCATED);
  } else {
    // Asked without holding anything up: the programs run meanwhile.
    dialogs_.input(QStringLiteral("What is the executable name for your Velmora installation? (eg. velmora.exe)"), this,
                   [this, write](const QString &answer) {
                     if (phase_ != Phase::starting && phase_ != Phase::running)
                       return;
                     if (const auto line = frontEndLine(places(), answer.trimmed().toStdString()))
                       return write(*line);
                     dialogs_.message(QStringLiteral("Your Velmora executable could not be located. You need to "
                                                     "edit run.sh to configure Velmora to run correctly."),
                                      LAUNCHER_TITLE, BoxIcon::exclamation);
                     write(FRONT_END_NOT_LOCATED);
                   });
  }
  if (phase_ == Phase::starting)
    beginRunning();
}

void Launcher::beginRunning()
{
  enter(Phase::running);
  if (tray_)
    tray_->AddTrayIcon();
  setExitVisible(true);
  update_at_exit_ = false;
  supervision_counter_ = 0;
  listen_counter_ = 0;
  log("station " + settings_.stationid + ": supervising " + std::to_string(supervisor_.runnable()) + " program(s)");
  // The connection monitor's first look.
  monitor_.testConnection();
  pass_timer_.start(options_.pass_interval_ms);
  decidePrinter();
}

void Launcher::wantSettings(const std::string &why)
{
  const std::string detail = why.empty() ? std::string() : " (" + why + ")";
  if (!isSignalConnected(QMetaMethod::fromSignal(&Launcher::settingsWanted))) {
    // Nothing can show the settings: say where they are kept and end.
    log("cannot start: the database settings in " + shellConfPath() +
        " are incomplete, or the database cannot be used with them" + detail);
    return stop("start-up cannot go on", 2);
  }
  if (after_cancel_) {
    // The settings were cancelled and start-up still cannot go on: nothing
    // keeps the launcher.
    log("start-up cannot go on with the settings as they are" + detail);
    return stop("the settings were cancelled", 0);
  }
  if (!why.empty())
    log("the database settings in " + shellConfPath() + " are incomplete" + detail);
  enter(Phase::asking);
  emit settingsWanted(SettingsReason::startUp);
}

void Launcher::settingsSaved(const LauncherSettings &saved)
{
  if (phase_ == Phase::asking) {
    after_cancel_ = false;
    return start();
  }
  if (phase_ != Phase::running)
    return;
  const bool same_station = saved.database == settings_.database && saved.stationid == settings_.stationid;
  if (printer_asked_ && same_station) {
    // Opened for the receipt printer's question: the printer is taken now.
    printer_asked_ = false;
    settings_.printer = saved.printer.wanted() ? saved.printer : PrinterSettings{"none"};
    return decidePrinter();
  }
  printer_asked_ = false;
  dialogs_.message(QStringLiteral("Restart required for changes to take effect."));
}

void Launcher::settingsCancelled()
{
  if (phase_ == Phase::asking) {
    after_cancel_ = true;
    return start();
  }
  printer_asked_ = false;
}

void Launcher::settingsClosed()
{
  // Opened by start-up, nothing else keeps the launcher: it ends.
  if (phase_ == Phase::asking)
    stop("the settings window was closed");
  printer_asked_ = false;
}

// --- the receipt printer ---------------------------------------------------------------

void Launcher::decidePrinter()
{
  if (!settings_.printer.wanted() && settings_.printer.decided())
    return;  // "none": no receipts here
  // The installed queues come from the scheduler, which may hang: asked on a
  // thread of its own.
  auto guard = std::make_shared<bool>(false);
  QTimer::singleShot(options_.printers_wait_ms, this, [this, guard] {
    if (*guard)
      return;
    *guard = true;
    log("the printers are not known: CUPS did not answer within " + std::to_string(options_.printers_wait_ms) + " ms");
    printerFound({});
  });
  runInBackground<std::vector<std::string>>(this, options_.printers, [this, guard](std::vector<std::string> installed) {
    if (*guard)
      return;
    *guard = true;
    printerFound(installed);
  });
}

void Launcher::printerFound(const std::vector<std::string> &installed)
{
  if (phase_ != Phase::running)
    return;
  PrinterSettings &printer = settings_.printer;
  if (!printer.decided()) {
    if (installed.empty()) {
      printer.printer = "none";
      return;
    }
    printer.printer = "none";  // until the question is answered
    dialogs_.ask(
        QStringLiteral("If you have a receipt Esc/Pos printer, would you like to configure it now?\r\n(Must be a "
                       "specialised receipt printer. Just click on Launcher Settings in the system tray to do this "
                       "at a later date.)"),
        this,
        [this](bool yes) {
          if (!yes || phase_ != Phase::running)
            return;
          printer_asked_ = true;
          emit settingsWanted(SettingsReason::printer);
        },
        false);
    return;
  }
  if (const std::string problem = printerProblem(printer.printer, installed); !problem.empty()) {
    // The station works without its printer: the receipts wait in the
    // queue and the printer is tried again until it is there.
    log("receipt printer \"" + printer.printer + "\" cannot be used: " + problem +
        "; receipts stay queued and the printer is tried again");
    enablePrinting();
    dialogs_.ask(QStringLiteral("Configured printer does not exist on this machine. Would you like to set up a "
                                "different printer?"),
                 this, [this](bool yes) {
                   if (phase_ != Phase::running)
                     return;
                   if (!yes) {
                     // No receipts this run; shell.conf keeps the printer.
                     log("no receipts are printed until the launcher starts again");
                     return disablePrinting();
                   }
                   printer_asked_ = true;
                   emit settingsWanted(SettingsReason::printer);
                 });
    return;
  }
  enablePrinting();
}

void Launcher::enablePrinting()
{
  disablePrinting();
  receipts_.configure(settings_.database, settings_.stationid, settings_.printer.printer);
  // Receipts are announced by notifications, on a connection of their own.
  notifications_ =
      std::make_unique<quilldb::Notifications>(settings_.database.connection("VelmoraLauncher notifications"));
  auto first = std::make_shared<bool>(true);
  connect(notifications_.get(), &quilldb::Notifications::notified, this, &Launcher::notified);
  connect(notifications_.get(), &quilldb::Notifications::subscribed, this, [this, first] {
    if (!*first || !notifications_were_up_)
      log("listening again for notifications");
    *first = false;
    notifications_were_up_ = true;
    // Whatever was queued before (or announced while the connection was
    // down) prints now, not at the next receipt.
    receipts_.printQueue();
  });
  connect(notifications_.get(), &quilldb::Notifications::down, this, [this, first](const QString &why) {
    if (*first) {
      // The first connection failed: as the launcher always did.
      *first = false;
      log("notification connection failed: " + why.toStdString());
      dialogs_.message(QStringLiteral("ESC/POS database connection failed, running with ESC/POS disabled."),
                       LAUNCHER_TITLE, BoxIcon::exclamation);
      return disablePrinting();
    }
    // Told once, when it goes; the connection comes back by itself.
    if (notifications_were_up_) {
      log("the notification connection is down: " + why.toStdString());
      monitor_.testConnection();
    }
    notifications_were_up_ = false;
  });
  for (const char *channel : NOTIFY_CHANNELS)
    notifications_->listen(channel);
  notifications_->open();
  // An OPOS driver would compete for the receipt printer: say so once.
  for (std::size_t i = 1; i < supervisor_.size(); ++i) {
    const SupervisedProgram &p = supervisor_.at(i);
    if (p.row.executable.find("opos") != std::string::npos && (p.running() || p.row.runonstart)) {
      dialogs_.message(QString::fromUtf8(OPOS_CONFLICT), LAUNCHER_TITLE, BoxIcon::critical);
      break;
    }
  }
}

void Launcher::disablePrinting()
{
  receipts_.disable();
  if (notifications_) {
    notifications_->close();
    notifications_.release()->deleteLater();
  }
}

// --- a running launcher ----------------------------------------------------------------

void Launcher::pass()
{
  if (phase_ != Phase::running)
    return;
  // Every eleventh step: the connection test, and a look for a launcher
  // started after this one that has not been told yet that this one carries
  // on (two started at the same moment may each have missed the other).
  if (++supervision_counter_ > 10) {
    monitor_.testConnection();
    anotherLauncherStarted();
    supervision_counter_ = 0;
  }
  supervisor_.pass();
  // The notification connection comes back by itself; every hundredth pass
  // it is asked to, should it have given up.
  if (++listen_counter_ >= 100) {
    if (notifications_)
      notifications_->open();
    listen_counter_ = 0;
  }
  if (phase_ == Phase::running)
    pass_timer_.start(options_.pass_interval_ms);
}

void Launcher::askAboutFrontEnd()
{
  if (phase_ != Phase::running || asking_front_end_)
    return;
  log("the front end has ended");
  asking_front_end_ = true;
  const auto quit_question = [this] {
    dialogs_.ask(QStringLiteral("Do you wish to quit all Velmora programs? (ie. Card Reader)"), this, [this](bool yes) {
      asking_front_end_ = false;
      if (phase_ != Phase::running)
        return;
      if (yes)
        return stop("the front end has ended");
      keepSupportingProgramsOpen();
    });
  };
  if (!fileExists(places().updateMarker()))
    return quit_question();
  dialogs_.ask(QStringLiteral("Do the update now and restart Velmora?"), this, [this, quit_question](bool yes) {
    if (phase_ != Phase::running) {
      asking_front_end_ = false;
      return;
    }
    if (!yes)
      return quit_question();
    asking_front_end_ = false;
    update_at_exit_ = true;
    stop("the update is applied");
  });
}

void Launcher::askAboutShutdown()
{
  if (asking_shutdown_)
    return;
  asking_shutdown_ = true;
  dialogs_.ask(QStringLiteral("Do you want to keep all supporting programs open?"), this, [this](bool yes) {
    asking_shutdown_ = false;
    if (phase_ != Phase::running)
      return;
    if (!yes)
      return stop("the database asked the programs to shut down");
    keepSupportingProgramsOpen();
  });
}

void Launcher::keepSupportingProgramsOpen()
{
  setExitVisible(true);
  supervisor_.keepOpen();
}

void Launcher::notified(const QString &channel)
{
  if (phase_ != Phase::running)
    return;
  if (channel == QStringLiteral("poscommands"))
    receipts_.printQueue();
  else if (channel == QStringLiteral("shutdown"))
    askAboutShutdown();
  // Others ("test", "launcherlistentest") only show that the connection works.
}

void Launcher::showFailing()
{
  const std::vector<std::string> names = supervisor_.failing();
  std::string line;
  for (const std::string &name : names)
    line += (line.empty() ? "" : ", ") + name;
  if (!names.empty())
    log("failing (" + std::to_string(FAILING_STARTS) + " starts within " + std::to_string(FAILING_WINDOW.count()) +
        " minutes): " + line);
  if (tray_)
    tray_->setStatus(names.empty() ? "" : "failing: " + line, names.empty());
  emit failingChanged();
}

void Launcher::setExitVisible(bool visible)
{
  exit_visible_ = visible;
  if (tray_)
    tray_->item(TrayCommand::exit)->setVisible(visible);
}

// --- another instance -------------------------------------------------------------------

void Launcher::anotherLauncherStarted()
{
  // An ending launcher says nothing: the newcomer goes on once it has gone.
  if (phase_ == Phase::ending || phase_ == Phase::ended)
    return;
  const std::vector<pid_t> newer = findOtherInstances(options_.executable).newer;
  if (newer.empty())
    return;
  for (pid_t pid : newer) {
    // One that has only just started would take the signal for a kill; it
    // asks this one itself once it listens, and ends in order then.
    if (!handlesSignal(pid, SIGNAL_CARRY_ON))
      continue;
    log("started again (pid " + std::to_string(pid) + "): this launcher carries on");
    ::kill(pid, SIGNAL_CARRY_ON);
  }
  // Starting VelmoraLauncher again is how a closed front end comes back.
  if (options_.edition == Edition::launcher && phase_ == Phase::running)
    showFrontEndAgain();
}

void Launcher::olderLauncherCarriesOn(pid_t sender)
{
  if (phase_ == Phase::ending || phase_ == Phase::ended || !isOlderInstance(sender, options_.executable))
    return;
  stop("the launcher already running here (pid " + std::to_string(sender) + ") carries on; this one ends");
}

void Launcher::showFrontEndAgain()
{
  if (!run_file_written_)
    return;
  switch (supervisor_.showFrontEndAgain()) {
    case Supervisor::FrontEnd::watched:
      return;
    case Supervisor::FrontEnd::watching:
      log("watching the front end again");
      break;
    case Supervisor::FrontEnd::starting:
      break;
  }
  setExitVisible(false);
}

// --- the program manager's edits ---------------------------------------------------------

void Launcher::runProgram(std::size_t index) { supervisor_.run(index); }

void Launcher::stopProgram(std::size_t index)
{
  if (index >= supervisor_.size())
    return;
  log("stopped by hand: " + supervisor_.at(index).row.name + " (" + supervisor_.at(index).row.executable + ")");
  supervisor_.stop(index);
}

void Launcher::saveProgram(std::size_t index)
{
  if (index >= supervisor_.size())
    return;
  const ProgramRow &p = supervisor_.at(index).row;
  // The front-end slot's executable is the launcher's own choice (the run
  // file; nothing in the sidecar), not its row's: the row keeps its own.
  const pgconn::Value executable = index == 0 ? std::nullopt : pgconn::Value(p.executable);
  if (!edits_) {
    pgconn::Options once;
    once.reconnect = false;
    edits_ = std::make_unique<pgconn::QtConnection>(settings_.database.connection(QUERY_APPLICATION), once);
    connect(edits_.get(), &pgconn::QtConnection::answered, this, [this](pgconn::Ticket, const pgconn::Result &r) {
      // The change stays in the list; the next edit writes every field again.
      if (!r.ok())
        log("cannot save a program: " + r.failure().message);
    });
  }
  // One connection: a keystroke's write never overtakes the one before it.
  edits_->open_if_down();
  edits_->send(
      "UPDATE managedprogram SET name = $1, executable = COALESCE($2, executable), path = $3, "
      "arguments = $4, runonstart = $5, restartonfailure = $6 WHERE id = $7",
      {p.name, executable, p.path, p.arguments, p.runonstart ? "true" : "false", p.restartonfailure ? "true" : "false",
       std::to_string(p.id)},
      STATEMENT_TIME);
}

void Launcher::addProgram(std::function<void(bool)> then)
{
  auto *task = new DatabaseTask(settings_.database, QUERY_APPLICATION, this);
  auto id = std::make_shared<std::string>();
  task->run("SELECT nextval('managedprogram_id_seq') AS id", {}, [this, task, id](const pgconn::Result &r) {
    *id = r.text(0, "id");
    task->run(
        "INSERT INTO managedprogram (id, name, executable, path, arguments, machineid) "
        "VALUES ($1, 'New Program', '', '', '', $2)",
        {*id, settings_.stationid});
    task->finish();
  });
  connect(task, &DatabaseTask::failed, this, [this, then](const DbError &e) {
    log("cannot add a program: " + e.description);
    then(false);
  });
  connect(task, &DatabaseTask::done, this, [this, id, then] {
    ProgramRow row;
    row.id = std::atoi(id->c_str());
    row.name = "New Program";
    // An empty path means the launcher's folder, as when the list is loaded.
    row.path = places().program_dir;
    row.runonstart = true;
    row.restartonfailure = true;
    supervisor_.add(row);
    then(true);
  });
}

// --- the way out ----------------------------------------------------------------------------

void Launcher::requestStop() { stop("asked to stop"); }

void Launcher::exitFromTray()
{
  if (phase_ == Phase::ending || phase_ == Phase::ended)
    return;
  for (const std::string &name : options_.named_programs)
    killer_.killByName(name);
  stop("Exit was chosen");
}

void Launcher::stop(const std::string &why, int status)
{
  if (phase_ == Phase::ending || phase_ == Phase::ended)
    return;
  log(why);
  exit_status_ = status;
  dialogs_.dismissAll();
  emit settingsClose();
  enter(Phase::ending);
  ending();
}

void Launcher::ending()
{
  if (tray_)
    tray_->OnClose();
  disablePrinting();
  // The programs it started (not the front end), all at once; then the
  // update asked for at exit; then what was ended by name.
  supervisor_.stopAll([this] {
    const auto rest = [this] { killer_.whenAllGone(this, [this] { end(exit_status_); }); };
    if (!update_at_exit_)
      return rest();
    updates_.runUpdate(settings_.database, [rest](bool) { rest(); });
  });
}

void Launcher::end(int status)
{
  if (phase_ == Phase::ended)
    return;
  exit_status_ = status;
  enter(Phase::ending);
  enter(Phase::ended);
  log("ended (status " + std::to_string(status) + ")");
  emit ended(status);
}
