// Radar grading through the watchlist's grading of one move.
#include "engine/market_grade.h"

#include "engine/volatility.h"

namespace vornitel::engine {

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
  if (move.daily_vol_pct && *move.daily_vol_pct > 0) {
    const auto now = move.day.now;
    const auto from = now - static_cast<std::int64_t>(move.window_minutes + 0.5);
    in.daily_vol_pct = move.daily_vol_pct;
    in.window_vol_pct = window_volatility(*move.daily_vol_pct, from, now);
  }
  return grade_move(in);
}

} // namespace vornitel::engine
