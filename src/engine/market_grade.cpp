// Radar grading through the watchlist's grading of one move.
#include "engine/market_grade.h"

#include "engine/volatility.h"

namespace vornitel::engine {

namespace {

// The radar judges some 5,400 stocks a minute where the monitor judges a watchlist: a move the
// monitor calls sharp for one stock turns up somewhere in the market every minute. Its price
// thresholds are therefore set in a somewhat larger unit of each stock's own volatility; the
// rules, levels, scores, reasons and kinds are the monitor's.
constexpr double MARKET_VOL_UNIT = 1.4;

} // namespace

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
    const double daily = *move.daily_vol_pct * MARKET_VOL_UNIT;
    in.daily_vol_pct = daily;
    in.window_vol_pct = window_volatility(daily, from, now);
  }
  return grade_move(in);
}

} // namespace vornitel::engine
