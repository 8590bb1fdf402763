// The simulator seen from a plain host-side client: open the slave, write
// frames, read what comes back.  Expected bytes are written out by hand.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readersim.h"

using namespace readersim;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes hexb(const std::string &s)
{
  Bytes b;
  std::istringstream in(s);
  for (std::string w; in >> w;)
    b.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  return b;
}

std::string hexs(const Bytes &b)
{
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!s.empty())
      s += ' ';
    s += buf;
  }
  return s;
}

speed_t code(int baud)
{
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    default:
      return B115200;
  }
}

// The host's end of the line, as a door controller would hold it.
class Host {
 public:
  Host(const std::string &path, int baud)
  {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ >= 0)
      set_speed(baud);
  }
  ~Host()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set_speed(int baud)
  {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    ::cfsetspeed(&t, code(baud));
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  void send(const Bytes &b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Everything that arrives until the line has been quiet for quiet_ms
  // (the first byte may take up to first_ms).
  Bytes read(int first_ms = 2000, int quiet_ms = 100)
  {
    Bytes out;
    int wait = first_ms;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN))
        return out;
      uint8_t buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0)
        return out;
      out.insert(out.end(), buf, buf + n);
      wait = quiet_ms;
    }
  }
  // Exactly n bytes, or what came within the time-out.
  Bytes read_n(size_t n, int timeout_ms = 2000)
  {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN))
        break;
      uint8_t buf[512];
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0)
        break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Sends a command frame and returns the reply of the expected length.
  Bytes ask(const Bytes &frame, size_t reply_len)
  {
    send(frame);
    return read_n(reply_len);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// A few commands per family and their exact replies.
TEST(ReaderSim, RepliesPerFamily)
{
  struct Case {
    Family family;
    int cmd;
    std::string data, reply;
    uint8_t seq;
  };
  const Case cases[] = {
      {Family::HY805, 0x43, "", "BD 03 43 00 FD", 0},          // Clear Display
      {Family::HY805, 0x4B, "02", "BD 03 4B 00 F5", 0},        // Beeper
      {Family::HY805, 0x01, "", "BD 03 01 01 BE", 0},          // Select Card, no card: No Tag
      {Family::HY805, 0x44, "02 00 41", "BD 03 44 24 DE", 0},  // no row 2: Line out of range
      {Family::SL500, 0x0401, "", "AA BB 10 00 00 00 04 01 00 53 4C 35 30 30 20 56 33 2E 32 76", 0},  // Get Model
      {Family::SL500, 0x0102, "52", "AA BB 06 00 00 00 01 02 01 02", 0},  // card request, no card
      {Family::SL500, 0x0701, "03", "AA BB 06 00 00 00 07 01 00 06", 0},  // LED colour
      {Family::TE5000, 0x0A, "", "02 90 00 0D 00 43 56 35 36 30 30 20 56 32 2E 31 30 E0 03", 0x90},  // version
      {Family::TE5000, 0x98, "00 00", "02 90 00 01 01 90 03", 0x90},                                 // poll, no card
      {Family::CN5600, 0x3D, "00 00 01 00", "02 A0 00 01 01 A0 03", 0xA0},                           // poll, no card
      {Family::EL3000, 0x07, "00 09", "02 C0 00 01 14 D5 03", 0xC0},  // unknown speed code
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(family_name(c.family)) + " command " + std::to_string(c.cmd));
    Simulator sim(c.family);
    ASSERT_TRUE(sim.ok());
    Host host(sim.path(), default_speed(c.family));
    ASSERT_TRUE(host.ok());
    const Bytes want = hexb(c.reply);
    EXPECT_EQ(hexs(host.ask(host_frame(c.family, c.cmd, hexb(c.data), c.seq), want.size())), c.reply);
    Received r;
    ASSERT_TRUE(sim.wait_for([](const Received &x) { return x.valid; }, 2000, &r));
    EXPECT_EQ(r.cmd, c.cmd);
    EXPECT_EQ(r.data, hexb(c.data));
    EXPECT_LE(r.t_first_ms, r.t_last_ms);
  }
}

