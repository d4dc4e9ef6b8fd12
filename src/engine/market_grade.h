// Grading one stock's move as the radar observed it, with the same levels, scores, reasons and
// kinds as the watchlist's tracking. The one place the radar meets the tracking rules.
#pragma once

#include <string>
#include <vector>

#include "engine/intraday.h"

namespace vornitel::engine {

// What two snapshots a minute apart tell about one stock.
struct ObservedMove {
  DayStats day;              // price, day change (from the previous close), high, amount, minute
  VolumeSurge surge;         // the newest minutes' volume over the day's average minute
  std::string base_label;    // HH:MM the price move is measured from
  double price_change = 0;   // percent since the base
  double change_diff = 0;    // day change now less the day change at the base, in points
  double window_minutes = 5; // minutes the price move spans
  // The stock's own volatility as far as today's snapshots show it.
  double prev_close = 0;
  double open = 0;
  double low = 0;
  double minute_move_sd = 0; // percent, standard deviation of one minute's move so far
  double minutes_seen = 0;   // session minutes behind that figure
};

struct GradedMove {
  models::TrackLatest latest;
  std::vector<std::string> kinds;
};

GradedMove grade_market_move(const ObservedMove& move, const std::string& preset);

} // namespace vornitel::engine
