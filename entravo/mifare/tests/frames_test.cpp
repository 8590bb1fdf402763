// Frames, the response queue, commands with their retries and the reader's
// health, and the main loop's wait, against simulated readers.
#include "entravo/mifare/family_cv.h"
#include "entravo/mifare/tests/sim_support.h"

using namespace mtest;
using readersim::ReplyRule;

namespace {

class Frames : public SimTest {};

// Waits until the reader has received n valid frames with command cmd.
bool wait_frames(readersim::Simulator &sim, int cmd, std::size_t n, int timeout_ms = 2000)
{
  const std::uint64_t end = platform::monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (frames(sim, cmd).size() < n) {
    if (platform::monotonic_ms() > end)
      return false;
    platform::sleep_ms(5);
  }
  return true;
}

std::string data_text(const mifare_response &r) { return std::string(r.text()); }

}  // namespace

TEST_F(Frames, TheSl500CardRequestIsExactlyTheseBytes)
{
  start(Family::SL500);
  // The SL500 must be asked for cards: the main loop's wait asks.
  r().mifare_waitforinput(100);
  ASSERT_TRUE(wait_frames(*sim, 0x0102, 1));
  EXPECT_EQ(hex(frames(*sim, 0x0102)[0].raw), "AA BB 06 00 00 00 01 02 52 51");
  EXPECT_EQ(hex(r().last_frame), "AA BB 06 00 00 00 01 02 52 51");
}

TEST_F(Frames, Sl500EscapesBothWays)
{
  start(Family::SL500);
  // A reply whose body holds AA travels as AA 00 and is stored with one AA.
  ReplyRule rule;
  rule.data = Bytes{0x41, 0xAA, 0x42};
  sim->on_command(0x0401, rule);
  r().sendbuf({0x0401, {}});
  std::optional<mifare_response> model = r().mifare_get_response(0x0401, RESP_QUEUED_ONLY);
  ASSERT_TRUE(model);
  EXPECT_EQ(hex(model->data), "41 AA 42");
  EXPECT_EQ(model->len, 9);
  bool escaped = false;
  for (const auto &s : sim->sent())
    escaped |= hex(s.raw).find("AA 00 42") != std::string::npos;
  EXPECT_TRUE(escaped);

  // A command whose data byte is AA goes out escaped; the reader reads it back.
  r().sendbuf({0x0701, {0xAA}});
  ASSERT_TRUE(wait_frames(*sim, 0x0701, 1));
  auto f = frames(*sim, 0x0701)[0];
  EXPECT_EQ(hex(f.raw).substr(0, 29), "AA BB 06 00 00 00 07 01 AA 00");
  EXPECT_EQ(f.data, Bytes{0xAA});

  // AA followed by anything but 00 in a body rejects the frame; the parser
  // picks up the next good one.
  Bytes bad = readersim::reader_frame(Family::SL500, 0x0601, 0, {0x41, 0xAA, 0x42});
  for (std::size_t i = 2; i + 1 < bad.size(); ++i)
    if (bad[i] == 0xAA && bad[i + 1] == 0x00) {
      bad[i + 1] = 0x01;
      break;
    }
  sim->send_raw(bad);
  sim->send_frame(0x0301, 0, {0x00, 0x07});
  ASSERT_EQ(r().waitforinput(2000), 1);
  EXPECT_FALSE(r().mifare_get_response(0x0601, RESP_NOWAIT));
  std::optional<mifare_response> good = r().mifare_get_response(0x0301, 0);
  ASSERT_TRUE(good);
  EXPECT_EQ(hex(good->data), "00 07");
}

// The sequence bytes themselves are the family's (family_test); here the
// reader's slots wrap after eight frames.
TEST_F(Frames, ACvReplyIsMatchedThroughItsSlotEvenWhenOverwritten)
{
  start(Family::TE5000);
  sim->set_silent(true);
  r().sendbuf({0x0A, {}});     // slot 1
  for (int i = 0; i < 7; ++i)  // slots 2..7 and 0
    r().sendbuf({0x09, {}});
  r().sendbuf({0x24, {0x00, 0x02}});  // slot 1 again
  // A late answer to the first command carries slot 1: it now means 0x24.
  sim->send_frame(0x0A, 0, {0x55}, 0x90);
  std::optional<mifare_response> late = r().mifare_get_response(0x24, 0);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data[0], 0x55);
  EXPECT_FALSE(r().mifare_get_response(0x0A, RESP_QUEUED_ONLY));
}

