/*
 * Keeps the station's programs as a list whose slot 0 is the front end, turning each program's
 * signals into signals that carry its index. load() builds the list and starts the rows marked to
 * run on start, and startFrontEnd() starts slot 0 later. Each start records its time and listens
 * for that one start's outcome. pass() is called from outside; it reports the front end's end
 * once, recounts recent starts to mark programs failing, and restarts programs that are due.
 * stopAll() stops the supporting programs together and counts their stopped signals down to one
 * callback.
 */
#include "supervisor.h"

#include <QTimer>

#include <algorithm>
#include <memory>

Supervisor::Supervisor(Edition edition, Clock clock, int graceMs, QObject *parent)
    : QObject(parent), edition_(edition), clock_(std::move(clock)), grace_ms_(graceMs)
{
}

void Supervisor::setStation(const std::string &stationid, const Places &places)
{
  stationid_ = stationid;
  places_ = places;
}

int Supervisor::indexOf(const SupervisedProgram *p) const
{
  // Linear scan by address; -1 when the program is not in the list.
  for (std::size_t i = 0; i < programs_.size(); ++i)
    if (programs_[i].get() == p)
      return static_cast<int>(i);
  return -1;
}

SupervisedProgram &Supervisor::append()
{
  // The lambdas hold the raw pointer. This works because the list owns the object, and destroying
  // it in load() also drops its connections.
  auto *p = programs_.emplace_back(std::make_unique<SupervisedProgram>()).get();
  // The list never shrinks while it lives, but the index is looked up when a
  // signal comes: the program manager's Add reloads nothing here.
  connect(p, &SupervisedProgram::started, this, [this, p] {
    // A start that succeeds clears the pending restart, so pass() does not start the program a
    // second time.
    p->failure_time.reset();
    p->pending_restart = false;
    emit programStarted(indexOf(p));
  });
  connect(p, &SupervisedProgram::ended, this, [this, p] {
    // Only a program marked restart-on-failure is noted; any other program just reports its end.
    if (p->row.restartonfailure)
      noteFailure(*p);
    emit programEnded(indexOf(p));
  });
  connect(p, &SupervisedProgram::stopped, this, [this, p] { emit programStopped(indexOf(p)); });
  connect(p, &SupervisedProgram::outputArrived, this, [this, p] { emit programOutput(indexOf(p)); });
  return *p;
}

void Supervisor::load(const std::vector<ProgramRow> &rows)
{
  const bool sidecar = edition_ == Edition::sidecar;
  programs_.clear();
  front_end_started_ = false;
  keep_open_ = false;
  front_end_told_ = false;
  append();  // the front-end slot
  for (const ProgramRow &row : rows) {
    const bool front_end = isFrontEnd(row.executable);
    // A front-end row gets no slot of its own: it overwrites slot 0, so the last such row wins.
    SupervisedProgram &p = front_end ? *programs_[0] : append();
    p.row = row;
    p.row.path = row.path.empty() ? places_.program_dir : addSlash(row.path);
    p.failure_time.reset();
    p.pending_restart = false;
    p.restart_count = 0;
  }
  // Started once every row is in its place: a front-end row that comes later
  // replaces an earlier one.
  for (std::size_t i = 1; i < programs_.size(); ++i) {
    const ProgramRow &row = programs_[i]->row;
    // The loop starts at 1, so the front end is not started here. The sidecar also skips rows that
    // have no executable.
    if (row.runonstart && !(sidecar && row.executable.empty()))
      startProgram(i);
  }
  ProgramRow &front = programs_[0]->row;
  // An id of 0 means no row filled the front-end slot, so it gets defaults.
  if (front.id == 0) {
    front.name = "Velmora";
    front.path = places_.program_dir;
    front.restartonfailure = false;
    front.runonstart = !sidecar;
  }
  // The front end always goes through the run file; the sidecar never runs it.
  front.executable = sidecar ? "" : RUN_FILE;
}

void Supervisor::startFrontEnd()
{
  // The sidecar never starts the front end.
  if (edition_ == Edition::sidecar || programs_.empty())
    return;
  front_end_started_ = true;
  startProgram(0);
}

std::size_t Supervisor::add(const ProgramRow &row)
{
  SupervisedProgram &p = append();
  p.row = row;
  // Add only appends; nothing is started.
  return programs_.size() - 1;
}

std::vector<std::string> Supervisor::failing() const
{
  std::vector<std::string> names;
  for (const auto &p : programs_)
    if (p->failing)
      names.push_back(p->row.name);
  return names;
}

int Supervisor::runnable() const
{
  // Slot 0 is counted too, except in the sidecar, where its executable is always empty.
  return static_cast<int>(
      std::count_if(programs_.begin(), programs_.end(), [](const auto &p) { return !p->row.executable.empty(); }));
}

ProgramCommand Supervisor::commandOf(std::size_t index, bool withArguments) const
{
  ProgramRow row = programs_.at(index)->row;
  if (index == 0 && !places_.besideProgram())
    row.path = places_.data_dir;
  return commandFor(row, stationid_, withArguments);
}

std::string Supervisor::folderOf(std::size_t index) const
{
  if (index == 0 && !places_.besideProgram())
    return places_.data_dir;
  return places_.workingFolder(programs_.at(index)->row.path);
}

