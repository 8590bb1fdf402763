#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzing targets into corpus/<target>/.

Each seed is a small, meaningful input: the frames each reader family really
sends (card events, replies, escapes, noise, damaged frames), Wiegand pulse
streams, card number texts, cache file lines, settings and display programs.
Run it again after changing a seed here; libFuzzer adds its own finds to a
copy of the corpus at run time (scripts/fuzz), never to these folders.
"""
import functools
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def xor(bs):
    return functools.reduce(lambda a, b: a ^ b, bs, 0)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# The frame target's input: the family's name (as the registry calls it) on
# the first line, then the bytes the reader sends. Seeds go to
# corpus/frames/<family>/, where the registry walk of the family tests looks
# for them.
def frames(family, name, data):
    write(os.path.join("frames", family.lower()), name, family.encode() + b"\n" + bytes(data))


# --- HY805: BD LEN CMD STATUS DATA... XOR --------------------------------------

def hy805(cmd, status, data=()):
    f = [0xBD, len(data) + 3, cmd, status, *data]
    return f + [xor(f)]


UID4 = [0x04, 0xA1, 0xB2, 0xC3]
UID7 = [0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66]
BCC4 = xor(UID4)
ATQA4, ATQA7 = [0x04, 0x00], [0x44, 0x00]
# Block 0 of a card with a 7-byte UID: UID0-2, check byte, UID3-6, check byte...
BLOCK7 = UID7[:3] + [xor([0x88] + UID7[:3])] + UID7[3:] + [xor(UID7[3:])] + [0x48, 0x44, 0x00] + [0x62] * 4
card4 = hy805(0x01, 0x00, UID4 + [BCC4] + ATQA4)
card7 = hy805(0x01, 0x00, [0x88] + UID7[:3] + [xor([0x88] + UID7[:3])] + ATQA7)
frames("HY805", "card_4byte_uid", card4)
frames("HY805", "card_7byte_uid_then_block0", card7 + hy805(0x03, 0x00, BLOCK7))
frames("HY805", "card_7byte_block0_refused_then_read", card7 + hy805(0x03, 0x04) + hy805(0x03, 0x00, BLOCK7))
frames("HY805", "no_tag", hy805(0x01, 0x01))
frames("HY805", "replies_beeper_display_relay", hy805(0x4B, 0) + hy805(0x43, 0) + hy805(0x44, 0) + hy805(0x49, 0))
frames("HY805", "noise_then_card", b"\r\nMENU>" + bytes(card4))
frames("HY805", "bad_checksum_then_card", card4[:-1] + [card4[-1] ^ 0x55] + card4)
frames("HY805", "cut_short_then_card", card4[:6] + card4)
frames("HY805", "length_0x80_rejected", [0xBD, 0x80, 0x01, 0x00] + card4)
frames("HY805", "two_cards", card4 + hy805(0x01, 0x00, [0x12, 0x34, 0x56, 0x78, xor([0x12, 0x34, 0x56, 0x78])] + ATQA4))


# --- SL500: AA BB LENlo LENhi DEVhi DEVlo CMDhi CMDlo STATUS DATA... XOR ----------

def sl500(cmd, status, data=(), dev=0):
    plain = [0xAA, 0xBB, (len(data) + 6) & 0xFF, (len(data) + 6) >> 8, dev >> 8, dev & 0xFF, cmd >> 8, cmd & 0xFF, status, *data]
    plain.append(xor(plain[4:]))
    out = [plain[0]]
    for b in plain[1:]:
        out.append(b)
        if b == 0xAA:
            out.append(0x00)
    return out


frames("SL500", "card_request_then_anticollision", sl500(0x0102, 0, ATQA4) + sl500(0x0202, 0, UID4 + [BCC4]))
frames("SL500", "card_7byte_then_block0", sl500(0x0102, 0, ATQA7) + sl500(0x0802, 0, BLOCK7))
frames("SL500", "anticollision_retried", sl500(0x0102, 0, ATQA4) + sl500(0x0202, 1) + sl500(0x0202, 0, UID4 + [BCC4]))
frames("SL500", "escaped_aa_in_body", sl500(0x0102, 0, ATQA4) + sl500(0x0202, 0, [0xAA, 0x01, 0xAA, 0x02, xor([0xAA, 0x01, 0xAA, 0x02])]))
frames("SL500", "bad_escape_aa_01", [0xAA, 0xBB, 0x08, 0x00, 0, 0, 0x02, 0x02, 0x00, 0xAA, 0x01, 0x00])
frames("SL500", "get_model_text", sl500(0x0401, 0, list(b"SL500-V1.2")))
frames("SL500", "noise_aa_aa_bb", [0x11, 0xAA, 0x22, 0xAA] + sl500(0x0102, 0, ATQA4))
frames("SL500", "device_id_and_no_card", sl500(0x0102, 0x14, [], dev=0x1234))


# --- CV family: STX SEQ 00 LEN STATUS DATA... XOR ETX ----------------------------
# Slot 0 (0x80) is a plain reply; the other slots answer the card poll.

def cv(status, data=(), seq=0x90):
    f = [0x02, seq, 0x00, len(data) + 1, status, *data]
    return f + [xor(f[1:]), 0x03]


frames("TE5000", "te5000_card_4byte", cv(0, UID4))
frames("TE5000", "te5000_card_7byte_5byte", cv(0, UID7) + cv(0, UID4 + [0x99], seq=0xA0))
frames("TE5000", "te5000_slot0_reply_and_no_card", cv(0, list(b"CV5600-1.0"), seq=0x80) + cv(0x01, seq=0xB0))
frames("CN5600", "cn5600_card", cv(0, [0x00, 0x04, 0x08, 0x00, 0x00, 0x00] + UID4))
frames("CN5600", "cn5600_short_event", cv(0, [0x00, 0x04]))
frames("EL3000", "el3000_card_number", cv(0, [0x00, 0x12, 0x34, 0x56, 0x78]))
frames("EL3000", "el3000_short_and_uid", cv(0, [0x01, 0x02]) + cv(0, UID7))
frames("TE5000", "bad_etx_then_card", cv(0, UID4)[:-1] + [0x04] + cv(0, UID4))
frames("TE5000", "noise_and_bad_checksum", [0xFF, 0x10] + cv(0, UID4)[:-2] + [0x00, 0x03] + cv(0, UID4))


# --- Wiegand: a pulse byte per bit -----------------------------------------------

def wiegand_bits(n, number, good=True):
    nd = n - 2
    bits = [0] * n
    for i in range(nd):
        bits[i + 1] = (number >> (nd - 1 - i)) & 1
    bits[0] = xor(bits[1:(n + 1) // 2])
    bits[n - 1] = 1 ^ xor(bits[(n - 2) // 2 + 1:n - 1])
    if not good:
        bits[0] ^= 1
    return bits


def pulses(bits, one=0xC0, zero=0xFE):
    return [one if b else zero for b in bits]


W26 = wiegand_bits(26, 8065495)  # facility 123, card 4567
flipped = list(W26)
flipped[5] ^= 1
frames("WIEGAND", "w26_8065495", pulses(W26))
frames("WIEGAND", "w34", pulses(wiegand_bits(34, 0x12345678)))
frames("WIEGAND", "w26_flipped_bit", pulses(flipped))
frames("WIEGAND", "bad_bit_0x81", pulses(W26)[:10] + [0x81] + pulses(W26)[11:])
frames("WIEGAND", "w26_other_classes", pulses(W26, one=0x00, zero=0xFF))
# cardid_wiegand: first byte = form (bits 0-1: default, MX6, MX8, explicit) and
# boundary + 20 (bits 2-7; 15 is the default -5).
for form, label in ((0, "default"), (1, "mx6"), (2, "mx8"), (3, "explicit")):
    write("cardid_wiegand", f"w26_{label}", [form | (15 << 2)] + pulses(W26))
write("cardid_wiegand", "w26_parity_error", [15 << 2] + pulses(wiegand_bits(26, 8065495, good=False)))
write("cardid_wiegand", "w37", [15 << 2] + pulses(wiegand_bits(37, 0x7FFFFFFFF)))
write("cardid_wiegand", "w8_shortest", [15 << 2] + pulses(wiegand_bits(8, 0x2A)))
write("cardid_wiegand", "w26_boundary_0", [0 | (20 << 2)] + pulses(W26, one=0x00, zero=0xFE))
write("cardid_wiegand", "bad_bit", [15 << 2, 0xC0, 0x81, 0xFE])

# --- ASCII and BINARY readers ---------------------------------------------------
frames("ASCII", "hex_line_crlf", b"04A1B2C3\r\n")
frames("ASCII", "two_lines", b"0012345678\r\n\n1234\r\n")
frames("ASCII", "leading_controls_and_nul", b"\x02\x0012AB34\x03")
frames("ASCII", "long_line", b"9" * 300 + b"\r")
frames("BINARY", "five_bytes", bytes([0x12, 0x34, 0x56, 0x78, 0x9A]))
frames("BINARY", "seven_bytes", bytes([0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07]))
frames("BINARY", "three_bytes", bytes([0xAB, 0xCD, 0xEF]))

# --- PC/SC: the frames of the family's own thread: C5 KIND LEN DATA ------------
# KIND 1 a card (its answer to "get data": UID, then the status word), 2 gone.

def pcsc(kind, data=()):
    return [0xC5, kind, len(data), *data]


frames("PCSC", "card_4byte_then_gone", pcsc(1, UID4 + [0x90, 0x00]) + pcsc(2))
frames("PCSC", "card_7byte", pcsc(1, UID7 + [0x90, 0x00]))
frames("PCSC", "card_10byte", pcsc(1, UID7 + [0x77, 0x88, 0x99, 0x90, 0x00]))
frames("PCSC", "unreadable_and_error_status", pcsc(1) + pcsc(1, [0x6A, 0x81]) + pcsc(1, UID4))
frames("PCSC", "noise_and_unknown_kind", [0x00, 0xFF] + [0xC5, 0x07, 0x01, 0x00] + pcsc(1, UID4 + [0x90, 0x00]))

# cardid_text: first byte = form (bits 0-1) + 4 when a format line follows.
write("cardid_text", "form0", b"\x000012345678")
write("cardid_text", "form1", b"\x010012345678")
write("cardid_text", "form2", b"\x020012345678")
write("cardid_text", "form3", b"\x030012345678")
write("cardid_text", "form2_one_char", b"\x027")
write("cardid_text", "form1_leading_blank", b"\x01  ABCDEF")
write("cardid_text", "form0_own_format", b"\x04CARD-%s-END\n12AB")
write("cardid_text", "form1_own_format", b"\x05M%I64x\n00FF00FF")
write("cardid_text", "form3_windows_width", b"\x07%012I64u\nXXXX123456")
write("cardid_text", "form1_bad_format", b"\x05%s%n\n0012345678")

# --- the card cache file ----------------------------------------------------------
# First byte: the read block (n + 2 bytes; 255: 1 MiB), then the file.
CACHE = {
    "three_cards": "Mx04a1b2c3d4\t1700000000\t1\nW26-0008065495\t1700000100\t1\nASC-12AB\t1700000200\t1\n",
    "granted_then_refused": "Mx04a1b2c3d4\t1700000000\t1\nMx04a1b2c3d4\t1700000500\t0\n",
    "case_differs": "Mxab\t1\t1\nMXAB\t2\t1\n",
    "damaged_lines": "Mx01\t17\nonly-one-field\n\nMx02\tabc\t1\nMx03 1700000000 1 extra\nMx04\t1700000000\t1",
    "crlf_and_blanks": "Mx05\t1700000000\t1\r\n   \r\n\tMx06   -5   +1\r\n",
    "empty": "",
    "huge_numbers": "Mx07\t9223372036854775807\t1\nMx08\t-9223372036854775808\t2147483647\nMx09\t99999999999999999999\t1\n",
}
for name, text in CACHE.items():
    write("cache_load", name, b"\xfe" + text.encode())
write("cache_load", "normal_blocks_three_cards", b"\xff" + CACHE["three_cards"].encode())
write("cache_load", "small_blocks_three_cards", b"\x0e" + CACHE["three_cards"].encode())
write("cache_load", "small_blocks_long_line", b"\x1e" + b"Mx" + b"ab" * 40 + b"\t1\t1\nMx0a\t2\t1\n")

# --- the common library's settings ---------------------------------------------------
# The file, a NUL, then one command-line argument per line.
write("config", "door_settings",
      "# door 1\nmifare_device = /dev/ttyUSB0\nmifare_devicetype=HY805\ndoor_id=1\n"
      "sql_validate = swipe_validate\nsoundwave[0] = beep.wav\n\x00-v\ndoor_id=2\n-v db_port=5433\n-vdebug_level=99\n")
write("config", "bom_crlf_blanks", "\xef\xbb\xbfdb_host = /tmp \r\n\t key with blanks =  v  \r\n=novalue\nnoequals\n")
write("config", "args_only", "\x00-v\n-v\n  k  = spaced value \n-v\nstationid=\n-x\n-v")
write("config", "later_wins", "a=1\na=2\n\x00-va=3\n-v\na=4\n")

# --- display programs ---------------------------------------------------------------
# First line: <display 0/1><count openings 0/1> <relay factor> <ms until another card>.
write("player", "cache_allow", "11 3.0 -1\nBUZ001\nRLYJA+rb\n")
write("player", "cache_deny", "11 3.0 -1\nBUZ007\nRLYJJ+b-r\n")
write("player", "tune_3A2", "11 3.0 -1\nBUZ003A2\n")
write("player", "message_lines_and_clear", "11 3.0 -1\nMx100HELLO\nMx200THERE\nMx150AGAIN\nMx200DONE\n")
write("player", "big_text_no_display", "01 3.0 -1\nMxG02WELCOME\nMx190HELLO\nR0001+rb\n")
write("player", "new_card_cuts_waits", "11 3.0 200\nBUZ009\nMx190WAIT\nR00A1+rb\nMx190MORE\nR0001-r\n")
write("player", "short_unknown_zero_relay", "11 0.5 -1\nM1\nXABCD\n\nR0000+rb\nR0001+rb\n")
write("player", "tune_waits_for_tune", "10 1.0 -1\nBUZ0919\nBUZ11\nMx9z0LATE\nR9z9*\n")
