// Reader set-up: each family's start-up dialogue and its verdict, the device
// types with their speeds and forms, family probing, the port scan, the
// settings that end the program, report mode and a port that vanishes.
#include <cstdlib>
#include <thread>

#include "entravo/mifare/driver.h"
#include "entravo/mifare/setup.h"
#include "entravo/mifare/tests/sim_support.h"

using namespace mtest;
using readersim::ReplyRule;

namespace {

// Fixture for the set-up tests. Everything the tests use besides the settings-file override
// (fresh, start, r, sim, status) comes from SimTest, whose set-up runs first.
class Setup : public SimTest {
 protected:
  void SetUp() override
  {
    // setenv with overwrite 1 replaces any QUILL_CONF already in the environment, so every
    // run_probe child started later in this process inherits /dev/null.
    SimTest::SetUp();
    // The child door program must not pick up a settings file of the build tree.
    setenv("QUILL_CONF", "/dev/null", 1);
  }
};

// A reply rule carrying status 0x01, which the start-up dialogues below treat as a refused
// command. `times` is passed through unchanged, and callers here keep the default of -1. In the
// cases below a refused command is not sent a second time even with max_tries 2, as their expected
// command lists show.
ReplyRule refusal(int times = -1)
{
  ReplyRule r;
  r.status = 0x01;
  r.times = times;
  return r;
}

// A reply rule that makes the simulator send no answer. `times` is left at the rule's default;
// AnEl3000WhoseVersionIsLostIsAskedOnceMore sets it to 1 to drop only the first answer.
ReplyRule silence()
{
  ReplyRule r;
  r.silent = true;
  return r;
}

// Reads back the output speed that set-up put on the open descriptor, so DeviceTypes can compare
// it with the B* constants from termios.
speed_t port_speed(Reader &r)
{
  termios t{};
  tcgetattr(r.port.fd(), &t);
  return cfgetospeed(&t);
}

// Plain substring test. An empty needle always matches (find returns 0), which is what lets cases
// with printed "" accept any console output.
bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Set-up with the settings these pairs give.
SetupResult set_up(Reader &r, const SettingPairs &pairs)
{
  // read_settings gives either the parsed ReaderSettings or a refusal text.
  std::variant<ReaderSettings, std::string> read = read_settings(pairs);
  // A refusal records a non-fatal failure and returns a value-initialised SetupResult, so a
  // looping test goes on with its next case instead of stopping.
  if (const std::string *refused = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << "settings refused: " << *refused;
    return {};
  }
  // Moves the settings out of the variant into mifare_setup; the variant is not used afterwards.
  return r.mifare_setup(std::get<ReaderSettings>(std::move(read)));
}

}  // namespace

