// Readers that only send: ASCII readers (one text line per card) and BINARY
// readers (the card number as up to five raw bytes). Relay and lamps hang on
// DTR and RTS.
#pragma once

#include "entravo/mifare/core.h"

extern const ReaderFamily ascii_family;
extern const ReaderFamily binary_family;
