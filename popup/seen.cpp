#include "seen.h"

#include <algorithm>

namespace popup {

namespace {

// b - a for b > a, exact even when the difference does not fit an int64.
std::uint64_t distance(std::int64_t a, std::int64_t b)
{
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

void SeenIds::takeHistory(std::vector<std::int64_t> ids, std::int64_t now_ms)
{
  if (ids.empty())
    return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  history_ = true;
  newest_ = ids.back();
  // The rows above the highest jump of more than a small gap, while they are
  // few, are far ahead of the sequence.
  std::size_t top = ids.size();
  for (std::size_t j = top - 1; j > 0; --j) {
    if (distance(ids[j - 1], ids[j]) <= static_cast<std::uint64_t>(p_.small_gap))
      continue;
    if (ids.size() - j > p_.far_ahead)
      break;
    top = j;
  }
  floor_ = ids[top - 1];
  taken_.clear();
  for (std::size_t i = top; i < ids.size(); ++i)
    taken_[ids[i]] = now_ms;
}

void SeenIds::take(std::int64_t id, std::int64_t now_ms)
{
  if (id <= floor_)
    return;
  taken_.emplace(id, now_ms);
  newest_ = std::max(newest_, id);
}

void SeenIds::settle(std::int64_t now_ms, bool holding)
{
  for (;;) {
    while (!taken_.empty() && distance(floor_, taken_.begin()->first) <= 1) {
      floor_ = taken_.begin()->first;
      taken_.erase(taken_.begin());
    }
    if (taken_.empty() || holding)
      return;
    const auto [low, when] = *taken_.begin();
    const std::uint64_t gap = distance(floor_, low) - 1;
    const bool give_up = gap <= static_cast<std::uint64_t>(p_.small_gap)
                             ? now_ms - when >= p_.late_ms || taken_.size() > p_.wait_rows
                             : taken_.size() > p_.far_ahead;
    if (!give_up)
      return;
    floor_ = low - 1;
  }
}

}  // namespace popup
