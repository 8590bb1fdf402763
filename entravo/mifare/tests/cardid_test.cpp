// Card identifiers of every family and form, and whether a card is still
// there or another has come, against simulated readers.
#include "entravo/mifare/tests/sim_support.h"

using namespace mtest;
using readersim::ReplyRule;
using readersim::wiegand_bits;
using readersim::wiegand_pulse_bytes;

namespace {

// The tests use SimTest's start, r(), sim, fresh() and next_card as they stand; cases that need a
// new reader call fresh() and drop the simulator with sim.reset().
class CardId : public SimTest {};

// The first card the door gets within timeout_ms (replies without one, such
// as the EL3000's answers to its read-mode command, are other events).
std::string next_id(Reader &r, int timeout_ms = 3000)
{
  // The deadline is fixed once, and the loop waits in 100 ms slices. Events that carry no card are
  // taken from the queue and dropped. "(none)" means no card came in time.
  const std::uint64_t end = platform::monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (platform::monotonic_ms() < end) {
    if (!r.mifare_waitforinput(100))
      continue;
    if (std::optional<ReaderEvent> ev = r.next_event())
      if (auto *card = std::get_if<CardPresented>(&*ev))
        return card->id;
  }
  return "(none)";
}

// Card UIDs of 4, 7 and 5 bytes. The 5-byte one is not a Mifare length, which is why it gets the
// "M?" or "ASC-" forms below.
const Bytes kUid4 = {0x04, 0xA1, 0xB2, 0xC3};
const Bytes kUid7 = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
const Bytes kUid5 = {0x01, 0x02, 0x03, 0x04, 0x05};

}  // namespace

TEST_F(CardId, AsciiTextsAndTheirForms)
{
  struct Case {
    int form;
    const char *text;
    const char *id;
  };
  // Form 1 reads the digits as hex: 0x12345678 is 305419896. Form 3 keeps the last six hex digits:
  // 0x345678 is 3430008. Form 0 keeps the text as it is.
  const Case cases[] = {
      {1, "0012345678\r", "ASC-0305419896"},
      {3, "0012345678\r", "ASC-0003430008"},
      {0, "0012345678\r", "ASC-0012345678"},
      {2, "5\r", "(null)"},  // the filler stays: no number
      {1, "zz12\r", "(null)"},
      {0, "%s%n%x\r", "ASC-%s%n%x"},  // a card's text is never a format
  };
  // The form is changed between cards without restarting, so each card's text is read with the
  // form that holds at that moment.
  start(Family::ASCII);
  for (const Case &c : cases) {
    r().settings.card_form = c.form;
    sim->send_ascii(c.text);
    EXPECT_EQ(next_card(), c.id) << c.form << " " << c.text;
  }
}

TEST_F(CardId, ConfiguredFormatsAreTranslatedAndUsed)
{
  // The settings are given before start. Read as hex, 00ABCDEF12 prints as ABCDEF12 padded to
  // eight digits, and "%-6s" pads "42" on the right to six characters.
  r().settings = settings_from({{"munge_format", "CARD-%08I64X"}, {"ascii_format", "A[%-6s]"}});
  start(Family::ASCII);
  r().settings.card_form = 1;
  sim->send_ascii("00ABCDEF12\r");
  EXPECT_EQ(next_card(), "CARD-ABCDEF12");
  r().settings.card_form = 0;
  sim->send_ascii("42\r");
  EXPECT_EQ(next_card(), "A[42    ]");
}

TEST_F(CardId, BinaryNumbers)
{
  start(Family::Binary);
  // The five bytes 00 00 BC 61 4E come out as their hex digits. The last three, 0xBC614E, are
  // 12345678 in decimal, which form 3 gives.
  sim->send_binary({0x00, 0x00, 0xBC, 0x61, 0x4E});
  EXPECT_EQ(next_card(), "ASC-0000BC614E");
  r().settings.card_form = 3;  // BINARY-24: the last six digits
  sim->send_binary({0x00, 0x00, 0xBC, 0x61, 0x4E});
  EXPECT_EQ(next_card(), "ASC-0012345678");
}

