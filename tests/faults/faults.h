// Helpers of the fault runs: the door controller's process as the kernel
// sees it (its open descriptors), and what a run leaves behind when it stops.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "e2e_door.h"

namespace faults {

namespace fs = std::filesystem;

// The process id of the door: the entravo whose working folder is the
// door's own (the fixture keeps the id to itself); -1 when none is found.
inline pid_t door_pid(const e2e::Door &door)
{
  std::error_code ec;
  const fs::path want = fs::canonical(door.dir(), ec);
  const fs::path exe = fs::path(E2E_ENTRAVO).filename();
  for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) == want && !ec2 &&
        fs::read_symlink(e.path() / "exe", ec2).filename() == exe && !ec2)
      return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return -1;
}

// Five seconds of reader noise (a bad cable, a motor beside the line):
// 64 bytes that start no frame every 50 ms, well before the door's
// one-minute upkeep.
inline void noise_flood(e2e::Door &door)
{
  for (int i = 0; i < 100; ++i) {
    door.sim().send_raw(e2e::Bytes(64, 0x55));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// How many descriptors a process holds open; -1 when it cannot be read.
inline int open_descriptors(pid_t pid)
{
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// What the orderly stop reports of tracked memory still in use
// (mem_display), and what AddressSanitizer reports at exit.
inline bool reports_live_memory(const std::string &log) { return log.find("live tracked memory") != std::string::npos; }
// The lines of that report, for a failure message.
inline std::string memory_report(const std::string &log)
{
  std::string out, line;
  std::istringstream in(log);
  while (std::getline(in, line))
    if (line.find("mem_display") != std::string::npos)
      out += line + "\n";
  return out;
}
inline bool reports_sanitizer_error(const std::string &err)
{
  return err.find("LeakSanitizer") != std::string::npos || err.find("AddressSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

}  // namespace faults
