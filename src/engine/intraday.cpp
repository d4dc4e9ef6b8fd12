// Intraday tracking: day statistics, comparison base, reason rules, level and score, and the
// record the page reads.
#include "engine/intraday.h"

#include "engine/clock.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "engine/rounding.h"
#include "engine/signals.h"

namespace vornitel::engine {

namespace {

using models::TrackLatest;
using models::TrackOutcome;
using models::TrackResult;

// Samples of the same price within this distance count as "no update".
constexpr double SAME_PRICE_EPSILON = 0.0001;

// Candidates for the base lie within this many minutes of the target.
constexpr std::int64_t CANDIDATE_WINDOW = 5;

// Volume ratio (largest of the newest minutes over the day's average minute) of a clear surge
// (明显放量) and of a burst (爆量).
constexpr double SURGE_RATIO = 3;
constexpr double BURST_RATIO = 5;
// Price change since the base, in percent, of a quick move (shown, raises nothing) and of a
// sharp one (raises an alert).
constexpr double QUICK_MOVE_PCT = 0.8;
constexpr double SHARP_MOVE_PCT = 1.5;
// Change of the day change since the base, in percentage points, that reads as acceleration.
constexpr double ACCELERATION_POINTS = 1;
// Percent below the day's high that reads as a turn.
constexpr double DROP_FROM_HIGH_PCT = 3;
// Turnover of the day (yuan) above which it is mentioned, shown in units of 亿 (10^8 yuan).
constexpr double ACTIVE_TURNOVER = 1'000'000'000.0;
constexpr double YUAN_PER_YI = 100'000'000.0;

// Level grades: "L3" from any of the upper values, else "L2" from any of the lower ones.
constexpr double L3_RATIO = BURST_RATIO;
constexpr double L3_MOVE_PCT = 2;
constexpr double L3_ACCELERATION = 2;
constexpr double L2_RATIO = SURGE_RATIO;
constexpr double L2_MOVE_PCT = 1;
constexpr double L2_ACCELERATION = 1;

// Score = acceleration x 10 + volume ratio x 5 + price move x 20, capped at 100.
constexpr double SCORE_ACCELERATION_WEIGHT = 10;
constexpr double SCORE_RATIO_WEIGHT = 5;
constexpr double SCORE_MOVE_WEIGHT = 20;
constexpr double SCORE_CAP = 100;

// Fills each "{}" of `pattern` with the next slot, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> slots) {
  std::string out;
  auto slot = slots.begin();
  std::size_t pos = 0;
  while (true) {
    const auto hole = pattern.find("{}", pos);
    if (hole == std::string_view::npos || slot == slots.end()) {
      out.append(pattern.substr(pos));
      return out;
    }
    out.append(pattern.substr(pos, hole - pos));
    out.append(*slot++);
    pos = hole + 2;
  }
}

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
  const std::string& minute = day.current_minute;
  const double vr = surge.ratio;
  const double abs_pc = std::fabs(price_change);
  const double abs_cd = std::fabs(change_diff);

  TrackLatest latest;
  latest.outcome = TrackOutcome::Compared;
  auto add = [&](std::string text, bool triggers) {
    latest.reasons.push_back(std::move(text));
    latest.triggered = latest.triggered || triggers;
  };

