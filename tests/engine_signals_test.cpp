// Moving average, configuration resolution, alert levels and signal detection.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daily_bars.h"
#include "engine/config.h"
#include "engine/pre_volume.h"
#include "engine/signals.h"

namespace vornitel::engine {
namespace {

using testing::bars_from_volumes;
using Means = std::vector<std::optional<double>>;

// Tables of literal inputs and hand-computed results pin down four steps that build on each other:
// the trailing mean, the resolved configuration, the level read from a volume ratio, and the
// signals that combine them. Rows run in a loop under SCOPED_TRACE, so a failure names its row.
// The detection tests fill in an EngineConfig directly, and most set the score threshold to 0 so
// that every bar yields a signal and signal positions equal bar positions. Exact equality is used
// where the arithmetic allows it, and a tolerance only for the long mean.
TEST(RollingMean, WindowAgainstSeriesLength) {
  const std::vector<double> five = {1, 2, 3, 4, 5};
  struct Row {
    const char* what;
    std::vector<double> values;
    std::size_t window;
    Means expected;
  };
  // Means(5) is five empty optionals: a window of 0 or one longer than the series still gives one
  // entry per value. With window 2, index 0 is empty and index 1 is (1 + 2) / 2 = 1.5.
  const Row rows[] = {
      {"window equal to the length",    five, 5, {{}, {}, {}, {}, 3.0}    },
      {"window longer than the series", five, 6, Means(5)                 },
      {"window 0",                      five, 0, Means(5)                 },
      {"window 2",                      five, 2, {{}, 1.5, 2.5, 3.5, 4.5} },
      {"window 1 copies the values",    five, 1, {1.0, 2.0, 3.0, 4.0, 5.0}},
      {"empty series",                  {},   3, {}                       },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(rolling_mean(r.values, r.window), r.expected);
  }
}

TEST(RollingMean, RunningSumStaysCloseToPlainWindowSums) {
  std::vector<double> values;
  for (int k = 0; k < 300; ++k) {
    // The sine swings the values between roughly 3 and 2000, so large amounts enter and leave the
    // window and rounding errors get a chance to build up over 300 steps.
    values.push_back(1000.0 + 997.3 * std::sin(k * 0.7) + 0.01 * k);
  }
  const std::size_t w = 20;
  const Means means = rolling_mean(values, w);
  ASSERT_EQ(means.size(), values.size());
  for (std::size_t t = 0; t < values.size(); ++t) {
    SCOPED_TRACE(t);
    // The first full window of 20 ends at index 19. Skipping the earlier ones also keeps the
    // unsigned t + 1 - w below from wrapping.
    if (t + 1 < w) {
      EXPECT_FALSE(means[t].has_value());
      continue;
    }
    double plain = 0;
    for (std::size_t k = t + 1 - w; k <= t; ++k) {
      plain += values[k];
    }
    ASSERT_TRUE(means[t].has_value());
    // A sum carried along from bar to bar rounds differently from one added up afresh, so the two
    // agree only within a tolerance.
    EXPECT_NEAR(*means[t], plain / static_cast<double>(w), 1e-9);
  }
}

TEST(ResolveConfig, PresetsOverrideThresholdsButNotTheConfirmWindow) {
  const StrategyOverrides none;
  // The fields are, in order, preset, score threshold, major spike ratio, confirm window and the
  // three levels. Empty braces mean "not given", which differs from zero: strict_10 leaves the
  // confirm window out and gets 3, while unchecked passes 0 and keeps 0.
  const StrategyOverrides explicit_all{{}, 10.0, 1.7, 5, 1.1, 1.2, 1.3};
  const StrategyOverrides strict_10{"strict", 10.0, {}, {}, {}, {}, {}};
  // Each value differs from what the loose preset supplies, so an explicit value leaking through
  // would show; only the 7 is expected back.
  const StrategyOverrides loose_all{"loose", 99.0, 9.0, 7, 9.0, 9.0, 9.0};
  const StrategyOverrides balanced_5{"balanced", 5.0, {}, {}, {}, {}, {}};
  const StrategyOverrides capitalised_10{"Strict", 10.0, {}, {}, {}, {}, {}};
  const StrategyOverrides empty_10{"", 10.0, {}, {}, {}, {}, {}};
  const StrategyOverrides unchecked{{}, -5.0, 0.0, 0, 9.0, 1.0, 0.5};
  struct Row {
    const char* what;
    StrategyOverrides in;
    double score_threshold;
    double major_spike_ratio;
    std::uint64_t confirm_window;
    double l1, l2, l3;
  };
  const Row rows[] = {
      {"defaults",                               none,           20.0, 1.2, 3, 1.5, 2.0, 3.0},
      {"explicit values, no preset",             explicit_all,   10.0, 1.7, 5, 1.1, 1.2, 1.3},
      {"strict wins over an explicit threshold", strict_10,      30.0, 1.5, 3, 2.0, 2.8, 4.0},
      {"loose row; the confirm window survives", loose_all,      15.0, 1.1, 7, 1.3, 1.8, 2.5},
      {"balanced equals the defaults",           balanced_5,     20.0, 1.2, 3, 1.5, 2.0, 3.0},
      {"names are case-sensitive",               capitalised_10, 10.0, 1.2, 3, 1.5, 2.0, 3.0},
      {"empty name changes nothing",             empty_10,       10.0, 1.2, 3, 1.5, 2.0, 3.0},
      {"no clamping or ordering",                unchecked,      -5.0, 0.0, 0, 9.0, 1.0, 0.5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const EngineConfig c = resolve_config(r.in);
    // The name is kept as given even when it matches no preset, as with "Strict".
    EXPECT_EQ(c.preset, r.in.preset);
    EXPECT_EQ(c.score_threshold, r.score_threshold);
    EXPECT_EQ(c.major_spike_ratio, r.major_spike_ratio);
    EXPECT_EQ(c.confirm_window, r.confirm_window);
    EXPECT_EQ(c.level_l1, r.l1);
    EXPECT_EQ(c.level_l2, r.l2);
    EXPECT_EQ(c.level_l3, r.l3);
    // No override reaches these four, so they are the same for every row, presets included.
    EXPECT_EQ(c.vol_ma_window, 20u);
    EXPECT_EQ(c.ma_fast_window, 20u);
    EXPECT_EQ(c.ma_slow_window, 60u);
    EXPECT_EQ(c.min_history, 60u);
  }
}

TEST(AlertLevel, FirstThresholdReachedFromTheTop) {
  const EngineConfig defaults;
  EngineConfig unordered; // the order of the tests decides, not the order of the values
  // With L3 at 3 and L2 at 2, a ratio of 4 stops at L3 although it is below L1's 5, and 2.5 fails
  // L3 but reaches L2.
  unordered.level_l1 = 5.0;
  unordered.level_l2 = 2.0;
  unordered.level_l3 = 3.0;
  struct Row {
    double ratio;
    // Held by reference, so both configurations must outlive the rows.
    const EngineConfig& config;
    std::string level;
    std::string label;
  };
  // NaN compares false with every threshold and so falls through to NONE.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {1.49, defaults,  "NONE", ""            },
      {1.5,  defaults,  "L1",   "温和放量"},
      {2.0,  defaults,  "L2",   "明显放量"},
      {2.99, defaults,  "L2",   "明显放量"},
      {3.0,  defaults,  "L3",   "爆量"      },
      {1e9,  defaults,  "L3",   "爆量"      },
      {nan,  defaults,  "NONE", ""            },
      {-1.0, defaults,  "NONE", ""            },
      {4.0,  unordered, "L3",   "爆量"      },
      {2.5,  unordered, "L2",   "明显放量"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ratio);
    const std::string level = get_alert_level(r.ratio, r.config);
    EXPECT_EQ(level, r.level);
    EXPECT_EQ(get_level_label(level), r.label);
  }
}

TEST(AlertLevel, LabelOnlyForTheThreeExactLevels) {
  EXPECT_EQ(get_level_label("L1"), "温和放量");
  EXPECT_EQ(get_level_label("L2"), "明显放量");
  EXPECT_EQ(get_level_label("L3"), "爆量");
  // Near misses in case, length and trailing space show that the text is matched whole, without
  // trimming or folding.
  for (const char* other : {"NONE", "", "l1", "L4", "L1 ", "L"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(get_level_label(other), "");
  }
}

// With threshold 0 every bar is a signal, so the hit column shows the confirmation rule alone.
std::string hit_indices(const std::vector<models::Signal>& signals) {
  std::string out;
  for (const auto& s : signals) {
    if (s.hit) {
      out += (out.empty() ? "" : ",") + std::to_string(s.index);
    }
  }
  return out;
}

// A signal at bar i hits when one of the next confirm_window bars has a volume at least 1.2 times
// its own 20-bar mean. With the spike at 25 and window 3, bars 22 to 24 can see it; the spike's
// own bar looks only at later ones.
TEST(DetectSignals, ConfirmationWindow) {
  // 30 bars of one base volume with one spike. A spike of 300 on base 100 at bar j has a
  // 20-bar mean of 110 there (ratio 2.73); bars before 19 have no mean and never confirm.
  struct Row {
    const char* what;
    std::size_t spike_bar;
    double spike;
    double base;
    std::uint64_t confirm_window;
    std::string hits; // indices of the signals that hit
  };
  // Adding this to a bar index would wrap around, so the row using it checks that the search still
  // ends at the last bar.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // For base 47 and spike 57 the mean is (19 * 47 + 57) / 20 = 47.5 and equality confirms; 56.9
  // gives about 1.198 and does not.
  const Row rows[] = {
      {"window 3: the three bars before",           25, 300,  100, 3,    "22,23,24"},
      {"window 1: the bar before",                  25, 300,  100, 1,    "24"      },
      {"window 0: every signal misses",             25, 300,  100, 0,    ""        },
      {"huge window: every earlier bar",            25, 300,  100, huge,
       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24"          },
      {"spike on the newest bar, which never hits", 29, 300,  100, 3,    "26,27,28"},
      {"spike before the first full mean",          10, 300,  100, 3,    ""        },
      {"ratio exactly 1.2 (57 / 47.5)",             25, 57,   47,  1,    "24"      },
      {"ratio just below 1.2",                      25, 56.9, 47,  1,    ""        },
      {"zero mean gives ratio 0",                   25, 0,    0,   3,    ""        },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<double> volumes(30, r.base);
    volumes[r.spike_bar] = r.spike;
    const auto bars = bars_from_volumes(volumes);
    EngineConfig config;
    config.score_threshold = 0;
    config.confirm_window = r.confirm_window;
    const auto signals = detect_signals(bars, config);
    ASSERT_EQ(signals.size(), bars.size());
    EXPECT_EQ(hit_indices(signals), r.hits);
    for (const auto& s : signals) {
      // The date is present exactly when the signal hit.
      EXPECT_EQ(s.hit_date.has_value(), s.hit);
    }
  }
}

TEST(DetectSignals, HitDateIsTheFirstConfirmingBar) {
  std::vector<double> v(30, 100);
  v[24] = 300;
  // Bar 26 has a mean of (18 * 100 + 300 + 400) / 20 = 125 and a ratio of 3.2, so it confirms even
  // with the earlier spike in its window.
  v[26] = 400;
  EngineConfig config;
  config.score_threshold = 0;
  const auto signals = detect_signals(bars_from_volumes(v), config);
  EXPECT_EQ(signals[23].hit_date, std::optional<std::string>("d24"));
  // Bar 24 does not confirm itself, and bar 25 reaches only 100 / 110, so the search goes on to
  // bar 26. Signal 23 sees both spikes and takes the nearer.
  EXPECT_EQ(signals[24].hit_date, std::optional<std::string>("d26"));
  EXPECT_EQ(signals[22].hit_date, std::optional<std::string>("d24"));
}

TEST(DetectSignals, ShortSeriesAndThresholdZero) {
  const auto bars = testing::flat_bars(60);
  const EngineConfig defaults;
  // Every bar scores 0 here, below the default threshold of 20.
  EXPECT_TRUE(detect_signals(bars, defaults).empty());
  EXPECT_TRUE(detect_signals({}, defaults).empty());

  EngineConfig zero;
  zero.score_threshold = 0;
  const auto all = detect_signals(bars, zero);
  ASSERT_EQ(all.size(), 60u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].index, i);
    EXPECT_EQ(all[i].date, bars[i].date);
    // Even bar 59 has fewer than the 60 earlier bars required, so the guard is the only reason and
    // no ratio is graded.
    EXPECT_EQ(all[i].reasons, std::vector<std::string>{GUARD_SHORT_HISTORY});
    EXPECT_EQ(all[i].score, 0.0);
    EXPECT_EQ(all[i].level, "NONE");
    EXPECT_EQ(all[i].level_label, "");
  }
}

TEST(DetectSignals, SignalCarriesTheBarsScoreAndLevel) {
  // 61 bars of volume 151 with 171 on bar 60: ratio exactly 1.125, rounded half away to 1.13,
  // score 10 (warning zone only). L1 at 1.13 shows the level is graded from the rounded ratio.
  auto bars = testing::flat_bars(61, 151);
  bars[55].high = 20;
  // The mean becomes (19 * 151 + 171) / 20 = 152, and 171 / 152 = 1.125 is exact in binary, a true
  // half for the rounding.
  bars[60].volume = 171;
  bars[60].close = 10.5;
  bars[60].high = 10.5;
  bars[60].low = 10.5;
  EngineConfig config;
  config.score_threshold = 30; // the bar also sits above both averages: 10 + 20
  config.level_l1 = 1.13;
  const auto signals = detect_signals(bars, config);
  // The 60 bars before it lack history and score 0, leaving bar 60 alone.
  ASSERT_EQ(signals.size(), 1u);
  const auto& s = signals[0];
  EXPECT_EQ(s.index, 60u);
  EXPECT_EQ(s.date, "d60");
  EXPECT_EQ(s.close, 10.5);
  EXPECT_EQ(s.score, 30.0); // equal to the threshold: still a signal
  EXPECT_EQ(s.vol_ratio, 1.13);
  EXPECT_EQ(s.level, "L1");
  EXPECT_EQ(s.level_label, "温和放量");
  // The order of the reasons counts too. The outer parentheses keep the macro from splitting the
  // list at its comma.
  EXPECT_EQ(s.reasons, (std::vector<std::string>{REASON_WARNING_RATIO, REASON_ABOVE_AVERAGES}));
  // This is the newest bar, so nothing later can confirm it.
  EXPECT_FALSE(s.hit);
  EXPECT_FALSE(s.hit_date.has_value());
}

} // namespace
} // namespace vornitel::engine
