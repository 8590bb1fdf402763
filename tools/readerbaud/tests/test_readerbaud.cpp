// The real readerbaud program against a simulated CV-family reader on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/readerbaud/readerbaud.h"
#include "tools/readerbaud/tests/child_process.h"
#include "tools/readersim/readersim.h"

using readersim::Family;
using readersim::Received;
using readersim::Simulator;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each run gets one minute; a tool still running then is killed, and its status comes back as -1.
constexpr int kRunTimeoutMs = 60000;

using tooltest::ToolRun;

// Runs readerbaud to its end with args (the port first, as the tool takes it), in folder cwd when
// one is given. A status of -1 means it could not start or did not end; the test is marked failed
// but goes on with whatever was printed.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd = "")
{
  ToolRun r = tooltest::run_to_end(READERBAUD_PATH, args, kRunTimeoutMs, cwd);
  EXPECT_NE(r.status, -1) << "readerbaud did not start or did not end";
  return r;
}

// text with every {P} replaced by port and every {EXE} by the program's path.
std::string fill(std::string text, const std::string &port)
{
  // Every {P} is replaced first, then every {EXE}, each search starting again at the front of the
  // text; so "usage: {EXE} [PORT]" with program path /x becomes "usage: /x [PORT]".
  for (auto [key, value] : {std::pair<std::string, std::string>{"{P}", port}, {"{EXE}", READERBAUD_PATH}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

// The well-formed frames the host wrote.
std::vector<Received> frames(const Simulator &sim)
{
  // Keeps only the frames the simulator marked valid, in the order they arrived, so the command
  // and sequence checks look at well-formed frames alone.
  std::vector<Received> v;
  for (const Received &f : sim.received())
    if (f.valid)
      v.push_back(f);
  return v;
}

// The command byte of each valid frame, in order, for comparing whole dialogues at once.
std::vector<int> commands(const std::vector<Received> &v)
{
  std::vector<int> c;
  for (const Received &f : v)
    c.push_back(f.cmd);
  return c;
}

// The second raw byte of each frame, which carries the sequence number (0x80 + 16 * seq, so 0x90
// for seq 1); -1 marks a frame too short to hold it.
std::vector<int> seqs(const std::vector<Received> &v)
{
  std::vector<int> s;
  for (const Received &f : v)
    s.push_back(f.raw.size() > 1 ? f.raw[1] : -1);
  return s;
}

// The search resumes one past the start of each match, so overlapping matches count: "aaa" holds
// "aa" twice.
int count_of(const std::string &text, const std::string &what)
{
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// A failed ok() is recorded as a test failure, but the simulator is still returned so the test can
// run on and show more.
std::unique_ptr<Simulator> reader(Family family, int speed)
{
  auto sim = std::make_unique<Simulator>(family);
  EXPECT_TRUE(sim->ok());
  sim->set_speed(speed);
  return sim;
}

// With no speed argument the tool uses baudcode's default of 115200, which the simulator also
// listens at, so no speed command is expected.
TEST(ReaderBaud, MainSequenceAtTheStartingSpeed)
{
  auto sim = reader(Family::TE5000, 115200);
  ToolRun r = run_tool({sim->path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  std::vector<Received> f = frames(*sim);
  EXPECT_EQ(commands(f), (std::vector<int>{0x24, 0x0A, 0x24, 0x0A}));
  // The sequence byte rises by 0x10 with each frame the tool sends: 0x90, 0xA0, 0xB0, 0xC0.
  EXPECT_EQ(seqs(f), (std::vector<int>{0x90, 0xA0, 0xB0, 0xC0}));
  ASSERT_GE(f.size(), 2u);
  // The command text's bytes 0a,01,00 sit between 02,a0,00 and ab,03 in the written frame; the
  // output line at 476 prints the same eight bytes.
  EXPECT_EQ(f[1].raw, (Bytes{0x02, 0xA0, 0x00, 0x0A, 0x01, 0x00, 0xAB, 0x03}));
  EXPECT_EQ(sim->outputs().lamp, 2);  // green at the end

  const std::string &o = r.out;
  // rfind with start 0 matches only at the front, so this checks that the output begins with the
  // opening line.
  EXPECT_EQ(o.rfind("Opening comm device " + sim->path() + "\n", 0), 0u) << o;
  EXPECT_NE(o.find("sendstr(24, 02, 00, 00,)=go black\nout<02,90,00,24,02,00,00,b6,03>     go black\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("sendstr(0a, 01, 00,)=get-model\nout<02,a0,00,0a,01,00,ab,03>     get-model\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("firmware version:CV5600 V2.10\n"), std::string::npos) << o;
  // The model text must also stand on a line of its own, followed by an empty line.
  EXPECT_NE(o.find("\nfirmware version:CV5600 V2.10\n\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("compatibility mode"), std::string::npos) << o;
  EXPECT_EQ(count_of(o, "Opening comm device"), 1);
  // The size check comes first so that compare is never started before the front of a short
  // output.
  EXPECT_TRUE(o.size() >= 10 && o.compare(o.size() - 10, 10, "*success*\n") == 0) << o;
}

TEST(ReaderBaud, ReplyEchoSetsTheStatusApart)
{
  auto sim = reader(Family::TE5000, 115200);
  // The first model query gets no reply from the simulator, so the test can write its own reply to
  // it.
  readersim::ReplyRule quiet;
  quiet.silent = true;
  quiet.times = 1;
  sim->on_command(0x0A, quiet);

  tooltest::ChildProcess child;
  ASSERT_TRUE(child.start(READERBAUD_PATH, {sim->path()}));
  // Answer the first model query by hand with a short reply.
  ASSERT_TRUE(sim->wait_for([](const Received &f) { return f.valid && f.cmd == 0x0A; }, 20000));
  sim->send_raw({0x02, 0xA0, 0x00, 0x06, 0x00, 0x43});
  int status = child.wait(kRunTimeoutMs);
  const std::string &o = child.out();
  EXPECT_EQ(status, 0) << o;
  // The echo prints the fifth byte, the status, in parentheses: 02,a0,00,06 then (00) then 43.
  EXPECT_NE(o.find("     get-model\nIN<02,a0,00,06(00)43>\n"), std::string::npos) << o;
  // LEN promises five characters; only one came.
  EXPECT_NE(o.find("IN<02,a0,00,06(00)43>\nfirmware version:C\n"), std::string::npos) << o;
  EXPECT_NE(o.find("*success*\n"), std::string::npos) << o;
}

// from and to are the starting and new speeds; code is the second data byte the speed command must
// carry for to.
struct SpeedCase {
  int from, to, code;
};

class ReaderBaudSpeed : public ::testing::TestWithParam<SpeedCase> {};

// The reader answers the speed command at the old speed and then listens
// only at the new one: the checks after it pass only if the port followed.
TEST_P(ReaderBaudSpeed, FollowsTheReaderToItsNewSpeed)
{
  const SpeedCase c = GetParam();
  auto sim = reader(Family::TE5000, c.from);
  const std::string from = std::to_string(c.from), to = std::to_string(c.to);
  // Arguments in the tool's order: port, starting speed, new speed.
  ToolRun r = run_tool({sim->path(), from, to});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sim->speed(), c.to);

  std::vector<Received> f = frames(*sim);
  // Two checks at the old speed, the speed command, then two checks at the new speed. The sequence
  // bytes run on from 0xB0 to 0xC0 across the reopen, so reopening the port does not reset seq.
  EXPECT_EQ(commands(f), (std::vector<int>{0x24, 0x0A, 0x07, 0x24, 0x0A}));
  EXPECT_EQ(seqs(f), (std::vector<int>{0x90, 0xA0, 0xB0, 0xC0, 0xD0}));
  ASSERT_EQ(f.size(), 5u);
  // The expected text at 535 writes the code as "0" plus its decimal digits, which matches its hex
  // form only for one-digit codes, as both cases have.
  EXPECT_EQ(f[2].data, (Bytes{0x00, static_cast<std::uint8_t>(c.code)}));
  // Every frame is checked here, the invalid ones too: none may have been written at a speed the
  // simulator was not listening at.
  for (const Received &any : sim->received())
    EXPECT_FALSE(any.speed_mismatch) << "a frame went out at the wrong speed";

  const std::string &o = r.out;
  EXPECT_NE(o.find("BAUD " + from + "=" + from + "\n"), std::string::npos) << o;
  EXPECT_NE(o.find("BAUD " + to + "=" + to + "\n"), std::string::npos) << o;
  EXPECT_NE(o.find("sendstr(07, 02, 00, 0" + std::to_string(c.code) + ",)=new baud=" + to + "\n"), std::string::npos)
      << o;
  // One open at the starting speed and a second after the port is released and taken again at the
  // new speed.
  EXPECT_EQ(count_of(o, "Opening comm device " + sim->path() + "\n"), 2);
  EXPECT_NE(o.find("*success*\n"), std::string::npos) << o;
}

// One case raises the speed, the other lowers it.
INSTANTIATE_TEST_SUITE_P(Speeds, ReaderBaudSpeed,
                         ::testing::Values(SpeedCase{9600, 57600, 4}, SpeedCase{115200, 19200, 2}));

TEST(ReaderBaud, RetriesAtTheProposedSpeedWhenTheProbeFails)
{
  // The reader already runs at the new speed, so the first probe at the
  // old one goes unheard.
  auto sim = reader(Family::TE5000, 57600);
  ToolRun r = run_tool({sim->path(), "9600", "57600"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Initial probe failed, retrying at proposed new baud\n"), std::string::npos) << r.out;
  // Only valid frames count. After the retry, the checks run at the proposed speed and no 07 speed
  // command is sent.
  EXPECT_EQ(commands(frames(*sim)), (std::vector<int>{0x24, 0x0A})) << "no speed command, then the checks";
  EXPECT_EQ(sim->speed(), 57600);
  EXPECT_NE(r.out.find("*success*\n"), std::string::npos) << r.out;
}

TEST(ReaderBaud, El3xxReadersGetCompatibilityMode)
{
  auto sim = reader(Family::EL3000, 115200);
  ToolRun r = run_tool({sim->path(), "115200"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<Received> f = frames(*sim);
  EXPECT_EQ(commands(f), (std::vector<int>{0x24, 0x0A, 0x24, 0x0A, 0x18}));
  ASSERT_EQ(f.size(), 5u);
  // The fifth frame carries sequence byte 0xD0, continuing 0x90 to 0xC0 from the four frames
  // before it.
  EXPECT_EQ(f[4].raw[1], 0xD0);
  // The compatibility command's data must arrive byte for byte as the tool's text sets it.
  EXPECT_EQ(f[4].data, (Bytes{0x00, 0x00, 0x00, 0x26, 0x12, 0x55, 0xAA, 0x01, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_NE(r.out.find("\nfirmware version:EL3XX V3.01\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*success*\n"), std::string::npos) << r.out;
}

// setup changes the simulator before the run; expect is looked for anywhere in the output; an
// empty expect_commands skips the frame check.
struct FailureCase {
  const char *name;
  Family family;
  std::function<void(Simulator &)> setup;
  std::vector<std::string> args;  // after the port
  std::string expect;             // in the output
  std::vector<int> expect_commands;
};

class ReaderBaudFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReaderBaudFailure, EndsWithItsMessageAndStatusOne)
{
  const FailureCase &c = GetParam();
  // Every case starts at 115200, the speed the tool uses when no starting speed is given.
  auto sim = reader(c.family, 115200);
  c.setup(*sim);
  std::vector<std::string> args{sim->path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ToolRun r = run_tool(args);
  // 1 is kExitFailure; no failure here may print the success line.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("*success*"), std::string::npos) << r.out;
  if (!c.expect_commands.empty()) {
    EXPECT_EQ(commands(frames(*sim)), c.expect_commands);
  }
}

// A reply rule answering with status 1, which each case below expects the tool to take as a
// refusal of that command.
readersim::ReplyRule refuse()
{
  readersim::ReplyRule rule;
  rule.status = 1;
  return rule;
}

// The last lambda uses each case's name as the test name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderBaudFailure,
    ::testing::Values(FailureCase{"SilentReader",
                                  Family::TE5000,
                                  [](Simulator &s) { s.set_silent(true); },
                                  {},
                                  "err: no model number?\n??? no model number ???\n"
                                  "Initial probe failed, check connections, baud\n",
                                  {0x24, 0x0A}},
                      FailureCase{"LoopedBackLine",
                                  Family::TE5000,
                                  [](Simulator &s) { s.set_echo(true); },
                                  {"115200", "9600"},
                                  "out<02,a0,00,0a,01,00,ab,03>     get-model\nIN<02,a0,00,0a(01)00,ab,03>\n"
                                  "Loopback detected\n",
                                  {}},
                      FailureCase{"SpeedRefused",
                                  Family::TE5000,
                                  [](Simulator &s) { s.on_command(0x07, refuse()); },
                                  {"115200", "9600"},
                                  "Reader Baud setting failed returned error\n",
                                  {0x24, 0x0A, 0x07}},
                      FailureCase{"GreenRefused",
                                  Family::TE5000,
                                  [](Simulator &s) { s.on_command(0x24, refuse()); },
                                  {},
                                  "baud setting failed\n",
                                  {0x24, 0x0A, 0x24}},
                      FailureCase{"CompatibilityRefused",
                                  Family::EL3000,
                                  [](Simulator &s) { s.on_command(0x18, refuse()); },
                                  {},
                                  "compatibility mode setting failed\n",
                                  {0x24, 0x0A, 0x24, 0x0A, 0x18}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(ReaderBaud, LoopbackStopsBeforeAnySpeedCommand)
{
  auto sim = reader(Family::TE5000, 115200);
  // The simulator sends every written byte back, so the tool reads its own model query as the
  // reply.
  sim->set_echo(true);
  ToolRun r = run_tool({sim->path(), "115200", "9600"});
  EXPECT_EQ(r.status, 1);
  // The tool stops at the loopback before any speed command, and without the no-model message a
  // silent reader gets.
  EXPECT_EQ(r.out.find("sendstr(07"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("err: no model number?"), std::string::npos) << r.out;
}

// The port the tool is given in a start-up case.
enum class Port { Missing, Fifo, Empty, Reader, HeldReader };

struct StartupCase {
  const char *name;
  Port port;
  std::vector<std::string> args;  // after the port
  int status;
  const char *out;  // all of standard output; {P} is the port, {EXE} the program
  const char *err;  // all of standard error
};

class ReaderBaudStartup : public ::testing::TestWithParam<StartupCase> {};

// Whatever stops the tool before its dialogue: it says why on the error
// stream, ends with its status, and sends the reader nothing.
TEST_P(ReaderBaudStartup, SaysWhyAndEnds)
{
  const StartupCase &c = GetParam();
  tooltest::TempFolder dir;
  auto sim = reader(Family::TE5000, 115200);
  // Opened in the HeldReader case and kept open until the test ends, so the tool finds the port
  // already taken.
  platform::SerialPort holder;
  std::string port;
  switch (c.port) {
    case Port::Missing:
      // A path under the fresh folder whose directory does not exist.
      port = dir.path() + "/no-such-dir/ttyUSB9";
      break;
    case Port::Fifo:
      port = dir.path() + "/fifo";
      // A named pipe opens as a file but is no serial port, which the tool reports as "Can't get
      // state!".
      ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0);
      break;
    // The port stays empty, so the tool gets an empty first argument.
    case Port::Empty:
      break;
    case Port::HeldReader:
      ASSERT_EQ(holder.open(sim->path(), 115200).stage, platform::SerialPort::OpenStage::Ok);
      // HeldReader then names the simulator's port, just as Reader does.
      [[fallthrough]];
    case Port::Reader:
      port = sim->path();
      break;
  }
  std::vector<std::string> args{port};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ToolRun r = run_tool(args);
  // 10 is kExitNoPort for a port that cannot be used; 1 is kExitFailure for refused arguments.
  EXPECT_EQ(r.status, c.status);
  // Both streams are compared whole, after filling in the placeholders, so any extra line fails
  // the case.
  EXPECT_EQ(r.out, fill(c.out, port));
  EXPECT_EQ(r.err, fill(c.err, port));
  // received() is unfiltered, so not even a malformed frame may have reached the reader.
  EXPECT_TRUE(sim->received().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ReaderBaudStartup, ::testing::Values(
    StartupCase{"NoSuchPort", Port::Missing, {}, 10, "Opening comm device {P}\nFailed to open comm device {P}\n",
                "readerbaud: {P}: no such file or directory\n"},
    StartupCase{"FifoForAPort", Port::Fifo, {}, 10, "Opening comm device {P}\nCan't get state!\n",
                "readerbaud: {P}: not a serial port\n"},
    StartupCase{"PortInUse", Port::HeldReader, {}, 10, "Opening comm device {P}\nFailed to open comm device {P}\n",
                "readerbaud: {P}: in use by another program\n"},
    StartupCase{"EmptyPortName", Port::Empty, {}, 10, "No mifarecomm_device specified.\n", "readerbaud: no port given\n"},
    StartupCase{"UnknownSpeed", Port::Reader, {"14400"}, 1, "",
                "readerbaud: '14400' is not a speed the reader knows (9600, 19200, 38400, 57600, 115200)\n"
                "usage: {EXE} [/dev/ttysX] [BAUDRATE]\r\n"},
    StartupCase{"SpeedNotInItsExactText", Port::Reader, {"09600"}, 1, "",
                "readerbaud: '09600' is not a speed the reader knows (9600, 19200, 38400, 57600, 115200)\n"
                "usage: {EXE} [/dev/ttysX] [BAUDRATE]\r\n"},
    StartupCase{"UnknownNewSpeed", Port::Reader, {"115200", "4800"}, 1, "",
                "readerbaud: new speed '4800' is not a speed the reader knows (9600, 19200, 38400, 57600, 115200)\n"
                "specify second baud rate! line 468\n"},
    StartupCase{"TooManyArguments", Port::Reader, {"9600", "19200", "38400"}, 1, "",
                "readerbaud: too many arguments: '38400' and after\n"
                "usage: {EXE} [PORT] [BAUDRATE] [NEWBAUDRATE]\n"},
    StartupCase{"UnknownOption", Port::Reader, {"-v"}, 1, "",
                "readerbaud: unknown option '-v'\nusage: {EXE} [PORT] [BAUDRATE] [NEWBAUDRATE]\n"}),
    [](const ::testing::TestParamInfo<StartupCase> &info) { return std::string(info.param.name); });
// clang-format on

// --help and --version are answered wherever they stand, even among
// arguments that would be refused, and nothing else happens: no port opened,
// nothing sent, no file made.
TEST(ReaderBaud, HelpAndVersionDoNothingElse)
{
  auto sim = reader(Family::TE5000, 115200);
  const std::string port = sim->path();
  // The version answer is exactly one line: the program name and the build's version text.
  const std::string version = std::string("readerbaud ") + VELMORA_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  // In the one case holding both options, --version comes first and the version answer is
  // expected.
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{port, "115200", "9600", "--help"}, true},
      {{"--version"}, false},
      {{port, "--version"}, false},
      {{port, "14400", "--version"}, false},
      {{"--version", "--help"}, false},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args)
      shown += a + " ";
    // A fresh working folder for each run, checked afterwards to show the tool made no file there.
    tooltest::TempFolder dir;
    ToolRun r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.err, "") << shown;
    if (c.help) {
      // The help must begin with the usage line, naming the program by the path it was run with.
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + READERBAUD_PATH + " [PORT] [BAUDRATE] [NEWBAUDRATE]\n", 0), 0u)
          << shown << r.out;
      EXPECT_NE(r.out.find("reopened at the new speed"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, version) << shown;
    }
    EXPECT_TRUE(dir.entries().empty()) << shown;
  }
  // Across all seven runs, three of which name the simulator's port, the reader received nothing.
  EXPECT_TRUE(sim->received().empty());
}

}  // namespace
