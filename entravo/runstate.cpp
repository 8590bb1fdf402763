#include "runstate.h"

volatile std::sig_atomic_t server_running = 1;
int doormode = 1;
float relay_stretch = 3.0f;
