/*
 * Defines server_running, a global flag of a type signal handlers may write, starting at 1.
 */
#include "runstate.h"

volatile std::sig_atomic_t server_running = 1;
