// Radar grading through the watchlist's grading of one move.
#include "engine/market_grade.h"

namespace vornitel::engine {

// Copies an observed move into the input of grade_move, which evaluate_latest also fills for
// tracked stocks, so a field added to MoveInput needs setting in both places.
MoveGrade grade_market_move(const ObservedMove& move, const std::string& preset) {
  MoveInput in;
  in.vol_ratio = move.surge.ratio;
  in.surge_minute = move.surge.minute;
  in.price_change = move.price_change;
  in.change_diff = move.change_diff;
  in.drop_from_high = move.day.drop_from_high;
  in.day_change = move.day.day_change;
  in.total_amount = move.day.total_amount;
  in.current_price = move.day.current_price;
  in.base_label = move.base_label;
  in.minute = move.day.current_minute;
  in.preset = preset;
  // An absent volatility is passed on as absent, not as zero.
  in.window_vol_pct = move.window_vol_pct;
  in.daily_vol_pct = move.daily_vol_pct;
  return grade_move(in);
}

} // namespace vornitel::engine
