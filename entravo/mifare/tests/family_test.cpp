// The families' framing as pure functions: what check() makes of received
// bytes, what encode() puts on the wire, what parse() reads from a frame, and
// the protocol facts the installer tools share (sequence bytes, speed codes,
// Wiegand parity). Everything goes through the registry, as the core uses it.
// The expected bytes are written out by hand from the reader documents.
//
// The registry walk at the end checks that every family brings what the
// rest of the tree expects of one: its row in the framing table here, a
// simulator mode and fuzzing seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "entravo/mifare/family.h"
#include "entravo/mifare/family_cv.h"
#include "entravo/mifare/family_pcsc.h"
#include "entravo/mifare/family_wiegand.h"
#include "entravo/mifare/tests/support.h"
#include "readersim.h"

namespace {

using mtest::Bytes;
using mtest::hex;
using mtest::read_settings;
using mtest::SettingPairs;

Bytes bytes(const std::string &hex_bytes)
{
  Bytes b;
  std::istringstream in(hex_bytes);
  for (std::string w; in >> w;)
    b.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
  return b;
}

// A verdict in words, so that a table row reads like what it means.
std::string describe(const FrameCheck &c)
{
  switch (c.kind) {
    case FrameCheck::NeedMore:
      return "need more";
    case FrameCheck::Frame:
      return "frame " + std::to_string(c.size) + (c.why.empty() ? "" : ": " + c.why) + (c.always ? " [always]" : "");
    case FrameCheck::Invalid:
      if (c.stray_bytes)
        return "stray " + std::to_string(c.size) + " counted " + std::to_string(c.counted);
      return "invalid " + std::to_string(c.size) + (c.why.empty() ? "" : ": " + c.why) + (c.always ? " [always]" : "");
  }
  return "?";
}

FrameCheck check(const char *family, const std::string &hex_bytes, int silences)
{
  const Bytes b = bytes(hex_bytes);
  return family_named(family)->check(b, silences);
}

std::string repeat(const std::string &hex_byte, std::size_t n)
{
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += hex_byte + " ";
  return s;
}

// What each family's check makes of received bytes: the framing table. Every
// family of the registry has rows here (the registry walk checks it).
struct CheckCase {
  const char *family;
  const char *what;
  std::string bytes;
  int silences;
  std::string verdict;
};

std::vector<CheckCase> check_cases()
{
  const std::string kCvShort = "protocol error/short packet (a=-1)\n";
  return {
      // HY805: BD LEN CMD STATUS DATA... XOR, the XOR of the whole frame 0.
      {"HY805", "a beeper reply", "BD 03 4B 00 F5", 0, "frame 5"},
      {"HY805", "a card event", "BD 0A 01 00 04 A1 B2 C3 D4 04 00 B2", 0, "frame 12"},
      {"HY805", "a frame and what follows", "BD 03 4B 00 F5 BD 03", 0, "frame 5"},
      {"HY805", "the start alone", "BD", 0, "need more"},
      {"HY805", "half a frame", "BD 03 4B", 0, "need more"},
      {"HY805", "the start, then silence", "BD", 1, "invalid 1"},
      {"HY805", "half a frame, then silence", "BD 03 4B", 1, "invalid 3: protocol error:bad xor hash"},
      {"HY805", "LEN 0", "BD 00 4B", 0, "invalid 2"},
      {"HY805", "LEN 0x80 (a signed byte)", "BD 80 4B", 0, "invalid 2"},
      {"HY805", "bad checksum", "BD 03 4B 00 00", 0, "invalid 5: protocol error:bad xor hash"},
      {"HY805", "no room for a status", "BD 02 4B F4", 0, "invalid 4: protocol error/short packet"},
      {"HY805", "noise before a frame", "0D 0A 4D BD 03", 0, "stray 3 counted 3"},
      {"HY805", "noise only", "13 37", 0, "stray 2 counted 2"},

      // "SL500": AA BB LENlo LENhi DEV CMD STATUS DATA... XOR, AA in the body escaped as AA 00.
      {"SL500", "a buzzer reply", "AA BB 06 00 00 00 06 01 00 07", 0, "frame 10"},
      {"SL500", "escaped AA in the body", "AA BB 0B 00 00 00 02 02 00 AA 00 01 02 03 AA 00 00", 0, "frame 17"},
      {"SL500", "the start alone", "AA", 0, "need more"},
      {"SL500", "the start, then silence", "AA", 1, "stray 1 counted 1"},
      {"SL500", "length not yet whole", "AA BB 06", 0, "need more"},
      {"SL500", "cut inside an escape", "AA BB 0B 00 00 00 02 02 00 AA", 0, "need more"},
      {"SL500", "cut short, then silence", "AA BB 06 00 00", 1, "invalid 5: protocol error/short packet"},
      {"SL500", "AA not followed by BB", "AA 11 22", 0, "stray 2 counted 1"},
      {"SL500", "AA AA BB: the second AA may start", "AA AA BB", 0, "stray 1 counted 1"},
      {"SL500", "AA followed by 01 in the body", "AA BB 06 00 00 00 06 01 AA 01 00", 0,
       "invalid 10: protocol error/short packet"},
      {"SL500", "bad checksum", "AA BB 06 00 00 00 06 01 00 00", 0, "invalid 10: protocol error:bad xor hash"},
      {"SL500", "LEN 0", "AA BB 00 00 00", 0, "invalid 4"},
      {"SL500", "LEN too small for device and command", "AA BB 04 00 00", 0, "invalid 4: protocol error/short packet"},
      {"SL500", "LEN beyond the buffer", "AA BB FF FF 00", 0, "invalid 4: protocol error/short packet"},
      {"SL500", "noise before a frame", "13 37 AA BB", 0, "stray 2 counted 2"},

      // CV: STX SEQ 00 LEN STATUS DATA... XOR ETX, the XOR over SEQ..DATA.
      {"TE5000", "a poll reply without a card", "02 90 00 01 01 90 03", 0, "frame 7"},
      {"TE5000", "a version reply", "02 90 00 0D 00 43 56 35 36 30 30 20 56 32 2E 31 30 E0 03", 0, "frame 19"},
      {"TE5000", "the start alone", "02", 0, "need more"},
      {"TE5000", "LEN not yet there", "02 90 00", 0, "need more"},
      {"TE5000", "half a frame", "02 90 00 05 00", 0, "need more"},
      {"TE5000", "the start, then silence", "02 90", 1, "invalid 2: " + kCvShort + " [always]"},
      {"TE5000", "half a frame, then silence", "02 90 00 05", 1, "invalid 4: " + kCvShort + " [always]"},
      {"TE5000", "no ETX", "02 90 00 01 00 91 04", 0, "invalid 7: protocol error/short packet (a=4)\n [always]"},
      {"TE5000", "bad checksum", "02 90 00 01 00 00 03", 0, "invalid 7: protocol error:bad xor hash"},
      {"TE5000", "noise before a frame", "13 37 02 90", 0, "stray 2 counted 2"},
      {"CN5600", "the same frames for the CN5600", "02 A0 00 01 01 A0 03", 0, "frame 7"},
      {"EL3000", "and the EL3000", "02 C0 00 01 14 D5 03", 0, "frame 7"},

      // Readers that only send: a burst or line ends when the line goes quiet.
      {"WIEGAND", "pulses while they flow", "C0 FE C0", 0, "need more"},
      {"WIEGAND", "a burst, then silence", "C0 FE C0", 1, "frame 3"},
      {"WIEGAND", "a burst that fills the buffer", repeat("FE", kIbufSize - 2), 0,
       "frame " + std::to_string(kIbufSize - 2) + ": read buffer overflow [always]"},
      {"ASCII", "a line ended by CR", "31 32 33 34 0D 0A", 0, "frame 5"},
      {"ASCII", "the LF after it", "0A 31", 0, "stray 1 counted 0"},
      {"ASCII", "a line still coming", "31 32", 0, "need more"},
      {"ASCII", "a line that went quiet", "31 32", 3, "frame 2"},
      {"ASCII", "three NULs end a line", "31 32 00 00 00", 0, "frame 5"},
      {"ASCII", "a line as long as a card text can be", repeat("37", kIbufSize - 1) + " 0D", 0,
       "frame " + std::to_string(kIbufSize)},
      {"ASCII", "a longer line, still coming", repeat("37", kIbufSize + 400), 0, "need more"},
      {"ASCII", "a longer line, ended", repeat("37", kIbufSize + 400) + " 0D", 0,
       "invalid " + std::to_string(kIbufSize + 401) +
           ": a reader line of 2000 characters (more than 1599) was dropped [always]"},
      {"BINARY", "five bytes still coming", "01 02 03 04 05", 0, "need more"},
      {"BINARY", "a sixth byte ends the number", "01 02 03 04 05 06 07", 0, "frame 6"},
      {"BINARY", "three bytes, then silence", "01 02 03", 1, "frame 3"},

      // PC/SC: the family's own thread writes C5 KIND LEN DATA.
      {"PCSC", "a card and its answer", "C5 01 06 04 A1 B2 C3 90 00", 0, "frame 9"},
      {"PCSC", "a card gone", "C5 02 00", 0, "frame 3"},
      {"PCSC", "a card still coming", "C5 01 06 04 A1", 0, "need more"},
      {"PCSC", "cut short", "C5 01 06 04 A1", 1, "invalid 5: PC/SC: a frame cut short"},
      {"PCSC", "an event of no known kind", "C5 07 01 00 C5", 0, "invalid 4: PC/SC: an event of no known kind"},
      {"PCSC", "stray bytes first", "00 FF C5 02", 0, "stray 2 counted 2"},
  };
}

TEST(FamilyFrames, CheckTables)
{
  for (const CheckCase &c : check_cases())
    EXPECT_EQ(describe(check(c.family, c.bytes, c.silences)), c.verdict)
        << family_named(c.family)->name << ": " << c.what;
}

TEST(FamilyFrames, Encode)
{
  struct Case {
    const char *family;
    Command command;
    int seq;
    std::string wire;
  };
  const Case cases[] = {
      // HY805: BA LEN CMD DATA... XOR, LEN counting the bytes after itself.
      {"HY805", {0x43, {}}, 0, "BA 02 43 FB"},
      {"HY805", {0x4B, {0x02}}, 0, "BA 03 4B 02 F0"},
      // SL500: the card request, and a data byte AA that travels as AA 00
      // without counting in LEN.
      {"SL500", {0x0102, {0x52}}, 0, "AA BB 06 00 00 00 01 02 52 51"},
      {"SL500", {0x0601, {0xAA}}, 0, "AA BB 06 00 00 00 06 01 AA 00 AD"},
      // CV: the model query as the first frame after start-up, a lamp
      // command in slot 2, and slot 0 (sequence byte 0x80).
      {"TE5000", {cv::kVersion, {0x00}}, 1, "02 90 00 0A 01 00 9B 03"},
      {"TE5000", {cv::kLamp, {0x00, 0x02}}, 2, "02 A0 00 24 02 00 02 84 03"},
      {"TE5000", {0x98, {}}, 0, "02 80 00 98 00 18 03"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(hex(family_named(c.family)->encode(c.command, c.seq)), c.wire) << family_named(c.family)->name;

  // The readers that only send take no commands.
  for (const char *f : {"WIEGAND", "ASCII", "BINARY"})
    EXPECT_EQ(family_named(f)->encode, nullptr) << f;
}

// On sending, every AA after the first byte is escaped, the length bytes
// included: a body of 170 bytes has the length AA 00 on the wire, AA 00 00.
TEST(FamilyFrames, Sl500EscapesTheLengthToo)
{
  const Bytes wire = family_named("SL500")->encode({0x0102, Bytes(165, 0x00)}, 0);
  ASSERT_EQ(wire.size(), 4u + 1u + 170u);
  EXPECT_EQ(hex(Bytes(wire.begin(), wire.begin() + 9)), "AA BB AA 00 00 00 00 01 02");
  EXPECT_EQ(wire.back(), 0x03);
}

TEST(FamilyFrames, CvSequenceBytesCountUpAndWrap)
{
  std::vector<int> seen;
  int seq = 0;  // as after start-up: the first frame goes out in slot 1
  for (int i = 0; i < 9; ++i) {
    seq = cv::next_seq(seq);
    seen.push_back(cv::encode({cv::kVersion, {0x00}}, seq)[1]);
  }
  EXPECT_EQ(seen, (std::vector<int>{0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x80, 0x90}));
}

TEST(FamilyFrames, Parse)
{
  // CV replies name their command only by their slot.
  int slots[8] = {0, cv::kVersion, cv::kLamp, 0, 0, 0, 0, 0};
  struct Case {
    const char *family;
    std::string frame;
    int len, cmd, status;
    std::string data;
  };
  const Case cases[] = {
      // HY805 keeps LEN - 5 data bytes: a 4-byte UID with its check byte.
      {"HY805", "BD 0A 01 00 04 A1 B2 C3 D4 04 00 B2", 10, 0x01, 0x00, "04 A1 B2 C3 D4"},
      {"HY805", "BD 03 4B 2A DF", 3, 0x4B, 0x2A, ""},
      // SL500 bodies are read unescaped.
      {"SL500", "AA BB 0B 00 00 00 02 02 00 AA 00 01 02 03 AA 00 00", 11, 0x0202, 0x00, "AA 01 02 03 AA"},
      {"TE5000", "02 90 00 0D 00 43 56 35 36 30 30 20 56 32 2E 31 30 E0 03", 13, cv::kVersion, 0x00,
       "43 56 35 36 30 30 20 56 32 2E 31 30"},
      {"TE5000", "02 A0 00 01 01 A0 03", 1, cv::kLamp, 0x01, ""},
      {"BINARY", "01 02 0A B0 FF 66", 10, 1, 0, "30 31 30 32 30 41 42 30 46 46"},
  };
  for (const Case &c : cases) {
    const Bytes frame = bytes(c.frame);
    mifare_response r = family_named(c.family)->parse(frame, slots);
    SCOPED_TRACE(std::string(family_named(c.family)->name) + " " + c.frame);
    EXPECT_EQ(r.len, c.len);
    EXPECT_EQ(r.cmd, c.cmd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hex(r.data), c.data);
  }
}

// The door's parity split, which the installers' Wiegand tool uses too: the
// leading bit makes the first (n + 1) / 2 bits even, the trailing bit the
// rest odd.
TEST(FamilyFacts, WiegandParityGroups)
{
  EXPECT_EQ(wiegand::even_group_end(26), 12);
  EXPECT_EQ(wiegand::even_group_end(34), 16);
  EXPECT_EQ(wiegand::even_group_end(37), 18);

  // Facility 123, card 4567 in 26 bits with good parity.
  const std::string good = "10111101100010001110101110";
  auto verdicts = [](const std::string &text) {
    std::vector<int> bits;
    for (char c : text)
      bits.push_back(c == '1');
    wiegand::Parity p = wiegand::parity(bits);
    return std::to_string(p.even_ok) + std::to_string(p.odd_ok);
  };
  EXPECT_EQ(verdicts(good), "11");
  struct Flip {
    std::size_t at;
    const char *verdicts;
  };
  for (const Flip &f : {Flip{0, "01"}, Flip{12, "01"}, Flip{13, "10"}, Flip{25, "10"}}) {
    std::string bits = good;
    bits[f.at] = bits[f.at] == '1' ? '0' : '1';
    EXPECT_EQ(verdicts(bits), f.verdicts) << "bit " << f.at;
  }
  // Nothing at all has no trailing bit to make its half odd.
  EXPECT_EQ(verdicts(""), "10");
}

TEST(FamilyFacts, SpeedsAndTheirCodes)
{
  struct Case {
    int baud, code, index, waitratio;
  };
  const Case cases[] = {
      {9600, 1, 4, 15},  {19200, 2, 3, 8}, {38400, 3, 2, 4},   {57600, 4, 1, 3},
      {115200, 5, 0, 2}, {4800, 0, 5, 29}, {110, 0, 10, 1801}, {14400, 0, -1, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cv::speed_code(c.baud), c.code) << c.baud;
    EXPECT_EQ(speed_index(c.baud), c.index) << c.baud;
    if (c.index >= 0) {
      EXPECT_EQ(bauds[c.index].waitratio, c.waitratio) << c.baud;
    }
  }
}

TEST(FamilyFacts, PortAndErrorTexts)
{
  EXPECT_EQ(opening_text("/dev/ttyS0"), "Opening comm device /dev/ttyS0\n");
  using Stage = platform::SerialPort::OpenStage;
  EXPECT_EQ(open_failure_text(Stage::Open, "/dev/ttyS0"), "Failed to open comm device /dev/ttyS0");
  EXPECT_EQ(open_failure_text(Stage::GetState, "/dev/ttyS0"), "Can't get state!");
  EXPECT_EQ(open_failure_text(Stage::SetState, "/dev/ttyS0"), "Can't set state!");
  EXPECT_EQ(open_failure_text(Stage::Ok, "/dev/ttyS0"), "");
  EXPECT_EQ(io_error_line(Reader::kHangup), "e-EOF!");
  EXPECT_EQ(io_error_line(1234), "ERR# 1234");
}

// A PC/SC card's identifier is the one an HY805 reader gives the same card,
// so that cards enrolled at a serial door open a USB door too.
TEST(FamilyFacts, PcscIdentifiersAreTheHy805Ones)
{
  // The HY805's own reading of a 4-byte card: its card event's frame.
  Status status;
  const DoorMode doormode = DoorMode::active;
  Reader hy805(status, doormode);
  hy805.select_family(family_named("HY805"));
  const Bytes event = bytes("BD 0A 01 00 04 A1 B2 C3 D4 04 00 B2");
  const std::optional<std::string> serial_id = hy805.family->card_id(hy805, hy805.family->parse(event, nullptr));
  ASSERT_TRUE(serial_id);

  struct Case {
    std::string answer;  // to "get data"
    std::string id;
  };
  const Case cases[] = {
      {"04 A1 B2 C3 90 00", *serial_id},
      // 7 bytes as the HY805 reads them from block 0 (its card tests).
      {"04 A1 B2 C3 D4 E5 F6 90 00", "Mv04a1b2c3d4e5f6"},
      {"04 A1 B2 C3 D4 E5 F6 07 08 09 90 00", "Mv04a1b2c3d4e5f6"},
      // Reads that could not finish.
      {"", "Mx0000000000"},
      {"6A 81", "Mx0000000000"},
      {"04 A1 B2 C3 63 00", "Mx0000000000"},
      {"04 A1 90 00", "Mx0000000000"},
      {"04 A1 B2 C3 D4 90 00", "Mx0000000000"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pcsc::card_identifier(bytes(c.answer)), c.id) << c.answer;
  EXPECT_EQ(*serial_id, "Mx04a1b2c3d4");
}

// Every family of the registry is complete wherever the tree uses one: its
// device types lead back to it, the operations the core calls are there, the
// framing table above has rows for it, the simulator can play it and the
// frame fuzzer has seeds for it. A family added without one of these fails
// here, by name.
TEST(Registry, EveryFamilyIsCompleteWhereverItIsUsed)
{
  const std::filesystem::path seeds = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/fuzz/corpus/frames";
  const std::vector<CheckCase> table = check_cases();
  std::set<std::string> keys;
  for (const ReaderFamily *f : reader_families()) {
    ASSERT_NE(f, nullptr);
    const std::string key = family_key(*f);
    SCOPED_TRACE(key);
    EXPECT_TRUE(keys.insert(key).second) << "two families called " << key;
    for (const DeviceType &t : f->types) {
      if (t.name) {
        EXPECT_EQ(family_named(t.name), f) << "device type " << t.name << " leads to another family";
      }
    }
    EXPECT_TRUE(f->check && f->parse && f->card_id && f->relay) << "an operation the core calls is missing";
    EXPECT_GT(f->seecard_cmd, 0) << "no card event command";

    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&key](const CheckCase &c) { return key == c.family; }))
        << "no row in the framing table (check_cases)";

    EXPECT_TRUE(readersim::family_from_name(key)) << "no simulator mode (tools/readersim)";

    // A seed is a file in the family's folder that names the family on its
    // first line, as the frame fuzzer reads its input.
    std::string folder = key;
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::tolower(c); });
    int named = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(seeds / folder, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string first;
      std::getline(in, first);
      named += first == key;
    }
    EXPECT_GT(named, 0) << "no fuzzing seed in " << (seeds / folder) << " (tests/fuzz/seeds.py)";
  }
}