// Each family's start-up dialogue, frame by frame, and whether the answers
// make the reader ready.
TEST_F(Setup, StartUpDialogues)
{
  // rules are command/reply pairs installed before the dialogue. commands is the exact sequence of
  // command codes expected. printed is a substring required on stdout.
  struct Case {
    const char *what;
    Family family;
    std::vector<std::pair<int, ReplyRule>> rules;
    std::vector<int> commands;
    int ready;  // readerinit's verdict
    const char *printed;
  };
  // The first case of each family is the clean dialogue, and the second makes it fail. For
  // example, "EL3000 four of seven" refuses every 0x24: three of the seven commands fail, and 7 −
  // 3 = 4 gives the "success=4" line. ASCII, WIEGAND and BINARY exchange no commands at all and
  // are still ready.
  const std::vector<Case> cases = {
      {"HY805", Family::HY805, {}, {0x43, 0x4C, 0x49}, 0, ""},
      {"HY805 no clock", Family::HY805, {{0x4C, refusal()}}, {0x43, 0x4C, 0x49}, 1, ""},
      {"TE5000", Family::TE5000, {}, {0x0A, 0x09, 0x24}, 0, "TE5000: CV5600 V2.10\nSERIAL: 10042917\n"},
      {"TE5000 no serial", Family::TE5000, {{0x09, refusal()}}, {0x0A, 0x09, 0x24}, 1, "TE5000: CV5600"},
      {"CN5600", Family::CN5600, {}, {0x0A, 0x09, 0x29, 0x24}, 0, "CN5600: CN5600 V1.05\nSERIAL: 10042917\n"},
      {"CN5600 one of three", Family::CN5600, {{0x0A, silence()}, {0x09, silence()}}, {0x0A, 0x09}, 1, ""},
      {"EL3000",
       Family::EL3000,
       {},
       {0x0A, 0x09, 0x18, 0x24, 0x24, 0x12, 0x24},
       0,
       "TE125B: EL3XX V3.01\nSERIAL: 10042917\nXAUTOBEEP:GREEN:RED:READMODE"},
      {"EL3000 four of seven",
       Family::EL3000,
       {{0x24, refusal()}},
       {0x0A, 0x09, 0x18, 0x24, 0x24, 0x12, 0x24},
       1,
       "success=4\n"},
      {"SL500", Family::SL500, {}, {0x0401, 0x0701, 0x0801, 0x0C01, 0x0701}, 0, "SL500: SL500 V3.2\n"},
      {"SL500 two of four",
       Family::SL500,
       {{0x0801, refusal()}, {0x0C01, refusal()}},
       {0x0401, 0x0701, 0x0801, 0x0C01, 0x0701},
       1,
       ""},
      {"ASCII", Family::ASCII, {}, {}, 0, ""},
      {"WIEGAND", Family::Wiegand, {}, {}, 0, ""},
      {"BINARY", Family::Binary, {}, {}, 0, ""},
  };
  // Each case starts from fresh() and a simulator of its own family, and drops the simulator at
  // the end so the next start builds a new one.
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    // Here readerinit is called without set_up, so max_tries is set directly to 2 rather than the
    // 20 that set_up leaves (checked in DeviceTypes).
    r().max_tries = 2;
    for (const auto &[cmd, rule] : c.rules)
      sim->on_command(cmd, rule);
    // gtest allows one stdout capture at a time, so each CaptureStdout is paired with
    // GetCapturedStdout before the next case.
    testing::internal::CaptureStdout();
    int ready = r().readerinit(1);
    std::string printed = testing::internal::GetCapturedStdout();
    platform::sleep_ms(30);
    // Only zero versus nonzero is compared, so a failing case passes with any nonzero verdict.
    EXPECT_EQ(ready != 0, c.ready != 0) << c.what;
    // The whole command list must match in order, so an extra retry or a skipped step fails the
    // case.
    EXPECT_EQ(commands(*sim), c.commands) << c.what;
    EXPECT_TRUE(contains(printed, c.printed)) << c.what << ": " << printed;
    // Only for HY805 are the raw bytes of the very first reception checked, ahead of any framed
    // command.
    if (c.family == Family::HY805) {
      // The reader's own menu is left first, without a frame.
      ASSERT_FALSE(sim->received().empty());
      EXPECT_EQ(hex(sim->received()[0].raw), "0D 65 78 69 74 0D") << c.what;
    }
    sim.reset();
  }
}

// Checks the data bytes of the first version (0x0A) and serial (0x09) frames. TE5000 sends them
// empty, while CN5600 and EL3000 each send one zero byte.
TEST_F(Setup, TheFirstCommandsOfTheCvDialoguesCarryTheirData)
{
  struct Case {
    Family family;
    Bytes version, serial;
  };
  const Case cases[] = {
      {Family::TE5000, {}, {}},
      {Family::CN5600, {0x00}, {0x00}},
      {Family::EL3000, {0x00}, {0x00}},
  };
  // frames(...).at(0) throws if that command never arrived, and gtest reports the uncaught
  // exception as a failure of the test.
  for (const Case &c : cases) {
    fresh();
    start(c.family);
    r().max_tries = 2;
    testing::internal::CaptureStdout();
    r().readerinit(1);
    // The captured text is thrown away; the capture only keeps the dialogue off the console.
    testing::internal::GetCapturedStdout();
    platform::sleep_ms(30);
    EXPECT_EQ(frames(*sim, 0x0A).at(0).data, c.version) << readersim::family_name(c.family);
    EXPECT_EQ(frames(*sim, 0x09).at(0).data, c.serial) << readersim::family_name(c.family);
    // EL3000 also sends 0x18 and 0x12 with fixed data. Its two 0x24 frames must carry their data
    // in this order: 00 02 first, 00 01 second.
    if (c.family == Family::EL3000) {
      EXPECT_EQ(frames(*sim, 0x18).at(0).data,
                Bytes({0x00, 0x00, 0x00, 0x26, 0x02, 0x55, 0xAA, 0x01, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00}));
      EXPECT_EQ(frames(*sim, 0x24).at(0).data, Bytes({0x00, 0x02}));
      EXPECT_EQ(frames(*sim, 0x24).at(1).data, Bytes({0x00, 0x01}));
      EXPECT_EQ(frames(*sim, 0x12).at(0).data, Bytes({0x00, 0x10}));
    }
    sim.reset();
  }
}

