// Process-wide state of the door controller that several modules share.
#pragma once

#include <csignal>

// The main loop runs while this is non-zero. Cleared by the signal handler,
// the tray's Exit and fatal reader errors; read at the top of every pass and
// in every wait that may take long.
extern volatile std::sig_atomic_t server_running;

// The door mode from the door's row in the database: 0 locked, 1 active,
// 2 unlocked (relay held open). The database module writes it; the relay
// logic, the prompts and the tray read it.
extern int doormode;

// Factor applied to every relay time (tenths of a second in the display
// programs); start-up multiplies it by the relay_stretch setting.
extern float relay_stretch;
