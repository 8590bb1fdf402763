// Fixtures for tests that talk to readersim, a simulated reader of each
// family on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "entravo/mifare/tests/support.h"
#include "platform/clock.h"
#include "readersim.h"

extern char **environ;

namespace mtest {

using readersim::Family;

// The driver's family that a simulator mode plays.
inline const ReaderFamily *family_of(Family f) { return family_named(readersim::family_name(f)); }

// Valid frames the reader received with command cmd (all valid frames for -1).
inline std::vector<readersim::Received> frames(const readersim::Simulator &sim, int cmd = -1)
{
  std::vector<readersim::Received> out;
  for (const auto &r : sim.received())
    if (r.valid && (cmd < 0 || r.cmd == cmd))
      out.push_back(r);
  return out;
}

// The commands of the valid frames received, in order.
inline std::vector<int> commands(const readersim::Simulator &sim)
{
  std::vector<int> out;
  for (const auto &r : sim.received())
    if (r.valid)
      out.push_back(r.cmd);
  return out;
}

// Runs the reader's side of the main loop until a reply arrives (any reply
// for any = true, else a card event with status 0) or timeout_ms passes.
inline std::optional<mifare_response> next_reply(Reader &r, int timeout_ms = 3000, bool any = false)
{
  const std::uint64_t end = platform::monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (platform::monotonic_ms() < end) {
    if (!r.mifare_waitforinput(100))
      continue;
    std::optional<mifare_response> reply = r.mifare_get_response(0, -1);
    if (!reply)
      continue;
    if (any || (reply->status == 0 && reply->cmd == r.mifare_seecard_cmd()))
      return reply;
  }
  return std::nullopt;
}

// The identifier of the next card event ("(null)" for an event that gives
// none, "(no event)" when none came).
inline std::string next_card(Reader &r, int timeout_ms = 3000)
{
  std::optional<mifare_response> ev = next_reply(r, timeout_ms);
  if (!ev)
    return "(no event)";
  return text_of(r.mifare_getcardid(*ev));
}

// A simulated reader with the driver's port open on it.
class SimTest : public DriverTest {
 protected:
  std::unique_ptr<readersim::Simulator> sim;
  void start(Family f, int baudspeed = -1)
  {
    sim = std::make_unique<readersim::Simulator>(f);
    ASSERT_TRUE(sim->ok());
    open_as(family_of(f), sim->path(), baudspeed);
  }
  void TearDown() override
  {
    reader.reset();
    sim.reset();
    DriverTest::TearDown();
  }
  std::optional<mifare_response> next_reply(int timeout_ms = 3000, bool any = false)
  {
    return mtest::next_reply(r(), timeout_ms, any);
  }
  std::string next_card(int timeout_ms = 3000) { return mtest::next_card(r(), timeout_ms); }
};

// The test door program (mifare_probe) run as a child.
struct ProbeResult {
  int exit_code = -1;
  std::string out, err;
};

inline std::string read_all(int fd)
{
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

inline ProbeResult run_probe(const std::vector<std::string> &args)
{
  ProbeResult res;
  int out[2], err[2];
  if (pipe(out) || pipe(err))
    return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);  // standard input closed
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> all = {MIFARE_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, MIFARE_PROBE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return res;
  }
  // Both pipes are drained together so that neither side can block the child.
  std::string o, e;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && poll(p, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
        continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i ? e : o).append(buf, static_cast<std::size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = std::move(o);
  res.err = std::move(e);
  return res;
}

}  // namespace mtest
