// Intraday tracking: day statistics, comparison base, reason rules, level and score, and the
// record the page reads.
#include "engine/intraday.h"

#include "engine/clock.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "engine/move_grade.h"
#include "engine/rounding.h"
#include "engine/signals.h"
#include "engine/volatility.h"

namespace vornitel::engine {

namespace {

using models::TrackLatest;
using models::TrackOutcome;
using models::TrackResult;

// Samples of the same price within this distance count as "no update".
constexpr double SAME_PRICE_EPSILON = 0.0001;

// Candidates for the base lie within this many minutes of the target.
constexpr std::int64_t CANDIDATE_WINDOW = 5;

TrackResult answer(const std::string& code, const std::string& name, TrackLatest latest) {
  TrackResult result;
  result.latest = std::move(latest);
  result.stock.code = code;
  result.stock.name = name.empty() ? code : name;
  return result;
}

// The first sample of the day, or no new one: nothing to compare yet, so fixed zeros and one
// explanatory reason.
TrackLatest nothing_to_compare(const DayStats& day, std::string reason) {
  TrackLatest latest;
  latest.outcome = TrackOutcome::NothingToCompare;
  latest.date = day.current_minute;
  latest.direction = day.day_change >= 0 ? "UP" : "DOWN";
  latest.level = LEVEL_NONE;
  latest.reasons = {std::move(reason)};
  return latest;
}

std::string two_digits(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

// |a - b| <= limit without overflow for any 64-bit a and b.
bool within(std::int64_t a, std::int64_t b, std::int64_t limit) {
  const std::int64_t lo = saturating_sub(b, limit);
  const std::int64_t hi = saturating_add(b, limit);
  return a >= lo && a <= hi;
}

} // namespace

DayStats compute_day_stats(const std::vector<models::MinuteBar>& bars) {
  DayStats d;
  if (bars.empty()) {
    return d;
  }
  double high = -std::numeric_limits<double>::infinity();
  for (const auto& b : bars) {
    d.total_volume += b.volume;
    d.total_amount += b.amount;
    if (b.price > high) { // a NaN price never compares greater, so it is skipped
      high = b.price;
    }
  }
  d.first_price = bars.front().price;
  d.current_price = bars.back().price;
  d.current_minute = bars.back().time;
  d.day_high = high;
  d.avg_minute_volume = d.total_volume / static_cast<double>(bars.size());
  d.day_change = d.first_price > 0 ? (d.current_price - d.first_price) / d.first_price * 100 : 0;
  d.drop_from_high = d.day_high > 0 ? (d.day_high - d.current_price) / d.day_high * 100 : 0;
  d.now = time_to_minutes(d.current_minute);
  return d;
}

VolumeSurge measure_newest_surge(const std::vector<models::MinuteBar>& bars,
                                 std::int64_t previous_sample, double avg_minute_volume) {
  VolumeSurge surge;
  if (bars.empty()) {
    return surge;
  }
  const models::MinuteBar* largest = nullptr;
  for (const auto& b : bars) {
    if (time_to_minutes(b.time) <= previous_sample) {
      continue;
    }
    // A NaN volume never stays the largest once a readable one is seen.
    if (largest == nullptr || b.volume > largest->volume || std::isnan(largest->volume)) {
      largest = &b;
    }
  }
  if (largest == nullptr) {
    largest = &bars.back();
  }
  surge.ratio = avg_minute_volume > 0 ? largest->volume / avg_minute_volume : 0;
  surge.minute = largest->time;
  return surge;
}

ComparisonBase choose_comparison_base(const std::vector<TrackHistoryPoint>& history,
                                      std::int64_t now, std::int64_t interval) {
  ComparisonBase base;
  if (history.size() < 2) {
    return base;
  }
  const std::int64_t target = saturating_sub(now, interval);
  const std::size_t earlier = history.size() - 1; // the last point is the sample just taken

  double price_sum = 0;
  double change_sum = 0;
  std::size_t candidates = 0;
  for (std::size_t i = 0; i < earlier; ++i) {
    if (within(time_to_minutes(history[i].time), target, CANDIDATE_WINDOW)) {
      price_sum += history[i].price;
      change_sum += history[i].change_pct;
      ++candidates;
    }
  }
  if (candidates > 0) {
    base.price = price_sum / static_cast<double>(candidates);
    base.change_pct = change_sum / static_cast<double>(candidates);
    // Truncating division, so a target before midnight reads like "00:-5" rather than wrapping.
    base.label = two_digits(target / 60) + ":" + two_digits(target % 60);
    return base;
  }

  // No sample near the target (a gap such as the lunch break): the newest sample at or before
  // it, else the oldest one there is.
  const TrackHistoryPoint* chosen = &history.front();
  for (std::size_t i = earlier; i-- > 0;) {
    if (time_to_minutes(history[i].time) <= target) {
      chosen = &history[i];
      break;
    }
  }
  base.price = chosen->price;
  base.change_pct = chosen->change_pct;
  base.label = chosen->time;
  return base;
}

TrackLatest evaluate_latest(const DayStats& day, const VolumeSurge& surge,
                            const std::string& base_label, double price_change,
                            double change_diff) {
  return evaluate_latest(day, surge, base_label, price_change, change_diff, std::nullopt,
                         std::nullopt, std::nullopt);
}

TrackLatest evaluate_latest(const DayStats& day, const VolumeSurge& surge,
                            const std::string& base_label, double price_change, double change_diff,
                            const std::optional<std::string>& preset,
                            std::optional<double> window_vol_pct,
                            std::optional<double> daily_vol_pct) {
  MoveInput in;
  in.vol_ratio = surge.ratio;
  in.surge_minute = surge.minute;
  in.price_change = price_change;
  in.change_diff = change_diff;
  in.drop_from_high = day.drop_from_high;
  in.day_change = day.day_change;
  in.total_amount = day.total_amount;
  in.current_price = day.current_price;
  in.base_label = base_label;
  in.minute = day.current_minute;
  in.preset = preset;
  in.window_vol_pct = window_vol_pct;
  in.daily_vol_pct = daily_vol_pct;
  MoveGrade g = grade_move(in);

  TrackLatest latest;
  latest.outcome = TrackOutcome::Compared;
  latest.triggered = g.triggered;
  latest.reasons = std::move(g.reasons);
  latest.kinds = std::move(g.kinds);
  latest.score = g.score;
  latest.change_pct = round2(day.day_change);
  latest.date = day.current_minute;
  latest.direction = std::move(g.direction);
  latest.drop_from_high = round2(day.drop_from_high);
  latest.level = std::move(g.level);
  latest.level_label = std::move(g.level_label);
  latest.price_change = round2(price_change);
  latest.vol_ratio = round2(surge.ratio);
  return latest;
}

namespace {

double price_change_since(const DayStats& day, const ComparisonBase& base) {
  return base.price > 0 ? (day.current_price - base.price) / base.price * 100 : 0;
}

} // namespace

TrackLatest compare_latest(const DayStats& day, const VolumeSurge& surge,
                           const ComparisonBase& base) {
  return evaluate_latest(day, surge, base.label, price_change_since(day, base),
                         day.day_change - base.change_pct);
}

std::optional<ScaledBase> most_unusual_base(const std::vector<TrackHistoryPoint>& history,
                                            const DayStats& day, std::int64_t interval,
                                            double daily_vol_pct) {
  std::optional<ScaledBase> best;
  double best_z = -1;
  const std::int64_t earliest = saturating_sub(day.now, interval);
  for (std::size_t i = 0; i + 1 < history.size(); ++i) {
    const TrackHistoryPoint& p = history[i];
    const std::int64_t t = time_to_minutes(p.time);
    if (t < earliest || t >= day.now || !(p.price > 0)) {
      continue;
    }
    const double sigma = window_volatility(daily_vol_pct, t, day.now);
    const double z = std::fabs((day.current_price - p.price) / p.price * 100) / sigma;
    if (z > best_z) { // the earliest sample wins a tie: the longer, steadier span
      best_z = z;
      best = ScaledBase{
          ComparisonBase{p.price, p.change_pct, p.time},
          sigma
      };
    }
  }
  return best;
}

TrackLatest compare_latest(const DayStats& day, const VolumeSurge& surge,
                           const ComparisonBase& base, const TrackOptions& options,
                           const std::vector<models::MinuteBar>& bars,
                           const std::vector<TrackHistoryPoint>& history, std::int64_t interval) {
  if (!options.stock_scale) {
    return evaluate_latest(day, surge, base.label, price_change_since(day, base),
                           day.day_change - base.change_pct, options.preset, std::nullopt,
                           std::nullopt);
  }
  // Without any estimate (no daily bars and too few minutes yet) the fixed thresholds hold.
  const std::optional<double> daily = blended_volatility(options.daily_vol_pct, bars);
  if (!daily) {
    return evaluate_latest(day, surge, base.label, price_change_since(day, base),
                           day.day_change - base.change_pct, options.preset, std::nullopt,
                           std::nullopt);
  }
  const auto scaled = most_unusual_base(history, day, interval, *daily);
  const ComparisonBase& b = scaled ? scaled->base : base;
  const double window = scaled ? scaled->window_vol_pct
                               : window_volatility(*daily, time_to_minutes(b.label), day.now);
  return evaluate_latest(day, surge, b.label, price_change_since(day, b),
                         day.day_change - b.change_pct, options.preset, window, daily);
}

TrackResult track_intraday(TrackStore& store, const std::string& code, const std::string& name,
                           std::int64_t compare_interval, const std::string& trading_day,
                           const std::vector<models::MinuteBar>& bars,
                           const TrackOptions& options) {
  if (bars.size() < MIN_MINUTE_BARS) {
    // Too early in the day (or no data): the history is neither read nor written.
    TrackLatest too_little;
    too_little.reasons = {"数据不足"};
    return answer(code, name, std::move(too_little));
  }
  const DayStats day = compute_day_stats(bars);

  TrackHistoryPoint sample;
  sample.time = day.current_minute;
  sample.price = day.current_price;
  sample.volume = day.total_volume;
  sample.change_pct = day.day_change;
  sample.day = trading_day;

  enum class Outcome { Unchanged, First, Compare };
  struct Recorded {
    Outcome outcome;
    std::vector<TrackHistoryPoint> history;
  };
  // Read, append and save in one critical section, after the fetch: an overlapping call for
  // the same code waits here for a moment instead of overwriting this call's sample.
  Recorded rec = store.update(code, [&](std::vector<TrackHistoryPoint>& points) {
    // Samples carry a time of day only, so yesterday's afternoon would otherwise be compared
    // with this morning's open; a new trading day starts the list afresh.
    std::erase_if(points, [&](const TrackHistoryPoint& p) { return p.day != trading_day; });
    if (!points.empty() && points.back().time == sample.time &&
        std::fabs(points.back().price - sample.price) < SAME_PRICE_EPSILON) {
      return Recorded{Outcome::Unchanged, {}};
    }
    points.push_back(sample);
    if (points.size() > MAX_TRACK_POINTS) {
      points.erase(points.begin(),
                   points.begin() + static_cast<std::ptrdiff_t>(points.size() - MAX_TRACK_POINTS));
    }
    if (points.size() < 2) {
      return Recorded{Outcome::First, {}};
    }
    return Recorded{Outcome::Compare, points};
  });

  switch (rec.outcome) {
  case Outcome::Unchanged:
    return answer(code, name,
                  nothing_to_compare(day, fill_slots("数据未更新，当前 {}", {day.current_minute})));
  case Outcome::First:
    return answer(
        code, name,
        nothing_to_compare(day, fill_slots("首次记录 {}，等待下次对比", {day.current_minute})));
  case Outcome::Compare:
    break;
  }
  const std::int64_t interval = compare_interval >= 1 ? compare_interval : DEFAULT_COMPARE_INTERVAL;
  const ComparisonBase base = choose_comparison_base(rec.history, day.now, interval);
  // The sample before the one just appended: the surge is measured over the minutes since.
  const TrackHistoryPoint& previous = rec.history[rec.history.size() - 2];
  const VolumeSurge surge =
      measure_newest_surge(bars, time_to_minutes(previous.time), day.avg_minute_volume);
  return answer(code, name, compare_latest(day, surge, base, options, bars, rec.history, interval));
}

TrackResult track_intraday(const std::string& code, const std::string& name,
                           std::int64_t compare_interval, const std::string& trading_day,
                           const std::vector<models::MinuteBar>& bars,
                           const TrackOptions& options) {
  return track_intraday(TRACK_STATE, code, name, compare_interval, trading_day, bars, options);
}

} // namespace vornitel::engine
