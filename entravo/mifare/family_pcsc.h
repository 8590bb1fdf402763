// USB contactless readers through PC/SC (pcsc-lite's pcscd): the readers a
// gym can buy off the shelf. mifare_device names the reader as PC/SC lists it
// (or a part of the name that only it has; ":scan:" takes the first reader
// with a card, else the first listed).
//
// The door's core speaks to every reader through a line. A PC/SC reader has
// none, so the family gives it one: a pseudo-terminal whose far end a thread
// of the family plays. The thread waits in pcscd for cards to come and go,
// reads each card's UID with the contactless "get data" command and writes
// what happened as small frames; the door reads them like any reader's. A
// reader that is unplugged makes the thread hang up the line, which stops
// the door as a vanished serial reader does; pcscd not running is said and
// tried again until it answers.
//
// Such a reader has no relay: the door relay hangs on the DTR or RTS line of
// the serial port relay_device (relay_line), driven as the line-driven
// families drive theirs. Without one the door decides cards as usual and
// cannot open a door (a front-desk reader).
#pragma once

#include "entravo/mifare/family.h"

namespace pcsc {

extern const ReaderFamily family;

// Frames from the family's thread: C5 KIND LEN DATA. KIND 01 a card (DATA:
// the card's answer to "get data", its UID followed by the status word; empty
// when the card could not be read), 02 the card has gone.
constexpr std::uint8_t kFrameStart = 0xC5;
constexpr int kCardEvent = 0x01, kCardGone = 0x02;
std::vector<std::uint8_t> event_frame(int kind, std::span<const std::uint8_t> data);

// The identifier of a card's answer to "get data", written as the HY805
// family writes the same card: a 4-byte UID as "Mx", the UID and its check
// byte; a 7-byte UID (and the first seven bytes of a longer one) as "Mv" and
// the UID. An answer with an error status or a UID of another length is a
// read that could not finish: "Mx0000000000".
std::string card_identifier(std::span<const std::uint8_t> answer);

}  // namespace pcsc
