// Radar grading through the tracking rules.
#include "engine/market_grade.h"

namespace vornitel::engine {

namespace {

// The tracking rules' triggering thresholds, to name the kinds of what fired.
constexpr double SURGE_RATIO = 3;
constexpr double SHARP_MOVE_PCT = 1.5;
constexpr double ACCELERATION_POINTS = 1;
constexpr double DROP_FROM_HIGH_PCT = 3;

} // namespace

GradedMove grade_market_move(const ObservedMove& move, const std::string& /*preset*/) {
  GradedMove g;
  g.latest =
      evaluate_latest(move.day, move.surge, move.base_label, move.price_change, move.change_diff);
  if (!g.latest.triggered) {
    return g;
  }
  if (move.surge.ratio >= SURGE_RATIO) {
    g.kinds.push_back("volume");
  }
  if (move.price_change >= SHARP_MOVE_PCT) {
    g.kinds.push_back("fast_up");
  }
  if (move.price_change <= -SHARP_MOVE_PCT) {
    g.kinds.push_back("fast_down");
  }
  if (move.change_diff >= ACCELERATION_POINTS) {
    g.kinds.push_back("accel_up");
  }
  if (move.change_diff <= -ACCELERATION_POINTS) {
    g.kinds.push_back("accel_down");
  }
  if (move.day.drop_from_high >= DROP_FROM_HIGH_PCT) {
    g.kinds.push_back("drop_from_high");
  }
  return g;
}

} // namespace vornitel::engine
