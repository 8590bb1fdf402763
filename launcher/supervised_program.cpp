#include "supervised_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "processes.h"

class SupervisedProgram::Process : public QProcess {
 public:
  using QProcess::QProcess;
  // QProcess ends (and waits for) a process that still runs when it is
  // destroyed; marking it not running first makes it let the process go.
  void release() { setProcessState(QProcess::NotRunning); }
};

namespace {

constexpr const char *kFinished = "$$finished$$";

// What a program left in its process group when it ended (a child it
// forked and left behind) is ended after this long.
constexpr int kLeftoverGraceMs = 3000;

}  // namespace

SupervisedProgram::SupervisedProgram(QObject *parent) : QObject(parent)
{
  stop_timer_.setInterval(20);
  connect(&stop_timer_, &QTimer::timeout, this, &SupervisedProgram::checkStopped);
  budget_timer_.setSingleShot(true);
  connect(&budget_timer_, &QTimer::timeout, this, [this] {
    budget_ = OUTPUT_BYTES_PER_SECOND;
    if (output_watch_)
      output_watch_->setEnabled(true);
  });
}

SupervisedProgram::~SupervisedProgram()
{
  closeOutput();
  if (process_ && process_->state() != QProcess::NotRunning)
    process_->release();
}

bool SupervisedProgram::processRunning() const { return process_ && process_->state() != QProcess::NotRunning; }

qint64 SupervisedProgram::processId() const { return processRunning() ? process_->processId() : 0; }

bool SupervisedProgram::watchAgain()
{
  if (!processRunning() || stopping_)
    return false;
  watched_ = true;
  return true;
}

bool SupervisedProgram::finishedMarkerLast() const
{
  const QString mark = QString::fromLatin1(kFinished);
  return output_.endsWith(mark + QStringLiteral("\r\n")) || output_.endsWith(mark + QStringLiteral("\n"));
}

void SupervisedProgram::start(const ProgramCommand &command, const QString &directory, bool endWithLauncher)
{
  if (watched_ || stopping_)
    return;
  // A process that still runs although the launcher left it alone (the front
  // end in keep-open mode) goes on unobserved; this object watches the new one.
  if (process_ && process_->state() != QProcess::NotRunning)
    process_->release();
  closeOutput();
  output_.clear();
  command_line_ = command.display;
  bytes_read_ = 0;
  decoder_.resetState();
  budget_ = OUTPUT_BYTES_PER_SECOND;
  end_with_launcher_ = endWithLauncher;

  // Output and error go into one pipe of our own, read as the budget allows:
  // QProcess would read everything as fast as a program writes it.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    QTimer::singleShot(0, this, [this, why] { emit startFailed(why); });
    return;
  }
  output_fd_ = out[0];
  ::fcntl(output_fd_, F_SETFL, ::fcntl(output_fd_, F_GETFL) | O_NONBLOCK);

  process_ = std::make_unique<Process>();
  Process &p = *process_;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  // Nobody ever writes to a program: reading its input gives it the end at
  // once instead of a wait for ever.
  p.setStandardInputFile(QProcess::nullDevice());
  p.setWorkingDirectory(directory);
  const pid_t launcher = ::getpid();
  const int writer = out[1];
  p.setChildProcessModifier([launcher, endWithLauncher, writer] {
    // In the child, between fork and exec: only async-signal-safe calls.
    ::dup2(writer, STDOUT_FILENO);
    ::dup2(writer, STDERR_FILENO);
    // A group of its own: whatever it starts (a wrapper script's program, a
    // child it forks and leaves) is ended with it.
    ::setpgid(0, 0);
    // The launcher blocks its stop signals to read them from a descriptor;
    // the program must get them the ordinary way.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A program that may outlive the launcher (the front end) writes into a
    // pipe that nobody reads once the launcher is gone: the write must fail
    // and the program go on, not die of SIGPIPE at its next line of output.
    signal(SIGPIPE, endWithLauncher ? SIG_DFL : SIG_IGN);
    if (endWithLauncher) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != launcher)
        _exit(1);  // the launcher died before prctl
    }
  });
  // Queued: a start that fails at once is told from the event loop too,
  // never inside the caller's start().
  const Process *mine = &p;
  connect(
      &p, &QProcess::started, this,
      [this, mine] {
        if (process_.get() == mine)
          emit started();
      },
      Qt::QueuedConnection);
  connect(
      &p, &QProcess::errorOccurred, this,
      [this, mine](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || process_.get() != mine)
          return;
        watched_ = false;
        closeOutput();
        emit startFailed(process_->errorString());
      },
      Qt::QueuedConnection);
  connect(&p, &QProcess::finished, this, &SupervisedProgram::finished);
  watched_ = true;
  p.start(command.program, command.arguments, QIODevice::ReadOnly);
  // The program has its copy of the pipe's end now (fork is done).
  ::close(writer);
  group_ = static_cast<pid_t>(p.processId());
  if (group_ > 0)
    ::setpgid(group_, group_);  // as the child does: whichever runs first

  output_watch_ = std::make_unique<QSocketNotifier>(output_fd_, QSocketNotifier::Read);
  connect(output_watch_.get(), &QSocketNotifier::activated, this, [this] { readOutput(budget_); });
}