TEST_F(CardId, WiegandFrames)
{
  struct Case {
    const char *what;
    Bytes pulses;
    const char *format;
    int boundary;
    const char *id;
    const char *printed;  // a piece of what goes to standard output
  };
  // Flipping one data bit breaks the leading parity, so cs0 becomes 1.
  Bytes flipped = wiegand_pulse_bytes([] {
    auto bits = wiegand_bits(26, 8065495);
    bits[5] ^= 1;
    return bits;
  }());
  Bytes bad = wiegand_pulse_bytes(wiegand_bits(26, 8065495));
  bad[4] = 0x81;
  // 8065495 is 0x7B11D7, so MX6 prints its bytes low first as d7117b. MX8 does the same with
  // 0xA1B2C3D4. A value of zero gives no card.
  const Case cases[] = {
      {"26 bits", wiegand_pulse_bytes(wiegand_bits(26, 8065495)), nullptr, -5, "W26-0008065495",
       "WIG: n=26 cs0=0 cs1=0 val= 8065495"},
      {"MX6", wiegand_pulse_bytes(wiegand_bits(26, 8065495)), "MX6", -5, "Mxd7117b", "00>1 01>0 02>1 03>1 "},
      {"MX8", wiegand_pulse_bytes(wiegand_bits(34, 0xA1B2C3D4)), "MX8", -5, "Mxd4c3b2a1", "n=34 cs0=0 cs1=0"},
      {"34 bits", wiegand_pulse_bytes(wiegand_bits(34, 123456789)), nullptr, -5, "W34-0123456789", "n=34"},
      {"boundary 3", wiegand_pulse_bytes(wiegand_bits(26, 8065495), 3), nullptr, 3, "W26-0008065495", "n=26"},
      {"flipped bit", flipped, nullptr, -5, "(null)", "WIG: n=26 cs0=1 cs1=0"},
      {"bad parity", wiegand_pulse_bytes(wiegand_bits(26, 8065495, false)), nullptr, -5, "(null)", "cs0=1"},
      {"byte 0x81", bad, nullptr, -5, "(null)", "03>1 Bad bit"},
      {"too few pulses", wiegand_pulse_bytes(wiegand_bits(7, 5)), nullptr, -5, "(null)", "n=7"},
      {"zero", wiegand_pulse_bytes(wiegand_bits(26, 0)), nullptr, -5, "(null)", "val=       0"},
  };
  for (const Case &c : cases) {
    fresh();
    if (c.format)
      r().settings = settings_from({{"weigand_format", c.format}});
    r().settings.wiegand_boundary = c.boundary;
    start(Family::Wiegand);
    // Standard output is captured around the send and the read because the Wiegand decoder prints
    // its bit trace there.
    testing::internal::CaptureStdout();
    sim->send_wiegand(c.pulses);
    std::string id = next_card();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, c.id) << c.what;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
    sim.reset();
  }
}

TEST_F(CardId, MifareUidsOfTheFramedFamilies)
{
  struct Case {
    Family family;
    Bytes uid;
    const char *id;
  };
  // 4-byte UIDs get "Mx" and 7-byte ones get "Mv", but the number of digits kept differs: five
  // bytes for HY805, four for SL500 and three for the CV families.
  const Case cases[] = {
      // HY805 keeps five bytes of its card event: the UID and its check byte.
      {Family::HY805, kUid4, "Mx04a1b2c3d4"},
      {Family::HY805, kUid7, "Mv04a1b2c3d4e5f6"},
      {Family::SL500, kUid4, "Mx04a1b2c3"},
      {Family::SL500, kUid7, "Mv04a1b2c3d4e5f6"},
      {Family::TE5000, kUid4, "Mx04a1b2"},
      {Family::TE5000, kUid7, "Mv04a1b2c3d4e5f6"},
      {Family::TE5000, kUid5, "M?0102030405"},
      {Family::CN5600, kUid4, "Mx04a1b2"},
      {Family::CN5600, kUid7, "Mv04a1b2c3d4e5f6"},
      {Family::EL3000, kUid4, "Mx04a1b2"},
      {Family::EL3000, kUid7, "Mv04a1b2c3d4e5f6"},
      {Family::EL3000, kUid5, "ASC-0102030405"},  // a five-byte card number
  };
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    sim->present_card(c.uid);
    EXPECT_EQ(next_id(r()), c.id) << readersim::family_name(c.family);
    sim.reset();
  }
}

TEST_F(CardId, AFiveByteEl3000NumberFollowsTheTranscoding)
{
  // Read as one number, 01 02 03 04 05 is 0x0102030405, which is 4328719365.
  r().settings = settings_from({{"munge_format", "%I64u"}});
  start(Family::EL3000);
  r().settings.card_form = 1;
  sim->present_card(kUid5);
  EXPECT_EQ(next_id(r()), "4328719365");
}

TEST_F(CardId, AFailedBlockReadOrAnticollisionIsRetriedOnce)
{
  struct Case {
    Family family;
    Bytes uid;
    int cmd;
    int failures;
    const char *id;
  };
  // The command fails with status 0x04 as many times as `failures` says. One failure then
  // succeeds, two give no card, and in both cases exactly two frames of that command are sent, so
  // the driver retries once. The SL500 uses 0x0802 for the 7-byte block read and 0x0202 for the
  // 4-byte anticollision.
  const Case cases[] = {
      {Family::HY805, kUid7, 0x03, 1, "Mv04a1b2c3d4e5f6"},   {Family::HY805, kUid7, 0x03, 2, "(null)"},
      {Family::SL500, kUid7, 0x0802, 1, "Mv04a1b2c3d4e5f6"}, {Family::SL500, kUid4, 0x0202, 1, "Mx04a1b2c3"},
      {Family::SL500, kUid4, 0x0202, 2, "(null)"},
  };
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    ReplyRule fail;
    fail.status = 0x04;
    fail.times = c.failures;
    sim->on_command(c.cmd, fail);
    sim->present_card(c.uid);
    EXPECT_EQ(next_card(), c.id) << readersim::family_name(c.family) << " " << c.failures;
    EXPECT_EQ(frames(*sim, c.cmd).size(), 2u);
    sim.reset();
  }
}

