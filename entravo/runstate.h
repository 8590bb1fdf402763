// The one process-wide flag of the door controller.
#pragma once

#include <csignal>

// The main loop runs while this is non-zero. Cleared by the signal handler;
// read at the top of every pass and in every wait that may take long.
extern volatile std::sig_atomic_t server_running;
