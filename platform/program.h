// What every program of the suite does the same way at its start: the stop
// signals, and the --help and --version options.
#pragma once

namespace platform {

// SIGINT, SIGTERM and SIGHUP go to handler. No SA_RESTART: a wait in
// progress ends at once, so the program sees its stop flag without delay.
void on_stop_signals(void (*handler)(int));

// Answers --help (print_help with argv[0]) or --version ("program version")
// wherever it stands among the arguments; true when one was answered and the
// program should end with status 0.
bool answered_help_or_version(int argc, char **argv, const char *program, const char *version,
                              void (*print_help)(const char *argv0));

}  // namespace platform