TEST_F(CardId, ACardEventWithAnErrorGivesNoIdentifier)
{
  start(Family::HY805);
  // A card event with status 0x01: mifare_getcardid refuses it and explains why on stderr.
  sim->send_frame(0x01, 0x01, {0x04, 0xA1, 0xB2, 0xC3, 0x00, 0x00, 0x00});
  std::optional<mifare_response> ev = next_reply(3000, true);
  ASSERT_TRUE(ev);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r().mifare_getcardid(*ev));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("READER: 1.1 = Select Card:No Tag"), std::string::npos);

  // To the door it is a reply, not a card.
  sim->send_frame(0x01, 0x01, {0x04, 0xA1, 0xB2, 0xC3, 0x00, 0x00, 0x00});
  ASSERT_EQ(r().mifare_waitforinput(3000), 1);
  std::optional<ReaderEvent> other = r().next_event();
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<ReaderReply>(*other));
  EXPECT_EQ(std::get<ReaderReply>(*other).reply.status, 0x01);
}

// Whatever a card's text says, it is a card: nothing a reader sends can pass
// for a message from the database.
TEST_F(CardId, ACardTextThatLooksLikeANotificationIsACard)
{
  r().settings = settings_from({{"ascii_format", "%s"}});
  start(Family::ASCII);
  sim->send_ascii("N_opendoor1\r");
  EXPECT_EQ(next_id(r()), "N_opendoor1");
}

TEST_F(CardId, ACardStaysUntilItIsTakenAway)
{
  for (Family f : {Family::HY805, Family::SL500, Family::TE5000, Family::CN5600}) {
    fresh();
    start(f);
    sim->present_card(kUid4);
    std::string id = next_id(r());
    ASSERT_NE(id, "(none)") << readersim::family_name(f);
    // The card is asked about twice to show that a presence check leaves it present, and the same
    // card is not counted as a different one.
    EXPECT_EQ(r().mifare_card_still_here(id), 1) << readersim::family_name(f);
    EXPECT_EQ(r().mifare_card_still_here(id), 1) << readersim::family_name(f);
    EXPECT_EQ(r().mifare_different_card(id), 0) << readersim::family_name(f);
    sim->remove_card();
    int here = 1;
    // The removal may only show after some polls, so up to five are allowed.
    for (int i = 0; i < 5 && here; ++i)
      here = r().mifare_card_still_here(id);
    EXPECT_EQ(here, 0) << readersim::family_name(f);
    sim.reset();
  }
}

TEST_F(CardId, AnotherCardIsHandedOnWithoutAskingTheReaderAgain)
{
  for (Family f : {Family::HY805, Family::SL500}) {
    fresh();
    start(f);
    sim->present_card(kUid4);
    std::string first = next_id(r());
    ASSERT_EQ(first.substr(0, 2), "Mx");
    // A card with a 7-byte UID needs a block read to be known.
    sim->present_card(kUid7);
    // When another card answers, still_here returns 0 and keeps the new card's identifier in
    // gotcard.
    int here = 1;
    for (int i = 0; i < 5 && here; ++i)
      here = r().mifare_card_still_here(first);
    EXPECT_EQ(here, 0);
    ASSERT_TRUE(r().gotcard);
    EXPECT_EQ(*r().gotcard, "Mv04a1b2c3d4e5f6");

    const int block = f == Family::HY805 ? 0x03 : 0x0802;
    platform::sleep_ms(50);
    // The frames received so far are counted before mifare_different_card. An unchanged count
    // after it shows that the stored gotcard was used, and the single block read shows that the
    // new card was only read once.
    const std::size_t asked = sim->received().size();
    EXPECT_EQ(r().mifare_different_card(first), 1);
    std::optional<ReaderEvent> ev = r().next_event();
    ASSERT_TRUE(ev) << "the new card's event waits at the head of the queue";
    ASSERT_TRUE(std::holds_alternative<CardPresented>(*ev));
    EXPECT_EQ(std::get<CardPresented>(*ev).id, "Mv04a1b2c3d4e5f6");
    EXPECT_FALSE(r().gotcard);
    platform::sleep_ms(50);
    EXPECT_EQ(sim->received().size(), asked) << readersim::family_name(f) << ": the reader was asked again";
    EXPECT_EQ(frames(*sim, block).size(), 1u);
    sim.reset();
  }
}
