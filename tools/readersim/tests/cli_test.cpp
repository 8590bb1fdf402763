// The readersim program: starting, printing its port, commands, script mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/readerbaud/tests/child_process.h"

extern char **environ;

namespace {

// readersim as a child with its standard input and output on pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args)
  {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), READERSIM_EXE);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, READERSIM_EXE, &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Program()
  {
    if (to_ >= 0)
      ::close(to_);
    if (from_ >= 0)
      ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void say(const std::string &s) { ASSERT_EQ(::write(to_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_input()
  {
    ::close(to_);
    to_ = -1;
  }
  // The next line of output, or "" after the time-out.
  std::string line(int timeout_ms = 5000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char b[1024];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0)
        return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Reads lines until one equals want.
  bool expect_line(const std::string &want)
  {
    for (std::string l; !(l = line()).empty();)
      if (l == want)
        return true;
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  int wait()
  {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool reaped_ = false;
};

int open_host(const std::string &path)
{
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0)
    return fd;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B57600);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

std::vector<uint8_t> read_n(int fd, size_t n)
{
  std::vector<uint8_t> out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0)
      break;
    uint8_t b[64];
    ssize_t r = ::read(fd, b, std::min(sizeof b, n - out.size()));
    if (r <= 0)
      break;
    out.insert(out.end(), b, b + r);
  }
  return out;
}

class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/readersim-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(ReaderSimCli, PrintsItsPortAndPlaysCommands)
{
  TempDir dir;
  const std::string link = dir.path() + "/reader";
  Program p({"--family", "HY805", "--link", link});
  const std::string path = p.line();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
  int fd = open_host(link);
  ASSERT_GE(fd, 0);
  // What the door writes shows up in words: a top-row text and a beep.
  const uint8_t text[] = {0xBA, 0x0C, 0x44, 0x01, 0x00, 'D', 'o', 'o', 'r', '_', 'i', 'd', ':', 0xAD};
  ASSERT_EQ(::write(fd, text, sizeof text), static_cast<ssize_t>(sizeof text));
  EXPECT_TRUE(p.expect_line("display: |Door_id:       |"));
  EXPECT_EQ(p.line(), "         |               |");
  const uint8_t beep[] = {0xBA, 0x03, 0x4B, 0x02, 0xF0};
  ASSERT_EQ(::write(fd, beep, sizeof beep), static_cast<ssize_t>(sizeof beep));
  EXPECT_TRUE(p.expect_line("beep 200 ms"));
  read_n(fd, 10);  // the two replies
  // A card presented from the command line reaches the host as a card event.
  p.say("# a member's card\ncard 04:a1:b2:c3\n");
  EXPECT_TRUE(p.expect_line("card 04A1B2C3 presented"));
  EXPECT_EQ(read_n(fd, 12).size(), 12u);
  p.say("bogus\nquit\n");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  ::close(fd);
}

TEST(ReaderSimCli, ScriptKeepsServingUntilSignalled)
{
  TempDir dir;
  const std::string script = dir.path() + "/demo.txt";
  std::ofstream(script) << "reply 4b status 2a\nwaitcmd 4b\ncard 04a1b2c3\n";
  Program p({"--family", "HY805", "--script", script, "--log", dir.path() + "/frames.log"});
  const std::string path = p.line();
  int fd = open_host(path);
  ASSERT_GE(fd, 0);
  p.close_input();  // end of standard input does not end a scripted reader
  const uint8_t beep[] = {0xBA, 0x03, 0x4B, 0x02, 0xF0};
  ASSERT_EQ(::write(fd, beep, sizeof beep), static_cast<ssize_t>(sizeof beep));
  // The refused beep (Duration out of range), then what the script sends after waitcmd.
  auto got = read_n(fd, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], 0x2A);
  EXPECT_TRUE(p.expect_line("card 04A1B2C3 presented"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  std::ifstream log(dir.path() + "/frames.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("RX ba 03 4b 02 f0  (command 0x4b)"), std::string::npos) << all;
  EXPECT_NE(all.find("TX bd 03 4b 2a"), std::string::npos) << all;
  ::close(fd);
}

namespace {

constexpr int kRunTimeoutMs = 20000;

struct StartupCase {
  const char *name;
  std::vector<std::string> args;  // {D} is a fresh folder holding a regular file "file"
  int status;
  const char *err;  // how standard error begins ({D} as in args)
};

class ReaderSimStartup : public ::testing::TestWithParam<StartupCase> {};

}  // namespace

// Whatever stops the simulator before it serves: it says why on the error
// stream, ends with its status (2: bad arguments, 1: cannot start) and never
// announces a port; a file in the way is left as it was.
TEST_P(ReaderSimStartup, SaysWhyAndEnds)
{
  const StartupCase &c = GetParam();
  tooltest::TempFolder dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "kept\n";
  auto fill = [&](std::string text) {
    for (std::size_t at; (at = text.find("{D}")) != std::string::npos;)
      text.replace(at, 3, dir.path());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(fill(a));
  tooltest::ToolRun r = tooltest::run_to_end(READERSIM_EXE, args, kRunTimeoutMs);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(fill(c.err), 0), 0u) << r.err;
  std::ifstream kept(file);
  std::string line;
  EXPECT_TRUE(std::getline(kept, line) && line == "kept");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ReaderSimStartup, ::testing::Values(
    StartupCase{"UnknownFamily", {"--family", "HY806"}, 2, "readersim: unknown reader family 'HY806'\n"},
    StartupCase{"NoFamily", {"--quiet"}, 2, "readersim: --family is required\nusage: readersim --family NAME"},
    StartupCase{"ValueMissing", {"--family"}, 2, "readersim: --family needs a value\nusage: "},
    StartupCase{"UnknownArgument", {"--family", "HY805", "--baud", "9600"}, 2,
                "readersim: unknown argument '--baud'\nusage: "},
    // 2^32 + 9600: no speed wraps around into a plausible one.
    StartupCase{"SpeedOutOfRange", {"--family", "HY805", "--speed", "4294976896"}, 2,
                "readersim: --speed needs a speed in baud (50 to 4000000)\n"},
    StartupCase{"SpeedNotANumber", {"--family", "HY805", "--speed", "fast"}, 2,
                "readersim: --speed needs a speed in baud (50 to 4000000)\n"},
    StartupCase{"ScriptMissing", {"--family", "HY805", "--script", "{D}/none.txt"}, 1,
                "readersim: cannot read script {D}/none.txt: No such file or directory\n"},
    StartupCase{"ScriptEndless", {"--family", "HY805", "--script", "/dev/zero"}, 1,
                "readersim: cannot read script /dev/zero: longer than 1048576 bytes\n"},
    StartupCase{"ScriptAFolder", {"--family", "HY805", "--script", "{D}"}, 1,
                "readersim: cannot read script {D}: Is a directory\n"},
    StartupCase{"LogInMissingFolder", {"--family", "HY805", "--log", "{D}/no/frames.log"}, 1,
                "readersim: cannot write log {D}/no/frames.log: No such file or directory\n"},
    StartupCase{"LinkOverAFile", {"--family", "HY805", "--link", "{D}/file"}, 1,
                "readersim: {D}/file exists and is not a symbolic link\n"}),
    [](const ::testing::TestParamInfo<StartupCase> &info) { return std::string(info.param.name); });
// clang-format on

// --help and --version are answered wherever they stand, even among
// arguments that would be refused, and nothing else happens: no port, no
// link, no log.
TEST(ReaderSimCli, HelpAndVersionDoNothingElse)
{
  const std::string version = std::string("readersim ") + VELMORA_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--family", "HY806", "--help"}, true},
      {{"--family", "HY805", "--link", "reader", "--log", "frames.log", "--help"}, true},
      {{"--version"}, false},
      {{"--family", "HY805", "--link", "reader", "--log", "frames.log", "--version"}, false},
      {{"--speed", "0", "--version"}, false},
  };
  for (const Case &c : cases) {
    const std::string shown = c.args.back() + " after " + std::to_string(c.args.size() - 1);
    tooltest::TempFolder dir;
    tooltest::ToolRun r = tooltest::run_to_end(READERSIM_EXE, c.args, kRunTimeoutMs, dir.path());
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.err, "") << shown;
    if (c.help)
      EXPECT_EQ(r.out.rfind("usage: readersim --family NAME", 0), 0u) << shown << r.out;
    else
      EXPECT_EQ(r.out, version) << shown;
    EXPECT_TRUE(dir.entries().empty()) << shown;
  }
}

// A line without an end on standard input (here 300000 zero bytes) is
// dropped with a message; the reader goes on with the next line.
TEST(ReaderSimCli, OverlongInputLineIsSkipped)
{
  tooltest::TempFolder dir;
  const std::string input = dir.path() + "/input";
  {
    std::ofstream in(input, std::ios::binary);
    in << std::string(300000, '\0') << "\nshow\nquit\n";
  }
  tooltest::ChildProcess child;
  ASSERT_TRUE(child.start("/bin/sh", {"-c", std::string("exec ") + READERSIM_EXE + " --family HY805 < " + input}));
  EXPECT_EQ(child.wait(kRunTimeoutMs), 0);
  EXPECT_EQ(child.err(), "readersim: stdin:1: line longer than 65536 bytes, skipped\n");
  EXPECT_NE(child.out().find("\nrelay OFF, backlight OFF"), std::string::npos) << child.out();
}
