// The daily analysis carries its look-backs and its backtest along the series once. These tests
// hold it to the plain reading of the score and the backtest (every look-back and every
// confirmation window walked bar by bar) over random series and configurations: the same
// reasons and bit for bit the same numbers.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config.h"
#include "engine/pre_volume.h"
#include "engine/rounding.h"
#include "engine/signals.h"

namespace vornitel::engine {
namespace {

// A NaN fails both comparisons and is returned unchanged, so a bad input is not turned into 0 or 1
// here.
double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// The mean must be formed at k, because the optional is dereferenced unchecked; callers test it
// first. A mean within 1e-8 of zero gives ratio 0 instead of a division by nearly nothing, while a
// NaN mean gives NaN.
double ratio_at(const SeriesColumns& c, std::size_t k) {
  const double m = *c.vol_ma[k];
  return std::fabs(m) < 1e-8 ? 0.0 : c.volume[k] / m;
}

// The index is unsigned, so a plain subtraction would wrap near the start of the series.
// back_from(7, 10) is 0 and back_from(60, 10) is 50.
std::size_t back_from(std::size_t i, std::size_t back) { return i >= back ? i - back : 0; }

// The score with every look-back walked bar by bar.
PreVolumeScore reference_score(const SeriesColumns& c, std::size_t i, const EngineConfig& config) {
  // The range check comes first, so one past the end is answered without reading a column. Short
  // history also takes precedence over missing averages when both apply.
  if (i >= c.volume.size() || i < config.min_history) {
    return PreVolumeScore{{GUARD_SHORT_HISTORY}, 0.0, 0.0};
  }
  if (!c.vol_ma[i] || !c.ma_fast[i] || !c.ma_slow[i]) {
    return PreVolumeScore{{GUARD_NO_AVERAGES}, 0.0, 0.0};
  }
  const auto& v = c.volume;
  const double r = ratio_at(c, i);
  // min_history can be configured as 0, so the index guard is needed here: without it i - 2 would
  // wrap for the first two bars.
  const bool a_met = i >= 2 && v[i] > v[i - 1] && v[i - 1] > v[i - 2];
  const bool b_met = 0.95 <= r && r <= 1.75;
  std::size_t s1 = 0;
  // Looks at the ten bars before i and leaves out i itself. Bars whose mean is not formed yet are
  // skipped, not counted as quiet.
  for (std::size_t k = back_from(i, 10); k < i; ++k) {
    if (c.vol_ma[k] && v[k] < 0.9 * *c.vol_ma[k]) {
      ++s1;
    }
  }
  // Five quiet bars or fewer give 0, six give 0.25, seven 0.5 and nine or more the full 1.
  const double f = clamp01((static_cast<double>(s1) - 5.0) * 0.25);
  const double fast = *c.ma_fast[i];
  const double slow = *c.ma_slow[i];
  const bool d_met = c.close[i] > fast && fast > slow;
  const bool e_met = i >= 3 && c.ma_slow[i - 3] && slow > *c.ma_slow[i - 3];
  // The floor of 1e-8 keeps a day without a range from dividing by zero. std::fmax drops a NaN
  // operand, so a NaN high also leaves 1e-8 as the divisor, and a close above the low is then
  // clamped to 1. An infinite high gives 0.
  const double p = clamp01((c.close[i] - c.low[i]) / std::fmax(c.high[i] - c.low[i], 1e-8));
  double hmax = -std::numeric_limits<double>::infinity();
  // Unlike the other look-backs this one includes bar i, so up to 21 highs count. A NaN high is
  // ignored by std::fmax, and an infinite one makes the quotient below 0.
  for (std::size_t k = back_from(i, 20); k <= i; ++k) {
    hmax = std::fmax(hmax, c.high[k]);
  }
  double q = std::fabs(hmax) < 1e-8 ? 0.0 : c.close[i] / hmax;
  q = q < 0.0 ? 0.0 : (q > 1.05 ? 1.05 : q);
  // A close at the window high has q = 1 and g = 0.03 / 0.08 = 0.375, worth 2.25 of the 6 points.
  // The full 6 need q = 1.05.
  const double g = clamp01((q - 0.97) / 0.08);
  std::size_t s2 = 0;
  for (std::size_t k = back_from(i, 15); k < i; ++k) {
    // The first two bars have no v[k - 2] to compare with.
    if (k < 2 || !c.vol_ma[k]) {
      continue;
    }
    const double rk = ratio_at(c, k);
    if (v[k] > v[k - 1] && 1.3 <= rk && rk <= 2.0 && v[k] > v[k - 2]) {
      ++s2;
    }
  }
  const double h = clamp01(static_cast<double>(s2) / 2.0);
  PreVolumeScore out;
  // The order is part of the result, since the tests compare the lists element by element. The
  // parts e and g add points without a reason of their own.
  const std::pair<bool, const char*> reasons[] = {
      {a_met,     REASON_RISING_VOLUME  },
      {b_met,     REASON_WARNING_RATIO  },
      {f >= 0.5,  REASON_AFTER_SHRINK   },
      {d_met,     REASON_ABOVE_AVERAGES },
      {p >= 0.65, REASON_CLOSE_NEAR_HIGH},
      {h >= 0.8,  REASON_REPEATED_SURGES},
  };
  for (const auto& [met, reason] : reasons) {
    if (met) {
      out.reasons.emplace_back(reason);
    }
  }
  // Floating-point addition is not associative, so this order of the terms must match the scorer's
  // for the totals to agree to the last bit. The weights add up to 100.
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

// Signals with each confirmation window walked bar by bar.
std::vector<models::Signal> reference_signals(const std::vector<models::OHLCV>& bars,
                                              const EngineConfig& config) {
  std::vector<models::Signal> signals;
  const SeriesColumns c = build_series_columns(bars, config);
  const std::size_t n = bars.size();
  for (std::size_t i = 0; i < n; ++i) {
    PreVolumeScore s = reference_score(c, i, config);
    // A score equal to the threshold stays. With a threshold of 0 or -1 the guarded bars, which
    // score 0, become signals as well.
    if (s.score < config.score_threshold) {
      continue;
    }
    models::Signal signal;
    const std::size_t remaining = n - 1 - i;
    // The window is compared with the bars left before anything is added to i, because
    // confirm_window may be the largest 64-bit value and i + confirm_window would wrap. For n = 40
    // and i = 38 one bar remains, so a window of 3 shrinks to 1.
    const std::size_t span = config.confirm_window < remaining
                                 ? static_cast<std::size_t>(config.confirm_window)
                                 : remaining;
    for (std::size_t j = i + 1; j <= i + span; ++j) {
      if (!c.vol_ma[j]) {
        continue;
      }
      const double m = *c.vol_ma[j];
      const double spike = std::fabs(m) < 1e-8 ? 0.0 : bars[j].volume / m;
      if (spike >= config.major_spike_ratio) {
        signal.hit = true;
        signal.hit_date = bars[j].date;
        // Stopping at the first spike makes the hit date the earliest confirming bar.
        break;
      }
    }
    // The level is taken from the ratio already rounded to two decimals, not from the raw one.
    signal.level = get_alert_level(s.vol_ratio, config);
    signal.level_label = get_level_label(signal.level);
    signal.date = bars[i].date;
    signal.index = i;
    signal.close = bars[i].close;
    signal.score = s.score;
    signal.vol_ratio = s.vol_ratio;
    signal.reasons = std::move(s.reasons);
    signals.push_back(std::move(signal));
  }
  return signals;
}

// Equal bit for bit, so a NaN equals the same NaN and 0.0 differs from -0.0.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A series with the shapes that decide the look-backs: runs of equal volumes (the strict
// comparisons), quiet stretches and surges, zero volumes (a zero mean), and now and then a
// value that is not a number or an infinite high.
std::vector<models::OHLCV> random_series(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<models::OHLCV> bars;
  double close = 5 + 50 * unit(rng);
  double volume = 10000;
  for (std::size_t k = 0; k < n; ++k) {
    // The bounds are cumulative: 15% of bars keep the volume, 5% have none, 10% surge to between
    // 26000 and 46000, and the rest fall between 3000 and 13000.
    const double pick = unit(rng);
    if (pick < 0.15) {
      // keep the volume: equal neighbours
    } else if (pick < 0.2) {
      volume = 0;
    } else if (pick < 0.3) {
      volume = 20000 * (1.3 + unit(rng)); // a surge
    } else {
      volume = 10000 * (0.3 + unit(rng));
    }
    const double open = close;
    close = std::fmax(0.5, close * (0.95 + 0.1 * unit(rng)));
    double high = std::fmax(open, close) * (1 + 0.03 * unit(rng));
    double low = std::fmin(open, close) * (1 - 0.03 * unit(rng));
    const double odd = unit(rng);
    if (odd < 0.01) {
      high = std::numeric_limits<double>::quiet_NaN();
    } else if (odd < 0.015) {
      high = std::numeric_limits<double>::infinity();
    } else if (odd < 0.02) {
      volume = std::numeric_limits<double>::quiet_NaN();
    } else if (odd < 0.025) {
      // Raising the low to the high can leave the close below the low. The close position then
      // turns negative and is clamped to 0.
      low = high; // a zero range
    }
    bars.push_back(models::OHLCV{"d" + std::to_string(k), open, high, low, close, volume});
    // Without this reset the branch that keeps the volume could repeat the NaN on the following
    // bars.
    if (std::isnan(volume)) {
      volume = 10000;
    }
  }
  return bars;
}

EngineConfig random_config(std::mt19937_64& rng) {
  // The distribution includes both ends, hence the size minus one.
  auto pick = [&rng](auto const& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(rng)];
  };
  EngineConfig c;
  // Values below 3 let the first bars be scored, which exercises the guards for i - 2 and i - 3.
  const std::uint64_t min_history[] = {0, 1, 2, 3, 7, 60};
  const std::uint64_t windows[] = {1, 2, 5, 20, 60};
  const std::uint64_t confirm[] = {0, 1, 3, 10, std::numeric_limits<std::uint64_t>::max()};
  // A volume cannot exceed its mean by more than the window length, 60 at most, so 1e9 yields no
  // hits at all, while 0.5 is met by ordinary bars.
  const double spikes[] = {0.5, 1.2, 2.0, 1e9};
  const double thresholds[] = {-1.0, 0.0, 15.0, 20.0, 40.0};
  // The generator is shared with the series, so adding, removing or reordering a draw changes
  // every later round.
  c.min_history = pick(min_history);
  c.vol_ma_window = pick(windows);
  c.ma_fast_window = pick(windows);
  c.ma_slow_window = pick(windows);
  c.confirm_window = pick(confirm);
  c.major_spike_ratio = pick(spikes);
  c.score_threshold = pick(thresholds);
  return c;
}

TEST(LinearAnalysis, ScoresMatchThePlainLookBacksBitForBit) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const auto bars = random_series(rng, std::uniform_int_distribution<std::size_t>(0, 300)(rng));
    // Round 0 runs the default configuration, so the settings in normal use are covered whatever
    // the draws bring.
    const EngineConfig config = round == 0 ? EngineConfig{} : random_config(rng);
    const SeriesColumns c = build_series_columns(bars, config);
    for (std::size_t i = 0; i <= bars.size(); ++i) { // one past the end too
      // Both scorers read the same columns, so this compares the look-backs and the total; an
      // error in the averages themselves would show on both sides and pass.
      const PreVolumeScore got = build_pre_volume_score(c, i, config);
      const PreVolumeScore want = reference_score(c, i, config);
      ASSERT_EQ(got.reasons, want.reasons) << "round " << round << ", bar " << i;
      ASSERT_TRUE(same_bits(got.score, want.score)) << "round " << round << ", bar " << i;
      ASSERT_TRUE(same_bits(got.vol_ratio, want.vol_ratio)) << "round " << round << ", bar " << i;
    }
  }
}

