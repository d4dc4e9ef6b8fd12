// Pre-volume score: eight components over one bar and its look-back, summed in a fixed order.
#include "engine/pre_volume.h"

#include <cmath>
#include <deque>
#include <limits>

#include "engine/rounding.h"
#include "engine/signals.h"

namespace vornitel::engine {

namespace {

PreVolumeScore guard(const char* reason) { return PreVolumeScore{{reason}, 0.0, 0.0}; }

// Below 0 becomes 0, above 1 becomes 1. A value that is not a number stays one: the reason it
// feeds is not given, and the total (and so the score) is not a number either.
double clamp01(double x) {
  if (x < 0.0) {
    return 0.0;
  }
  if (x > 1.0) {
    return 1.0;
  }
  return x;
}

// Volume over its trailing mean; a mean of (nearly) zero gives 0 instead of a division.
double ratio_at(const SeriesColumns& c, std::size_t k) {
  const double m = *c.vol_ma[k];
  return std::fabs(m) < 1e-8 ? 0.0 : c.volume[k] / m;
}

// First index of a look-back of `back` bars ending before or at i, kept inside the series.
std::size_t back_from(std::size_t i, std::size_t back) { return i >= back ? i - back : 0; }

} // namespace

SeriesColumns build_series_columns(const std::vector<models::OHLCV>& bars,
                                   const EngineConfig& config) {
  SeriesColumns c;
  const std::size_t n = bars.size();
  c.volume.reserve(n);
  c.close.reserve(n);
  c.high.reserve(n);
  c.low.reserve(n);
  for (const auto& bar : bars) {
    c.volume.push_back(bar.volume);
    c.close.push_back(bar.close);
    c.high.push_back(bar.high);
    c.low.push_back(bar.low);
  }
  c.vol_ma = rolling_mean(c.volume, static_cast<std::size_t>(config.vol_ma_window));
  c.ma_fast = rolling_mean(c.close, static_cast<std::size_t>(config.ma_fast_window));
  c.ma_slow = rolling_mean(c.close, static_cast<std::size_t>(config.ma_slow_window));

  // Counts are whole numbers, so a difference of two running counts is exactly the count of
  // the look-back.
  const auto& v = c.volume;
  c.quiet_before.assign(n + 1, 0);
  c.surges_before.assign(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    // C's quiet bar: volume below 90 % of its mean.
    const bool quiet = c.vol_ma[k] && v[k] < 0.9 * *c.vol_ma[k];
    // H's mild surge: volume above both of the two bars before, at 1.3 to 2 times its mean.
    bool surge = false;
    if (k >= 2 && c.vol_ma[k]) {
      const double rk = ratio_at(c, k);
      surge = v[k] > v[k - 1] && 1.3 <= rk && rk <= 2.0 && v[k] > v[k - 2];
    }
    c.quiet_before[k + 1] = c.quiet_before[k] + (quiet ? 1 : 0);
    c.surges_before[k + 1] = c.surges_before[k] + (surge ? 1 : 0);
  }

  // G's highest high as a sliding maximum: the window keeps, oldest first, the bars that may
  // still become its maximum, their highs falling. Each bar enters and leaves once. A maximum
  // is exact whatever the order it is taken in.
  c.high_max.assign(n, -std::numeric_limits<double>::infinity());
  std::deque<std::size_t> window;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isnan(c.high[k])) {
      while (!window.empty() && c.high[window.back()] <= c.high[k]) {
        window.pop_back();
      }
      window.push_back(k);
    }
    const std::size_t first = back_from(k, HIGH_LOOK_BACK);
    while (!window.empty() && window.front() < first) {
      window.pop_front();
    }
    if (!window.empty()) {
      c.high_max[k] = c.high[window.front()];
    }
  }
  return c;
}

