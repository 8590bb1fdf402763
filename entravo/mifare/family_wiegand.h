// A Wiegand reader wired to a serial port: each Wiegand pulse arrives as one
// byte, whose leading one bits measure the pulse. A burst of bytes is one
// card; relay and lamps hang on DTR and RTS.
#pragma once

#include "entravo/mifare/family.h"

namespace wiegand {

extern const ReaderFamily family;

// Every byte until the line goes quiet.
FrameCheck check(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse(std::span<const std::uint8_t> frame, const int *seq_commands);

// The pulse class of a received byte: its leading one bits, for the bytes a
// pulse can make; -1 for any other byte.
extern const int numbits[256];

// The parity rule of a Wiegand frame of n bits: the leading bit makes the
// first (n + 1) / 2 bits even, the trailing bit makes the rest odd.
int even_group_end(int n);  // the last bit of the even group
struct Parity {
  bool even_ok = false, odd_ok = false;
};
Parity parity(std::span<const int> bits);

}  // namespace wiegand
