// Where a receipt becomes printer bytes: the ESC/POS sequences, the bytes of
// a queued receipt's text, and the document of a batch of queued rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quilldb/quilldb.h"

// The ESC/POS sequences (ESC = 1B, GS = 1D).
namespace escpos {
using namespace std::string_view_literals;
// ESC c 0 2: print on the receipt paper; sent at the start of every page.
inline constexpr std::string_view RECEIPT_PAPER = "\x1b\x63\x30\x02"sv;
// GS V 66 0: feed to the cutting position and cut (partial cut).
inline constexpr std::string_view CUT = "\x1d\x56\x42\x00"sv;
// ESC p 0 25 250 and ESC p 1 25 250: a pulse on drawer pin 2, then pin 5
// (50 ms on, 500 ms off). Opening the drawer sends both.
inline constexpr std::string_view DRAWER_PIN2 = "\x1b\x70\x00\x19\xfa"sv;
inline constexpr std::string_view DRAWER_PIN5 = "\x1b\x70\x01\x19\xfa"sv;
// The point of sale's cut marker inside a receipt (UnifiedPOS "feed and
// paper cut"): ESC | f P. Replaced by CUT.
inline constexpr std::string_view CUT_MARKER = "\x1b|fP"sv;
}  // namespace escpos

// The printer's bytes for a queued receipt text: one byte per character.
// The queue holds text; characters U+0000 to U+00FF become that byte, and
// the Windows-1252 letters (the euro sign, typographic quotes ...) their
// byte there, so a point of sale that writes bytes as characters, or text
// in the code page the printer was set up for, gets exactly those bytes.
// Any other character becomes "?". A value that is not UTF-8 at all (a
// SQL_ASCII database) goes out byte for byte.
std::string receiptBytes(std::string_view text);

// Replaces every cut marker by the cut sequence; the number replaced.
int replaceCutMarkers(std::string &bytes);

// One batch of the queue as one document, rows in their order: a receipt is
// a page of the receipt paper sequence and its bytes, cut at its markers or,
// without one, at its end; the drawer opens once (both pins) however many
// drawer rows the batch holds.
std::string batchDocument(const std::vector<quilldb::QueueRow> &rows);

// The settings window's test page and the drawer test's.
std::string testPage();
std::string drawerPage();