TEST_F(Frames, AnAsciiLineEndsAtCrAndTheLfIsSkipped)
{
  start(Family::ASCII);
  sim->send_ascii("1234\r\n");
  std::optional<mifare_response> line = next_reply();
  ASSERT_TRUE(line);
  EXPECT_EQ(data_text(*line), "1234");
  EXPECT_EQ(line->len, 4);
  EXPECT_EQ(line->cmd, 1);
  EXPECT_EQ(line->status, 0);
  EXPECT_FALSE(next_reply(400, true)) << "the LF is no line of its own";
  EXPECT_EQ(r().mifare_noisecount, 0);
}

TEST_F(Frames, ABinaryReaderSendingSevenBytes)
{
  start(Family::Binary);
  sim->send_binary({0x01, 0x02, 0x0A, 0xB0, 0xFF, 0x66, 0x7E});
  std::optional<mifare_response> first = next_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(data_text(*first), "01020AB0FF");
  EXPECT_EQ(first->len, 10);
  std::optional<mifare_response> second = next_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(data_text(*second), "7E") << "the sixth byte is lost, the seventh starts the next number";
}

TEST_F(Frames, TheQueueFlags)
{
  start(Family::HY805);
  sim->send_frame(0x4B, 0, {});
  sim->send_frame(0x01, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  platform::sleep_ms(50);

  EXPECT_FALSE(r().mifare_get_response(0x01, RESP_QUEUED_ONLY)) << "the port is not read";
  testing::internal::CaptureStdout();
  std::optional<mifare_response> peeked = r().mifare_get_response(0x4B, RESP_PEEK);
  std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(said.rfind("POP ", 0), 0u) << said;
  ASSERT_EQ(r().responses.size(), 1u) << "a peeked reply stays queued";
  EXPECT_EQ(r().responses.front().cmd, 0x4B);
  EXPECT_FALSE(r().mifare_get_response(0x01, RESP_QUEUED_ONLY)) << "read up to the match only";

  std::optional<mifare_response> card = r().mifare_get_response(0x01, RESP_NOWAIT);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->len, 10);
  EXPECT_EQ(card->size(), 5u) << "LEN - 5 data bytes are kept";

  std::optional<mifare_response> beep = r().mifare_get_response(0x4B, 0);
  ASSERT_TRUE(beep);
  EXPECT_EQ(beep->cmd, 0x4B);
  EXPECT_TRUE(r().responses.empty());

  // A negative flag takes the head whatever its command, and never peeks.
  sim->send_frame(0x43, 0, {});
  sim->send_frame(0x44, 0, {});
  platform::sleep_ms(50);
  EXPECT_FALSE(r().mifare_get_response(0x77, RESP_NOWAIT));  // both read into the queue
  std::optional<mifare_response> any = r().mifare_get_response(0x77, -1);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->cmd, 0x43);
  std::optional<mifare_response> next = r().mifare_get_response(0, -1 & ~RESP_NOWAIT);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->cmd, 0x44);
  EXPECT_TRUE(r().responses.empty());
}

TEST_F(Frames, RetriesAndTheHealthRun)
{
  start(Family::HY805);
  r().max_tries = 4;
  sim->set_silent(true);
  const Command beep{0x4B, {1}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().sendcmd(beep), -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("SENDCMD:", 0), 0u);
  EXPECT_EQ(frames(*sim, 0x4B).size(), 3u) << "max_tries - 1 attempts";
  EXPECT_EQ(r().successes, -1);
  EXPECT_EQ(status.readerStatus, -2);

  // A refusal twice, then the command goes through on the third attempt.
  sim->set_silent(false);
  sim->clear_records();
  ReplyRule refuse;
  refuse.status = 0x2A;
  refuse.times = 2;
  sim->on_command(0x4B, refuse);
  EXPECT_EQ(r().sendcmd(beep), 0);
  EXPECT_EQ(frames(*sim, 0x4B).size(), 3u);
  EXPECT_EQ(r().successes, 1) << "a success after failures starts a new run";
  EXPECT_EQ(status.readerStatus, 2);

  // A refusal every time is the reader's status.
  refuse.times = -1;
  sim->on_command(0x4B, refuse);
  EXPECT_EQ(r().sendcmd(beep), 0x2A);
  EXPECT_EQ(r().successes, 0) << "a failure after successes";

  // The run is bounded at +-100.
  sim->clear_rule(0x4B);
  r().successes = 100;
  EXPECT_EQ(r().sendcmd(beep), 0);
  EXPECT_EQ(r().successes, 100);
  sim->set_silent(true);
  r().max_tries = 2;
  r().successes = -100;
  EXPECT_EQ(r().sendcmd(beep), -1);
  EXPECT_EQ(r().successes, -100);
}

TEST_F(Frames, OnlyTheFirstAttemptIsMadeOnceTheDoorStops)
{
  start(Family::HY805);
  sim->set_silent(true);
  stop.request();
  EXPECT_EQ(r().sendcmd({0x43, {}}), -1);
  EXPECT_EQ(frames(*sim, 0x43).size(), 1u) << "the stop sequence's commands still go out";
}