// With times = 1 only the first 0x0A goes unanswered. readerinit(0) still succeeds, after sending
// 0x0A twice: once unanswered and once answered, within max_tries of 2.
TEST_F(Setup, AnEl3000WhoseVersionIsLostIsAskedOnceMore)
{
  start(Family::EL3000);
  r().max_tries = 2;
  ReplyRule once = silence();
  once.times = 1;
  sim->on_command(0x0A, once);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().readerinit(0), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frames(*sim, 0x0A).size(), 2u);
}

// Only the version text differs from a plain EL3000. Answering "CV5500V1.0" makes readerinit set
// waitratio to 80, whereas the CV5500 case in DeviceTypes, with the simulator's own version, ends
// at 10.
TEST_F(Setup, ACv5500AnswersSlowlyBetweenBytes)
{
  start(Family::EL3000);
  r().max_tries = 2;
  sim->set_version("CV5500V1.0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(r().readerinit(0), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r().waitratio, 80);
}

// Device types: family, card-number form, speed and per-byte time-out.
TEST_F(Setup, DeviceTypes)
{
  // The fields after transcode are expected results: family, card_form, waitratio, the termios
  // speed, the simulator's speed, wiegand_boundary and dtrrts.
  struct Case {
    const char *type;      // nullptr: not set
    const char *baudrate;  // nullptr: not set
    const char *transcode;
    Family sim;
    const char *family;
    int form;
    int waitratio;
    speed_t speed;
    int baud;
    int boundary;
    const char *dtrrts;  // the pattern the settings give
  };
  // Worked rows: "9600 3" gives speed 9600 and boundary 3. "14400" is not a known rate, so the
  // speed stays at 38400 and a warning is logged. SL500 asked for 115200 still ends at 19200.
  // TE125 runs as family ASCII with form 3.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, Family::HY805, "HY805", 0, 4, B57600, 57600, -5, nullptr},
      {"WIEGAND", nullptr, nullptr, Family::Wiegand, "WIEGAND", 0, 60, B38400, 38400, -5, nullptr},
      {"WIEGAND", "9600 3", nullptr, Family::Wiegand, "WIEGAND", 0, 80, B9600, 9600, 3, nullptr},
      {"WIEGAND", "14400", nullptr, Family::Wiegand, "WIEGAND", 0, 1220, B38400, 38400, -5, nullptr},
      {"TE125", nullptr, nullptr, Family::ASCII, "ASCII", 3, 15, B9600, 9600, -5, "00221133"},
      {"ASCII-HEX24", nullptr, "10H", Family::ASCII, "ASCII", 1, 10, B9600, 9600, -5, "00221133"},
      {"ASCII-HEX", "115200", nullptr, Family::ASCII, "ASCII", 1, 2, B115200, 115200, -5, nullptr},
      {"ASCII", "110", "8H", Family::ASCII, "ASCII", 2, 1801, B110, 110, -5, nullptr},
      {"BINARY-24", "4800", nullptr, Family::Binary, "BINARY", 3, 29, B4800, 4800, -5, "00221133"},
      {"SL500", "115200", nullptr, Family::SL500, "SL500", 0, 15, B19200, 19200, -5, nullptr},
      {"TE5000", "19200", nullptr, Family::TE5000, "TE5000", 0, 10, B19200, 19200, -5, nullptr},
      {"CV5500", nullptr, nullptr, Family::EL3000, "EL3000", 0, 10, B9600, 9600, -5, nullptr},
  };
  for (const Case &c : cases) {
    fresh();
    sim = std::make_unique<readersim::Simulator>(c.sim);
    sim->set_speed(c.baud);  // a reader set up for the speed the door will use
    // The device is always set, and the other keys only when the case gives them, so nullptr rows
    // test each default.
    SettingPairs s{{"mifare_device", sim->path()}};
    if (c.type)
      s.emplace_back("mifare_devicetype", c.type);
    if (c.baudrate)
      s.emplace_back("baudrate", c.baudrate);
    if (c.transcode)
      s.emplace_back("ascii_transcode", c.transcode);
    testing::internal::CaptureStdout();
    // stderr is captured only so the 14400 row can look for its warning.
    testing::internal::CaptureStderr();
    SetupResult setup = set_up(r(), s);
    testing::internal::GetCapturedStdout();
    std::string log = testing::internal::GetCapturedStderr();
    const char *name = c.type ? c.type : "(absent)";
    EXPECT_EQ(setup.outcome, SetupOutcome::Ready) << name;
    EXPECT_EQ(r().family, family_named(c.family)) << name;
    EXPECT_EQ(r().settings.card_form, c.form) << name;
    EXPECT_EQ(r().waitratio, c.waitratio) << name;
    EXPECT_EQ(port_speed(r()), c.speed) << name;
    EXPECT_EQ(r().settings.wiegand_boundary, c.boundary) << name;
    // Every set_up, whatever the type, leaves max_tries at 20.
    EXPECT_EQ(r().max_tries, 20) << name;
    // value_or turns an absent dtrrts into "(unset)", and a nullptr expectation becomes the same
    // text, so "not set" compares equal.
    EXPECT_EQ(r().settings.dtrrts.value_or("(unset)"), c.dtrrts ? c.dtrrts : "(unset)") << name;
    if (c.baudrate && std::string(c.baudrate) == "14400") {
      EXPECT_TRUE(contains(log, "unknown baudrate: 14400")) << log;
    }
    sim.reset();
  }
}

