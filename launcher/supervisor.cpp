// The program list and its commands (see supervisor.h), and the launcher's
// loading and supervision of the programs.
#include "supervisor.h"

#include <QProcess>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "settings.h"
#include "database.h"
#include "dialogs.h"
#include "launcher.h"

namespace {

std::string lower(std::string s)
{
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The run file prints this line when the front end has ended.
constexpr std::string_view kFinished = "$$finished$$";

bool endsWithFinished(const QString &text)
{
  const QString mark = QString::fromLatin1(kFinished.data(), kFinished.size());
  return text.endsWith(mark + QStringLiteral("\r\n")) || text.endsWith(mark + QStringLiteral("\n"));
}

}  // namespace

clsProcess &ManagedProgram::proc()
{
  if (!process)
    process = std::make_unique<clsProcess>();
  return *process;
}

bool isFrontEnd(const std::string &executable)
{
  const std::string l = lower(executable);
  for (const char *windows : {"quillfrontend.exe", "run.bat", "velmora.exe"})
    if (l.find(windows) != std::string::npos)
      return true;
  const std::string base = std::filesystem::path(l).filename().string();
  return base == "quillfrontend" || base == RUN_FILE || base == "velmora";
}

ProgramCommand commandFor(const ManagedProgram &program, const std::string &stationid, bool withArguments)
{
  ProgramCommand c;
  const QString file = QString::fromStdString(program.path + program.executable);
  const QString station = QString::fromStdString(stationid);
  c.program = file;
  c.display = QStringLiteral("\"") + file + QStringLiteral("\" ");
  if (withArguments) {
    const QString args = QString::fromStdString(program.arguments);
    c.arguments = QProcess::splitCommand(args);
    c.display += args + QStringLiteral(" ");
  }
  c.arguments << QStringLiteral("-v") << QStringLiteral("stationid=") + station;
  c.display += QStringLiteral("-v stationid=") + station;
  return c;
}

bool oposActive(const std::vector<ManagedProgram> &programs, bool ignoreCase)
{
  for (std::size_t i = 1; i < programs.size(); ++i) {
    const ManagedProgram &p = programs[i];
    const std::string executable = ignoreCase ? lower(p.executable) : p.executable;
    if (executable.find("opos") != std::string::npos && (p.running() || p.runonstart))
      return true;
  }
  return false;
}

bool readsAsOne(const std::optional<std::string> &value) { return value && *value == "t"; }

bool readsAsNonZero(const std::optional<std::string> &value) { return !value || *value != "f"; }

// --- loading -----------------------------------------------------------------

bool Launcher::startProgram(std::size_t index, const ProgramCommand &command)
{
  ManagedProgram &p = programs_[index];
  clsProcess &proc = p.proc();
  // Supporting programs never outlive the launcher; the front end may.
  proc.setEndWithLauncher(index != 0);
  proc.Init(command, QString::fromStdString(p.path), true, true, true);
  if (proc.pReady) {
    log("started " + command.display.toStdString() + " (pid " + std::to_string(proc.processId()) + ")");
    return true;
  }
  log("cannot start " + command.display.toStdString() + ": " + proc.startError().toStdString());
  dialogs_.message(QStringLiteral("Failed to create process: ") + command.display + QStringLiteral(" in ") +
                       QString::fromStdString(p.path) + QStringLiteral("."),
                   LAUNCHER_TITLE, BoxIcon::exclamation);
  return false;
}

void Launcher::noteFailedStart(ManagedProgram &p)
{
  p.failure_time = now();
  p.pending_restart = true;
  ++p.restart_count;
}

void Launcher::loadPrograms()
{
  programs_.clear();
  programs_.emplace_back();  // the front-end slot
  const bool sidecar = options_.edition == Edition::sidecar;
  Database db(config_);
  std::optional<DbError> failure = db.open();
  if (!failure && sidecar) {
    // The sidecar never runs a row without an executable; it drops its own.
    failure = db.exec("DELETE FROM managedprogram WHERE executable = '' AND machineid = $1", {config_.stationid}).error;
  }
  DbResult rows;
  if (!failure) {
    rows = db.exec(
        "SELECT id, name, path, executable, arguments, runonstart, restartonfailure, machineid "
        "FROM managedprogram WHERE machineid = $1",
        {config_.stationid});
    failure = rows.error;
  }
  if (failure) {
    // The station then runs what it can: the front end still starts.
    log("cannot load the station's programs: " + failure->description);
    emit connectionTestDue();
  }
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    const std::string executable = rows.text(r, "executable");
    const bool frontEnd = isFrontEnd(executable);
    if (!frontEnd)
      programs_.emplace_back();
    const std::size_t index = frontEnd ? 0 : programs_.size() - 1;
    ManagedProgram &p = programs_[index];
    p.id = std::atoi(rows.text(r, "id").c_str());
    p.name = rows.text(r, "name");
    const std::string path = rows.text(r, "path");
    p.path = path.empty() ? options_.app_path : addSlash(path);
    p.arguments = rows.text(r, "arguments");
    p.executable = executable;
    p.restartonfailure = readsAsNonZero(rows.value(r, "restartonfailure"));
    p.runonstart = readsAsOne(rows.value(r, "runonstart"));
    p.failure_time.reset();
    p.pending_restart = false;
    p.restart_count = 0;
    if (p.runonstart && index != 0 && !(sidecar && p.executable.empty())) {
      if (!startProgram(index, commandFor(p, config_.stationid)))
        noteFailedStart(p);
    }
    if (stop_requested_)
      return;
  }
  ManagedProgram &front = programs_[0];
  if (front.id == 0) {
    front.name = "Velmora";
    front.path = options_.app_path;
    front.restartonfailure = false;
    front.runonstart = !sidecar;
    front.failure_time.reset();
    front.pending_restart = false;
    front.restart_count = 0;
  }
  // The front end always goes through the run file; the sidecar never runs it.
  front.executable = sidecar ? "" : RUN_FILE;
  if (!writeRunFile() || stop_requested_)
    return;
  if (!sidecar)
    startProgram(0, commandFor(front, config_.stationid));
}