TEST(ReaderSim, HostFramesMatchTheWire)
{
  // Frames as the door writes them, byte for byte.
  EXPECT_EQ(hexs(host_frame(Family::SL500, 0x0102, {0x52})), "AA BB 06 00 00 00 01 02 52 51");
  EXPECT_EQ(hexs(host_frame(Family::TE5000, 0x0A, {0x00}, 0x90)), "02 90 00 0A 01 00 9B 03");
  EXPECT_EQ(hexs(host_frame(Family::HY805, 0x43, {})), "BA 02 43 FB");
}

TEST(ReaderSim, Sl500EscapingBothWays)
{
  Simulator sim(Family::SL500);
  Host host(sim.path(), 19200);
  ASSERT_TRUE(host.ok());
  // Host to reader: a data byte 0xAA travels as AA 00 and counts once.
  const Bytes buzz = host_frame(Family::SL500, 0x0601, {0xAA});
  EXPECT_EQ(hexs(buzz), "AA BB 06 00 00 00 06 01 AA 00 AD");
  EXPECT_EQ(hexs(host.ask(buzz, 10)), "AA BB 06 00 00 00 06 01 00 07");
  Received r;
  ASSERT_TRUE(sim.wait_for([](const Received &x) { return x.cmd == 0x0601; }, 2000, &r));
  EXPECT_EQ(r.data, Bytes{0xAA});
  EXPECT_EQ(sim.outputs().beeps_ms, std::vector<int>{1700});

  // Reader to host: a UID byte and the BCC of 0xAA are escaped.
  sim.present_card({0xAA, 0x01, 0x02, 0x03});
  const std::string want = "AA BB 0B 00 00 00 02 02 00 AA 00 01 02 03 AA 00 00";
  EXPECT_EQ(hexs(host.ask(host_frame(Family::SL500, 0x0202, {}), hexb(want).size())), want);

  // An AA followed by anything but 00 breaks the frame: recorded, not answered.
  const size_t before = sim.received_count();
  host.send(hexb("AA BB 06 00 00 00 06 01 AA 01 AC"));
  EXPECT_TRUE(host.read(300).empty());
  auto rx = sim.received();
  ASSERT_GT(rx.size(), before);
  EXPECT_FALSE(rx[before].valid);
  // The next good frame is understood again.
  EXPECT_EQ(hexs(host.ask(host_frame(Family::SL500, 0x0701, {0x01}), 10)), "AA BB 06 00 00 00 07 01 00 06");
}

TEST(ReaderSim, CvRepliesEchoTheSequenceByte)
{
  Simulator sim(Family::TE5000);
  Host host(sim.path(), 9600);
  ASSERT_TRUE(host.ok());
  for (uint8_t seq : {0x90, 0xA0, 0xF0, 0x80}) {
    Bytes reply = host.ask(host_frame(Family::TE5000, 0x24, {0x00, 0x02}, seq), 7);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[1], seq);
    EXPECT_EQ(reply[4], 0x00);  // status
  }
  EXPECT_EQ(sim.outputs().lamp, 2);
}

TEST(ReaderSim, Hy805DisplayMirror)
{
  Simulator sim(Family::HY805);
  Host host(sim.path(), 57600);
  ASSERT_TRUE(host.ok());
  auto text = [](int row, int col, const std::string &s) {
    Bytes d = {static_cast<uint8_t>(1 - row), static_cast<uint8_t>(col)};
    d.insert(d.end(), s.begin(), s.end());
    return host_frame(Family::HY805, 0x44, d);
  };
  auto big = [](int col, const std::string &s) {
    Bytes top = {1, static_cast<uint8_t>(col)}, bottom = {0, static_cast<uint8_t>(col)};
    for (unsigned char c : s.substr(0, 15)) {
      top.push_back(static_cast<uint8_t>(2 * c + 68));
      bottom.push_back(static_cast<uint8_t>(2 * c + 69));
    }
    return std::vector<Bytes>{host_frame(Family::HY805, 0x44, top), host_frame(Family::HY805, 0x44, bottom)};
  };
  auto show = [&](const Bytes &frame) { ASSERT_EQ(host.ask(frame, 5).size(), 5u); };

  show(text(0, 0, "Door_id:"));
  show(text(0, 64, "7"));
  show(text(1, 0, "01234567890123456789"));  // longer than the row: cut at 15
  EXPECT_EQ(sim.display()[0], "Door_id:7      ");
  EXPECT_EQ(sim.display()[1], "012345678901234");
  EXPECT_FALSE(sim.display_big());

  show(host_frame(Family::HY805, 0x43, {}));
  EXPECT_EQ(sim.display()[0], std::string(15, ' '));
  // Big text over both rows, centred as the door centres it (column 62 - 4 * length).
  for (const Bytes &f : big(62 - 4 * 12, "PRESENT CARD"))
    show(f);
  EXPECT_EQ(sim.display()[0], "  PRESENT CARD ");
  EXPECT_EQ(sim.display()[1], "  PRESENT CARD ");
  EXPECT_TRUE(sim.display_big());
  // Characters past 0x7F wrap in the glyph code (2c + 68 mod 256) and still decode.
  show(host_frame(Family::HY805, 0x43, {}));
  for (const Bytes &f : big(2, "~}|{zyxwvutsrqp"))
    show(f);
  EXPECT_EQ(sim.display()[0], "~}|{zyxwvutsrqp");
}

