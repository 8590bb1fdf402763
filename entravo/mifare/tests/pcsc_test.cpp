// The door on a USB reader through PC/SC, end to end: the real entravo, a
// pcscd of the test's own with the virtual reader driver (vpcd), readersim's
// virtual card and the sandbox database. A member's card opens the door, an
// unknown card is refused, both known by the identifiers an HY805 reader
// gives the same cards; a card taken away while it is read decides nothing;
// a door started before pcscd waits for it.
#include <cstdlib>
#include <thread>

#include "e2e_test.h"
#include "pcscd.h"

namespace {

using namespace e2e;

const Bytes kUid4 = {0x04, 0xA1, 0xB2, 0xC3};
const Bytes kUid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class PcscDoor : public DoorTest {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(pcscd.socket_path().size()) << pcscd.why();
    // The door (a child) and this process reach the private pcscd only.
    ::setenv("PCSCLITE_CSOCK_NAME", pcscd.socket_path().c_str(), 1);
  }
  void TearDown() override
  {
    if (HasFailure())
      std::cerr << "--- pcscd:\n" << pcscd.log();
    DoorTest::TearDown();
  }

  // A door on the first virtual reader, its card ready to be shown there.
  Door &pcsc_door()
  {
    Door &d = make_door(Family::PCSC);
    d.set("mifare_device", readersim::PrivatePcscd::reader_name());
    d.sim().set_vpcd_port(pcscd.vpcd_port());
    return d;
  }

  // The card cache's decision for a card, waited for.
  static std::optional<int> decision(Door &d, const std::string &card, int timeout_ms = 10000)
  {
    const std::string file = "tag_cache." + readersim::PrivatePcscd::reader_name() + ".txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      std::istringstream in(d.read_file(file));
      std::optional<int> found;
      for (std::string line; std::getline(in, line);)
        if (line.rfind(card + "\t", 0) == 0)
          found = std::atoi(line.c_str() + line.rfind('\t') + 1);
      if (found)
        return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Whether the door asked the database about this identifier.
  bool asked_about(const std::string &card, int timeout_ms = 10000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      if (rows_of(connect().get(), "SELECT 1 FROM e2e_calls WHERE serial = $1", {card}) > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  readersim::PrivatePcscd pcscd;
};

// The identifiers an HY805 reader gives these cards (see the HY805 family's
// card tests): a member enrolled at a serial door is the same member here.
TEST_F(PcscDoor, CardsAreDecidedByTheirHy805IdentifiersAndWaitedOutUntilTakenAway)
{
  ASSERT_TRUE(pcscd.start()) << pcscd.why();
  const std::string member = hy805_id(kUid4);  // "Mx04a1b2c3d4"
  const std::string stranger = "Mv04112233445566";
  add_member_card(connect().get(), member);
  Door &door = pcsc_door();
  start(door);

  door.sim().present_card(kUid4);
  EXPECT_EQ(decision(door, member), 1) << "the member's card opened the door";
  // The door waits for the card to go before it shows its prompt again.
  const int prompts = Door::occurrences(door.out(), "[PRESENT CARD]");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Door::occurrences(door.out(), "[PRESENT CARD]"), prompts) << "the card is still there";
  door.sim().remove_card();
  EXPECT_TRUE(door.wait_output("[PRESENT CARD]", 5000, prompts + 1)) << "the prompt after the card went";

  door.sim().present_card(kUid7);
  EXPECT_TRUE(asked_about(stranger)) << "the 7-byte card was asked about as " << stranger;
  EXPECT_NE(decision(door, stranger, 1000), 1) << "an unknown card opens nothing";
  door.sim().remove_card();

  door.signal(SIGTERM);
  EXPECT_EQ(door.wait_exit(10000), 0);
  EXPECT_NE(door.out().find("DONE!!"), std::string::npos);
}

// A card taken away while the reader waits for its UID is a read that could
// not finish: said on the console, nothing decided.
TEST_F(PcscDoor, ACardPulledInTheMiddleOfItsReadDecidesNothing)
{
  ASSERT_TRUE(pcscd.start()) << pcscd.why();
  Door &door = pcsc_door();
  start(door);
  readersim::ReplyRule slow;
  slow.delay_ms = 1000;
  slow.times = 1;
  door.sim().on_command(0xCA, slow);
  const std::size_t m = door.mark();
  door.sim().present_card(kUid4);
  ASSERT_TRUE(door.wait_frame([](const Received &r) { return r.valid && r.cmd == 0xCA; }, 10000, m));
  door.sim().remove_card();
  EXPECT_TRUE(
      door.wait_output("Card is not clearly presented and reader is unable to finish read. (Mx0000000000)", 10000));
  EXPECT_FALSE(asked_about("Mx0000000000", 500));

  // The next card is read whole.
  door.sim().present_card(kUid4);
  EXPECT_TRUE(asked_about(hy805_id(kUid4)));
}

// A door whose pcscd is not running yet says so, goes on, and reads cards
// once pcscd answers.
TEST_F(PcscDoor, ADoorStartedBeforePcscdWaitsForIt)
{
  Door &door = pcsc_door();
  start(door);
  EXPECT_TRUE(door.wait_output("PC/SC: pcscd is not running", 5000));
  ASSERT_TRUE(pcscd.start()) << pcscd.why();
  EXPECT_TRUE(door.wait_output("PC/SC: pcscd answers again", 10000));
  door.sim().present_card(kUid7);
  EXPECT_TRUE(asked_about("Mv04112233445566"));
  door.sim().remove_card();

  // pcscd going away is waited out the same way.
  pcscd.stop();
  EXPECT_TRUE(door.wait_output("PC/SC: pcscd went away", 10000));
  ASSERT_TRUE(pcscd.start()) << pcscd.why();
  EXPECT_TRUE(door.wait_output("PC/SC: pcscd answers again", 10000, 2));
}

// A reader that pcscd does not know stops the door at start, naming the
// readers there are, as a missing serial port does.
TEST_F(PcscDoor, AReaderThatIsNotThereStopsTheDoorAtStart)
{
  ASSERT_TRUE(pcscd.start()) << pcscd.why();
  Door &door = pcsc_door();
  door.set("mifare_device", "Reader Nobody Has");
  ASSERT_TRUE(door.start());
  EXPECT_EQ(door.wait_exit(10000), 1);
  EXPECT_NE(door.err().find("no PC/SC reader is called \"Reader Nobody Has\"; pcscd's readers: \"Virtual PCD 00 "
                            "00\", \"Virtual PCD 00 01\""),
            std::string::npos)
      << door.err();
  EXPECT_NE(door.err().find("unable to initialise reader"), std::string::npos);
}

}  // namespace
