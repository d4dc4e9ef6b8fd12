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

const std::string A = REASON_RISING_VOLUME;
const std::string B = REASON_WARNING_RATIO;
const std::string C = REASON_AFTER_SHRINK;
const std::string D = REASON_ABOVE_AVERAGES;
const std::string F = REASON_CLOSE_NEAR_HIGH;
const std::string H = REASON_REPEATED_SURGES;

// 61 flat bars (volume 100, every price 10) scored at bar 60. Bar 55 gets a high of 20 so the
// close sits at half the recent high and component G gives nothing. What is left is ratio 1
// (component B, 10 points) and a flat bar whose close equals its low (F = 0).
std::vector<OHLCV> quiet_series(std::size_t n = 61, double volume = 100) {
  auto bars = flat_bars(n, volume);
  bars[n - 6].high = 20;
  return bars;
}

void set_volumes(std::vector<OHLCV>& bars, std::size_t from, const std::vector<double>& volumes) {
  for (std::size_t k = 0; k < volumes.size(); ++k) {
    bars[from + k].volume = volumes[k];
  }
}

// Closes 100, 101, 102, ... with high = low = close; the high of bar n-6 is raised to keep G out.
std::vector<OHLCV> rising_series(std::size_t n) {
  auto bars = flat_bars(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double c = 100.0 + static_cast<double>(k);
    bars[k].open = bars[k].high = bars[k].low = bars[k].close = c;
  }
  bars[n - 6].high = 1000;
  return bars;
}

struct Row {
  const char* what;
  std::function<std::vector<OHLCV>()> make;
  double score;
  double vol_ratio;
  std::vector<std::string> reasons;
};