// The reader's settings, read once: every key the reader takes lands in its
// field, and what set-up cannot work with is refused with its message.
TEST(Settings, EachKeyLandsInItsField)
{
  struct Case {
    SettingPairs pairs;
    std::string field;  // what the settings say, in words
  };
  auto words = [](const ReaderSettings &s) {
    std::ostringstream o;
    o << "device=" << s.device << " family=" << (s.family ? family_key(*s.family) : "(probe)")
      << " type=" << (s.type ? s.type->name : "-") << " speed=" << s.speed_index << " wait=" << s.waitratio
      << " boundary=" << s.wiegand_boundary << " form=" << s.card_form << " dtrrts=" << s.dtrrts.value_or("-")
      << " munge=" << s.munge_format << " ascii=" << s.ascii_format << " wiegand=" << s.weigand_format << " ports=";
    if (s.scan_ports)
      for (const std::string &p : *s.scan_ports)
        o << p << ",";
    else
      o << "-";
    return o.str();
  };
  const std::string d = "device=/dev/ttyS0 ";
  const std::string formats = " munge=ASC-%010lu ascii=ASC-%s wiegand=W%02d-%010lu ports=-";
  const Case cases[] = {
      {{{"mifare_device", "/dev/ttyS0"}},
       d + "family=HY805 type=HY805 speed=-1 wait=4 boundary=-5 form=0 dtrrts=-" + formats},
      {{{"mifare_device", "/dev/ttyS0"}, {"mifare_devicetype", "WEIGAND"}, {"baudrate", "9600 3"}},
       d + "family=WIEGAND type=WEIGAND speed=4 wait=80 boundary=3 form=0 dtrrts=-" + formats},
      {{{"mifare_device", "/dev/ttyS0"}, {"mifare_devicetype", "TE125"}},
       d + "family=ASCII type=TE125 speed=4 wait=15 boundary=-5 form=3 dtrrts=00221133" + formats},
      {{{"mifare_device", "/dev/ttyS0"}, {"mifare_devicetype", "ASCII+"}, {"dtrrts", "11111111"}},
       d + "family=ASCII type=ASCII+ speed=-1 wait=10 boundary=-5 form=0 dtrrts=11111111" + formats},
      {{{"mifare_device", "/dev/ttyS0"}, {"mifare_devicetype", "BINARY"}, {"ascii_transcode", "8H"}},
       d + "family=BINARY type=BINARY speed=-1 wait=10 boundary=-5 form=2 dtrrts=00221133" + formats},
      {{{"mifare_device", ":scan:"}, {"mifare_devicetype", ":scan:"}, {"mifare_scan_ports", " /dev/a /dev/b "}},
       "device=:scan: family=(probe) type=- speed=-1 wait=10 boundary=-5 form=0 dtrrts=- munge=ASC-%010lu "
       "ascii=ASC-%s wiegand=W%02d-%010lu ports=/dev/a,/dev/b,"},
      {{{"mifare_device", "/dev/ttyS0"},
        {"munge_format", "N%I64X"},
        {"ascii_format", "T-%s"},
        {"weigand_format", "MX8"},
        {"baudrate", "19200"}},
       d + "family=HY805 type=HY805 speed=3 wait=4 boundary=-5 form=0 dtrrts=- munge=N%lX ascii=T-%s wiegand=MX8 "
           "ports=-"},
  };
  for (const Case &c : cases) {
    std::variant<ReaderSettings, std::string> read = read_settings(c.pairs);
    ASSERT_TRUE(std::holds_alternative<ReaderSettings>(read)) << std::get<std::string>(read);
    EXPECT_EQ(words(std::get<ReaderSettings>(read)), c.field);
  }

  const struct {
    SettingPairs pairs;
    std::string refusal;
  } refused[] = {
      {{{"mifare_device", "/dev/ttyS0"}, {"mifare_devicetype", "HY-805"}},
       "unrecognised device type: HY-805 (did you mean HY805?); mifare_devicetype is one of HY805, SL500, "},
      {{{"mifare_devicetype", "ASCII"}}, "No comm port device specified."},
      {{{"mifare_device", "/dev/ttyS0"}, {"ascii_transcode", "12H"}}, "unrecognised transcode setting: 12H"},
      {{{"mifare_device", "/dev/ttyS0"}, {"munge_format", "%s"}, {"ascii_format", "%d"}},
       "munge_format \"%s\" cannot be used: it needs exactly one 64-bit number conversion such as %I64u or "
       "%010I64u\nascii_format \"%d\" cannot be used: it needs exactly one %s conversion"},
  };
  for (const auto &c : refused) {
    std::variant<ReaderSettings, std::string> read = read_settings(c.pairs);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.refusal;
    EXPECT_TRUE(std::get<std::string>(read).starts_with(c.refusal)) << std::get<std::string>(read);
  }
}

}  // namespace