// --- supervision ---------------------------------------------------------------

void Launcher::supervise()
{
  const bool launcher = options_.edition == Edition::launcher;
  // Every eleventh step: the connection test, and a look for a launcher
  // started after this one that has not been told yet that this one carries
  // on (two started at the same moment may each have missed the other).
  if (++supervision_counter_ > 10) {
    emit connectionTestDue();
    anotherLauncherStarted();
    supervision_counter_ = 0;
  }

  // VelmoraLauncher: has the front end ended?
  if (launcher && !programs_.empty()) {
    ManagedProgram &front = programs_[0];
    const QString fresh = front.process ? front.process->getOutput() : QString();
    if (!fresh.isEmpty())
      emit programOutput(0);
    // The marker may also have come in with the output that the previous
    // pass read for every program: nothing has come since.
    const bool finished = endsWithFinished(fresh) || (fresh.isEmpty() && front_finished_);
    front_finished_ = false;
    const bool ready = front.running();
    if (((finished && ready) || !ready) && !keep_open_) {
      log("the front end has ended");
      if (fileExists(options_.app_path + "doupdate") &&
          dialogs_.ask(QStringLiteral("Do the update now and restart Velmora?"))) {
        update_at_exit_ = true;
        removeTrayIcon();
        stopRunning();
        return;
      }
      if (dialogs_.ask(QStringLiteral("Do you wish to quit all Velmora programs? (ie. Card Reader)"))) {
        removeTrayIcon();
        stopRunning();
        return;
      }
      setExitVisible(true);
      if (front.process)
        front.process->pReady = false;
      keep_open_ = true;
    }
  }

  // Every program: new output, an end, a restart that is due.
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    ManagedProgram &p = programs_[i];
    if (p.running()) {
      const QString text = p.process->getOutput();
      if (!text.isEmpty()) {
        if (i == 0)
          front_finished_ = endsWithFinished(text);
        emit programOutput(static_cast<int>(i));
      }
      if (!p.process->pReady) {
        log("ended: " + p.name + " (" + p.executable + ")");
        if (p.restartonfailure)
          noteFailedStart(p);
        emit programEnded(static_cast<int>(i));
      }
      continue;
    }
    if (!p.pending_restart || !p.restartonfailure || !p.failure_time)
      continue;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - *p.failure_time);
    if (waited.count() <= 10 || (p.process && p.process->isRunning()))
      continue;
    if (!launcher && p.executable.empty())
      continue;
    if (startProgram(i, commandFor(p, config_.stationid))) {
      p.failure_time.reset();
      p.pending_restart = false;
    } else {
      p.failure_time = now();
      ++p.restart_count;
    }
    if (stop_requested_)
      return;
  }

  // One notification, while receipts are printed here.
  if (escpos_enabled_ && notify_handle_ != 0) {
    const std::string channel = quilldb_.VB_notify_check(notify_handle_);
    notificationsUp();
    if (handleNotification(channel))
      emit posCommandsNotified();
  }
}

void Launcher::showFrontEndAgain()
{
  if (!running_ || exiting_ || programs_.empty())
    return;
  ManagedProgram &front = programs_[0];
  if (front.running())
    return;  // watched: its end will be noticed
  clsProcess *process = front.process.get();
  if (process != nullptr && process->isRunning() && !endsWithFinished(process->outText)) {
    // Left alone in keep-open mode while it still ran: watched again rather
    // than started a second time.
    process->pReady = true;
    log("watching the front end again");
  } else if (!startProgram(0, commandFor(front, config_.stationid, false))) {
    return;
  }
  front_finished_ = false;
  setExitVisible(false);
  keep_open_ = false;
}

bool Launcher::handleNotification(const std::string &channel)
{
  if (channel == "poscommands")
    return true;
  if (channel == "shutdown") {
    if (dialogs_.ask(QStringLiteral("Do you want to keep all supporting programs open?"))) {
      setExitVisible(true);
      if (!programs_.empty() && programs_[0].process)
        programs_[0].process->pReady = false;
      keep_open_ = true;
    } else {
      removeTrayIcon();
      stopRunning();
    }
  }
  // Others ("test", "launcherlistentest") only show that the connection works.
  return false;
}

bool Launcher::runProgram(std::size_t index)
{
  if (index >= programs_.size())
    return false;
  return startProgram(index, commandFor(programs_[index], config_.stationid));
}