PreVolumeScore build_pre_volume_score(const std::vector<models::OHLCV>& bars, std::size_t i,
                                      const EngineConfig& config) {
  // Checked before building the columns so that a guard costs nothing.
  if (i >= bars.size() || i < config.min_history) {
    return guard(GUARD_SHORT_HISTORY);
  }
  return build_pre_volume_score(build_series_columns(bars, config), i, config);
}

PreVolumeScore build_pre_volume_score(const SeriesColumns& c, std::size_t i,
                                      const EngineConfig& config) {
  // The index, not the count, is compared: bar 60 is the first that can score.
  if (i >= c.volume.size() || i < config.min_history) {
    return guard(GUARD_SHORT_HISTORY);
  }
  if (!c.vol_ma[i] || !c.ma_fast[i] || !c.ma_slow[i]) {
    return guard(GUARD_NO_AVERAGES);
  }
  const auto& v = c.volume;
  const double r = ratio_at(c, i);

  // With the fixed windows (i >= 60) every look-back below lies inside the series; the index
  // checks only matter for a configuration with a shorter min_history.

  // A: volume rising two days running.
  const bool a_met = i >= 2 && v[i] > v[i - 1] && v[i - 1] > v[i - 2];
  // B: ratio in the warning zone, both ends included.
  const bool b_met = 0.95 <= r && r <= 1.75;

  // C: quiet bars among the ten before i.
  const std::size_t s1 = c.quiet_before[i] - c.quiet_before[back_from(i, QUIET_LOOK_BACK)];
  const double f = clamp01((static_cast<double>(s1) - 5.0) * 0.25);

  // D: close above the fast average, fast above the slow one.
  const double fast = *c.ma_fast[i];
  const double slow = *c.ma_slow[i];
  const bool d_met = c.close[i] > fast && fast > slow;
  // E: slow average higher than three bars ago.
  const bool e_met = i >= 3 && c.ma_slow[i - 3] && slow > *c.ma_slow[i - 3];

  // F: where the close sits in the day's range; a zero range is replaced by 1e-8. fmax keeps
  // the guard when the range is not a number.
  const double p = clamp01((c.close[i] - c.low[i]) / std::fmax(c.high[i] - c.low[i], 1e-8));

  // G: close against the highest high of the 21 bars ending at i (highs that are not numbers
  // are ignored).
  const double hmax = c.high_max[i];
  double q = std::fabs(hmax) < 1e-8 ? 0.0 : c.close[i] / hmax;
  if (q < 0.0) {
    q = 0.0;
  }
  if (q > 1.05) {
    q = 1.05;
  }
  const double g = clamp01((q - 0.97) / 0.08);

  // H: mild surges among the fifteen bars before i.
  const std::size_t s2 = c.surges_before[i] - c.surges_before[back_from(i, SURGE_LOOK_BACK)];
  const double h = clamp01(static_cast<double>(s2) / 2.0);

  PreVolumeScore out;
  if (a_met) {
    out.reasons.emplace_back(REASON_RISING_VOLUME);
  }
  if (b_met) {
    out.reasons.emplace_back(REASON_WARNING_RATIO);
  }
  if (f >= 0.5) {
    out.reasons.emplace_back(REASON_AFTER_SHRINK);
  }
  if (d_met) {
    out.reasons.emplace_back(REASON_ABOVE_AVERAGES);
  }
  if (p >= 0.65) {
    out.reasons.emplace_back(REASON_CLOSE_NEAR_HIGH);
  }
  if (h >= 0.8) {
    out.reasons.emplace_back(REASON_REPEATED_SURGES);
  }

  // The order of the additions is part of the result: floating-point sums are not
  // associative, and the rounded score must not move in the last digit.
  double total = (b_met ? 10.0 : 0.0) + (a_met ? 22.0 : 0.0);
  total += 16.0 * f;
  total += d_met ? 20.0 : 0.0;
  total += e_met ? 8.0 : 0.0;
  total += 12.0 * p;
  total += 6.0 * g;
  total += 6.0 * h;

  out.score = round2(total);
  out.vol_ratio = round2(r);
  return out;
}

} // namespace vornitel::engine