// Noise, bad checksums and broken frames of each framed family: never a reply,
// stray bytes counted, and the next good frame parsed.
TEST_F(Frames, BrokenFramesAreSkippedAndTheParserResynchronises)
{
  struct Case {
    Family family;
    const char *what;
    Bytes junk;
    bool noisy;  // the junk counts as stray bytes
  };
  const Case cases[] = {
      {Family::HY805, "noise", {0x13, 0x37, 0x00}, true},
      {Family::HY805, "bad checksum", {0xBD, 0x05, 0x4B, 0x00, 0x00, 0x00, 0x00}, false},
      {Family::HY805, "LEN 0", {0xBD, 0x00}, false},
      {Family::HY805, "LEN 0x80", {0xBD, 0x80}, false},
      {Family::HY805, "short frame", {0xBD, 0x09, 0x4B, 0x00}, false},
      {Family::SL500, "noise", {0x13, 0xAA, 0x37}, true},
      {Family::SL500, "bad checksum", {0xAA, 0xBB, 0x06, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00}, false},
      {Family::SL500, "short frame", {0xAA, 0xBB, 0x09, 0x00, 0x00, 0x00}, false},
      {Family::SL500, "huge LEN", {0xAA, 0xBB, 0xFF, 0xFF, 0x00}, false},
      {Family::TE5000, "noise", {0x13, 0x37}, true},
      {Family::TE5000, "no ETX", {0x02, 0x90, 0x00, 0x01, 0x00, 0x91, 0x04}, false},
      {Family::TE5000, "bad checksum", {0x02, 0x90, 0x00, 0x01, 0x00, 0x00, 0x03}, false},
      {Family::TE5000, "short frame", {0x02, 0x90, 0x00, 0x05}, false},
  };
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    const int cmd = c.family == Family::SL500 ? 0x0301 : (c.family == Family::HY805 ? 0x4C : 0x09);
    if (c.family == Family::TE5000) {
      sim->set_silent(true);
      r().sendbuf({0x09, {}});  // gives slot 1 its command
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sim->send_raw(c.junk);
    // The junk is read (a short frame ends with the silence after it) ...
    EXPECT_FALSE(r().mifare_get_response(cmd, 0)) << c.what;
    // ... and the next good frame comes through. HY805 replies keep LEN - 5
    // data bytes, hence the padding.
    sim->send_frame(cmd, 0, {0x42, 0x00, 0x00}, 0x90);
    std::optional<mifare_response> good = r().mifare_get_response(cmd, 0);
    testing::internal::GetCapturedStdout();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(good) << c.what << " " << readersim::family_name(c.family) << "\n" << log;
    EXPECT_EQ(good->data[0], 0x42) << c.what;
    EXPECT_TRUE(r().responses.empty()) << c.what << ": nothing else came of the junk";
    if (c.noisy) {
      EXPECT_GT(r().mifare_noisecount, 0) << c.what;
    }
    sim.reset();
  }
}

TEST_F(Frames, CvShortFrameAndChecksumMessages)
{
  start(Family::TE5000);
  testing::internal::CaptureStderr();
  sim->send_raw({0x02, 0x90, 0x00, 0x01, 0x00, 0x91, 0x04});
  ASSERT_EQ(r().waitforinput(1000), 1);
  EXPECT_FALSE(r().readmsg());
  sim->send_raw({0x02, 0x90, 0x00, 0x01, 0x00, 0x00, 0x03});
  ASSERT_EQ(r().waitforinput(1000), 1);
  EXPECT_FALSE(r().readmsg());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("protocol error/short packet (a=4)"), std::string::npos) << log;
  EXPECT_NE(log.find("protocol error:bad xor hash"), std::string::npos) << log;
}

// A text line longer than any card text is one bad read: dropped whole with a
// message, never split into cards; a burst of pulses is cut at the buffer.
TEST_F(Frames, LongLinesAreDroppedWholeAndBurstsStopAtTheBuffer)
{
  start(Family::ASCII);
  testing::internal::CaptureStderr();
  sim->send_ascii(std::string(2000, '7') + "\r");
  sim->send_ascii("1234\r");
  std::optional<mifare_response> next = next_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(data_text(*next), "1234") << "the long line gave a reply";
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("a reader line of 2000 characters (more than 1599) was dropped"),
      std::string::npos);
  sim.reset();

  fresh();
  start(Family::Wiegand);
  testing::internal::CaptureStderr();
  sim->send_wiegand(Bytes(1700, 0xFF));
  std::optional<mifare_response> burst = next_reply();
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->size(), 1598u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("read buffer overflow"), std::string::npos);
}

