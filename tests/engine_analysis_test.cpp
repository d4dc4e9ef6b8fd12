// Assembly of the daily analysis and the ranking of auto-pick candidates, on hand-made bars
// and records.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daily_bars.h"
#include "engine/analysis.h"
#include "engine/auto_pick.h"
#include "engine/config.h"
#include "engine/pre_volume.h"

namespace vornitel::engine {
namespace {

using models::AutoPickItem;
using models::StockItem;

// Sets just the hit flag, which is enough here because the summary's expected values depend on the
// number of signals and on their flags.
models::Signal signal_with(bool hit) {
  models::Signal s;
  s.hit = hit;
  return s;
}

TEST(AnalysisSummary, HitRateInPercentWithTwoDecimals) {
  struct Row {
    std::vector<bool> hits;
    std::uint64_t hit_signals;
    double hit_rate;
  };
  // The empty list pins the case with no divisor to a rate of 0. Otherwise the rate is hits over
  // signals: 2 of 3 is 66.666..., expected as 66.67, and 1 of 8 is 12.5 with nothing to round.
  const Row rows[] = {
      {{},                                                      0, 0    },
      {{true, false, true},                                     2, 66.67},
      {{true, false, false},                                    1, 33.33},
      {{false, false, false, false, false, false, false, true}, 1, 12.5 },
      {{true, true},                                            2, 100  },
      {{false},                                                 0, 0    },
  };
  for (const auto& r : rows) {
    std::vector<models::Signal> signals;
    for (bool hit : r.hits) {
      signals.push_back(signal_with(hit));
    }
    SCOPED_TRACE(signals.size());
    const auto summary = summarize_signals(signals);
    EXPECT_EQ(summary.total_signals, signals.size());
    EXPECT_EQ(summary.hit_signals, r.hit_signals);
    EXPECT_EQ(summary.hit_rate, r.hit_rate);
  }
}

// 40 bars of volume 100 with a spike of 300 at bar 30: with threshold 0 every bar is a
// signal, and bars 27, 28, 29 are hits (confirmed by bar 30).
std::vector<models::OHLCV> spiked_bars() {
  std::vector<double> v(40, 100);
  // The spike is part of its own 20-bar mean: (19 * 100 + 300) / 20 = 110, so its ratio is 300 /
  // 110 = 2.73. A confirmation window starts at the bar after the signal, so bar 30 cannot confirm
  // itself, and a three-bar window reaches it from bars 27, 28 and 29.
  v[30] = 300;
  return testing::bars_from_volumes(v);
}

// Every index of the 40-bar series is below min_history, so each bar gets the guard's score of
// 0.0. A score equal to the threshold counts as a signal, hence 0 admits them all, while a
// threshold above 0 would leave no signals.
EngineConfig every_bar_signals() {
  EngineConfig c;
  c.score_threshold = 0;
  return c;
}

TEST(AnalyzeBars, LatestRecentAndSummary) {
  const auto result = analyze_bars("600519", "贵州茅台", spiked_bars(), every_bar_signals(), 4);
  EXPECT_EQ(result.stock.code, "600519");
  EXPECT_EQ(result.stock.name, "贵州茅台");
  EXPECT_EQ(result.summary.total_signals, 40u);
  EXPECT_EQ(result.summary.hit_signals, 3u);
  // 3 hits of 40 signals make 7.5 percent.
  EXPECT_EQ(result.summary.hit_rate, 7.5);
  // The newest bar is a signal and can never be a hit.
  EXPECT_TRUE(result.latest.triggered);
  EXPECT_EQ(result.latest.date, "d39");
  // The guard's reason travels with the signal into the latest entry, which shows that this bar
  // triggered through the zero threshold and not through a real score.
  EXPECT_EQ(result.latest.reasons, std::vector<std::string>{GUARD_SHORT_HISTORY});
  // Fatal on a mismatch, because the loop below indexes four entries. None of them is a hit: the
  // hits sit at bars 27 to 29, well before bar 36.
  ASSERT_EQ(result.recent.size(), 4u);
  const char* newest_first[] = {"d39", "d38", "d37", "d36"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(result.recent[k].date, newest_first[k]);
    EXPECT_FALSE(result.recent[k].hit);
  }
}

TEST(AnalyzeBars, TopBoundsOnlyTheRecentList) {
  struct Row {
    std::uint64_t top;
    std::size_t recent;
  };
  // The list holds the smaller of top and the 40 signals, so 1000 still gives 40. The summary must
  // be taken before the cut: with top 1 the list holds bar 39 alone, yet the three hits at bars 27
  // to 29 are still counted.
  for (const Row r : {
           Row{0,    0 },
           Row{1,    1 },
           Row{39,   39},
           Row{40,   40},
           Row{1000, 40}
  }) {
    SCOPED_TRACE(r.top);
    const auto result = analyze_bars("1", "", spiked_bars(), every_bar_signals(), r.top);
    EXPECT_EQ(result.recent.size(), r.recent);
    EXPECT_EQ(result.summary.total_signals, 40u);
    EXPECT_EQ(result.summary.hit_signals, 3u);
  }
}

TEST(AnalyzeBars, NoSignalAnywhere) {
  // 60 bars: every index is below min_history, so nothing reaches the default threshold.
  const auto result = analyze_bars("600000", "", testing::flat_bars(60), EngineConfig{}, 10);
  EXPECT_EQ(result.stock.name, "600000"); // empty name falls back to the code
  // Comparing the whole text pins the key order, the form 0.0 for whole doubles and null for the
  // absent direction and changes. The latest entry keeps the newest bar's date even when nothing
  // triggered.
  EXPECT_EQ(models::dump_compact(models::to_json(result)),
            R"({"stock":{"code":"600000","name":"600000"},"latest":{"triggered":false,)"
            R"("date":"d59","score":0.0,"vol_ratio":0.0,"level":"NONE","level_label":"",)"
            R"("direction":null,"change_pct":null,"price_change":null,"drop_from_high":null,)"
            R"("reasons":[]},"summary":{"total_signals":0,"hit_signals":0,"hit_rate":0.0},)"
            R"("recent":[]})");
}

TEST(AnalyzeBars, LatestIsMatchedByDate) {
  // 62 bars; bar 60 scores 32 (rising volume), bar 61 falls back to volume 100 and scores 10.
  // With threshold 30 only bar 60 is a signal.
  auto bars = testing::rising_volume_series(61);
  // Copying bar 60 keeps the prices equal, so volume and date are the differences. The mean at bar
  // 61 is (17 * 100 + 110 + 120 + 100) / 20 = 101.5 and 100 / 101.5 = 0.985 lies in the warning
  // zone, which gives the 10 points.
  bars.push_back(bars.back());
  bars.back().volume = 100;
  bars.back().date = "d61";
  EngineConfig config;
  config.score_threshold = 30;

  const auto plain = analyze_bars("1", "x", bars, config, 10);
  EXPECT_EQ(plain.summary.total_signals, 1u);
  EXPECT_FALSE(plain.latest.triggered);
  EXPECT_EQ(plain.latest.date, "d61");

  // A provider repeating a date: the signal of bar 60 carries the newest bar's date.
  bars[61].date = "d60";
  const auto repeated = analyze_bars("1", "x", bars, config, 10);
  // The newest bar itself still scores 10, below the threshold of 30. It shows as triggered
  // because a signal with its date exists, and the score and ratio reported are those of bar 60:
  // 120 / 101.5 = 1.18.
  EXPECT_TRUE(repeated.latest.triggered);
  EXPECT_EQ(repeated.latest.date, "d60");
  EXPECT_EQ(repeated.latest.score, 32.0);
  EXPECT_EQ(repeated.latest.vol_ratio, 1.18);
}

TEST(AnalyzeBars, PresetsChangeTheSignalCount) {
  // Bars 60, 61, 62 score 10 (warning zone only), 17.8 (plus a close at 0.65 of its range) and
  // 42.13 (volume rising 100, 110, 120 and a close at 27/32 of its range).
  auto bars = testing::quiet_series(63);
  // Bar 61 closes at 10, which is 6.5 of a range of 10, so 12 * 0.65 = 7.8 joins the 10 points.
  // Bar 62 closes 3.375 above its low in a range of 4, so 10 + 22 + 12 * 0.84375 = 42.125, rounded
  // to 42.13.
  bars[61].volume = 110;
  bars[61].low = 3.5;
  bars[61].high = 13.5;
  bars[62].volume = 120;
  bars[62].low = 6.625;
  bars[62].high = 10.625;
  const EngineConfig defaults;
  // These preconditions stop the test if the scores drift, since the signal counts below depend on
  // the preset thresholds falling between them.
  ASSERT_EQ(build_pre_volume_score(bars, 60, defaults).score, 10.0);
  ASSERT_EQ(build_pre_volume_score(bars, 61, defaults).score, 17.8);
  ASSERT_EQ(build_pre_volume_score(bars, 62, defaults).score, 42.13);

  // An explicit threshold of 10 would count all three; the preset's threshold wins, while the
  // explicit confirm window survives.
  struct Row {
    const char* preset;
    std::uint64_t signals;
  };
  // Two signals mean that the loose threshold lies above 10 and at most at 17.8; one means that
  // the strict threshold lies above 17.8 and at most at 42.13. An unknown preset name is not an
  // error: the explicit 10 stays in force and bar 60 counts too.
  for (const Row r : {
           Row{"loose",        2},
           Row{"strict",       1},
           Row{"none of them", 3}
  }) {
    SCOPED_TRACE(r.preset);
    const auto config = resolve_config(StrategyOverrides{r.preset, 10.0, {}, 1, {}, {}, {}});
    EXPECT_EQ(config.confirm_window, 1u);
    EXPECT_EQ(analyze_bars("1", "", bars, config, 10).summary.total_signals, r.signals);
  }
}

// Code and score decide the choice; the other fields are fillers that just have to be present.
AutoPickItem item(const std::string& code, double score) {
  return AutoPickItem{code, "n" + code, score, 1.0, {"r"}, "d"};
}

// Joins the one-letter codes, so a single string comparison checks membership, order and length
// together.
std::string codes(const std::vector<AutoPickItem>& items) {
  std::string out;
  for (const auto& i : items) {
    out += i.code;
  }
  return out;
}

TEST(ChoosePicks, BranchesAndOrder) {
  // NaN fails every ordered comparison. Left in a list being sorted by score, it would break the
  // strict weak ordering that the standard sorts require, so it has to be filtered out before the
  // sort.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<StockItem> market = {
      {"A", "nA"},
      {"B", "nB"},
      {"C", "nC"},
      {"D", "nD"}
  };
  struct Row {
    const char* what;
    std::vector<AutoPickItem> scored;
    std::uint64_t top;
    std::string codes;
  };
  // A and C tie at 30 and must stay in input order behind B, so the cut to two keeps A.
  const std::vector<AutoPickItem> picks_30_45_30 = {item("A", 30), item("B", 45), item("C", 30)};
  // None of these reaches the default threshold, so the positive scores are used instead: C with
  // 12, then A and D tied at 5 in input order. B with 0 is left out.
  const std::vector<AutoPickItem> below = {item("A", 5), item("B", 0), item("C", 12), item("D", 5)};
  const std::vector<AutoPickItem> nothing_positive = {item("A", 0), item("B", nan)};
  // The branches do not mix. With A at 20 and B at 19.99 there is room for eight, yet B is not
  // added as a filler once A has qualified. Placeholders come from the market list and not from
  // the scored one: two scored items and top 3 still give ABC. A top of 0 returns nothing in each
  // branch.
  const Row rows[] = {
      {"picked: stable, highest first",                picks_30_45_30,                    8, "BAC" },
      {"picked: cut to top",                           picks_30_45_30,                    2, "BA"  },
      {"picked: top 0",                                picks_30_45_30,                    0, ""    },
      {"threshold itself is picked",                   {item("A", 20), item("B", 19.99)}, 8, "A"   },
      {"positive scores, zero left out",               below,                             8, "CAD" },
      {"positive scores cut to top",                   below,                             2, "CA"  },
      {"positive scores: top 0",                       below,                             0, ""    },
      {"nothing positive: placeholders",               nothing_positive,                  3, "ABC" },
      {"placeholders: top 0",                          nothing_positive,                  0, ""    },
      {"nothing scored: placeholders",                 {},                                8, "ABCD"},
      {"a score that is not a number is never chosen", {item("A", nan), item("B", 3)},    8, "B"   },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(codes(choose_picks(market, r.scored, EngineConfig{}, r.top)), r.codes);
  }
}

TEST(ChoosePicks, PlaceholderRows) {
  const std::vector<StockItem> market = {
      {"600519", "贵州茅台", 1700, 1.5, 1e9, 2.5}
  };
  // With nothing scored, the market row supplies code and name alone; its numeric fields do not
  // reach the pick, and the date stays empty because no bar was scored.
  const auto out = choose_picks(market, {}, EngineConfig{}, 8);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(models::dump_compact(models::to_json(out[0])),
            R"({"code":"600519","name":"贵州茅台","score":0.0,"vol_ratio":0.0,)"
            R"("reasons":["候选监控池"],"latest_date":""})");
  EXPECT_TRUE(choose_picks({}, {}, EngineConfig{}, 8).empty());
}

TEST(ScoreCandidate, NeedsMinHistoryBars) {
  const StockItem row{"600519", "贵州茅台"};
  const EngineConfig config;
  // The absent result means there are too few bars to consider, which differs from a candidate
  // kept with score 0. An empty history takes the same way out.
  EXPECT_FALSE(score_candidate(row, testing::flat_bars(59), config));
  EXPECT_FALSE(score_candidate(row, {}, config));
  // Exactly 60 bars: scored at index 59, below min_history: kept with score 0.
  const auto sixty = score_candidate(row, testing::flat_bars(60), config);
  // The bar count is compared with 60 but the score guard compares the index, so 60 bars pass the
  // first check and index 59 fails the second. A 61st bar is needed for a real score.
  ASSERT_TRUE(sixty);
  EXPECT_EQ(sixty->score, 0.0);
  EXPECT_EQ(sixty->reasons, std::vector<std::string>{GUARD_SHORT_HISTORY});
  EXPECT_EQ(sixty->latest_date, "d59");
  const auto scored = score_candidate(row, testing::rising_volume_near_high_series(), config);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->code, "600519");
  EXPECT_EQ(scored->name, "贵州茅台");
  // The raw total is 42.125, rounded half away from zero, and it belongs to the newest of the 61
  // bars, as the date d60 confirms.
  EXPECT_EQ(scored->score, 42.13);
  EXPECT_EQ(scored->vol_ratio, 1.18);
  EXPECT_EQ(scored->latest_date, "d60");
}

} // namespace
} // namespace vornitel::engine
