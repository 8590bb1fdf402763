#include "supervised_program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

class clsProcess::Child : public QProcess {
 public:
  using QProcess::QProcess;
  // QProcess ends a process that still runs when it is destroyed; marking it
  // not running first makes it let the process go.
  void release() { setProcessState(QProcess::NotRunning); }
};

clsProcess::clsProcess(QObject *parent) : QObject(parent) {}

clsProcess::~clsProcess()
{
  if (proc_ && proc_->state() != QProcess::NotRunning)
    proc_->release();
}

void clsProcess::Init(const ProgramCommand &command, const QString &directory, bool captureOutput, bool captureError,
                      bool /*oem*/)
{
  if (pReady)
    return;
  outText.clear();
  fresh_.clear();
  startError_.clear();
  decoder_.resetState();
  if (!captureOutput && !captureError) {
    startError_ = QStringLiteral("neither output nor error captured");
    return;
  }
  // A process that still runs although the launcher gave it up (the front
  // end in keep-open mode) goes on unobserved; this object watches the new one.
  if (proc_ && proc_->state() != QProcess::NotRunning)
    proc_->release();
  proc_ = std::make_unique<Child>();
  Child &p = *proc_;
  if (captureOutput && captureError) {
    p.setProcessChannelMode(QProcess::MergedChannels);
  } else if (captureOutput) {
    p.setStandardErrorFile(QProcess::nullDevice());
  } else {
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setReadChannel(QProcess::StandardError);
  }
  // Nobody ever writes to a child: reading its input gives it the end at once
  // instead of a wait for ever.
  p.setStandardInputFile(QProcess::nullDevice());
  p.setWorkingDirectory(directory);
  const pid_t launcher = ::getpid();
  const bool endWithLauncher = endWithLauncher_;
  p.setChildProcessModifier([launcher, endWithLauncher] {
    // In the child, between fork and exec: only async-signal-safe calls.
    // The launcher blocks its stop signals to read them from a descriptor;
    // the child must get them the ordinary way.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A program that may outlive the launcher (the front end) writes into a
    // pipe that nobody reads once the launcher is gone: the write must fail
    // and the program go on, not die of SIGPIPE at its next line of output.
    // The others end with the launcher and get the ordinary default.
    signal(SIGPIPE, endWithLauncher ? SIG_DFL : SIG_IGN);
    if (endWithLauncher) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != launcher)
        _exit(1);  // the launcher died before prctl
    }
  });
  // Read as it comes, so that a chatty program never fills the pipe and the
  // launcher keeps only the newest output instead of everything.
  connect(&p, &QProcess::readyRead, this, [this] { drain(); });
  p.start(command.program, command.arguments, QIODevice::ReadOnly);
  if (!p.waitForStarted(10000)) {
    startError_ = p.errorString();
    return;
  }
  pReady = true;
}

void clsProcess::append(const QString &text)
{
  for (QString *buffer : {&outText, &fresh_}) {
    buffer->append(text);
    if (buffer->size() > OUTPUT_CAP)
      buffer->remove(0, buffer->size() - OUTPUT_CAP);
  }
}

void clsProcess::drain()
{
  if (!proc_)
    return;
  const QByteArray bytes = proc_->readAll();
  if (!bytes.isEmpty())
    append(decoder_.decode(bytes));
}

QString clsProcess::getOutput()
{
  if (!pReady)
    return {};
  if (proc_ && proc_->state() != QProcess::NotRunning) {
    // Take what the pipe holds now, without waiting; this also notices an
    // end that the event loop has not reported yet.
    proc_->waitForReadyRead(0);
  }
  drain();
  if (!fresh_.isEmpty()) {
    QString text;
    text.swap(fresh_);
    return text;
  }
  if (!isRunning())
    pReady = false;
  return {};
}

void clsProcess::terminate()
{
  if (isRunning())
    proc_->terminate();
}

void clsProcess::killProcess(int graceMs)
{
  pReady = false;
  outText.clear();
  fresh_.clear();
  if (!isRunning())
    return;
  proc_->terminate();
  if (!proc_->waitForFinished(graceMs > 0 ? graceMs : 0)) {
    proc_->kill();
    proc_->waitForFinished(5000);
  }
}

bool clsProcess::isRunning() const { return proc_ && proc_->state() != QProcess::NotRunning; }

qint64 clsProcess::processId() const { return isRunning() ? proc_->processId() : 0; }
