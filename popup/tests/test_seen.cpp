// Which door message ids the feed has taken: the floor its fetch starts
// from, the rows that commit late, rows far ahead of the sequence, and the
// gaps given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "seen.h"

namespace {

using popup::SeenIds;

// Every case uses the same policy. A gap is given up once 1000 ms pass. A row more than 100 past
// the sequence counts as far ahead: 5000 after 3 does, 40 after 9 does not. Up to 3 far-ahead rows
// are tracked, and a fourth starts a new sequence. Nine rows above a gap keep it open and eleven
// give it up.
SeenIds::Policy policy()
{
  SeenIds::Policy p;
  p.late_ms = 1000;
  p.small_gap = 100;
  p.wait_rows = 10;
  p.far_ahead = 3;
  return p;
}

// Both ends are included, so range(12, 20) holds nine ids. A from above to gives an empty vector.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to)
{
  std::vector<std::int64_t> ids;
  for (std::int64_t i = from; i <= to; ++i)
    ids.push_back(i);
  return ids;
}

TEST(SeenIds, HistoryTakesTheFloorBelowRowsFarAhead)
{
  constexpr std::int64_t kIntMax = 2147483647;
  const struct {
    const char *what;
    std::vector<std::int64_t> ids;
    std::int64_t floor;
    std::size_t tracked;
  } cases[] = {
      {"a sequence", range(1, 50), 50, 0},
      {"with gaps", {3, 9, 40, 41}, 41, 0},
      {"one row far ahead", {1, 2, 3, kIntMax}, 3, 1},
      {"a few far ahead, at two heights", {1, 2, 3, 5000, kIntMax}, 3, 2},
      {"too many far ahead: a new sequence", {1, 2, 3, 5000, 5001, 5002, 5003}, 5003, 0},
      {"only rows far apart", {-5, kIntMax}, -5, 1},
      {"the extremes",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       std::numeric_limits<std::int64_t>::min(),
       1},
  };
  for (const auto &c : cases) {
    // A fresh SeenIds for each case, so no floor or tracked row carries over. History is taken at
    // time 0.
    SeenIds seen(policy());
    seen.takeHistory(c.ids, 0);
    EXPECT_TRUE(seen.historyTaken()) << c.what;
    // The floor is the top of the run below any rows far ahead; the gaps in {3, 9, 40, 41} still
    // end at 41.
    EXPECT_EQ(seen.floor(), c.floor) << c.what;
    EXPECT_EQ(seen.tracked(), c.tracked) << c.what;
    for (std::int64_t id : c.ids)
      EXPECT_FALSE(seen.isNew(id)) << c.what << ": " << id;
  }
  // Empty history does not count as taken and leaves the floor at 0.
  SeenIds none(policy());
  none.takeHistory({}, 0);
  EXPECT_FALSE(none.historyTaken());
  EXPECT_EQ(none.floor(), 0);
}

// Each step takes ids at a time, then settles; the floor after it.
TEST(SeenIds, GapsAreWaitedForThenGivenUp)
{
  // One step: the ids taken at at_ms, the holding flag passed to settle, and the floor expected
  // after it.
  struct Step {
    std::int64_t at_ms;
    std::vector<std::int64_t> take;
    bool holding;
    std::int64_t floor;
  };
  const struct {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"in order: the floor follows", {{0, {11, 12, 13}, false, 13}}},
      {"a late row fills its gap", {{0, {12, 13}, false, 10}, {500, {11}, false, 13}}},
      {"a gap given up after the late time", {{0, {12}, false, 10}, {999, {}, false, 10}, {1000, {}, false, 12}}},
      {"not while rows wait in the database", {{0, {12}, false, 10}, {5000, {}, true, 10}, {5000, {}, false, 12}}},
      {"given up when too many rows are above it", {{0, range(12, 20), false, 10}, {1, {21, 22}, false, 22}}},
      {"a large gap below a row far ahead stays open",
       {{0, {2147483647}, false, 10}, {100000, {}, false, 10}, {100000, {11, 12}, false, 12}}},
      {"until more rows than a few are far ahead", {{0, {5000, 5001, 5002}, false, 10}, {1, {5003}, false, 5003}}},
  };
  for (const auto &c : cases) {
    SeenIds seen(policy());
    // Each case starts from history {10}, so the floor is 10 and every id above it is still new.
    seen.takeHistory({10}, 0);
    int n = 0;
    for (const Step &s : c.steps) {
      for (std::int64_t id : s.take) {
        EXPECT_TRUE(seen.isNew(id)) << c.what << ": " << id;
        seen.take(id, s.at_ms);
        EXPECT_FALSE(seen.isNew(id)) << c.what << ": " << id;
      }
      // The gaps are judged only here, with the step's time: the same settle at 5000 ms keeps the
      // gap while holding and gives it up without.
      seen.settle(s.at_ms, s.holding);
      EXPECT_EQ(seen.floor(), s.floor) << c.what << ", step " << n++;
    }
  }
}

}  // namespace
