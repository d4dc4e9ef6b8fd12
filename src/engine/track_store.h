// The per-stock intraday tracking history, the only state kept between command calls, and the
// minute-of-day conversion used on its samples.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/models.h"

namespace vornitel::engine {

using models::TrackHistoryPoint;

// A map from security code (exactly as the caller passes it) to that code's samples, oldest
// first, behind one lock. The lock is held only while one list is copied out, replaced or
// updated in place, never across a network wait: callers fetch first and come here after.
class TrackStore {
public:
  // A copy of the code's samples; empty when the code has none. The caller owns the copy.
  std::vector<TrackHistoryPoint> get(const std::string& code);

  // Replaces the code's samples with `points`, adding the entry when there was none.
  void save(const std::string& code, std::vector<TrackHistoryPoint> points);

  // Runs `step` on the code's list (empty when the code has none) with the lock held, so that
  // one caller's read, change and save form a single critical section: two overlapping calls
  // for the same code then both keep what they added. `step` must be quick and must not
  // block; whatever it returns is passed back.
  template <class Step> auto update(const std::string& code, Step&& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<Step>(step)(points_[code]);
  }

private:
  std::mutex mutex_;
  // Starts empty; an empty map and a map not yet created behave the same to every caller.
  std::map<std::string, std::vector<TrackHistoryPoint>> points_;
};

// The process-wide store: lives in memory from process start to exit, never on disk.
extern TrackStore TRACK_STATE;

// Minutes since midnight of "hours:minutes" (09:35 gives 575, 9:5 gives 545). Each part is an
// optional sign and ASCII digits; an unreadable part counts as 0, a text that is not exactly
// two parts gives 0. No range check (24:00 gives 1440), but the arithmetic saturates at the
// 64-bit limits instead of overflowing.
std::int64_t time_to_minutes(std::string_view text);

// a - b and a + b saturated at the 64-bit limits, for clock arithmetic on untrusted minutes.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

} // namespace vornitel::engine
