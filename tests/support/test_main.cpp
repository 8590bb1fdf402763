// The main of every test program: GoogleTest, plus a watchdog that speaks
// before CTest ends a test that has run out of time. CTest kills such a test
// without a word of its own, and the output of the programs it started lives
// only in the test's memory; the watchdog ends those programs (a stop request,
// then SIGKILL), prints which test was running and what they said, and ends
// the test program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_log.h"

namespace {

// Gone, or ended and waiting to be reaped (the test's thread that would reap
// it is the one that is stuck).
bool ended(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state))
    return true;
  return state == "Z" || state == "X";
}

// A stop request first, so that a program (a script with its own clean-up)
// can end what it started; then SIGKILL for whatever is left.
void end_programs(const std::vector<pid_t> &pids)
{
  for (pid_t pid : pids) {
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (pid_t pid : pids)
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t pid : pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void watch(std::chrono::seconds limit)
{
  std::this_thread::sleep_for(limit);
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "\nwatchdog: %s%s%s is still running after %lld s, close to its time limit; ending it.\n",
               test != nullptr ? test->test_suite_name() : "the test program", test != nullptr ? "." : "",
               test != nullptr ? test->name() : "", static_cast<long long>(limit.count()));
  std::vector<pid_t> running;
  {
    std::lock_guard<std::mutex> lock(test_support::open_logs().mu);
    for (const test_support::ProgramLog *log : test_support::open_logs().logs)
      if (log->pid() > 0)
        running.push_back(log->pid());
  }
  end_programs(running);
  std::lock_guard<std::mutex> lock(test_support::open_logs().mu);
  for (const test_support::ProgramLog *log : test_support::open_logs().logs)
    log->print(stderr);
  std::fflush(nullptr);
  std::_Exit(124);
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  test_support::test_has_failed() = [] { return ::testing::Test::HasFailure(); };
  // VELMORA_TEST_TIMEOUT is the test's CTest limit in seconds; the watchdog
  // speaks 20 s before it (or at 80 % of a short one).
  if (const char *limit = std::getenv("VELMORA_TEST_TIMEOUT")) {
    const long seconds = std::strtol(limit, nullptr, 10);
    if (seconds > 0) {
      const long margin = seconds > 100 ? 20 : seconds / 5;
      std::thread(watch, std::chrono::seconds(seconds - margin)).detach();
    }
  }
  return RUN_ALL_TESTS();
}