TEST(ReaderSim, Hy805OutputsAndClock)
{
  Simulator sim(Family::HY805);
  Host host(sim.path(), 57600);
  ASSERT_TRUE(host.ok());
  // Relay and backlight on for 3.1 s.
  ASSERT_EQ(host.ask(host_frame(Family::HY805, 0x49, {0x03, 31}), 5).size(), 5u);
  Outputs o = sim.outputs();
  EXPECT_TRUE(o.relay);
  EXPECT_TRUE(o.backlight);
  EXPECT_EQ(o.relay_duration, 31);
  // Set Clock: 13:45:07 on 2024-05-09.
  ASSERT_EQ(host.ask(host_frame(Family::HY805, 0x4C, {13, 45, 7, 24, 5, 9}), 5).size(), 5u);
  EXPECT_EQ(sim.outputs().clock, "2024-05-09 13:45:07");
  // Hour 24 is refused ("Hour out of range") and changes nothing.
  EXPECT_EQ(hexs(host.ask(host_frame(Family::HY805, 0x4C, {24, 0, 0, 24, 5, 9}), 5)), "BD 03 4C 2C DE");
  EXPECT_EQ(sim.outputs().clock, "2024-05-09 13:45:07");
  // A short duration runs out by itself: the reader switches its outputs off.
  ASSERT_EQ(host.ask(host_frame(Family::HY805, 0x49, {0x02, 1}), 5).size(), 5u);
  for (int i = 0; i < 100 && sim.outputs().relay; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sim.outputs().relay);
}

// The card event each family gives, and its answer once the card is gone.
TEST(ReaderSim, CardPresentAndRemovePerFamily)
{
  struct Case {
    Family family;
    int poll_cmd;  // -1: the reader reports by itself
    std::string poll_data;
    uint8_t seq;
    std::string present, absent;
  };
  const Case cases[] = {
      {Family::HY805, 0x01, "", 0, "BD 0A 01 00 04 A1 B2 C3 D4 04 00 B2", "BD 03 01 01 BE"},
      {Family::SL500, 0x0102, "52", 0, "AA BB 08 00 00 00 01 02 00 04 00 07", "AA BB 06 00 00 00 01 02 01 02"},
      {Family::TE5000, 0x98, "00 00", 0x90, "02 90 00 05 00 04 A1 B2 C3 41 03", "02 90 00 01 01 90 03"},
      {Family::CN5600, 0x3D, "00 00 01 00", 0xA0, "02 A0 00 0B 00 00 01 04 00 08 04 04 A1 B2 C3 76 03",
       "02 A0 00 01 01 A0 03"},
  };
  const Bytes uid = {0x04, 0xA1, 0xB2, 0xC3};
  for (const Case &c : cases) {
    SCOPED_TRACE(family_name(c.family));
    Simulator sim(c.family);
    Host host(sim.path(), default_speed(c.family));
    ASSERT_TRUE(host.ok());
    const Bytes poll = host_frame(c.family, c.poll_cmd, hexb(c.poll_data), c.seq);
    sim.present_card(uid);
    if (c.family == Family::HY805) {  // announced unasked
      EXPECT_EQ(hexs(host.read_n(hexb(c.present).size())), c.present);
    }
    EXPECT_EQ(hexs(host.ask(poll, hexb(c.present).size())), c.present);  // still here
    sim.remove_card();
    EXPECT_EQ(hexs(host.ask(poll, hexb(c.absent).size())), c.absent);
    EXPECT_TRUE(host.read(200).empty());
  }
}