void SupervisedProgram::readOutput(qint64 at_most)
{
  const qint64 before = bytes_read_;
  char buf[16384];
  while (output_fd_ >= 0 && at_most > 0) {
    const ssize_t n = ::read(output_fd_, buf, static_cast<std::size_t>(std::min<qint64>(at_most, sizeof buf)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;  // nothing more now
    if (n == 0) {
      closeOutput();  // everyone who could write has gone
      break;
    }
    at_most -= n;
    budget_ = std::max<qint64>(0, budget_ - n);
    bytes_read_ += n;
    output_.append(decoder_.decode(QByteArrayView(buf, n)));
    if (output_.size() > OUTPUT_CAP)
      output_.remove(0, output_.size() - OUTPUT_CAP);
  }
  if (output_watch_ && budget_ == 0) {
    // This second's share is read: the rest waits in the pipe (and the
    // program with it).
    output_watch_->setEnabled(false);
    if (!budget_timer_.isActive())
      budget_timer_.start(1000);
  }
  if (bytes_read_ != before)
    emit outputArrived();
}

void SupervisedProgram::closeOutput()
{
  output_watch_.reset();
  budget_timer_.stop();
  if (output_fd_ >= 0)
    ::close(output_fd_);
  output_fd_ = -1;
}

void SupervisedProgram::finished()
{
  // What it wrote before it ended is in the pipe: the end marker of the run
  // file must be read before the end counts.
  if (output_fd_ >= 0)
    readOutput(OUTPUT_CAP * 4);
  if (end_with_launcher_)
    endLeftovers();
  if (stopping_)
    return checkStopped();
  if (!watched_)
    return;
  watched_ = false;
  emit ended();
}

void SupervisedProgram::endLeftovers()
{
  const pid_t group = group_;
  if (!groupAlive(group))
    return;
  ::kill(-group, SIGTERM);
  ::kill(-group, SIGCONT);
  QTimer::singleShot(kLeftoverGraceMs, this, [group] {
    if (groupAlive(group))
      ::kill(-group, SIGKILL);
  });
}

void SupervisedProgram::stop(int graceMs)
{
  watched_ = false;
  output_.clear();
  if (stopping_)
    return;
  if (!processRunning() && !groupAlive(group_)) {
    QTimer::singleShot(0, this, [this] { emit stopped(); });
    return;
  }
  stopping_ = true;
  killed_ = false;
  stop_deadline_ = SteadyClock::now() + std::chrono::milliseconds(graceMs);
  if (group_ > 0) {
    ::kill(-group_, SIGTERM);
    ::kill(-group_, SIGCONT);
  } else {
    process_->terminate();
  }
  stop_timer_.start();
}

void SupervisedProgram::checkStopped()
{
  if (!stopping_)
    return;
  if (!processRunning() && !groupAlive(group_)) {
    stopping_ = false;
    stop_timer_.stop();
    closeOutput();
    emit stopped();
    return;
  }
  if (!killed_ && SteadyClock::now() >= stop_deadline_) {
    killed_ = true;
    if (group_ > 0)
      ::kill(-group_, SIGKILL);
    if (processRunning())
      process_->kill();
  }
}
