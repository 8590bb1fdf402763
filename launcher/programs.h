// The programs a station runs: its rows of table managedprogram, and how a
// row becomes the command that starts it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

// One row of managedprogram as the launcher keeps it.
struct ProgramRow {
  int id = 0;              // the row's id; 0 in an empty front-end slot
  std::string name;        // title
  std::string executable;  // file name, relative to path; may be empty
  std::string path;        // working folder and the executable's folder, ending in "/"
  std::string arguments;   // extra arguments, as one text
  bool runonstart = false;
  bool restartonfailure = false;
};

// A command to start: the program file and its arguments, and the one line
// that shows it to people (messages, the log).
struct ProgramCommand {
  QString program;
  QStringList arguments;
  QString display;
};

// Whether an executable names the front end or its run file: the Windows
// names anywhere in it ("quillfrontend.exe", "run.bat", "velmora.exe"), or
// the Linux ones as its file name ("quillfrontend", "run.sh", "velmora"), in
// any case.
bool isFrontEnd(const std::string &executable);

// A row's arguments as a list, split the way a shell splits a plain command
// line, but never run by one: blanks separate words; single quotes keep
// everything up to the next single quote as it is (double quotes too),
// double quotes likewise up to the next double quote (single quotes too);
// nothing else is special: "$(...)", ";", "|" and backslashes (a Windows
// path) are plain characters. An unclosed quote runs to the end.
QStringList splitArguments(const QString &arguments);

// The command of a program: path + executable, started with its arguments
// and "-v" "stationid=<station>". `display` is the command line people see:
// a double quote, path, executable, a double quote and a blank, the
// arguments, " -v stationid=" and the station. Without arguments (the front
// end started for a second launcher) the arguments and their blank are left
// out.
ProgramCommand commandFor(const ProgramRow &program, const std::string &stationid, bool withArguments = true);

// A row's truth values as libpq gives them: runonstart only when the column
// is true, restartonfailure unless the column is false.
bool readsAsOne(const std::optional<std::string> &value);
bool readsAsNonZero(const std::optional<std::string> &value);

inline constexpr const char *OPOS_CONFLICT =
    "EscPos and OPos cannot both be enabled at the same time. Disable one of these before using the "
    "Velmora POS system.";