TEST(ReaderSim, SevenByteUidsAndBlockRead)
{
  const Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  {
    // HY805: the cascade tag first, then the block read gives the whole UID.
    Simulator sim(Family::HY805);
    Host host(sim.path(), 57600);
    sim.present_card(uid);
    EXPECT_EQ(hexs(host.read_n(12)), "BD 0A 01 00 88 04 A1 B2 9F 44 00 F2");
    Bytes block = host.ask(host_frame(Family::HY805, 0x03, {0x00}), 21);
    ASSERT_EQ(block.size(), 21u);
    EXPECT_EQ(block[1], 19);  // 16 data bytes
    const Bytes b(block.begin() + 4, block.begin() + 20);
    EXPECT_EQ(Bytes({b[0], b[1], b[2], b[4], b[5], b[6], b[7]}), uid);
    EXPECT_EQ(b[3], 0x88 ^ 0x04 ^ 0xA1 ^ 0xB2);
  }
  {
    // SL500: the card request answers ATQA 44 00 for a 7-byte UID.
    Simulator sim(Family::SL500);
    Host host(sim.path(), 19200);
    sim.present_card(uid);
    EXPECT_EQ(hexs(host.ask(host_frame(Family::SL500, 0x0102, {0x52}), 12)), "AA BB 08 00 00 00 01 02 00 44 00 47");
  }
}

TEST(ReaderSim, El3000ReportsCardsAfterReadMode)
{
  Simulator sim(Family::EL3000);
  Host host(sim.path(), 9600);
  ASSERT_TRUE(host.ok());
  sim.present_card({0x04, 0xA1, 0xB2, 0xC3});
  EXPECT_TRUE(host.read(200).empty());  // not in read mode yet: nothing
  // Read mode at sequence 0xB0: its answer, then the card, carrying 0xB0.
  EXPECT_EQ(hexs(host.ask(host_frame(Family::EL3000, 0x12, {0x00, 0x10}, 0xB0), 18)),
            "02 B0 00 01 00 B1 03 02 B0 00 05 00 04 A1 B2 C3 61 03");
  EXPECT_TRUE(sim.read_mode());
  // Another command, then a new card: still reported under the read-mode sequence.
  ASSERT_EQ(host.ask(host_frame(Family::EL3000, 0x24, {0x00, 0x01}, 0xC0), 7).size(), 7u);
  sim.remove_card();
  sim.present_card({0x11, 0x22, 0x33, 0x44, 0x55});  // a five-byte card number: LEN 6
  EXPECT_EQ(hexs(host.read_n(12)), "02 B0 00 06 00 11 22 33 44 55 A7 03");
}

