// Reason rows, trigger kinds, level and score of one observed move.
#include "engine/move_grade.h"

#include <cmath>
#include <initializer_list>

#include "engine/rounding.h"
#include "engine/signals.h"

namespace vornitel::engine {

namespace {

// Fixed-scale price thresholds: quick and sharp move (percent since the base), acceleration
// (points of day change since the base), turn (percent below the high), and the level steps.
constexpr double FIXED_QUICK_MOVE = 0.8;
constexpr double FIXED_SHARP_MOVE = 1.5;
constexpr double FIXED_ACCELERATION = 1;
constexpr double FIXED_DROP_FROM_HIGH = 3;
constexpr double FIXED_L3_MOVE = 2;
constexpr double FIXED_L2_MOVE = 1;

// Turnover of the day (yuan) above which it is mentioned, shown in units of 亿 (10^8 yuan).
constexpr double ACTIVE_TURNOVER = 1'000'000'000.0;
constexpr double YUAN_PER_YI = 100'000'000.0;

// Score = acceleration x 10 + volume ratio x 5 + price move x 20, capped at 100; on the stock's
// scale the price parts are counted in score units (see MoveThresholds::score_unit).
constexpr double SCORE_ACCELERATION_WEIGHT = 10;
constexpr double SCORE_RATIO_WEIGHT = 5;
constexpr double SCORE_MOVE_WEIGHT = 20;
constexpr double SCORE_CAP = 100;

bool positive(const std::optional<double>& v) { return v.has_value() && *v > 0; }

// "，约 2.8 倍日常波动": the size of a move in the stock's own terms, for the reader.
std::string in_stock_terms(double size, double unit, const char* what) {
  if (!(unit > 0) || !std::isfinite(size / unit)) {
    return {};
  }
  return fill_slots("，约 {} 倍{}", {format_fixed(size / unit, 1), what});
}

} // namespace

const MovePreset& move_preset(const std::optional<std::string>& name) {
  if (name) {
    for (const auto& p : MOVE_PRESETS) {
      if (*name == p.name) {
        return p;
      }
    }
  }
  return MOVE_PRESETS[1];
}

MoveThresholds move_thresholds(const MovePreset& preset, std::optional<double> window_vol_pct,
                               std::optional<double> daily_vol_pct) {
  MoveThresholds t;
  t.burst_ratio = preset.burst_ratio;
  t.surge_ratio = preset.surge_ratio;
  if (!positive(window_vol_pct) || !positive(daily_vol_pct)) {
    return t;
  }
  const double sharp = preset.sharp_sigmas * *window_vol_pct;
  // Every fixed price threshold in proportion to the sharp move, so a stock whose usual move
  // makes 1.5 % sharp sees the fixed rules exactly.
  const double f = sharp / FIXED_SHARP_MOVE;
  t.quick_move = FIXED_QUICK_MOVE * f;
  t.sharp_move = sharp;
  t.l2_move = FIXED_L2_MOVE * f;
  t.l3_move = FIXED_L3_MOVE * f;
  // Over one window the change difference measures nearly the same move as the price change
  // (both since the base, one over the first price, one over the base price). A lower bar for
  // it, as on the fixed scale, would make it fire on every ordinary swing, so it shares the
  // sharp move's thresholds.
  t.acceleration = sharp;
  t.l2_acceleration = sharp;
  t.l3_acceleration = t.l3_move;
  t.drop_from_high = preset.drop_daily_vols * *daily_vol_pct;
  t.score_unit = f;
  t.stock_scale = true;
  return t;
}

MoveGrade grade_move(const MoveInput& in) {
  const MoveThresholds t =
      move_thresholds(move_preset(in.preset), in.window_vol_pct, in.daily_vol_pct);
  const double vr = in.vol_ratio;
  const double pc = in.price_change;
  const double cd = in.change_diff;
  const double abs_pc = std::fabs(pc);
  const double abs_cd = std::fabs(cd);
  const double window_unit = t.stock_scale ? *in.window_vol_pct : 0;
  const double daily_unit = t.stock_scale ? *in.daily_vol_pct : 0;

  MoveGrade g;
  auto add = [&](std::string text, const char* kind) {
    g.reasons.push_back(std::move(text));
    if (kind != nullptr) {
      g.triggered = true;
      g.kinds.emplace_back(kind);
    }
  };
  // Every comparison below is false for NaN, so a NaN quantity adds no reason.
  if (vr >= t.burst_ratio) {
    add(fill_slots("爆量：{} 成交量是平时的 {} 倍，可能有大资金进场",
                   {in.surge_minute, format_fixed(vr, 0)}),
        KIND_VOLUME);
  } else if (vr >= t.surge_ratio) {
    add(fill_slots("明显放量：{} 成交量是平时的 {} 倍", {in.surge_minute, format_fixed(vr, 0)}),
        KIND_VOLUME);
  }
  if (pc <= -t.sharp_move) {
    add(fill_slots("{}→{} 急跌 {}%，可能有恐慌抛售",
                   {in.base_label, in.minute, format_fixed(abs_pc, 1)}) +
            in_stock_terms(abs_pc, window_unit, "日常波动"),
        KIND_FAST_DOWN);
  } else if (pc <= -t.quick_move) {
    add(fill_slots("{}→{} 快速回落 {}%", {in.base_label, in.minute, format_fixed(abs_pc, 1)}),
        nullptr);
  }
  if (pc >= t.sharp_move) {
    add(fill_slots("{}→{} 急拉 {}%，可能有资金抢筹",
                   {in.base_label, in.minute, format_fixed(pc, 1)}) +
            in_stock_terms(abs_pc, window_unit, "日常波动"),
        KIND_FAST_UP);
  } else if (pc >= t.quick_move) {
    add(fill_slots("{}→{} 快速上涨 {}%", {in.base_label, in.minute, format_fixed(pc, 1)}), nullptr);
  }
  if (cd <= -t.acceleration) {
    add(fill_slots("跌幅扩大 {}%，空方加速", {format_fixed(abs_cd, 1)}), KIND_ACCEL_DOWN);
  } else if (cd >= t.acceleration) {
    add(fill_slots("涨幅扩大 {}%，多方加速", {format_fixed(cd, 1)}), KIND_ACCEL_UP);
  }
  if (in.drop_from_high >= t.drop_from_high) {
    add(fill_slots("从最高点回落 {}%，{}", {format_fixed(in.drop_from_high, 1),
                                            in.day_change > 0 ? "追高风险大" : "下跌趋势明显"}) +
            in_stock_terms(in.drop_from_high, daily_unit, "日波动"),
        KIND_DROP_FROM_HIGH);
  }
  if (in.total_amount > ACTIVE_TURNOVER) {
    add(fill_slots("成交 {} 亿，交投非常活跃", {format_fixed(in.total_amount / YUAN_PER_YI, 1)}),
        nullptr);
  }
  // Kinds in their fixed order whatever the row order: the falling move's row comes before
  // the rising one's, but fast_up is listed before fast_down.
  std::vector<std::string> ordered;
  for (const char* kind : {KIND_VOLUME, KIND_FAST_UP, KIND_FAST_DOWN, KIND_ACCEL_UP,
                           KIND_ACCEL_DOWN, KIND_DROP_FROM_HIGH}) {
    for (const auto& k : g.kinds) {
      if (k == kind) {
        ordered.emplace_back(kind);
        break;
      }
    }
  }
  g.kinds = std::move(ordered);

  // The level is graded on every comparison but only shown when a triggering rule fired, so
  // the informational rows alone never raise an alert.
  const char* level = LEVEL_L1;
  if (vr >= t.burst_ratio || abs_pc >= t.l3_move || abs_cd >= t.l3_acceleration) {
    level = LEVEL_L3;
  } else if (vr >= t.surge_ratio || abs_pc >= t.l2_move || abs_cd >= t.l2_acceleration) {
    level = LEVEL_L2;
  }

  // fmin: a NaN sum yields the cap rather than spreading into the score.
  g.score =
      round1(std::fmin(abs_cd / t.score_unit * SCORE_ACCELERATION_WEIGHT +
                           (vr * SCORE_RATIO_WEIGHT + abs_pc / t.score_unit * SCORE_MOVE_WEIGHT),
                       SCORE_CAP));
  if (g.reasons.empty()) {
    g.reasons.push_back(fill_slots("价格稳定在 {}，暂无异动", {format_fixed(in.current_price, 2)}));
  }
  g.direction = pc < 0 || std::isnan(pc) ? "DOWN" : "UP";
  g.level = g.triggered ? level : LEVEL_NONE;
  g.level_label = g.triggered ? get_level_label(level) : std::string();
  return g;
}

std::string fill_slots(std::string_view pattern, std::initializer_list<std::string_view> slots) {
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

} // namespace vornitel::engine
