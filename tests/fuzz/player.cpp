// The display program player's command parsing and timing: play_program on a
// fake reader with a fake clock. The first input line sets the reader and the
// door ("<display 0/1><count openings 0/1> <relay factor> <ms until another
// card, or -1>"), every further line is one command of the program.
//
// The fake clock is bounded: after ten minutes of program time another card
// is presented, which ends all waiting, so that every program ends.
#include <cmath>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "player.h"

namespace {

constexpr long kClockLimit = 10L * 60 * 1000;

class FakeReader : public PlayerIo {
 public:
  bool display = true;
  long new_card_at = -1;
  long clock = 0;
  bool card_changed = false;

  long now() override { return clock; }
  void sleep(int msec) override
  {
    // Short steps, so that a new card is seen within 150 ms.
    FUZZ_CHECK(msec > 0 && msec <= 150);
    clock += msec;
  }
  bool has_display() override { return display; }
  void beep(int msec) override
  {
    FUZZ_CHECK(!card_changed);
    FUZZ_CHECK(msec >= 0 && msec <= 66 * 100);
  }
  void displayclr() override {}
  void displaystr(int, int col, const char *msg) override
  {
    FUZZ_CHECK(!card_changed);
    FUZZ_CHECK(col >= 0 && col <= 8 * 66 && msg);
  }
  void displaybig(int col, const char *msg) override
  {
    FUZZ_CHECK(!card_changed);
    FUZZ_CHECK(col >= 0 && col <= 8 * 66 && msg);
  }
  void relay_backlight(int duration, const char *cmd) override
  {
    // Whatever the relay factor, a time the relay code can take: not negative,
    // and 100 times it (milliseconds) still an int.
    FUZZ_CHECK(cmd != nullptr);
    FUZZ_CHECK(duration >= 0 && duration <= 20000000);
  }
  bool different_card() override
  {
    if (clock >= kClockLimit || (new_card_at >= 0 && clock >= new_card_at))
      card_changed = true;
    return card_changed;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  while (!in.empty() && lines.size() < 2000) {
    const std::size_t nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  if (lines.empty())
    return 0;

  FakeReader reader;
  char display = '1', openings = '1';
  float stretch = 3.0f;
  long new_card_at = -1;
  std::sscanf(lines[0].c_str(), "%c%c %f %ld", &display, &openings, &stretch, &new_card_at);
  reader.display = display != '0';
  reader.new_card_at = new_card_at;
  const bool count = openings != '0';
  const std::vector<std::string> program(lines.begin() + 1, lines.end());

  const int opened = play_program(program, reader, stretch, count);
  FUZZ_CHECK(opened == 0 || opened == 1);
  FUZZ_CHECK(count || opened == 0);
  // Once the clock is past the bound nothing waits any more.
  FUZZ_CHECK(reader.clock <= kClockLimit + 150);
  return 0;
}