TEST(ReaderSim, UnframedReadersSendTheirCards)
{
  {
    Simulator sim(Family::ASCII);
    Host host(sim.path(), 9600);
    sim.present_card({0x00, 0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(hexs(host.read_n(12)), hexs(Bytes{'0', '0', '1', '2', '3', '4', '5', '6', '7', '8', '\r', '\n'}));
    sim.send_ascii("1234\r\n");
    EXPECT_EQ(hexs(host.read_n(6)), "31 32 33 34 0D 0A");
  }
  {
    Simulator sim(Family::Binary);
    Host host(sim.path(), 9600);
    sim.present_card({0x04, 0xA1, 0xB2, 0xC3});
    EXPECT_EQ(hexs(host.read_n(4)), "04 A1 B2 C3");
  }
  {
    Simulator sim(Family::Wiegand);
    Host host(sim.path(), 38400);
    sim.present_card({0x04, 0xA1, 0xB2, 0xC3});  // 32 bits of number: 34 pulses
    const Bytes pulses = host.read_n(34);
    std::string bits;
    for (uint8_t b : pulses)
      bits += b == 0xC0 ? '1' : b == 0xFE ? '0' : '?';
    EXPECT_EQ(bits, "0000001001010000110110010110000111");
  }
}

TEST(ReaderSim, WiegandHelpers)
{
  std::string s;
  for (int b : wiegand_bits(26, 8065495))
    s += static_cast<char>('0' + b);
  EXPECT_EQ(s, "10111101100010001110101110");
  auto bad = wiegand_bits(26, 8065495, false);
  EXPECT_EQ(bad[0], 0);  // the leading parity bit broken
  // Default boundary -5: classes 0-3 are ones, 4-8 zeros.
  EXPECT_EQ(wiegand_pulse_bytes({1, 0, 1}), (Bytes{0xC0, 0xFE, 0xC0}));
  // Boundary 3: classes 3-8 are ones, 0-2 zeros.
  EXPECT_EQ(wiegand_pulse_bytes({1, 0}, 3), (Bytes{0xE0, 0xC0}));
}

TEST(ReaderSim, NoiseBadChecksumsAndShortFrames)
{
  Simulator sim(Family::HY805);
  Host host(sim.path(), 57600);
  ASSERT_TRUE(host.ok());
  host.send(hexb("0D 65 78 69 74 0D"));  // CR "exit" CR, unframed
  host.send(hexb("BA 02 43 FA"));        // bad checksum
  EXPECT_TRUE(host.read(200).empty());
  host.send(hexb("BA 05 44 01"));  // cut short
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(hexs(host.ask(host_frame(Family::HY805, 0x43, {}), 5)), "BD 03 43 00 FD");
  auto rx = sim.received();
  ASSERT_EQ(rx.size(), 4u);
  EXPECT_EQ(hexs(rx[0].raw), "0D 65 78 69 74 0D");
  EXPECT_EQ(hexs(rx[1].raw), "BA 02 43 FA");
  EXPECT_EQ(hexs(rx[2].raw), "BA 05 44 01");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rx[i].valid);
    EXPECT_EQ(rx[i].cmd, -1);
  }
  EXPECT_TRUE(rx[3].valid);

  // The reader's own faults, for the host's parser.
  sim.send_raw(hexb("BD 03 43 00 FC"));
  EXPECT_EQ(hexs(host.read_n(5)), "BD 03 43 00 FC");
  auto tx = sim.sent();
  ASSERT_FALSE(tx.empty());
  EXPECT_EQ(tx.back().what, "raw");
}

TEST(ReaderSim, ReplyRules)
{
  Simulator sim(Family::HY805);
  Host host(sim.path(), 57600);
  ASSERT_TRUE(host.ok());
  const Bytes relay_on = host_frame(Family::HY805, 0x49, {0x02, 30});
  // Refused twice: the status comes back and the relay stays off; then normal.
  sim.on_command(0x49, ReplyRule{.status = 0x10, .times = 2});
  EXPECT_EQ(host.ask(relay_on, 5)[3], 0x10);
  EXPECT_EQ(host.ask(relay_on, 5)[3], 0x10);
  EXPECT_FALSE(sim.outputs().relay);
  EXPECT_EQ(host.ask(relay_on, 5)[3], 0x00);
  EXPECT_TRUE(sim.outputs().relay);
  // Silent: no answer and no effect.
  sim.on_command(0x4B, ReplyRule{.silent = true});
  host.send(host_frame(Family::HY805, 0x4B, {0x02}));
  EXPECT_TRUE(host.read(300).empty());
  EXPECT_TRUE(sim.outputs().beeps_ms.empty());
  sim.clear_rule(0x4B);
  // Custom data.
  sim.on_command(0x10, ReplyRule{.data = Bytes{0x01, 0x02}});
  EXPECT_EQ(hexs(host.ask(host_frame(Family::HY805, 0x10, {}), 7)), "BD 05 10 00 01 02 AB");
  // Delay: the answer leaves no sooner than asked.
  sim.on_command(0x43, ReplyRule{.delay_ms = 300});
  sim.clear_records();
  ASSERT_EQ(host.ask(host_frame(Family::HY805, 0x43, {}), 5).size(), 5u);
  auto rx = sim.received();
  auto tx = sim.sent();
  ASSERT_EQ(rx.size(), 1u);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_GE(tx[0].t_first_ms - rx[0].t_last_ms, 300.0);
}

TEST(ReaderSim, EchoAndSilence)
{
  Simulator sim(Family::TE5000);
  Host host(sim.path(), 9600);
  ASSERT_TRUE(host.ok());
  const Bytes model = host_frame(Family::TE5000, 0x0A, {0x00}, 0xA0);
  sim.set_echo(true);
  host.send(model);
  EXPECT_EQ(host.read(), model);  // the very bytes, and nothing else
  sim.set_echo(false);
  sim.set_silent(true);
  host.send(model);
  EXPECT_TRUE(host.read(300).empty());
  EXPECT_TRUE(sim.wait_for([](const Received &r) { return r.valid && r.cmd == 0x0A; }, 1000));
  sim.set_silent(false);
  EXPECT_EQ(host.ask(model, 19).size(), 19u);
}

