// Pre-volume score: hand-checked component rows on flat series, guards, rounding, and the
// trailing property that lets a series be scored from columns computed once.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daily_bars.h"
#include "engine/config.h"
#include "engine/pre_volume.h"

namespace vornitel::engine {
namespace {

using models::OHLCV;
using testing::flat_bars;

// The rise of the slow average and the distance to the window high add points without giving a
// reason, so they have no constant here.
const std::string A = REASON_RISING_VOLUME;
const std::string B = REASON_WARNING_RATIO;
const std::string C = REASON_AFTER_SHRINK;
const std::string D = REASON_ABOVE_AVERAGES;
const std::string F = REASON_CLOSE_NEAR_HIGH;
const std::string H = REASON_REPEATED_SURGES;

using testing::quiet_series;

// There is no bounds check: from plus the number of volumes must stay within the series. The
// callers end at bar 59, so the scored bar keeps its volume.
void set_volumes(std::vector<OHLCV>& bars, std::size_t from, const std::vector<double>& volumes) {
  for (std::size_t k = 0; k < volumes.size(); ++k) {
    bars[from + k].volume = volumes[k];
  }
}

// Closes 100, 101, 102, ... with high = low = close; the high of bar n-6 is raised to keep G out.
std::vector<OHLCV> rising_closes(std::size_t n) {
  auto bars = flat_bars(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double c = 100.0 + static_cast<double>(k);
    bars[k].open = bars[k].high = bars[k].low = bars[k].close = c;
  }
  // Needs at least six bars. The raised high lies five bars before the newest, inside the 21-bar
  // window, so close / high is about 0.16, far below the 0.97 where points begin.
  bars[n - 6].high = 1000;
  return bars;
}

// The series of the table below, each scored at its newest bar (bar 60 unless said). Ratios
// are v[60] / mean(v[41..60]); each volume mix was chosen so that the mean is exact.
std::vector<OHLCV> baseline() { return quiet_series(); }
// Every close equals the window high, so the quotient is 1 and (1 - 0.97) / 0.08 = 0.375 of 6
// points adds 2.25 to the 10.
std::vector<OHLCV> no_raised_high() { return flat_bars(61); }
std::vector<OHLCV> rising_volume() { return testing::rising_volume_series(); }
std::vector<OHLCV> one_step_rise() {
  auto b = quiet_series();
  b[60].volume = 120; // 100, 100, 120
  return b;
}
std::vector<OHLCV> ratio_0_95() {
  // (19 * 381 + 361) / 20 = 380 exactly, and 361 / 380 rounds to the same double as the literal
  // 0.95, so the row really tests the inclusive lower bound.
  auto b = quiet_series(61, 381);
  b[60].volume = 361; // mean 380
  return b;
}
std::vector<OHLCV> ratio_1_75() {
  // (19 * 73 + 133) / 20 = 76, and 133 / 76 is 1.75 with no rounding, right on the upper bound.
  auto b = quiet_series(61, 73);
  b[60].volume = 133; // mean 76
  return b;
}
std::vector<OHLCV> ratio_1_76() {
  auto b = quiet_series(61, 114);
  b[60].volume = 209; // mean 118.75
  return b;
}
std::vector<OHLCV> six_quiet() {
  auto b = quiet_series();
  // Six quiet bars among the ten before bar 60 give (6 - 5) * 0.25 = 0.25 and 4 points. Bar 60
  // rises from 50 to 100 but bar 59 did not rise, so the two-day rise stays out.
  set_volumes(b, 54, {50, 50, 50, 50, 50, 50}); // mean at 60: (14 * 100 + 6 * 50) / 20 = 85
  return b;
}
std::vector<OHLCV> seven_quiet() {
  auto b = quiet_series();
  set_volumes(b, 53, {50, 50, 50, 50, 50, 50, 50}); // mean at 60: 82.5
  return b;
}
std::vector<OHLCV> ten_quiet() {
  auto b = quiet_series();
  // These fill the whole look-back from bar 50 to 59. The count of 10 would give 1.25 and is
  // clamped to 1, so the part stops at 16 points.
  set_volumes(b, 50, {50, 50, 50, 50, 50, 50, 50, 50, 50, 50}); // mean at 60: 75
  return b;
}
std::vector<OHLCV> one_mild_surge() {
  auto b = quiet_series();
  // Bar 50 lies in the 15-bar look-back, which starts at bar 45, and its ratio is within 1.3 to
  // 2.0, so it counts as one surge and earns half of 6 points.
  b[50].volume = 150; // ratio 150 / 102.5 = 1.46 there; 100 / 102.5 at bar 60
  return b;
}
std::vector<OHLCV> two_mild_surges() {
  auto b = quiet_series();
  b[50].volume = 150;
  b[55].volume = 150; // ratio 150 / 105 there; 100 / 105 = 0.952 at bar 60
  return b;
}
std::vector<OHLCV> strong_surge() {
  auto b = quiet_series();
  // The spike lifts the mean to 110, so bar 60 drops out of the warning zone. The ordinary bars
  // are still not quiet, since 100 is not below 0.9 * 110 = 99, and the total is 0.
  b[50].volume = 300; // ratio 2.73 there; 100 / 110 = 0.91 at bar 60
  return b;
}
std::vector<OHLCV> close_at_0_65() {
  auto b = quiet_series();
  // 12 * 0.65 = 7.8 points come on top of the 10. The reason has an inclusive limit at 0.65, while
  // the points grow smoothly below it: 0.64 still earns 7.68.
  b[60].low = 3.5; // close 10: 6.5 of a range of 10
  b[60].high = 13.5;
  return b;
}
std::vector<OHLCV> close_at_0_64() {
  auto b = quiet_series();
  b[60].low = 3.6;
  b[60].high = 13.6;
  return b;
}
std::vector<OHLCV> tie_total() { return testing::rising_volume_near_high_series(); }
std::vector<OHLCV> ratio_1_2349() {
  auto b = quiet_series(61, 18765100);
  // (19 * 18765100 + 23463100) / 20 = 19000000, which makes the raw ratio 1.2349. Rounding through
  // three decimals first would give 1.235 and then 1.24, so the expected 1.23 proves a single
  // rounding.
  b[60].volume = 23463100; // mean 19000000
  return b;
}
std::vector<OHLCV> ratio_1_125() {
  auto b = quiet_series(61, 151);
  // 171 / 152 = 1.125 is exact in binary, so this is a true tie and tells half away from zero
  // (1.13) from half to even (1.12).
  b[60].volume = 171; // mean 152
  return b;
}
// With a mean of 0 the ratio is set to 0, outside the warning zone, and no bar counts as quiet
// because 0 is not below 0.9 * 0.
std::vector<OHLCV> zero_volumes() { return quiet_series(61, 0); }
// The number in the name is the newest index, so the series is one bar longer. The 60-bar slow
// average first exists at bar 59, which makes bar 62 the first that can look three bars back and
// earn the extra 8 points.
std::vector<OHLCV> rising_closes_60() { return rising_closes(61); }
std::vector<OHLCV> rising_closes_61() { return rising_closes(62); }
std::vector<OHLCV> rising_closes_62() { return rising_closes(63); }

struct Row {
  const char* what;
  // A plain function pointer: each row builds its own series when it runs, so no row can alter the
  // bars of another.
  std::vector<OHLCV> (*make)();
  double score;
  double vol_ratio;
  std::vector<std::string> reasons;
};

TEST(PreVolumeScore, ComponentsOnHandCheckedSeries) {
  const Row rows[] = {
      {"quiet baseline: only the warning zone",            baseline,         10,    1,    {B}      },
      {"close at the window high: 6 * 0.375 more",         no_raised_high,   12.25, 1,    {B}      },
      {"volume rising two days",                           rising_volume,    32,    1.18, {A, B}   },
      {"rising volume needs two strict steps",             one_step_rise,    10,    1.19, {B}      },
      {"ratio exactly 0.95 is in the zone",                ratio_0_95,       10,    0.95, {B}      },
      {"ratio exactly 1.75 is in the zone",                ratio_1_75,       10,    1.75, {B}      },
      {"ratio 1.76 is not",                                ratio_1_76,       0,     1.76, {}       },
      {"six quiet bars: f = 0.25, 4 points, no reason",    six_quiet,        14,    1.18, {B}      },
      {"seven quiet bars: f = 0.5 and the reason",         seven_quiet,      18,    1.21, {B, C}   },
      {"ten quiet bars: f = 1",                            ten_quiet,        26,    1.33, {B, C}   },
      {"one mild surge: h = 0.5, 3 points, no reason",     one_mild_surge,   13,    0.98, {B}      },
      {"two mild surges: h = 1 and the reason",            two_mild_surges,  16,    0.95, {B, H}   },
      {"a surge above ratio 2 is not mild",                strong_surge,     0,     0.91, {}       },
      {"close at exactly 0.65 of the range",               close_at_0_65,    17.8,  1,    {B, F}   },
      {"close at 0.64: points but no reason",              close_at_0_64,    17.68, 1,    {B}      },
      {"raw total 42.125 rounds half away to 42.13",       tie_total,        42.13, 1.18, {A, B, F}},
      {"raw ratio 1.2349 rounds to 1.23",                  ratio_1_2349,     10,    1.23, {B}      },
      {"raw ratio 1.125 rounds half away to 1.13",         ratio_1_125,      10,    1.13, {B}      },
      {"zero mean gives ratio 0",                          zero_volumes,     0,     0,    {}       },
      {"bar 60: above both averages, slow[57] not formed", rising_closes_60, 30,    1,    {B, D}   },
      {"bar 61: slow[58] still not formed",                rising_closes_61, 30,    1,    {B, D}   },
      {"bar 62: slow average above bar 59's",              rising_closes_62, 38,    1,    {B, D}   },
  };
  const EngineConfig config;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto bars = r.make();
    const PreVolumeScore s = build_pre_volume_score(bars, bars.size() - 1, config);
    // Exact equality is intended: scores are rounded to two decimals, and a tolerance would hide a
    // wrong rounding of the ties.
    EXPECT_EQ(s.score, r.score);
    EXPECT_EQ(s.vol_ratio, r.vol_ratio);
    EXPECT_EQ(s.reasons, r.reasons);
  }
}

TEST(PreVolumeScore, Guards) {
  const auto bars = quiet_series(61);
  const EngineConfig config;
  struct GuardRow {
    const char* what;
    std::size_t index;
    EngineConfig config;
    std::string reason;
  };
  // A window of 100 cannot form in 61 bars, so index 60 passes the history guard and stops at the
  // averages. One configuration leaves the slow average unformed, the other the volume mean.
  EngineConfig long_slow;
  long_slow.ma_slow_window = 100;
  EngineConfig long_volume;
  long_volume.vol_ma_window = 100;
  const GuardRow rows[] = {
      {"index 59 is below min_history",          59, config,      GUARD_SHORT_HISTORY},
      {"index 0",                                0,  config,      GUARD_SHORT_HISTORY},
      {"an index past the end is not read",      61, config,      GUARD_SHORT_HISTORY},
      {"slow average not formed at the index",   60, long_slow,   GUARD_NO_AVERAGES  },
      {"volume average not formed at the index", 60, long_volume, GUARD_NO_AVERAGES  },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const PreVolumeScore s = build_pre_volume_score(bars, r.index, r.config);
    // A guard returns its reason alone, with both numbers zero, so no partly computed part of the
    // score leaks out.
    EXPECT_EQ(s.reasons, std::vector<std::string>{r.reason});
    EXPECT_EQ(s.score, 0.0);
    EXPECT_EQ(s.vol_ratio, 0.0);
  }
  // Index 60 of exactly 61 bars is scored normally.
  EXPECT_EQ(build_pre_volume_score(bars, 60, config).score, 10.0);
}

// A deterministic, bumpy series: prices wander, volumes swing, some days are flat.
std::vector<OHLCV> wandering_series(std::size_t n) {
  std::vector<OHLCV> bars;
  std::uint64_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps by definition, so the overflow is well defined. The shift uses the
    // high bits because the low bits of such a generator repeat with short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((state >> 33) % 1000) / 1000.0;
  };
  double close = 20;
  for (std::size_t k = 0; k < n; ++k) {
    close = std::fmax(1.0, close * (0.95 + 0.1 * next()));
    const double low = close * (1 - 0.03 * next());
    const double high = close * (1 + 0.03 * next());
    // Every 17th bar, from bar 0 on, has no volume and also skips two draws, so changing the
    // interval changes all the prices after it.
    const double volume = k % 17 == 0 ? 0 : 1000 + 3000 * next() * next();
    bars.push_back(OHLCV{testing::day_name(k), close, high, low, close, volume});
  }
  return bars;
}

