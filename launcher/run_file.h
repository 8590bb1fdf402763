// The front end's run file: the small script (run.sh) through which
// VelmoraLauncher starts the front end and learns that it has ended: its
// last line prints the marker "$$finished$$". Written anew at every start,
// executable, beside the launcher (or in its data folder when installed).
//
//   #!/bin/sh
//   # Enter commands to run velmora here
//   "$(dirname "$0")"/'quillfrontend' "$@"
//   # End commands here
//   echo '$$finished$$'
#pragma once

#include <optional>
#include <string>

#include "places.h"

// The line that says no front end was found.
inline constexpr const char *FRONT_END_NOT_LOCATED = "# Your Velmora executable could not be located.";

// The start line for the front end `name` in one of the program folders
// (quillfrontend, velmora, or the name the user gave), with the run file's
// own arguments; nothing when it is not there (or the name is not a plain
// file name).
std::optional<std::string> frontEndLine(const Places &places, const std::string &name);

// The start line of the front end that lies in the program folders:
// quillfrontend, else velmora; nothing when neither does.
std::optional<std::string> knownFrontEndLine(const Places &places);

// The run file with this start line (or FRONT_END_NOT_LOCATED).
std::string runFileText(const std::string &start_line);

// Writes the run file; the failure's description.
std::optional<std::string> writeRunFile(const Places &places, const std::string &start_line);