TEST(LinearAnalysis, SignalsAndBacktestMatchThePlainWindowsBitForBit) {
  std::mt19937_64 rng(7);
  std::size_t hits = 0;
  std::size_t misses = 0;
  for (int round = 0; round < 300; ++round) {
    const auto bars = random_series(rng, std::uniform_int_distribution<std::size_t>(0, 300)(rng));
    EngineConfig config = round == 0 ? EngineConfig{} : random_config(rng);
    const auto got = detect_signals(bars, config);
    const auto want = reference_signals(bars, config);
    // Fatal, because the loop indexes both lists with the same k.
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(k));
      EXPECT_EQ(got[k].date, want[k].date);
      EXPECT_EQ(got[k].index, want[k].index);
      EXPECT_TRUE(same_bits(got[k].close, want[k].close));
      EXPECT_TRUE(same_bits(got[k].score, want[k].score));
      EXPECT_TRUE(same_bits(got[k].vol_ratio, want[k].vol_ratio));
      EXPECT_EQ(got[k].level, want[k].level);
      EXPECT_EQ(got[k].level_label, want[k].level_label);
      EXPECT_EQ(got[k].reasons, want[k].reasons);
      EXPECT_EQ(got[k].hit, want[k].hit);
      EXPECT_EQ(got[k].hit_date, want[k].hit_date);
      (got[k].hit ? hits : misses) += 1;
    }
  }
  // The random cases reach both outcomes of the backtest, many times over.
  EXPECT_GT(hits, 1000u);
  // Without these floors the test could pass with one outcome hardly compared.
  EXPECT_GT(misses, 1000u);
}

} // namespace
} // namespace vornitel::engine
