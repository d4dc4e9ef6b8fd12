// Grading one stock's move as the radar observed it, with the same levels, scores, reasons and
// kinds as the watchlist's tracking. The one place the radar meets the tracking rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/intraday.h"
#include "engine/move_grade.h"

namespace vornitel::engine {

// What two snapshots a minute apart tell about one stock.
struct ObservedMove {
  DayStats day;            // price, day change (from the previous close), high, amount, minute
  VolumeSurge surge;       // the newest minutes' volume over the day's average minute
  std::string base_label;  // HH:MM the price move is measured from
  double price_change = 0; // percent since the base
  double change_diff = 0;  // day change now less the day change at the base, in points
  // One standard deviation of the stock's move over the span measured, percent, and its daily
  // volatility, percent, as far as today's snapshots show them; either absent while they do
  // not tell yet (the fixed thresholds then apply).
  std::optional<double> window_vol_pct;
  std::optional<double> daily_vol_pct;
};

// The watchlist's grading (grade_move) with the preset's thresholds, on the stock's own scale
// whenever its volatility is known.
MoveGrade grade_market_move(const ObservedMove& move, const std::string& preset);

} // namespace vornitel::engine