TEST_F(Setup, AConfiguredPortThatDoesNotAnswerIsStillSetUp)
{
  // A Wiegand port needs no answer (its dialogue has no commands), so set_up is Ready. readerName
  // is the family name, a space and the path.
  sim = std::make_unique<readersim::Simulator>(Family::Wiegand);
  EXPECT_EQ(set_up(r(), {{"mifare_device", sim->path()}, {"mifare_devicetype", "WIEGAND"}}).outcome,
            SetupOutcome::Ready);
  EXPECT_EQ(status.readerName, "WIEGAND " + sim->path());

  // fresh() gives a new reader for the second half, where a path that cannot be opened is NoReader
  // and the open failure goes to stderr.
  fresh();
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_up(r(), {{"mifare_device", "/nonexistent/ttyQ7"}, {"mifare_devicetype", "ASCII"}}).outcome,
            SetupOutcome::NoReader);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Can't open: (/nonexistent/ttyQ7)"));
}

TEST_F(Setup, ProbingFindsTheFamily)
{
  struct Case {
    Family sim;
    // nullptr keeps the simulator's own version; every row here uses it and expects Ready.
    const char *version;  // nullptr: the reader's own
    int result;
    const char *family;
  };
  const Case cases[] = {
      {Family::EL3000, nullptr, 0, "EL3000"},
      {Family::TE5000, nullptr, 0, "TE5000"},
      {Family::SL500, nullptr, 0, "SL500"},
      {Family::HY805, nullptr, 0, "HY805"},
  };
  for (const Case &c : cases) {
    fresh();
    sim = std::make_unique<readersim::Simulator>(c.sim);
    if (c.version)
      sim->set_version(c.version);
    testing::internal::CaptureStdout();
    // ":scan:" as the device type probes the families on the given port instead of naming one.
    SetupResult setup = set_up(r(), {{"mifare_device", sim->path()}, {"mifare_devicetype", ":scan:"}});
    testing::internal::GetCapturedStdout();
    // The outcome is mapped to 0 or -1 so it can be compared with result.
    EXPECT_EQ(setup.outcome == SetupOutcome::Ready ? 0 : -1, c.result) << readersim::family_name(c.sim);
    EXPECT_EQ(r().family, family_named(c.family)) << readersim::family_name(c.sim);
    // After a successful probe the port stays open; compare
    // ACnPrefixedCvReaderIsNotTakenForATe5000, where a failed probe leaves it closed.
    EXPECT_TRUE(r().port.is_open());
    EXPECT_EQ(r().max_tries, 20);
    sim.reset();
  }
}

