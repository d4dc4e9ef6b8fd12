// Grading of one move: presets on the volume rows, trigger kinds and their order, thresholds in
// the stock's own volatility, and the volatility estimates and their per-day cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/move_grade.h"
#include "engine/volatility.h"

namespace {

using vornitel::engine::grade_move;
using vornitel::engine::MoveGrade;
using vornitel::engine::MoveInput;
using vornitel::engine::VolatilityStore;
using vornitel::models::MinuteBar;
using vornitel::models::OHLCV;
using Texts = std::vector<std::string>;

MoveInput quiet() {
  MoveInput in;
  in.vol_ratio = 1;
  in.surge_minute = "10:05";
  in.current_price = 12.3;
  in.total_amount = 1000;
  in.base_label = "09:35";
  in.minute = "10:05";
  return in;
}

// The preset sets the volume rows and the volume part of the level; an unknown name (exact,
// case-sensitive) or none grades as balanced, the thresholds the monitor always had.
TEST(GradeMove, PresetVolumeRows) {
  struct Row {
    std::optional<std::string> preset;
    double vol_ratio;
    std::string reason; // empty: no volume reason
    std::string level;
  };
  const Row rows[] = {
      {"loose",      4,    "爆量：10:05 成交量是平时的 4 倍，可能有大资金进场", "L3"  },
      {"loose",      2.4,  "明显放量：10:05 成交量是平时的 2 倍",                      "L2"  },
      {"loose",      2.39, "",                                                                      "NONE"},
      {"balanced",   4.99, "明显放量：10:05 成交量是平时的 5 倍",                      "L2"  },
      {"balanced",   5,    "爆量：10:05 成交量是平时的 5 倍，可能有大资金进场", "L3"  },
      {"balanced",   2.99, "",                                                                      "NONE"},
      {"strict",     5.9,  "明显放量：10:05 成交量是平时的 6 倍",                      "L2"  },
      {"strict",     6,    "爆量：10:05 成交量是平时的 6 倍，可能有大资金进场", "L3"  },
      {"strict",     3.5,  "",                                                                      "NONE"},
      {std::nullopt, 3,    "明显放量：10:05 成交量是平时的 3 倍",                      "L2"  },
      {"Strict",     5,    "爆量：10:05 成交量是平时的 5 倍，可能有大资金进场", "L3"  },
      {"",           3,    "明显放量：10:05 成交量是平时的 3 倍",                      "L2"  },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.preset.value_or("(none)") + " " + std::to_string(r.vol_ratio));
    MoveInput in = quiet();
    in.preset = r.preset;
    in.vol_ratio = r.vol_ratio;
    const MoveGrade g = grade_move(in);
    EXPECT_EQ(g.level, r.level);
    if (r.reason.empty()) {
      EXPECT_FALSE(g.triggered);
      EXPECT_EQ(g.reasons, Texts{"价格稳定在 12.30，暂无异动"});
      EXPECT_EQ(g.kinds, Texts{});
    } else {
      EXPECT_TRUE(g.triggered);
      EXPECT_EQ(g.reasons, Texts{r.reason});
      EXPECT_EQ(g.kinds, Texts{"volume"});
    }
  }
}

// Kinds come from the rows that set the trigger, in their fixed order, each once; the rows that
// only inform (quick move, turnover) add none.
TEST(GradeMove, KindsOfTheTriggeringRows) {
  struct Row {
    const char* what;
    double vol_ratio, price_change, change_diff, drop_from_high;
    Texts kinds;
  };
  const Row rows[] = {
      {"nothing",                         1, 0,    0,    0,   {}                                                     },
      {"quick moves only inform",         1, 1.0,  0.5,  0,   {}                                                     },
      {"sharp rise and its acceleration", 1, 1.6,  1.2,  0,   {"fast_up", "accel_up"}                                },
      {"sharp fall",                      1, -1.6, -0.2, 0,   {"fast_down"}                                          },
      {"fall after a rise (reversal)",    1, -1.5, 1.0,  0,   {"fast_down", "accel_up"}                              },
      {"everything",                      6, -2,   -2,   3.5, {"volume", "fast_down", "accel_down", "drop_from_high"}},
      {"turn alone",                      1, 0,    0,    3,   {"drop_from_high"}                                     },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    MoveInput in = quiet();
    in.vol_ratio = r.vol_ratio;
    in.price_change = r.price_change;
    in.change_diff = r.change_diff;
    in.drop_from_high = r.drop_from_high;
    in.total_amount = 2e9; // informs, never triggers
    const MoveGrade g = grade_move(in);
    EXPECT_EQ(g.kinds, r.kinds);
    EXPECT_EQ(g.triggered, !r.kinds.empty());
  }
}

