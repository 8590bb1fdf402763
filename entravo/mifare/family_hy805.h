// The HY805 reader: 0xBA/0xBD frames with an XOR checksum, a two-row text
// display, relay and backlight with a time of their own, beeper and clock.
// It reports cards by itself.
#pragma once

#include "entravo/mifare/core.h"

extern const ReaderFamily hy805_family;