TEST_F(Setup, ACnPrefixedCvReaderIsNotTakenForATe5000)
{
  // A TE5000 simulator that answers with a CN5600 version; no probe accepts it, so set-up ends
  // with NoReader.
  sim = std::make_unique<readersim::Simulator>(Family::TE5000);
  sim->set_version("CN5600 V1.05");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_up(r(), {{"mifare_device", sim->path()}, {"mifare_devicetype", ":scan:"}}).outcome,
            SetupOutcome::NoReader);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Unable to open designated device: (" + sim->path()));
  // Both CV probes stopped at the version; the SL500 probe came next.
  EXPECT_EQ(frames(*sim, 0x0A).size(), 2u);
  EXPECT_TRUE(frames(*sim, 0x09).empty());
  // rfind(..., 0) == 0 is a prefix test on each raw frame in hex.
  bool sl500 = false;
  for (const auto &r : sim->received())
    sl500 |= hex(r.raw).rfind("AA BB", 0) == 0;
  EXPECT_TRUE(sl500) << "the probe went on with the SL500";
  EXPECT_FALSE(r().port.is_open());
}

TEST_F(Setup, AScanFindsTheReaderOnTheSecondOfThreePorts)
{
  // The ports are tried in list order: a path that does not exist, the TE5000 simulator, then a
  // bare pty.
  sim = std::make_unique<readersim::Simulator>(Family::TE5000);
  Pty third;
  const std::string list = "/nonexistent/ttyQ3 " + sim->path() + " " + third.path;
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      set_up(r(), {{"mifare_device", ":scan:"}, {"mifare_devicetype", "TE5000"}, {"mifare_scan_ports", list}}).outcome,
      SetupOutcome::Ready);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r().port.path(), sim->path());
  EXPECT_EQ(r().family, family_named("TE5000"));
  // Nothing arriving on the third pty within 50 ms shows the scan stopped at the first ready port.
  EXPECT_EQ(third.drain(50), Bytes{}) << "the third port was never tried";
  EXPECT_EQ(status.readerName, "TE5000 " + sim->path());
}

// A port that hangs up while the scan tries it is no reader; the scan goes
// on and runs the door on the next port, which nothing of the first holds up.
TEST_F(Setup, APortThatHangsUpDuringTheScanDoesNotStopTheDoor)
{
  // The first port never answers. The thread waits up to 10 s for its first frame, then hangs it
  // up while the probe is running on it.
  readersim::Simulator gone(Family::TE5000);
  gone.set_silent(true);
  sim = std::make_unique<readersim::Simulator>(Family::TE5000);
  std::thread pull([&gone] {
    gone.wait_for([](const readersim::Received &) { return true; }, 10000);
    gone.hang_up();
  });
  const std::string list = gone.path() + " " + sim->path();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const SetupResult setup =
      set_up(r(), {{"mifare_device", ":scan:"}, {"mifare_devicetype", "TE5000"}, {"mifare_scan_ports", list}});
  // Joined before the outcome is checked. If no frame ever arrives, wait_for gives up after 10 s
  // and hang_up still runs.
  pull.join();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(setup.outcome, SetupOutcome::Ready);
  EXPECT_EQ(r().port.path(), sim->path());
  // No fault flag and a running reader show that nothing from the hung-up port carries over to the
  // second one.
  EXPECT_FALSE(r().fault);
  EXPECT_TRUE(r().running());
}

// Why there is no reader, in words for the console: the port and the
// system's reason.
TEST_F(Setup, NoReaderSaysWhy)
{
  // Each message is compared exactly, so any change of wording breaks these cases.
  const struct {
    SettingPairs settings;
    std::string message;
  } cases[] = {
      {{{"mifare_device", "/nonexistent/ttyQ7"}},
       "cannot open the reader's port /nonexistent/ttyQ7: No such file or directory"},
      {{{"mifare_device", "/dev/null"}}, "cannot set up /dev/null as a serial port: Inappropriate ioctl for device"},
      {{{"mifare_device", ":scan:"}, {"mifare_scan_ports", "/nonexistent/a /dev/null"}},
       "none of the ports tried could be opened: /nonexistent/a /dev/null (the last: cannot set up /dev/null as a "
       "serial port: Inappropriate ioctl for device)"},
      {{{"mifare_device", ":scan:"}, {"mifare_scan_ports", " "}},
       "no serial port to try (mifare_scan_ports, or else /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*)"},
  };
  // No simulator is made for these cases; fresh() alone resets the reader.
  for (const auto &c : cases) {
    fresh();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const SetupResult setup = set_up(r(), c.settings);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(setup.outcome, SetupOutcome::NoReader) << c.message;
    EXPECT_EQ(setup.message, c.message);
  }
  // A port that opens but where no family of a probe answers.
  fresh();
  // A pty opens fine, but nothing on it answers any probe.
  Pty quiet;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const SetupResult setup = set_up(r(), {{"mifare_device", quiet.path}, {"mifare_devicetype", ":scan:"}});
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(setup.message, "no reader of the families tried answered on " + quiet.path);
}

