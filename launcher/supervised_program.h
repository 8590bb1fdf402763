// One supervised child process: started from an argument list (never a shell
// line) with its output and error streams in one pipe, its output kept as
// text (the newest 65535 characters), its end noticed when the launcher asks
// for new output.
//
//   clsProcess p;
//   p.Init(command, "/opt/velmora/", true, true, true);  // p.pReady: it runs
//   QString fresh = p.getOutput();    // once a pass; p.pReady false: it ended
//   p.killProcess();                  // SIGTERM, SIGKILL after the grace
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <memory>

// A command to start: the program file and its arguments, and the one line
// that shows it to people (messages, the log).
struct ProgramCommand {
  QString program;
  QStringList arguments;
  QString display;
};

// The most output kept per program, and per call of getOutput.
inline constexpr qsizetype OUTPUT_CAP = 65535;

class clsProcess : public QObject {
  Q_OBJECT

 public:
  explicit clsProcess(QObject *parent = nullptr);
  // Leaves a running process running: the launcher's end does not end a
  // program it was told to leave alone (the front end).
  ~clsProcess() override;

  // True while the launcher believes the process runs.
  bool pReady = false;
  // What the process wrote to its output and error streams: the newest
  // OUTPUT_CAP characters.
  QString outText;

  // Starts the command in `directory` unless pReady is set. Success shows in
  // pReady; startError() says why it failed. Both capture flags false is an
  // invalid call; both true puts both streams into one pipe. Output is read
  // as UTF-8 whatever `oem` says (there are no code pages to convert from).
  void Init(const ProgramCommand &command, const QString &directory, bool captureOutput, bool captureError, bool oem);

  // The text the process wrote since the last call; "" when nothing. When
  // there is nothing more to read and the process has ended, pReady becomes
  // false.
  QString getOutput();

  // Ends the process: SIGTERM, and SIGKILL when it has not ended after
  // graceMs. Clears pReady and outText.
  void killProcess(int graceMs = 3000);

  // Sends SIGTERM without waiting (the first half of killProcess), so that
  // several programs can stop at the same time.
  void terminate();

  // Whether the process runs, whatever pReady says.
  bool isRunning() const;
  // Its process id; 0 when none runs.
  qint64 processId() const;
  // Why the last Init failed; empty after a successful one.
  const QString &startError() const { return startError_; }

  // Supporting programs end with the launcher even when it dies without its
  // exit path (a crash, a lost display): the kernel sends them SIGTERM.
  // Off by default; set before Init. A program left running when the
  // launcher goes starts with SIGPIPE ignored, so that writing to its output
  // pipe, which nobody reads then, fails instead of ending it.
  void setEndWithLauncher(bool on) { endWithLauncher_ = on; }

 private:
  class Child;  // QProcess that can let go of a running process
  void drain();
  void append(const QString &text);

  std::unique_ptr<Child> proc_;
  QStringDecoder decoder_{QStringDecoder::Utf8};
  QString fresh_;  // read since the last getOutput
  QString startError_;
  bool endWithLauncher_ = false;
};
