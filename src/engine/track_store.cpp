// The tracking history store.
#include "engine/track_store.h"

namespace vornitel::engine {

// Both methods hold the store's single mutex throughout, so get copies out a complete list and
// save swaps one in whole.
TrackStore TRACK_STATE;

std::vector<TrackHistoryPoint> TrackStore::get(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looking up with find adds no entry for an unknown code, unlike operator[] in update.
  const auto it = points_.find(code);
  if (it == points_.end()) {
    return {};
  }
  return it->second;
}

void TrackStore::save(const std::string& code, std::vector<TrackHistoryPoint> points) {
  std::lock_guard<std::mutex> lock(mutex_);
  points_.insert_or_assign(code, std::move(points));
}

} // namespace vornitel::engine