TEST_F(Setup, TheDefaultScanListsExistingPortsInNumericOrder)
{
  // Lists whatever ports exist on the machine, possibly none. The order must be ttyS, then ttyUSB,
  // then ttyACM, numeric within each kind; for example ttyS2 comes before ttyS10, unlike lexical
  // order.
  auto ports = scan_candidates(std::nullopt);
  std::size_t last_kind = 0;
  long last_num = -1;
  for (const std::string &p : ports) {
    std::size_t kind = p.rfind("/dev/ttyACM", 0) == 0 ? 2 : p.rfind("/dev/ttyUSB", 0) == 0 ? 1 : 0;
    ASSERT_TRUE(kind > 0 || p.rfind("/dev/ttyS", 0) == 0) << p;
    // The number is parsed from the first digit of the path.
    long num = std::strtol(p.c_str() + p.find_first_of("0123456789"), nullptr, 10);
    EXPECT_TRUE(kind > last_kind || (kind == last_kind && num > last_num)) << p;
    last_kind = kind;
    last_num = num;
  }
  // An explicit list is split on whitespace, and leading, trailing and repeated spaces produce no
  // entries.
  EXPECT_EQ(scan_candidates(settings_from({{"mifare_scan_ports", "  /dev/a   /dev/b "}}).scan_ports),
            (std::vector<std::string>{"/dev/a", "/dev/b"}));
}

// Settings the door cannot work with end the program with a message.
TEST_F(Setup, BadSettingsEndTheProgram)
{
  struct Case {
    std::vector<std::string> settings;
    int exit_code;
    const char *message;
  };
  // run_probe runs the door program as a child. Settings it refuses end it with exit 1, and a port
  // that cannot be opened ends it with exit 2. The message is matched as a substring of stderr.
  const Case cases[] = {
      {{"mifare_device=/dev/null", "mifare_devicetype=FOO"}, 1, "unrecognised device type: FOO"},
      {{"mifare_devicetype=ASCII"}, 1, "No comm port device specified."},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "ascii_transcode=12H"},
       1,
       "unrecognised transcode setting: 12H"},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "munge_format=ASC-%s"}, 1, "munge_format \"ASC-%s\""},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "munge_format=%I64u%I64u"}, 1, "munge_format"},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "ascii_format=%s%n"}, 1, "ascii_format"},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "ascii_format=%*s"}, 1, "ascii_format"},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "weigand_format=W%s-%I64u"}, 1, "weigand_format"},
      {{"mifare_device=/dev/null", "mifare_devicetype=ASCII", "weigand_format=%I64u"}, 1, "weigand_format"},
      {{"mifare_device=/nonexistent/ttyQ", "mifare_devicetype=ASCII"}, 2, "Can't open: (/nonexistent/ttyQ)"},
  };
  for (const Case &c : cases) {
    // Each setting goes to the child as a "-v" argument followed by key=value.
    std::vector<std::string> args;
    for (const std::string &kv : c.settings) {
      args.push_back("-v");
      args.push_back(kv);
    }
    ProbeResult r = run_probe(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
  }
}

