// The CV family: TE5000 (CV5600), CN5600 and EL3000 (also sold as CV5500).
// STX/sequence/command/LEN frames with an XOR checksum and ETX; a reply names
// the command it answers only through the sequence number, so the codes of
// the last eight frames sent are remembered.
#pragma once

#include "entravo/mifare/core.h"

extern const ReaderFamily cv5600_family;
extern const ReaderFamily cn5600_family;
extern const ReaderFamily el3000_family;

// The lamp value for each lamp index (1 red, 2 green).
extern const int cv_lamp_values[8];
