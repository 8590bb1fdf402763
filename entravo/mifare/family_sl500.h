// The SL500 reader: AA BB frames with a little-endian length, 16-bit command
// codes, an XOR checksum and the AA 00 escape. It must be asked for cards
// (the card request 0x0102); its lamp colour stands in for relay and backlight.
#pragma once

#include "entravo/mifare/core.h"

extern const ReaderFamily sl500_family;

// The "LED colour" value for each lamp index.
extern const int sl500_lamp_values[8];