TEST(PreVolumeScore, BarScoredInLongSeriesEqualsNewestBarOfCutSeries) {
  const auto bars = wandering_series(200);
  const EngineConfig config;
  const SeriesColumns columns = build_series_columns(bars, config);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    // The end of the range is exclusive, so i + 1 keeps bar i as the newest of the cut.
    const std::vector<OHLCV> cut(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(i + 1));
    // The cut series holds no later bars, so a scorer that looked ahead would disagree with the
    // full series. Of the 200 indexes, 60 to 199 get past the history guard; the earlier ones
    // compare the guard's result.
    const PreVolumeScore from_cut = build_pre_volume_score(cut, i, config);
    const PreVolumeScore from_full = build_pre_volume_score(bars, i, config);
    const PreVolumeScore from_columns = build_pre_volume_score(columns, i, config);
    // Bit for bit: the columns are only a cache of the same sums.
    EXPECT_EQ(from_cut.score, from_full.score);
    EXPECT_EQ(from_cut.vol_ratio, from_full.vol_ratio);
    EXPECT_EQ(from_cut.reasons, from_full.reasons);
    // Holds the overload that takes columns to the one that takes bars, so scoring a whole series
    // from one set of columns gives what separate calls would.
    EXPECT_EQ(from_columns.score, from_full.score);
    EXPECT_EQ(from_columns.vol_ratio, from_full.vol_ratio);
    EXPECT_EQ(from_columns.reasons, from_full.reasons);
  }
}

} // namespace
} // namespace vornitel::engine