TEST(ReaderSim, SpeedChangeAndMismatch)
{
  Simulator sim(Family::EL3000);
  ASSERT_EQ(sim.speed(), 9600);
  Host host(sim.path(), 9600);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(sim.host_speed(), 9600);
  // Switch to 19200: answered at the old speed, then switched.
  EXPECT_EQ(hexs(host.ask(host_frame(Family::EL3000, 0x07, {0x00, 0x02}, 0x90), 7)), "02 90 00 01 00 91 03");
  for (int i = 0; i < 100 && sim.speed() != 19200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim.speed(), 19200);
  // The host still at 9600 is not understood.
  const Bytes version = host_frame(Family::EL3000, 0x0A, {0x00}, 0xA0);
  host.send(version);
  EXPECT_TRUE(host.read(300).empty());
  Received r;
  ASSERT_TRUE(sim.wait_for([](const Received &x) { return x.speed_mismatch; }, 1000, &r));
  EXPECT_EQ(r.raw, version);
  EXPECT_FALSE(r.valid);
  // Following the reader works.
  host.set_speed(19200);
  EXPECT_EQ(hexs(host.ask(version, 18)), "02 A0 00 0C 00 45 4C 33 58 58 20 56 33 2E 30 31 FC 03");
  // What the reader sends unasked at a speed the host is not set to arrives garbled.
  host.set_speed(115200);
  sim.send_raw(hexb("02 B0 00 05 00 04 A1 B2 C3 61 03"));
  EXPECT_NE(hexs(host.read(500)), "02 B0 00 05 00 04 A1 B2 C3 61 03");
  EXPECT_TRUE(sim.sent().back().speed_mismatch);
}

TEST(ReaderSim, UartModel)
{
  const Bytes b = hexb("02 90 00 0A 01 00 9B 03");
  EXPECT_EQ(uart_resample(b, 9600, 9600), b);
  // Sent slowly, read fast: every slow bit looks like several bytes' worth.
  EXPECT_GT(uart_resample(b, 9600, 115200).size(), b.size());
  // Sent fast, read slowly: far fewer bytes make it through.
  EXPECT_LT(uart_resample(b, 115200, 9600).size(), b.size());
  // 0xFF at half the speed: a start bit two bits long, then ones.
  EXPECT_EQ(uart_resample({0xFF}, 9600, 19200), Bytes{0xFE});
  // At double the speed its start bit is too short to be taken for one.
  EXPECT_TRUE(uart_resample({0xFF}, 19200, 9600).empty());
}

TEST(ReaderSim, HangUp)
{
  Simulator sim(Family::HY805);
  Host host(sim.path(), 57600);
  ASSERT_TRUE(host.ok());
  sim.hang_up();
  EXPECT_TRUE(sim.hung_up());
  pollfd p{host.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  uint8_t c;
  EXPECT_LE(::read(host.fd(), &c, 1), 0);
  sim.present_card({1, 2, 3, 4});  // harmless once the port is gone
}

TEST(ReaderSim, FamilyNames)
{
  EXPECT_EQ(family_from_name("TE5000"), Family::TE5000);
  EXPECT_EQ(family_from_name("wiegand"), Family::Wiegand);
  EXPECT_EQ(family_from_name("CV5500"), Family::EL3000);
  EXPECT_EQ(family_from_name("ASCII-HEX24"), Family::ASCII);
  EXPECT_FALSE(family_from_name("HY806"));
  EXPECT_STREQ(family_name(Family::Binary), "BINARY");
}

TEST(ReaderSim, ExclusiveUseEndsWithTheHostsLastClose)
{
  // As on a real port: the host's TIOCEXCL must not outlive its close, or
  // an unprivileged host could never reopen the port.
  Simulator sim(Family::SL500);
  {
    Host host(sim.path(), 19200);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(::ioctl(host.fd(), TIOCEXCL), 0);
    for (int i = 0; i < 100 && !sim.host_open(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sim.host_open());
  }
  for (int i = 0; i < 100 && sim.host_open(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sim.host_open());
  Host again(sim.path(), 19200);
  ASSERT_TRUE(again.ok());
  int exclusive = -1;
  ASSERT_EQ(::ioctl(again.fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}