// On the stock's scale a 1 % move over half an hour is news for a 1 % stock and nothing for a
// 6 % one; the reason keeps its wording and percentages and adds the size in the stock's terms.
TEST(GradeMove, StockScaleThresholds) {
  struct Row {
    const char* what;
    double window_vol, daily_vol;
    double price_change, change_diff, drop_from_high;
    Texts reasons;
    std::string level;
  };
  // Balanced: a sharp move is 2.6 usual moves of the span, a turn 2 daily volatilities.
  const Row rows[] = {
      {"1 % stock: 1 % in half an hour is sharp",
       0.35,                                               1,
       1.0,                                                      0,
       0,                                                                 {"09:35→10:05 急拉 1.0%，可能有资金抢筹，约 2.9 倍日常波动"},
       "L2"                                                                                                                                                    },
      {"6 % stock: 3 % in half an hour is ordinary",
       2.1,                                                6,
       3.0,                                                      0,
       0,                                                                 {"09:35→10:05 快速上涨 3.0%"},
       "NONE"                                                                                                                                                  },
      {"6 % stock: 6 % in half an hour is sharp",
       2.1,                                                6,
       -6.0,
       0,                                                              0,
       {"09:35→10:05 急跌 6.0%，可能有恐慌抛售，约 2.9 倍日常波动"},
       "L2"                                                                                                                                                    },
      {"6 % stock: 8 % in half an hour is L3",
       2.1,                                                6,
       -8.0,
       0,                                                              0,
       {"09:35→10:05 急跌 8.0%，可能有恐慌抛售，约 3.8 倍日常波动"},
       "L3"                                                                                                                                                    },
      {"acceleration shares the sharp move's bar",
       0.5,                                                2,
       0,                                                        1.29,
       0,                                                                 {"价格稳定在 12.30，暂无异动"},
       "NONE"                                                                                                                                                  },
      {"acceleration at the bar",                     0.5, 2, 0, -1.3, 0, {"跌幅扩大 1.3%，空方加速"},                                            "L2"},
      {"2 % stock: 3.5 % below the high is ordinary",
       0.7,                                                2,
       0,                                                        0,
       3.5,                                                               {"价格稳定在 12.30，暂无异动"},
       "NONE"                                                                                                                                                  },
      {"2 % stock: 4 % below the high is a turn",
       0.7,                                                2,
       0,                                                        0,
       4.0,                                                               {"从最高点回落 4.0%，下跌趋势明显，约 2.0 倍日波动"},
       "L1"                                                                                                                                                    },
      {"no volatility: the fixed thresholds",
       0,                                                  0,
       1.5,                                                      0,
       0,                                                                 {"09:35→10:05 急拉 1.5%，可能有资金抢筹"},
       "L2"                                                                                                                                                    },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    MoveInput in = quiet();
    in.window_vol_pct = r.window_vol;
    in.daily_vol_pct = r.daily_vol;
    in.price_change = r.price_change;
    in.change_diff = r.change_diff;
    in.drop_from_high = r.drop_from_high;
    const MoveGrade g = grade_move(in);
    EXPECT_EQ(g.reasons, r.reasons);
    EXPECT_EQ(g.level, r.level);
  }
}

// The preset moves the stock-scale bar too: strict asks more of a move than loose.
TEST(GradeMove, StockScalePresets) {
  MoveInput in = quiet();
  in.window_vol_pct = 1;
  in.daily_vol_pct = 3;
  in.price_change = 2.4; // 2.4 usual moves
  in.preset = "loose";
  EXPECT_EQ(grade_move(in).kinds, Texts{"fast_up"});
  in.preset = "balanced";
  EXPECT_EQ(grade_move(in).kinds, Texts{});
  in.price_change = 3.0;
  EXPECT_EQ(grade_move(in).kinds, Texts{"fast_up"});
  in.preset = "strict";
  EXPECT_EQ(grade_move(in).kinds, Texts{});
}

// A move at the sharp bar scores as 1.5 % does on the fixed scale, whatever the stock.
TEST(GradeMove, StockScaleScore) {
  MoveInput fixed = quiet();
  fixed.price_change = 1.5;
  MoveInput stock = quiet();
  stock.window_vol_pct = 2;
  stock.daily_vol_pct = 5;
  stock.price_change = 2.6 * 2;
  EXPECT_DOUBLE_EQ(grade_move(fixed).score, 35.0); // 1.5 x 20 + 1 x 5
  EXPECT_DOUBLE_EQ(grade_move(stock).score, 35.0);
}

OHLCV bar(std::string date, double close) {
  OHLCV b;
  b.date = std::move(date);
  b.close = close;
  return b;
}

