// Start-up, the passes and the way out of the launcher (see launcher.h).
#include "launcher.h"

#include <QAction>
#include <QEventLoop>
#include <QMetaMethod>

#include <algorithm>

#include <cstdio>
#include <cstdlib>

#include "quilldb/shellconf.h"
#include "database.h"
#include "instances.h"

namespace {

constexpr const char *kNewStationQuery =
    "SELECT COALESCE((SELECT max(to_number('0' || machineid::TEXT, '999999')) AS stationid "
    "FROM managedprogram), '0') AS stationid";

// The leading whole number of a numeric text ("12", "12.0"); 0 when none.
long long whole_number(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

LauncherOptions defaultOptions(Edition edition, bool gui)
{
  LauncherOptions o;
  o.edition = edition;
  o.gui = gui;
  o.app_path = appPath();
  o.exe_name = executableName();
  o.executable = executablePath();
  return o;
}

Launcher::Launcher(LauncherOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), dialogs_(options_.gui), killer_(options_.kill_grace_ms)
{
  pass_timer_.setSingleShot(true);
  connect(&pass_timer_, &QTimer::timeout, this, &Launcher::runPass);
  if (options_.gui) {
    tray_ = std::make_unique<TrayIcon>(TrayVariant::launcher);
    connect(tray_.get(), &TrayIcon::exitRequested, this, [this] { runBetweenPasses([this] { exitFromTray(); }); });
  }
}

Launcher::~Launcher()
{
  notify_watch_.reset();
  if (notify_handle_ != 0)
    quilldb_.close(notify_handle_);
}

void Launcher::log(const std::string &line)
{
  std::fprintf(stderr, "%s: %s\n", options_.exe_name.c_str(), line.c_str());
  std::fflush(stderr);
  emit logLine(QString::fromStdString(line));
}

bool Launcher::pause(int ms)
{
  if (stop_requested_)
    return false;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(this, &Launcher::stopping, &loop, &QEventLoop::quit);
  timer.start(ms);
  loop.exec();
  return !stop_requested_;
}

void Launcher::runBetweenPasses(std::function<void()> fn)
{
  if (in_pass_ || in_startup_)
    deferred_.push_back(std::move(fn));
  else
    fn();
}

void Launcher::wantSettings(const std::string &why)
{
  const std::string detail = why.empty() ? std::string() : " (" + why + ")";
  if (isSignalConnected(QMetaMethod::fromSignal(&Launcher::settingsWanted))) {
    if (!why.empty())
      log("the database settings in " + shellConfPath() + " are incomplete" + detail);
    emit settingsWanted();
    return;
  }
  // Nothing can show the settings: say where they are kept and end.
  log("cannot start: the database settings in " + shellConfPath() +
      " are incomplete, or the database cannot be used with them" + detail);
  end(2);
}

void Launcher::subscribe()
{
  for (const char *channel : NOTIFY_CHANNELS)
    quilldb_.VB_notify_listen(notify_handle_, channel);
  notifications_were_up_ = quilldb_.connected(notify_handle_);
  // A notification is taken as soon as it arrives instead of at the next
  // pass, so that a receipt prints at once. The socket may be a new one
  // after the connection was opened again.
  notify_watch_.reset();
  const int fd = quilldb_.socket(notify_handle_);
  if (fd < 0 || !quilldb_.connected(notify_handle_))
    return;
  notify_watch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(notify_watch_.get(), &QSocketNotifier::activated, this, [this] {
    // Quiet until the notifications are taken: between passes, never
    // inside one, and no pass inside their handling either.
    notify_watch_->setEnabled(false);
    runBetweenPasses([this] {
      if (running_ && !exiting_)
        asPass([this] { takeNotifications(); });
      // A broken connection stays readable for ever: it is watched again
      // only once it has been opened again.
      if (notify_watch_ && quilldb_.connected(notify_handle_))
        notify_watch_->setEnabled(true);
    });
  });
}

void Launcher::renewNotifications()
{
  if (escpos_enabled_ && notify_handle_ != 0 && !exiting_ && !ended_)
    subscribe();
}

bool Launcher::notificationsUp()
{
  const bool up = quilldb_.connected(notify_handle_);
  // Told once, when it goes: the monitor's test of a server that cannot be
  // reached may take its full time-out, which must not happen every pass.
  if (!up && notifications_were_up_) {
    log("the notification connection is down: " + quilldb_.why_down(notify_handle_));
    emit connectionTestDue();
  }
  notifications_were_up_ = up;
  return up;
}

void Launcher::takeNotifications()
{
  if (!escpos_enabled_ || notify_handle_ == 0)
    return;
  for (;;) {
    bool receipts = false;
    for (std::string channel = quilldb_.VB_notify_check(notify_handle_); !channel.empty();
         channel = quilldb_.VB_notify_check(notify_handle_)) {
      receipts = handleNotification(channel) || receipts;
      if (!running_)
        return;
    }
    if (!notificationsUp() || !receipts)
      return;
    // One print takes the whole queue, however many announced it; the
    // answers to its statements may bring in the next announcements.
    emit posCommandsNotified();
    if (!running_ || notify_handle_ == 0)
      return;
  }
}

// --- start-up ----------------------------------------------------------------

void Launcher::launcherMain()
{
  if (in_startup_ || running_ || exiting_ || ended_)
    return;
  in_startup_ = true;
  struct Done {
    Launcher *l;
    ~Done()
    {
      l->in_startup_ = false;
      auto queued = std::move(l->deferred_);
      l->deferred_.clear();
      for (auto &fn : queued)
        fn();
    }
  } done{this};
  const auto stopped = [this] {
    if (!stop_requested_)
      return false;
    exitPath();
    return true;
  };

  // A fresh start: no receipts yet, not running, no settings window.
  escpos_enabled_ = false;
  running_ = false;
  emit settingsClose();

  // One launcher per desktop: the one that runs already carries on.
  if (const OtherInstances others = findOtherInstances(options_.executable); others.older > 0) {
    if (!meetOlderInstance(others.older, others.older_replaced)) {
      stopped();
      return;
    }
  }

  // shell.conf, made once from the front end's configuration.
  if (!fileExists(shellConfPath())) {
    const ImportResult imported = importFrontendConf(shellConfPath(), options_.app_path);
    if (imported.error) {
      dialogs_.message(QStringLiteral("You do not have sufficient rights to create a configuration "
                                      "file. Please restart as Administrator."),
                       failureTitle(*imported.error), BoxIcon::information);
      return endNow(1);
    }
    if (imported.imported)
      log("created " + shellConfPath() + " from the front end's configuration");
  }
  const ShellConf read = readShellConf(shellConfPath(), options_.exe_name);
  config_ = read.config;
  if (!read.unreadable.empty())
    log("cannot read " + shellConfPath() + ": " + read.unreadable);
  // A misspelt key is otherwise only a setting that seems to be missing.
  const std::vector<std::string> strangers = unknownKeyWarnings(read, shellConfPath());
  for (const std::string &warning : strangers)
    log(warning);
  if (read.rewritten && !strangers.empty())
    log("rewrote " + shellConfPath() + " in its usual order, without the unknown settings");

  // Without a database to talk to only the settings can help.
  if (const std::vector<std::string> missing = missingDatabaseKeys(config_); !missing.empty()) {
    std::string names;
    for (const std::string &key : missing)
      names += (names.empty() ? "" : ", ") + key;
    return wantSettings("empty or absent: " + names);
  }

  // The database, given some time to come up with the workstation: five
  // quiet tries 5 s apart, then one that tells what is wrong.
  int outcome = checkSchema(config_, false);
  for (int attempt = 1; outcome != SCHEMA_OK && attempt <= 5; ++attempt) {
    if (!pause(options_.schema_retry_wait_ms)) {
      stopped();
      return;
    }
    outcome = checkSchema(config_, attempt == 5);
  }
  if (stopped())
    return;
  if (outcome != SCHEMA_OK) {
    db_was_up_ = true;
    return wantSettings();
  }

  // An update asked for earlier is applied before anything starts.
  db_was_up_ = true;
  emit updateDue();
  if (ended_ || stopped())
    return;

  // The receipt printer of this run.
  if (decidePrinterWantsSettings())
    return wantSettings();
  if (stopped())
    return;

  // This workstation's station number and rows.
  if (!setupStation())
    return;

  // Receipts are announced by notifications, on a connection of their own.
  if (escpos_enabled_) {
    notify_watch_.reset();
    if (notify_handle_ != 0)
      quilldb_.close(notify_handle_);
    notify_handle_ = quilldb_.system_init(options_.app_path + "quillfrontend");
    if (notify_handle_ != 0) {
      subscribe();
    } else {
      log("notification connection failed: " + quilldb_.last_error());
      dialogs_.message(QStringLiteral("ESC/POS database connection failed, running with ESC/POS disabled."),
                       LAUNCHER_TITLE, BoxIcon::exclamation);
      escpos_enabled_ = false;
    }
  }
  if (stopped())
    return;

  // The station's programs.
  loadPrograms();
  if (ended_ || stopped())
    return;

  // An OPOS driver would compete for the receipt printer: say so once.
  if (escpos_enabled_ && oposActive(programs_, false))
    dialogs_.message(QString::fromUtf8(OPOS_CONFLICT), LAUNCHER_TITLE, BoxIcon::critical);
  if (stopped())
    return;

  // Running: the tray icon, with Exit offered.
  running_ = true;
  if (tray_)
    tray_->AddTrayIcon();
  setExitVisible(true);
  keep_open_ = false;
  update_at_exit_ = false;
  supervision_counter_ = 0;
  listen_counter_ = 0;

  // The connection monitor's first look.
  emit connectionTestDue();

  // The passes run from the event loop.
  const auto runnable =
      std::count_if(programs_.begin(), programs_.end(), [](const ManagedProgram &p) { return !p.executable.empty(); });
  log("station " + config_.stationid + ": supervising " + std::to_string(runnable) + " program(s)");
  pass_timer_.start(options_.pass_interval_ms);
}

bool Launcher::decidePrinterWantsSettings()
{
  const std::vector<std::string> installed = options_.printers();
  if (config_.esc_printer.empty()) {
    if (installed.empty()) {
      config_.esc_printer = "none";
    } else if (dialogs_.ask(QStringLiteral("If you have a receipt Esc/Pos printer, would you like to "
                                           "configure it now?\r\n(Must be a specialised receipt "
                                           "printer. Just click on Launcher Settings in the system "
                                           "tray to do this at a later date.)"),
                            LAUNCHER_TITLE, false)) {
      return true;
    } else {
      config_.esc_printer = "none";
    }
  } else if (config_.esc_printer != "none" && !printerExists(config_.esc_printer, installed)) {
    if (dialogs_.ask(QStringLiteral("Configured printer does not exist on this machine. Would you "
                                    "like to set up a different printer?")))
      return true;
    config_.esc_printer = "none";  // for this run; shell.conf keeps it
  }
  if (config_.esc_printer != "none")
    escpos_enabled_ = true;
  return false;
}

int Launcher::checkSchema(const LauncherConfig &config, bool report)
{
  const SchemaVersion schema = readSchemaVersion(config);
  if (schema.error) {
    log("database check failed: " + schema.error->description);
    if (report)
      dialogs_.message(QString::fromStdString(schema.error->description),
                       QStringLiteral("Error connecting to database"), BoxIcon::exclamation);
    return schema.error->stage == DbError::Stage::connect ? SCHEMA_NO_CONNECTION : SCHEMA_QUERY_FAILED;
  }
  if (schema.version < MIN_SCHEMA_VERSION) {
    dialogs_.message(QStringLiteral("Database version too old, please upgrade to the newest version "
                                    "or connect to a different database."),
                     LAUNCHER_TITLE, BoxIcon::exclamation);
    return SCHEMA_TOO_OLD;
  }
  return SCHEMA_OK;
}

bool Launcher::setupStation()
{
  const bool sidecar = options_.edition == Edition::sidecar;
  Database db(config_);
  std::optional<std::string> failure;
  const auto run = [&](const std::string &sql, const std::vector<quilldb::Value> &params = {}) {
    DbResult r = db.exec(sql, params);
    if (r.error)
      failure = r.error->description;
    return r;
  };
  bool copy = true;
  if (config_.stationid.empty()) {
    const DbResult r = run(kNewStationQuery);
    if (!failure) {
      config_.stationid = std::to_string(whole_number(r.text(0, "stationid")) + 1);
      failure = shellconf::append(shellConfPath(), {"stationid", config_.stationid});
      if (!failure)
        log("this workstation is station " + config_.stationid);
    }
  } else {
    const DbResult r = run("SELECT COALESCE((SELECT count(id) FROM managedprogram WHERE machineid = $1),0) as cnt",
                           {config_.stationid});
    copy = !failure && whole_number(r.text(0, "cnt")) == 0;
  }
  if (!failure && copy) {
    // The rows without a station are the templates of a new one; each copy
    // runs from the launcher's folder.
    run("INSERT INTO managedprogram (name, executable, arguments, runonstart, restartonfailure, "
        "path, machineid) SELECT name, executable, arguments, runonstart, restartonfailure, $1, $2 "
        "FROM managedprogram WHERE machineid IS NULL",
        {options_.app_path, config_.stationid});
    if (!failure && sidecar)
      run("DELETE FROM managedprogram WHERE executable = '' AND machineid = $1", {config_.stationid});
  }
  db.close();
  if (!failure)
    return true;
  log("station set-up failed: " + *failure);
  dialogs_.message(QStringLiteral("You do not have sufficient rights to set up on this workstation. "
                                  "Please restart as Administrator."),
                   failureTitle(*failure), BoxIcon::information);
  endNow(1);
  return false;
}

// --- the passes and the way out ------------------------------------------------

bool Launcher::asPass(const std::function<void()> &work)
{
  in_pass_ = true;
  work();
  in_pass_ = false;
  auto queued = std::move(deferred_);
  deferred_.clear();
  for (auto &fn : queued)
    fn();
  if (running_)
    return true;
  exitPath();
  return false;
}

void Launcher::runPass()
{
  if (!running_ || exiting_)
    return;
  // Notifications are being handled (a question of theirs is open): the
  // pass comes after them.
  if (in_pass_)
    return pass_timer_.start(options_.pass_interval_ms);
  const bool go_on = asPass([this] {
    supervise();
    if (++listen_counter_ >= 100) {
      if (escpos_enabled_ && notify_handle_ != 0)
        subscribe();
      listen_counter_ = 0;
    }
  });
  if (go_on)
    pass_timer_.start(options_.pass_interval_ms);
}

void Launcher::setExitVisible(bool visible)
{
  exit_visible_ = visible;
  if (tray_)
    tray_->item(TrayCommand::exit)->setVisible(visible);
}

void Launcher::removeTrayIcon()
{
  if (tray_)
    tray_->OnClose();
}

void Launcher::stopRunning()
{
  running_ = false;
  // Inside a pass, the pass ends the launcher when it is done.
  if (!in_pass_ && !in_startup_)
    QTimer::singleShot(0, this, [this] { exitPath(); });
}

void Launcher::requestStop() { stopBecause("asked to stop"); }

void Launcher::stopBecause(const std::string &why)
{
  if (stop_requested_)
    return;
  stop_requested_ = true;
  log(why);
  emit stopping();
  dialogs_.closeAll();
  if (in_startup_)
    return;  // start-up notices at its next step
  if (running_)
    stopRunning();
  else
    QTimer::singleShot(0, this, [this] { exitPath(); });
}

// --- another instance -----------------------------------------------------------

bool Launcher::meetOlderInstance(pid_t older, bool replaced)
{
  const std::string who = "(pid " + std::to_string(older) + ")";
  const unsigned long long start = processStart(older);
  const auto there = [&] { return start != 0 && processStart(older) == start; };
  if (replaced) {
    // Installed anew while it ran: the new files take over.
    log("a launcher of a file since replaced runs here " + who + ": ending it and taking over");
  } else {
    log("another launcher runs here " + who + ": asking it to carry on");
    ::kill(older, SIGNAL_STARTED_AGAIN);
    // Its answer ends this launcher (olderLauncherCarriesOn) and so the wait.
    constexpr int kStepMs = 100;
    for (int waited = 0; there() && waited < options_.other_instance_wait_ms; waited += kStepMs)
      if (!pause(std::min(kStepMs, options_.other_instance_wait_ms - waited)))
        return false;
    if (!there())
      return true;  // it has ended meanwhile (its Exit)
    log("the launcher running here " + who + " does not answer: ending it and taking over");
  }
  // It stops its programs in order; this one then starts them again.
  killProcessById(older, options_.other_instance_grace_ms);
  return true;
}

void Launcher::anotherLauncherStarted()
{
  // An ending launcher says nothing: the newcomer goes on once it has gone.
  if (exiting_ || ended_ || stop_requested_)
    return;
  const std::vector<pid_t> newer = findOtherInstances(options_.executable).newer;
  if (newer.empty())
    return;
  for (pid_t pid : newer) {
    log("started again (pid " + std::to_string(pid) + "): this launcher carries on");
    ::kill(pid, SIGNAL_CARRY_ON);
  }
  // Starting VelmoraLauncher again is how a closed front end comes back.
  if (options_.edition == Edition::launcher)
    runBetweenPasses([this] { showFrontEndAgain(); });
}

void Launcher::olderLauncherCarriesOn(pid_t sender)
{
  if (exiting_ || ended_ || stop_requested_ || !isOlderInstance(sender, options_.executable))
    return;
  stopBecause("the launcher already running here (pid " + std::to_string(sender) + ") carries on; this one ends");
}

void Launcher::exitFromTray()
{
  for (const std::string &name : options_.named_programs)
    killer_.killByName(name);
  removeTrayIcon();
  stopRunning();
}

void Launcher::stopPrograms()
{
  // All at once, so that their stop sequences overlap; each then gets what
  // is left of the grace.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(options_.kill_grace_ms);
  for (std::size_t i = 1; i < programs_.size(); ++i)
    if (programs_[i].process && programs_[i].process->isRunning())
      programs_[i].process->terminate();
  for (std::size_t i = 1; i < programs_.size(); ++i) {
    ManagedProgram &p = programs_[i];
    if (!p.process || !p.process->isRunning())
      continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    p.process->killProcess(static_cast<int>(left.count()));
    log("stopped: " + p.name + " (" + p.executable + ")");
  }
}

void Launcher::exitPath()
{
  if (exiting_ || ended_)
    return;
  exiting_ = true;
  running_ = false;
  pass_timer_.stop();
  removeTrayIcon();
  stopPrograms();
  if (update_at_exit_)
    emit updateDue();
  killer_.finish();
  notify_watch_.reset();
  if (notify_handle_ != 0) {
    quilldb_.close(notify_handle_);
    notify_handle_ = 0;
  }
  end(0);
}

void Launcher::endNow(int status)
{
  stopPrograms();
  removeTrayIcon();
  end(status);
}

void Launcher::end(int status)
{
  if (ended_)
    return;
  ended_ = true;
  exit_status_ = status;
  running_ = false;
  pass_timer_.stop();
  log("ended (status " + std::to_string(status) + ")");
  emit ended(status);
}
