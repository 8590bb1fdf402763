// The programs a station runs: its rows of table managedprogram as the
// program list, and how each becomes a command.
//
// Index 0 of the list is the front-end slot: the row (if any) whose
// executable is the front end or its run file; the other rows follow in the
// order the database returned them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervised_program.h"

using SteadyClock = std::chrono::steady_clock;

// One supervised program.
struct ManagedProgram {
  int id = 0;              // the row's id; 0 in an empty front-end slot
  std::string executable;  // file name, relative to path; may be empty
  std::string path;        // working folder and the executable's folder, ending in "/"
  std::string arguments;   // extra arguments, as one text
  std::string name;        // title
  bool runonstart = false;
  bool restartonfailure = false;
  // When the launcher last saw it end or fail to start.
  std::optional<SteadyClock::time_point> failure_time;
  bool pending_restart = false;
  int restart_count = 0;                // how often it was seen to end or fail to start
  std::unique_ptr<clsProcess> process;  // created on first use

  clsProcess &proc();
  // Whether the launcher believes it runs (pReady).
  bool running() const { return process && process->pReady; }
};

// The run file that starts the front end, in the launcher's folder.
inline constexpr const char *RUN_FILE = "run.sh";

// Whether an executable names the front end or its run file: the Windows
// names anywhere in it ("quillfrontend.exe", "run.bat", "velmora.exe"), or
// the Linux ones as its file name ("quillfrontend", "run.sh", "velmora"), in
// any case.
bool isFrontEnd(const std::string &executable);

// The command of a program: path + executable, started with its arguments
// (split like a command line, quotes respected, never through a shell) and
// "-v" "stationid=<station>". `display` is the command line people see:
// a double quote, path, executable, a double quote and a blank, the
// arguments, " -v stationid=" and the station. Without arguments (the front
// end started for a second launcher) the arguments and their blank are left
// out.
ProgramCommand commandFor(const ManagedProgram &program, const std::string &stationid, bool withArguments = true);

// Whether one of the programs at indices 1 to n is an OPOS driver (its
// executable holds "opos", in any case when ignoreCase) that runs or starts
// with the launcher: it would compete with the receipt printing for the
// printer.
bool oposActive(const std::vector<ManagedProgram> &programs, bool ignoreCase);
inline constexpr const char *OPOS_CONFLICT =
    "EscPos and OPos cannot both be enabled at the same time. Disable one of these before using the "
    "Velmora POS system.";

// A row's truth values: runonstart only when the column is true,
// restartonfailure unless the column is false.
bool readsAsOne(const std::optional<std::string> &value);
bool readsAsNonZero(const std::optional<std::string> &value);
