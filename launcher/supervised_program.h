// One program the launcher supervises: its row, its process (a QProcess in a
// process group of its own, so that whatever it starts ends with it), what it
// wrote, and the supervision's bookkeeping. Its start, its end and its output
// arrive as signals; nothing here waits.
//
//   SupervisedProgram p;
//   p.row = row;
//   connect(&p, &SupervisedProgram::ended, ...);       // it ended by itself
//   p.start(commandFor(p.row, "3"), "/opt/velmora/", true);
//   ... p.running(), p.output() ...
//   p.stop(3000);                                       // SIGTERM to the group, SIGKILL 3 s later
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QString>
#include <QStringDecoder>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "programs.h"

using SteadyClock = std::chrono::steady_clock;

// The most output kept per program, and the most read from it per second: a
// program that writes without pause fills its pipe and waits, instead of
// keeping the launcher busy.
inline constexpr qsizetype OUTPUT_CAP = 65535;
inline constexpr qsizetype OUTPUT_BYTES_PER_SECOND = 65535;

class SupervisedProgram : public QObject {
  Q_OBJECT

 public:
  explicit SupervisedProgram(QObject *parent = nullptr);
  // A process still running goes on (the front end outlives the launcher);
  // the supporting programs were stopped before.
  ~SupervisedProgram() override;

  ProgramRow row;

  // The supervision's bookkeeping.
  std::optional<SteadyClock::time_point> failure_time;  // when it was last seen to end or fail to start
  bool pending_restart = false;
  int restart_count = 0;                       // how often it was seen to end or fail to start
  std::deque<SteadyClock::time_point> starts;  // its recent starts
  bool failing = false;                        // it keeps failing (see Supervisor)

  // Starts the command in `directory`, unless it is being watched already.
  // `started` or `startFailed` follows. A program that ends with the
  // launcher is told SIGTERM by the kernel should the launcher die without
  // its way out.
  void start(const ProgramCommand &command, const QString &directory, bool endWithLauncher);

  // Ends the program and everything in its process group: SIGTERM (and
  // SIGCONT), SIGKILL after graceMs. `stopped` follows once all are gone.
  // An end asked for is not an end the supervision restarts.
  void stop(int graceMs);

  // Whether the launcher counts it as running: from its start until it is
  // seen to end, fails to start, is stopped, or is left alone.
  bool running() const { return watched_; }
  // The launcher stops counting it as running (the front end in keep-open
  // mode); its process goes on.
  void leaveAlone() { watched_ = false; }
  // Counts it as running again, when its process still runs.
  bool watchAgain();

  // Whether its process runs, whatever running() says.
  bool processRunning() const;
  // Its process id; 0 when none runs.
  qint64 processId() const;
  bool stopping() const { return stopping_; }

  // What it wrote to its output and error streams: the newest OUTPUT_CAP
  // characters. Emptied when it starts again or is stopped.
  const QString &output() const { return output_; }
  // Whether its output ends with the run file's end marker "$$finished$$".
  bool finishedMarkerLast() const;
  // Bytes read from it since it started.
  qint64 bytesRead() const { return bytes_read_; }
  // The command line of its last start, as people see it.
  const QString &commandLine() const { return command_line_; }

 signals:
  void started();
  void startFailed(const QString &why);
  // It ended by itself while watched.
  void ended();
  // stop() is done: nothing of its group runs.
  void stopped();
  void outputArrived();

 private:
  class Process;  // QProcess that can let go of a running process
  void readOutput(qint64 at_most);
  void closeOutput();
  void finished();
  void endLeftovers();
  void checkStopped();

  std::unique_ptr<Process> process_;
  pid_t group_ = 0;  // its process group: its own process id
  bool watched_ = false;
  bool stopping_ = false;
  bool killed_ = false;
  bool end_with_launcher_ = false;
  SteadyClock::time_point stop_deadline_{};
  QTimer stop_timer_;

  int output_fd_ = -1;
  std::unique_ptr<QSocketNotifier> output_watch_;
  QTimer budget_timer_;  // gives the next second's bytes
  qint64 budget_ = OUTPUT_BYTES_PER_SECOND;
  qint64 bytes_read_ = 0;
  QStringDecoder decoder_{QStringDecoder::Utf8};
  QString output_;
  QString command_line_;
};