void Supervisor::startProgram(std::size_t index, bool byHand, bool withArguments)
{
  SupervisedProgram &p = *programs_[index];
  // The time is recorded before the attempt, so failed starts also count towards failing.
  p.starts.push_back(clock_());
  const std::string folder = folderOf(index);
  const ProgramCommand c = commandOf(index, withArguments);
  // Shared handles let either handler cut both connections after the first outcome. Otherwise a
  // later start's outcome would reach this start's handler, with its old command and folder.
  auto failed = std::make_shared<QMetaObject::Connection>();
  auto done = std::make_shared<QMetaObject::Connection>();
  // This start's outcome, once.
  const auto forget = [failed, done] {
    QObject::disconnect(*failed);
    QObject::disconnect(*done);
  };
  *failed =
      connect(&p, &SupervisedProgram::startFailed, this, [this, &p, c, folder, byHand, forget](const QString &why) {
        forget();
        // A start by hand that fails is not scheduled for restart.
        if (!byHand)
          noteFailure(p);
        emit startFailed(indexOf(&p),
                         QStringLiteral("Failed to create process: ") + c.display + QStringLiteral(" in ") +
                             QString::fromStdString(folder) + QStringLiteral("."),
                         why);
      });
  *done = connect(&p, &SupervisedProgram::started, this, forget);
  // Supporting programs never outlive the launcher; the front end may.
  p.start(c, QString::fromStdString(folder), index != 0);
}

void Supervisor::noteFailure(SupervisedProgram &p)
{
  p.failure_time = clock_();
  p.pending_restart = true;
  ++p.restart_count;
}

bool Supervisor::updateFailing(SupervisedProgram &p, SteadyClock::time_point now)
{
  // With 5 starts and a 2-minute window, a 5th start within 2 minutes marks the program failing.
  // Once the oldest start ages out, 4 remain and the mark clears.
  while (!p.starts.empty() && now - p.starts.front() > FAILING_WINDOW)
    p.starts.pop_front();
  const bool failing = static_cast<int>(p.starts.size()) >= FAILING_STARTS;
  const bool changed = failing != p.failing;
  p.failing = failing;
  return changed;
}

void Supervisor::pass()
{
  const bool sidecar = edition_ == Edition::sidecar;
  const auto now = clock_();

  // VelmoraLauncher: has the front end ended? Its run file prints the end
  // marker last; the process itself may linger.
  if (!sidecar && front_end_started_ && !programs_.empty() && !keep_open_ && !front_end_told_) {
    SupervisedProgram &front = *programs_[0];
    // Either its process is gone or the run file printed the marker while the process lingers.
    // front_end_told_ makes this fire once.
    if (!front.running() || front.finishedMarkerLast()) {
      front_end_told_ = true;
      emit frontEndEnded();
    }
  }

  bool failing_changed = false;
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    SupervisedProgram &p = *programs_[i];
    failing_changed = updateFailing(p, now) || failing_changed;
    if (p.running() || p.stopping() || !p.pending_restart || !p.row.restartonfailure || !p.failure_time)
      continue;
    // More than 10 whole seconds since it ended or failed to start.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *p.failure_time).count() <= 10)
      continue;
    // A process that still runs, such as one left alone, is not started a second time.
    if (p.processRunning() || (sidecar && p.row.executable.empty()) || (sidecar && i == 0))
      continue;
    startProgram(i);
    // Recounted because startProgram just added a start.
    failing_changed = updateFailing(p, now) || failing_changed;
  }
  if (failing_changed)
    emit failingChanged();
}

void Supervisor::keepOpen()
{
  keep_open_ = true;
  // keep_open_ holds back the end check until showFrontEndAgain clears it.
  front_end_told_ = false;
  if (!programs_.empty())
    programs_[0]->leaveAlone();
}

Supervisor::FrontEnd Supervisor::showFrontEndAgain()
{
  if (programs_.empty() || edition_ == Edition::sidecar)
    return FrontEnd::watched;
  SupervisedProgram &front = *programs_[0];
  keep_open_ = false;
  front_end_told_ = false;
  if (front.running())
    return FrontEnd::watched;  // its end will be noticed
  front_end_started_ = true;
  // Left alone in keep-open mode while it still ran: watched again rather
  // than started a second time.
  if (!front.finishedMarkerLast() && front.watchAgain())
    return FrontEnd::watching;
  // The new front end is started without the row's arguments.
  startProgram(0, false, false);
  return FrontEnd::starting;
}

void Supervisor::run(std::size_t index)
{
  if (index >= programs_.size())
    return;
  SupervisedProgram &p = *programs_[index];
  // The start is by hand, so a failure here is not noted for restart.
  p.restart_count = 0;
  startProgram(index, true);
}

void Supervisor::stop(std::size_t index)
{
  if (index >= programs_.size())
    return;
  SupervisedProgram &p = *programs_[index];
  // Cleared first, so pass() will not restart what was stopped on purpose.
  p.pending_restart = false;
  p.stop(grace_ms_);
}

void Supervisor::stopAll(std::function<void()> done)
{
  // Shared by every stopped handler: the number of stops still outstanding.
  auto left = std::make_shared<int>(0);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  for (std::size_t i = 1; i < programs_.size(); ++i) {
    SupervisedProgram &p = *programs_[i];
    p.pending_restart = false;
    // Programs already gone add nothing to the count.
    if (!p.processRunning() && !p.stopping())
      continue;
    ++*left;
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(&p, &SupervisedProgram::stopped, this, [once, left, finish] {
      QObject::disconnect(*once);
      if (--*left == 0)
        (*finish)();
    });
    // All at once, so that their stop sequences overlap.
    p.stop(grace_ms_);
  }
  // With nothing to stop, `done` still runs later from the event loop, never inside stopAll
  // itself.
  if (*left == 0)
    QTimer::singleShot(0, this, [finish] { (*finish)(); });
}
