// Readers that only send: ASCII readers (one text line per card) and BINARY
// readers (the card number as up to five raw bytes). Relay and lamps hang on
// DTR and RTS.
#pragma once

#include "entravo/mifare/family.h"

namespace ascii {

// ASCII readers (device types ASCII, ASCII+, ASCII-HEX...) and BINARY readers.
extern const ReaderFamily text_family, binary_family;

// One line: leading control bytes are skipped, then printable bytes are kept
// until a control byte ends the line or the line goes quiet (three reads in a
// row that bring nothing or a NUL).
FrameCheck check_line(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse_line(std::span<const std::uint8_t> frame, const int *seq_commands);
// Up to five bytes, as upper-case hexadecimal; a sixth byte ends the number
// and is lost.
FrameCheck check_binary(std::span<const std::uint8_t> bytes, int silences);
mifare_response parse_binary(std::span<const std::uint8_t> frame, const int *seq_commands);

}  // namespace ascii
