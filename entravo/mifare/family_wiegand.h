// A Wiegand reader wired to a serial port: each Wiegand pulse arrives as one
// byte, whose leading one bits measure the pulse. A burst of bytes is one
// card; relay and lamps hang on DTR and RTS.
#pragma once

#include "entravo/mifare/core.h"

extern const ReaderFamily wiegand_family;