TEST(PreVolumeScore, ComponentsOnHandCheckedSeries) {
  // Ratios below are v[60] / mean(v[41..60]); each volume mix was chosen so the mean is exact.
  const Row rows[] = {
      {"quiet baseline: only the warning zone",                                      [] { return quiet_series(); },      10,    1, {B}      },
      {"no raised high: close at the window high gives 6 * 0.375",
       [] { return flat_bars(61); },
       12.25,                                                                                                                   1,
       {B}                                                                                                                                  },
      {"volume rising two days (100, 110, 120)",
       [] {
         auto b = quiet_series();
         set_volumes(b, 58, {100, 110, 120});
         return b;
       },                                                                                                                32,
       1.18,                                                                                                                       {A, B}   },
      {"rising volume needs two strict steps (100, 100, 120)",
       [] {
         auto b = quiet_series();
         b[60].volume = 120;
         return b;
       },                                                                                                                10,
       1.19,                                                                                                                       {B}      },
      {"ratio exactly 0.95 (361 against 380)",
       [] {
         auto b = quiet_series(61, 381);
         b[60].volume = 361;
         return b;
       },                                                                                                                10,
       0.95,                                                                                                                       {B}      },
      {"ratio exactly 1.75 (133 against 76)",
       [] {
         auto b = quiet_series(61, 73);
         b[60].volume = 133;
         return b;
       },                                                                                                                10,
       1.75,                                                                                                                       {B}      },
      {"ratio 1.76 (209 against 118.75) is outside the zone",
       [] {
         auto b = quiet_series(61, 114);
         b[60].volume = 209;
         return b;
       },                                                                                                                0,
       1.76,                                                                                                                       {}       },
      {"six quiet bars: f = 0.25, 4 points, no reason",
       [] {
         auto b = quiet_series();
         set_volumes(b, 54, {50, 50, 50, 50, 50, 50});
         return b;
       },                                                                                                                14,
       1.18,                                                                                                                       {B}      }, // 100 / ((14 * 100 + 6 * 50) / 20)
      {"seven quiet bars: f = 0.5 and the reason",
       [] {
         auto b = quiet_series();
         set_volumes(b, 53, {50, 50, 50, 50, 50, 50, 50});
         return b;
       },                                                                                                                18,
       1.21,                                                                                                                       {B, C}   }, // 100 / 82.5
      {"ten quiet bars: f = 1",
       [] {
         auto b = quiet_series();
         set_volumes(b, 50, {50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
         return b;
       },                                                                                                                26,
       1.33,                                                                                                                       {B, C}   },
      {"one mild surge (ratio 1.46): h = 0.5, 3 points, no reason",
       [] {
         auto b = quiet_series();
         b[50].volume = 150;
         return b;
       },                                                                                                                13,
       0.98,                                                                                                                       {B}      },
      {"two mild surges: h = 1 and the reason",
       [] {
         auto b = quiet_series();
         b[50].volume = 150;
         b[55].volume = 150;
         return b;
       },                                                                                                                16,
       0.95,                                                                                                                       {B, H}   },
      {"a surge with ratio above 2 is not mild, and lifts the mean out of the zone",
       [] {
         auto b = quiet_series();
         b[50].volume = 300;
         return b;
       },                                                                                                                0,
       0.91,                                                                                                                       {}       },
      {"close at exactly 0.65 of the range (6.5 of 10)",
       [] {
         auto b = quiet_series();
         b[60].low = 3.5;
         b[60].high = 13.5;
         return b;
       },                                                                                                                17.8,
       1,                                                                                                                          {B, F}   },
      {"close at 0.64 of the range: points but no reason",
       [] {
         auto b = quiet_series();
         b[60].low = 3.6;
         b[60].high = 13.6;
         return b;
       },                                                                                                                17.68,
       1,                                                                                                                          {B}      },
      {"raw total 42.125 (32 + 12 * 27/32) rounds half away to 42.13",
       [] {
         auto b = quiet_series();
         set_volumes(b, 58, {100, 110, 120});
         b[60].low = 6.625;
         b[60].high = 10.625;
         return b;
       },                                                                                                                42.13,
       1.18,                                                                                                                       {A, B, F}},
      {"raw ratio 1.2349 rounds to 1.23",
       [] {
         auto b = quiet_series(61, 18765100);
         b[60].volume = 23463100;
         return b;
       },                                                                                                                10,
       1.23,                                                                                                                       {B}      },
      {"raw ratio exactly 1.125 (171 against 152) rounds half away to 1.13",
       [] {
         auto b = quiet_series(61, 151);
         b[60].volume = 171;
         return b;
       },                                                                                                                10,
       1.13,                                                                                                                       {B}      },
      {"zero volumes: mean below 1e-8 gives ratio 0",                                [] { return quiet_series(61, 0); }, 0,     0, {}       },
      {"rising closes at bar 60: above both averages, slow[57] not formed yet",
       [] { return rising_series(61); },
       30,                                                                                                                      1,
       {B, D}                                                                                                                               },
      {"rising closes at bar 61: slow[58] still not formed",
       [] { return rising_series(62); },
       30,                                                                                                                      1,
       {B, D}                                                                                                                               },
      {"rising closes at bar 62: the slow average has risen since bar 59",
       [] { return rising_series(63); },
       38,                                                                                                                      1,
       {B, D}                                                                                                                               },
  };
  const EngineConfig config;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto bars = r.make();
    const PreVolumeScore s = build_pre_volume_score(bars, bars.size() - 1, config);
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
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((state >> 33) % 1000) / 1000.0;
  };
  double close = 20;
  for (std::size_t k = 0; k < n; ++k) {
    close = std::fmax(1.0, close * (0.95 + 0.1 * next()));
    const double low = close * (1 - 0.03 * next());
    const double high = close * (1 + 0.03 * next());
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
    const std::vector<OHLCV> cut(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(i + 1));
    const PreVolumeScore from_cut = build_pre_volume_score(cut, i, config);
    const PreVolumeScore from_full = build_pre_volume_score(bars, i, config);
    const PreVolumeScore from_columns = build_pre_volume_score(columns, i, config);
    // Bit for bit: the columns are only a cache of the same sums.
    EXPECT_EQ(from_cut.score, from_full.score);
    EXPECT_EQ(from_cut.vol_ratio, from_full.vol_ratio);
    EXPECT_EQ(from_cut.reasons, from_full.reasons);
    EXPECT_EQ(from_columns.score, from_full.score);
    EXPECT_EQ(from_columns.vol_ratio, from_full.vol_ratio);
    EXPECT_EQ(from_columns.reasons, from_full.reasons);
  }
}

} // namespace
} // namespace vornitel::engine