TEST_F(Setup, FormatsThatFitTheirValuesAreTaken)
{
  struct Case {
    FormatKind kind;
    const char *in;
    bool ok;
    const char *out;
  };
  // translate_format rewrites the 64-bit conversions (%I64u to %lu, %llu to %lu). Munge allows
  // exactly one such conversion; Wiegand needs a %d before it; Ascii needs exactly one plain %s.
  // Widths stop at 100: %0100I64u and %.100s are taken, while %0101I64u and %101s are refused.
  const Case cases[] = {
      {FormatKind::Munge, "ASC-%010I64u", true, "ASC-%010lu"},
      {FormatKind::Munge, "%I64X", true, "%lX"},
      {FormatKind::Munge, "100%% %-12I64d", true, "100%% %-12ld"},
      {FormatKind::Munge, "%llu", true, "%lu"},
      {FormatKind::Munge, "%d", false, ""},
      {FormatKind::Munge, "%I64n", false, ""},
      {FormatKind::Munge, "%I64u %I64u", false, ""},
      {FormatKind::Munge, "%", false, ""},
      {FormatKind::Wiegand, "W%02d-%010I64u", true, "W%02d-%010lu"},
      {FormatKind::Wiegand, "%I64x-%d", false, ""},
      {FormatKind::Wiegand, "W%02d", false, ""},
      {FormatKind::Ascii, "ASC-%s", true, "ASC-%s"},
      {FormatKind::Ascii, "[%.8s]", true, "[%.8s]"},
      {FormatKind::Ascii, "%s%s", false, ""},
      {FormatKind::Ascii, "%*s", false, ""},
      {FormatKind::Ascii, "%c", false, ""},
      {FormatKind::Ascii, "%101s", false, ""},
      {FormatKind::Ascii, "%.100s", true, "%.100s"},
      {FormatKind::Ascii, "%1711105585s", false, ""},
      {FormatKind::Munge, "%0101I64u", false, ""},
      {FormatKind::Munge, "%.3000000000I64u", false, ""},
      {FormatKind::Munge, "%0100I64u", true, "%0100lu"},
  };
  for (const Case &c : cases) {
    std::string out, why;
    // On refusal, `why` must hold a reason; on success, `out` is the rewritten format.
    EXPECT_EQ(translate_format(c.kind, c.in, out, why), c.ok) << c.in << ": " << why;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      EXPECT_FALSE(why.empty()) << c.in;
    }
  }
}

TEST_F(Setup, ReportModeListsEveryPortAndEndsWithoutInput)
{
  sim = std::make_unique<readersim::Simulator>(Family::TE5000);
  const std::string list = "/nonexistent/ttyQ5 " + sim->path();
  // ":report:" as the device lists every port of mifare_scan_ports and exits 0 after printing its
  // prompt. The test's name has it end without input.
  ProbeResult r = run_probe({"-v", "mifare_device=:report:", "-v", "mifare_scan_ports=" + list});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A port that cannot be opened is shown as both not available and not detected; the found port
  // shows its version line and the family between its commands.
  EXPECT_TRUE(contains(r.out, "\n /nonexistent/ttyQ5\t: - not available  - not detected")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n " + sim->path() + "\t:")) << r.out;
  EXPECT_TRUE(contains(r.out, "TE5000: CV5600 V2.10\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "SENDCMD:TE5000SENDCMD:")) << "the family found, between the reader's commands\n"
                                                         << r.out;
  EXPECT_TRUE(r.out.ends_with("\n press enter to continue")) << r.out;
  EXPECT_FALSE(contains(r.out, "setup=")) << "report mode ends inside set-up";
  EXPECT_FALSE(contains(r.out, sim->path() + "\t: - not detected")) << r.out;
  // Found: shown on the reader and beeped.
  EXPECT_FALSE(sim->outputs().beeps_ms.empty());
}

TEST_F(Setup, AVanishingPortStopsTheDoor)
{
  // The thread times the run: it waits for the 0x49 frame, shows a card 200 ms later, then hangs
  // up 500 ms after that.
  sim = std::make_unique<readersim::Simulator>(Family::HY805);
  std::thread reader([this] {
    // Once the door is up (its relay-off command of the start-up dialogue
    // came), a card, then the adapter is pulled.
    sim->wait_for([](const readersim::Received &r) { return r.valid && r.cmd == 0x49; }, 10000);
    platform::sleep_ms(200);
    sim->present_card({0x04, 0xA1, 0xB2, 0xC3});
    platform::sleep_ms(500);
    sim->hang_up();
  });
  // The door must read the card as Mx04a1b2c3d4, report end of file when the port goes, and stop
  // with exit 0.
  ProbeResult r = run_probe({"--loop", "20000", "-v", "mifare_device=" + sim->path()});
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "setup=0 family=HY805")) << r.out;
  EXPECT_TRUE(contains(r.out, "CARD Mx04a1b2c3d4\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "e-EOF!\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "stopped running=0")) << r.out;
}
