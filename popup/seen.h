// Which door messages the feed has taken, so that none is shown twice and
// none is lost: the fetch asks for the ids above a floor, below which every
// id is settled; above it the taken ids are kept, with when they were taken.
//
// Ids come from a sequence, but not always in the order their rows commit:
// a row whose transaction commits late has a lower id than rows already
// shown. So the floor does not follow the newest id but stays below the
// lowest id not yet seen (a gap) while that row may still come:
// - a small gap (ids that were taken by transactions still running, or
//   given back by ones rolled back) is waited for a while after the id above
//   it was taken, then given up;
// - a large gap is the room below a row with an id far ahead of the
//   sequence (written by hand, say 2147483647): the sequence's rows still
//   come into it, so it is kept open while only a few such rows are above
//   it.
// The first fetch that finds rows takes them as history, never shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace popup {

class SeenIds {
 public:
  struct Policy {
    std::int64_t late_ms = 60000;   // how long a small gap is waited for
    std::int64_t small_gap = 1000;  // ids; a gap of more is the room below rows far ahead
    std::size_t wait_rows = 2000;   // a small gap is given up when more rows than this are above it
    std::size_t far_ahead = 16;     // a large gap stays open while no more rows than this are above it
  };

  SeenIds() = default;
  explicit SeenIds(Policy policy) : p_(policy) {}

  // Whether the history is taken (a fetch has found rows).
  bool historyTaken() const { return history_; }
  // The fetch asks for the ids above this.
  std::int64_t floor() const { return floor_; }
  // The highest id taken (history included); 0 before any.
  std::int64_t newest() const { return newest_; }
  // Ids above the floor that are taken.
  std::size_t tracked() const { return taken_.size(); }

  // The ids of the first fetch that found rows: history. The floor goes to
  // the newest of them, unless a few of them stand far above the rest: then
  // it stays below those, whose sequence has rows still to come.
  void takeHistory(std::vector<std::int64_t> ids, std::int64_t now_ms);
  // Not settled and not taken: a row to show.
  bool isNew(std::int64_t id) const { return id > floor_ && taken_.count(id) == 0; }
  void take(std::int64_t id, std::int64_t now_ms);
  // Moves the floor over what is settled: taken ids next to it, and gaps
  // given up by the policy. `holding`: rows were left in the database to be
  // fetched again, so no gap is given up.
  void settle(std::int64_t now_ms, bool holding = false);

 private:
  Policy p_;
  bool history_ = false;
  std::int64_t floor_ = 0;
  std::int64_t newest_ = 0;
  std::map<std::int64_t, std::int64_t> taken_;  // id above the floor -> when taken
};

}  // namespace popup