// What the main loop's wait sends to the readers that must be asked for cards.
TEST_F(Frames, TheWaitPollsTheReadersThatMustBeAsked)
{
  struct Case {
    Family family;
    int wait_ms;
    int cmd;
    Bytes data;
  };
  const Case cases[] = {
      {Family::SL500, 100, 0x0102, {0x52}},
      {Family::TE5000, 100, 0x98, {0x00, 0x00}},
      {Family::CN5600, 600, 0x3D, {0x00, 0x00, 0x01, 0x00}},
      {Family::EL3000, 100, 0x12, {0x00, 0x10}},
  };
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    r().mifare_waitforinput(c.wait_ms);
    auto got = frames(*sim, c.cmd);
    ASSERT_FALSE(got.empty()) << readersim::family_name(c.family);
    EXPECT_EQ(got[0].data, c.data) << readersim::family_name(c.family);
    sim.reset();
  }
  // HY805 and the readers that only send are never asked.
  for (Family f : {Family::HY805, Family::Wiegand, Family::ASCII, Family::Binary}) {
    fresh();
    start(f);
    EXPECT_EQ(r().mifare_waitforinput(150), 0);
    EXPECT_TRUE(sim->received().empty()) << readersim::family_name(f);
    sim.reset();
  }
}

TEST_F(Frames, TheEl3000IsPutInReadModeAgainOnlyAfterOtherCommands)
{
  start(Family::EL3000);
  // As the main loop does: wait, then take what came (here the answers to
  // the read-mode command, which carry no card).
  auto pass = [this] {
    if (!r().mifare_waitforinput(100))
      return;
    while (std::optional<mifare_response> reply = r().mifare_get_response(0, -1)) {
      EXPECT_FALSE(r().mifare_getcardid(*reply)) << "an answer without a card number is no card";
    }
  };
  pass();
  pass();
  pass();
  ASSERT_TRUE(wait_frames(*sim, 0x12, 1));
  platform::sleep_ms(50);
  EXPECT_EQ(frames(*sim, 0x12).size(), 1u);
  r().mifare_beep(200);
  pass();
  EXPECT_TRUE(wait_frames(*sim, 0x12, 2)) << testing::PrintToString(commands(*sim));
}

TEST_F(Frames, AnsweredCn5600PollsKeepTheReaderHealthy)
{
  start(Family::CN5600);
  status.setStatus(STATUS_READER, 2);
  // More than 20 polls (about 6.5 s of idle waits), every one answered.
  for (int i = 0; i < 70; ++i)
    while (r().mifare_waitforinput(100) && r().mifare_get_response(0, -1)) {
    }
  EXPECT_GT(frames(*sim, 0x3D).size(), 20u);
  EXPECT_EQ(status.readerStatus, 2);
  EXPECT_LE(r().state_of<cv::CnPolling>().misses, 1);

  // A reader that stops answering is reported after more than 20 misses.
  sim->set_silent(true);
  for (int i = 0; i < 80 && status.readerStatus != -2; ++i)
    r().mifare_waitforinput(100);
  EXPECT_EQ(status.readerStatus, -2);
}

TEST_F(Frames, CodeNamesForLogLines)
{
  struct Case {
    const char *family;
    int cmd, status;
    const char *cmd_name, *status_name;
  };
  const Case cases[] = {
      {"HY805", 0x01, 0x01, "Select Card", "No Tag"},
      {"HY805", 0x77, 0x30, "(command 0x77)", "(status 0x30)"},
      {"HY805", 0x149, 0xF2, "Backlight/relay", "Cpmunication line error"},
      {"SL500", 0x0102, 0x01, "Mifare-ReqA", "(status 0x01)"},
      {"SL500", 0x0999, 0x00, "(command 0x0999)", "(status 0x00)"},
      {"ASCII", 0x01, 0x00, "", "(status 0x00)"},
      {"TE5000", 0x98, 0x01, "", "(status 0x01)"},
  };
  for (const Case &c : cases) {
    r().select_family(family_named(c.family));
    EXPECT_STREQ(r().cmdname(c.cmd), c.cmd_name) << family_named(c.family)->name;
    EXPECT_STREQ(r().statusname(c.status), c.status_name) << family_named(c.family)->name;
  }
  r().select_family(family_named("HY805"));
  mifare_response reply;
  reply.cmd = 0x77;
  reply.status = 0x99;
  testing::internal::CaptureStderr();
  mifare_perror(r(), reply);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("READER: 77.99 = (command 0x77):(status 0x99)"),
            std::string::npos);
}

TEST_F(Frames, ReadersThatOnlySendTakeNoCommands)
{
  start(Family::Wiegand);
  testing::internal::CaptureStderr();
  r().sendbuf({0x43, {}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can't send to this reader - not supported"),
            std::string::npos);
  EXPECT_EQ(r().sendcnt, 0);
  platform::sleep_ms(50);
  EXPECT_TRUE(sim->received().empty());
}