  // Every comparison below is false for NaN, so a NaN quantity adds no reason.
  if (vr >= BURST_RATIO) {
    add(fill("爆量：{} 成交量是平时的 {} 倍，可能有大资金进场",
             {surge.minute, format_fixed(vr, 0)}),
        true);
  } else if (vr >= SURGE_RATIO) {
    add(fill("明显放量：{} 成交量是平时的 {} 倍", {surge.minute, format_fixed(vr, 0)}), true);
  }
  if (price_change <= -SHARP_MOVE_PCT) {
    add(fill("{}→{} 急跌 {}%，可能有恐慌抛售", {base_label, minute, format_fixed(abs_pc, 1)}),
        true);
  } else if (price_change <= -QUICK_MOVE_PCT) {
    add(fill("{}→{} 快速回落 {}%", {base_label, minute, format_fixed(abs_pc, 1)}), false);
  }
  if (price_change >= SHARP_MOVE_PCT) {
    add(fill("{}→{} 急拉 {}%，可能有资金抢筹", {base_label, minute, format_fixed(price_change, 1)}),
        true);
  } else if (price_change >= QUICK_MOVE_PCT) {
    add(fill("{}→{} 快速上涨 {}%", {base_label, minute, format_fixed(price_change, 1)}), false);
  }
  if (change_diff <= -ACCELERATION_POINTS) {
    add(fill("跌幅扩大 {}%，空方加速", {format_fixed(abs_cd, 1)}), true);
  } else if (change_diff >= ACCELERATION_POINTS) {
    add(fill("涨幅扩大 {}%，多方加速", {format_fixed(change_diff, 1)}), true);
  }
  if (day.drop_from_high >= DROP_FROM_HIGH_PCT) {
    add(fill("从最高点回落 {}%，{}", {format_fixed(day.drop_from_high, 1),
                                      day.day_change > 0 ? "追高风险大" : "下跌趋势明显"}),
        true);
  }
  if (day.total_amount > ACTIVE_TURNOVER) {
    add(fill("成交 {} 亿，交投非常活跃", {format_fixed(day.total_amount / YUAN_PER_YI, 1)}), false);
  }

  // The level is graded on every comparison but only shown when a triggering rule fired, so
  // the informational rows alone never raise an alert.
  const char* level = LEVEL_L1;
  if (vr >= L3_RATIO || abs_pc >= L3_MOVE_PCT || abs_cd >= L3_ACCELERATION) {
    level = LEVEL_L3;
  } else if (vr >= L2_RATIO || abs_pc >= L2_MOVE_PCT || abs_cd >= L2_ACCELERATION) {
    level = LEVEL_L2;
  }

  // fmin: a NaN sum yields the cap rather than spreading into the score.
  latest.score = round1(std::fmin(abs_cd * SCORE_ACCELERATION_WEIGHT +
                                      (vr * SCORE_RATIO_WEIGHT + abs_pc * SCORE_MOVE_WEIGHT),
                                  SCORE_CAP));

  if (latest.reasons.empty()) {
    latest.reasons.push_back(fill("价格稳定在 {}，暂无异动", {format_fixed(day.current_price, 2)}));
  }

  latest.change_pct = round2(day.day_change);
  latest.date = minute;
  latest.direction = price_change < 0 || std::isnan(price_change) ? "DOWN" : "UP";
  latest.drop_from_high = round2(day.drop_from_high);
  latest.level = latest.triggered ? level : LEVEL_NONE;
  latest.level_label = latest.triggered ? get_level_label(level) : std::string();
  latest.price_change = round2(price_change);
  latest.vol_ratio = round2(vr);
  return latest;
}

TrackLatest compare_latest(const DayStats& day, const VolumeSurge& surge,
                           const ComparisonBase& base) {
  const double price_change =
      base.price > 0 ? (day.current_price - base.price) / base.price * 100 : 0;
  const double change_diff = day.day_change - base.change_pct;
  return evaluate_latest(day, surge, base.label, price_change, change_diff);
}

TrackResult track_intraday(TrackStore& store, const std::string& code, const std::string& name,
                           std::int64_t compare_interval, const std::string& trading_day,
                           const std::vector<models::MinuteBar>& bars) {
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
                  nothing_to_compare(day, fill("数据未更新，当前 {}", {day.current_minute})));
  case Outcome::First:
    return answer(code, name,
                  nothing_to_compare(day, fill("首次记录 {}，等待下次对比", {day.current_minute})));
  case Outcome::Compare:
    break;
  }
  const std::int64_t interval = compare_interval >= 1 ? compare_interval : DEFAULT_COMPARE_INTERVAL;
  const ComparisonBase base = choose_comparison_base(rec.history, day.now, interval);
  // The sample before the one just appended: the surge is measured over the minutes since.
  const TrackHistoryPoint& previous = rec.history[rec.history.size() - 2];
  const VolumeSurge surge =
      measure_newest_surge(bars, time_to_minutes(previous.time), day.avg_minute_volume);
  return answer(code, name, compare_latest(day, surge, base));
}

TrackResult track_intraday(const std::string& code, const std::string& name,
                           std::int64_t compare_interval, const std::string& trading_day,
                           const std::vector<models::MinuteBar>& bars) {
  return track_intraday(TRACK_STATE, code, name, compare_interval, trading_day, bars);
}

} // namespace vornitel::engine
