// The supervision of a station's programs: its rows of managedprogram as the
// program list, the programs started on start, a failed program started again
// after more than 10 s, the front end's end noticed, and every program ended
// in order when the launcher ends.
//
// Index 0 of the list is the front-end slot: the row (if any) whose
// executable is the front end or its run file, started through the run file
// by VelmoraLauncher and never by VelmoraSidecar; the other rows follow in the
// order the database returned them.
//
// A program's end is seen when it happens (QProcess's finished); the
// restart is made by pass(), which the launcher runs once a second: a program
// is started again at the first pass at which more than 10 whole seconds have
// passed since it ended or failed to start. A program that keeps failing
// (FAILING_STARTS starts within FAILING_WINDOW) is marked failing until it
// keeps running; the restart rule stays the same.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "places.h"
#include "supervised_program.h"

// The two builds of the same sources: VelmoraSidecar never starts the front end.
enum class Edition { launcher, sidecar };

inline constexpr int FAILING_STARTS = 5;
inline constexpr std::chrono::minutes FAILING_WINDOW{2};

class Supervisor : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<SteadyClock::time_point()>;

  Supervisor(Edition edition, Clock clock, int graceMs, QObject *parent = nullptr);

  // The station whose programs run (added to their command lines) and where
  // the launcher's files are (a program of the launcher's installed folder
  // runs in the data folder).
  void setStation(const std::string &stationid, const Places &places);

  // The program list from the station's rows (id, name, path, executable,
  // arguments, runonstart, restartonfailure, as the query gave them); the
  // programs marked to run on start are started, the front end not yet.
  void load(const std::vector<ProgramRow> &rows);
  // The front-end slot's run file is written: VelmoraLauncher starts it.
  void startFrontEnd();

  std::size_t size() const { return programs_.size(); }
  SupervisedProgram &at(std::size_t index) { return *programs_.at(index); }
  const SupervisedProgram &at(std::size_t index) const { return *programs_.at(index); }
  // Appends a program (the program manager's Add); its index.
  std::size_t add(const ProgramRow &row);
  // The names of the programs that keep failing, in list order.
  std::vector<std::string> failing() const;
  // How many programs of the list can run (an executable is set).
  int runnable() const;

  // One supervision step: the front end's end (frontEndEnded, once, while
  // nothing keeps it open), failing programs, restarts that are due.
  void pass();

  // The front end's end was answered: keep the supporting programs (the
  // front end is no longer watched, its end no longer looked for).
  void keepOpen();
  bool keptOpen() const { return keep_open_; }
  // The launcher was started again: the front end under watch again, the
  // one still running (watching) or a new one started without the row's
  // arguments (starting); nothing to do while it is watched anyway.
  enum class FrontEnd { watched, watching, starting };
  FrontEnd showFrontEndAgain();

  // Starts program i by hand (the program manager's Run): its restart count
  // starts from 0.
  void run(std::size_t index);
  // Stops program i by hand (the manager's Stop): it is not started again.
  void stop(std::size_t index);

  // Stops the programs at indices 1 to n together (the front end is left to
  // the user) and runs `done` once all of them have gone.
  void stopAll(std::function<void()> done);

 signals:
  void programStarted(int index);
  // `message` is the documented "Failed to create process: ..." text.
  void startFailed(int index, const QString &message, const QString &why);
  void programEnded(int index);
  void programStopped(int index);
  void programOutput(int index);
  // The front end has ended (its run file said so, or its process is gone).
  void frontEndEnded();
  // The list of failing programs changed.
  void failingChanged();

 private:
  SupervisedProgram &append();
  // The command of program i, and the folder it runs in (the front end's
  // run file lies in the data folder of an installed launcher).
  ProgramCommand commandOf(std::size_t index, bool withArguments = true) const;
  std::string folderOf(std::size_t index) const;
  void startProgram(std::size_t index, bool byHand = false, bool withArguments = true);
  void noteFailure(SupervisedProgram &p);
  bool updateFailing(SupervisedProgram &p, SteadyClock::time_point now);
  int indexOf(const SupervisedProgram *p) const;

  Edition edition_;
  Clock clock_;
  int grace_ms_;
  std::string stationid_;
  Places places_;
  std::vector<std::unique_ptr<SupervisedProgram>> programs_;
  bool front_end_started_ = false;  // startFrontEnd ran: its end may be looked for
  bool keep_open_ = false;
  bool front_end_told_ = false;  // frontEndEnded went out and was not answered yet
};