TEST(DailyVolatility, MeanAbsoluteChangeWithoutToday) {
  // Closes alternating 10 and 10.2: changes of +2 % and -1.96 %.
  std::vector<OHLCV> bars;
  for (int d = 1; d <= 11; ++d) {
    bars.push_back(
        bar("2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d), d % 2 ? 10.0 : 10.2));
  }
  const double mean_abs = (5 * 2.0 + 5 * (1 - 10.0 / 10.2) * 100) / 10;
  const auto v = vornitel::engine::daily_volatility(bars, "");
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, mean_abs * std::sqrt(std::numbers::pi / 2), 1e-9);

  // Today's bar, with a limit-up close, is left out; so is the provider's order.
  auto with_today = bars;
  with_today.push_back(bar("2026-12-14", 11.22));
  std::reverse(with_today.begin(), with_today.end());
  const auto w = vornitel::engine::daily_volatility(with_today, "20261214");
  ASSERT_TRUE(w);
  EXPECT_NEAR(*w, *v, 1e-9);

  // Too few usable changes: a zero close breaks the chain twice.
  std::vector<OHLCV> few = {bar("2026-12-01", 10),   bar("2026-12-02", 10.1),
                            bar("2026-12-03", 0),    bar("2026-12-04", 10.2),
                            bar("2026-12-05", 10.1), bar("2026-12-06", 10.3)};
  EXPECT_FALSE(vornitel::engine::daily_volatility(few, ""));
}

TEST(VarianceShare, UShapedDay) {
  using vornitel::engine::variance_share;
  EXPECT_NEAR(variance_share(570, 900), 1.0, 1e-12);
  // The lunch break holds no variance (a span over it alone counts the five minutes after it);
  // the order of the ends does not matter.
  EXPECT_DOUBLE_EQ(variance_share(690, 780), variance_share(780, 785));
  EXPECT_DOUBLE_EQ(variance_share(680, 790), variance_share(680, 690) + variance_share(780, 790));
  EXPECT_DOUBLE_EQ(variance_share(600, 570), variance_share(570, 600));
  // The first half hour holds more than its eighth of the day, a midday half hour less.
  EXPECT_GT(variance_share(570, 600), 1.0 / 8);
  EXPECT_LT(variance_share(630, 660), 1.0 / 8);
  // A span shorter than five minutes counts five.
  EXPECT_DOUBLE_EQ(variance_share(640, 641), variance_share(640, 645));
  EXPECT_DOUBLE_EQ(variance_share(899, 900), variance_share(895, 900));
}

std::vector<MinuteBar> zigzag(double step_pct) {
  // Every fifth minute the price steps up or down by step_pct; flat in between.
  std::vector<MinuteBar> bars;
  double p = 10;
  for (int m = 570; m <= 690; ++m) {
    if (m > 570 && (m - 570) % 5 == 0) {
      p *= ((m - 570) / 5) % 2 ? 1 + step_pct / 100 : 1 / (1 + step_pct / 100);
    }
    char t[8];
    std::snprintf(t, sizeof t, "%02d:%02d", m / 60, m % 60);
    bars.push_back({t, p, 100, 1000});
  }
  return bars;
}

TEST(IntradayVolatility, BlendsTowardsToday) {
  using vornitel::engine::blended_volatility;
  using vornitel::engine::intraday_volatility;
  const auto calm = zigzag(0.1);
  const auto wild = zigzag(0.6);
  ASSERT_TRUE(intraday_volatility(calm));
  ASSERT_TRUE(intraday_volatility(wild));
  EXPECT_NEAR(*intraday_volatility(wild) / *intraday_volatility(calm), 6, 0.05);
  // Too few steps: nothing from today.
  EXPECT_FALSE(intraday_volatility(std::vector<MinuteBar>(calm.begin(), calm.begin() + 12)));
  // The daily figure leads, today pulls it; without a daily figure today's stands alone.
  const double daily = 2;
  const double b = *blended_volatility(daily, wild);
  EXPECT_GT(b, daily);
  EXPECT_LT(b, *intraday_volatility(wild));
  EXPECT_DOUBLE_EQ(*blended_volatility(std::nullopt, wild), *intraday_volatility(wild));
  EXPECT_DOUBLE_EQ(*blended_volatility(daily, {}), daily);
}

TEST(VolatilityStore, OneFetchPerStockAndDay) {
  VolatilityStore store;
  using State = VolatilityStore::State;
  EXPECT_EQ(store.claim("600519", "20261214").state, State::Fetch);
  EXPECT_EQ(store.claim("600519", "20261214").state, State::Pending); // another call fetches
  EXPECT_EQ(store.claim("000001", "20261214").state, State::Fetch);   // per stock
  store.put("600519", "20261214", 1.8);
  const auto known = store.claim("600519", "20261214");
  EXPECT_EQ(known.state, State::Known);
  EXPECT_EQ(known.daily_pct, 1.8);
  // A failed fetch is remembered as absent for the day, not asked again.
  store.put("000001", "20261214", std::nullopt);
  const auto failed = store.claim("000001", "20261214");
  EXPECT_EQ(failed.state, State::Known);
  EXPECT_FALSE(failed.daily_pct);
  // The next day asks again.
  EXPECT_EQ(store.claim("600519", "20261215").state, State::Fetch);
}

} // namespace
