// The per-stock intraday tracking history, the only state kept between command calls.
#pragma once

#include <map>
#include <mutex>
#include <string>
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

} // namespace vornitel::engine
