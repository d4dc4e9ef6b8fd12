// Intraday tracking: the four kinds of answer, the comparison base, the reason rules with their
// boundaries, level and score, the sample cap and the trading-day reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/intraday.h"
#include "engine/track_store.h"

namespace {

// Ordered, so that comparing dumped text also checks the key order the page sees.
using json = nlohmann::ordered_json;
using vornitel::engine::ComparisonBase;
using vornitel::engine::DayStats;
using vornitel::engine::TrackHistoryPoint;
using vornitel::engine::TrackStore;
using vornitel::engine::VolumeSurge;
using vornitel::models::MinuteBar;

TrackHistoryPoint point(std::string time, double price, double change_pct = 0,
                        std::string day = "") {
  TrackHistoryPoint p;
  p.time = std::move(time);
  p.price = price;
  p.volume = 1000;
  p.change_pct = change_pct;
  p.day = std::move(day);
  return p;
}

std::string hhmm(int minutes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
  return buf;
}

// One bar per minute ending at `last_minute` (minutes since midnight), with the given prices;
// volume 100 and turnover 1000 each unless given.
std::vector<MinuteBar> bars_ending(int last_minute, const std::vector<double>& prices,
                                   const std::vector<double>& volumes = {},
                                   double amount_each = 1000) {
  std::vector<MinuteBar> bars;
  const int first = last_minute - static_cast<int>(prices.size()) + 1;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    bars.push_back({hhmm(first + static_cast<int>(i)), prices[i],
                    volumes.empty() ? 100.0 : volumes[i], amount_each});
  }
  return bars;
}

// Ten flat bars at `price` ending at `last_minute`.
std::vector<MinuteBar> flat_day(int last_minute, double price) {
  return bars_ending(last_minute, std::vector<double>(10, price));
}

// The answer and the `latest` record as the page reads them.
template <class... A> json track(A&&... args) {
  return vornitel::models::to_json(vornitel::engine::track_intraday(std::forward<A>(args)...));
}
template <class... A> json evaluate(A&&... args) {
  return vornitel::models::to_json(vornitel::engine::evaluate_latest(std::forward<A>(args)...));
}

constexpr int M0935 = 9 * 60 + 35;
constexpr int M0945 = 9 * 60 + 45;

TEST(TrackIntraday, WorkedExample) {
  TrackStore store;
  store.save("600519", {point("09:30", 10.05, 0.5), point("09:35", 10.15, 1.5)});
  // First price 10.00, current 10.25 at 09:45 (also the high); the 09:45 minute's 32 against an
  // average of 10 gives a volume ratio of 3.2; turnover 10 x 50,000,000 = 500,000,000.
  const auto bars =
      bars_ending(M0945, {10.00, 10.1, 10.1, 10.1, 10.1, 10.1, 10.1, 10.1, 10.1, 10.25},
                  {4, 8, 8, 8, 8, 8, 8, 8, 8, 32}, 50'000'000);
  const json out = track(store, "600519", "贵州茅台", 10, "", bars);
  EXPECT_EQ(
      out.dump(),
      R"({"latest":{"change_pct":2.5,"date":"09:45","direction":"UP","drop_from_high":0.0,)"
      R"("kinds":["volume","accel_up"],"level":"L2","level_label":"明显放量","price_change":1.49,"reasons":[)"
      R"("明显放量：09:45 成交量是平时的 3 倍","09:35→09:45 快速上涨 1.5%",)"
      R"("涨幅扩大 1.5%，多方加速"],"score":60.7,"triggered":true,"vol_ratio":3.2},)"
      R"("stock":{"code":"600519","name":"贵州茅台"}})");
  EXPECT_EQ(store.get("600519").size(), 3u);
}

TEST(TrackIntraday, TooLittleDataLeavesHistoryAlone) {
  TrackStore store;
  store.save("600519", {point("09:30", 10.0)});
  const json out =
      track(store, "600519", "", 10, "", bars_ending(M0945, std::vector<double>(9, 10.0)));
  EXPECT_EQ(out.dump(), R"({"latest":{"kinds":[],"reasons":["数据不足"],"triggered":false},)"
                        R"("stock":{"code":"600519","name":"600519"}})");
  ASSERT_EQ(store.get("600519").size(), 1u);
  EXPECT_EQ(store.get("600519")[0].time, "09:30");
}

TEST(TrackIntraday, FirstRecordThenNoUpdateThenComparison) {
  TrackStore store;
  auto call = [&](double last_price) {
    auto bars = flat_day(M0935, 10.25);
    bars.back().price = last_price;
    return track(store, "600519", "茅台", 10, "20261214", bars);
  };

  const json first = call(10.25);
  EXPECT_EQ(
      first.dump(),
      R"({"latest":{"date":"09:35","direction":"UP","kinds":[],"level":"NONE","level_label":"",)"
      R"("reasons":["首次记录 09:35，等待下次对比"],"score":0,"triggered":false,)"
      R"("vol_ratio":0},"stock":{"code":"600519","name":"茅台"}})");
  const auto history = store.get("600519");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].time, "09:35");
  EXPECT_DOUBLE_EQ(history[0].price, 10.25);
  EXPECT_DOUBLE_EQ(history[0].volume, 1000);
  EXPECT_DOUBLE_EQ(history[0].change_pct, 0);

  // Same minute, price within 0.0001: nothing appended.
  const json same = call(10.25005);
  EXPECT_EQ(same["latest"].dump(),
            R"({"date":"09:35","direction":"UP","kinds":[],"level":"NONE","level_label":"",)"
            R"("reasons":["数据未更新，当前 09:35"],"score":0,"triggered":false,"vol_ratio":0})");
  EXPECT_EQ(store.get("600519").size(), 1u);

  // Same minute, price 0.0002 away: a second sample with the same time, and a comparison.
  const json moved = call(10.2502);
  EXPECT_EQ(store.get("600519").size(), 2u);
  EXPECT_TRUE(moved["latest"].contains("price_change"));
  EXPECT_EQ(moved["latest"]["reasons"][0], "价格稳定在 10.25，暂无异动");
  EXPECT_EQ(moved["latest"]["level"], "NONE");
  EXPECT_FALSE(moved["latest"]["triggered"].get<bool>());
}

TEST(TrackIntraday, FirstRecordOfAFallingDayPointsDown) {
  TrackStore store;
  auto bars = flat_day(M0935, 10.0);
  bars.back().price = 9.9;
  const json out = track(store, "000001", "", 10, "", bars);
  EXPECT_EQ(out["latest"]["direction"], "DOWN");
}

TEST(TrackIntraday, ComputedZerosAreFloatsAndNonFiniteIsNull) {
  TrackStore store;
  store.save("000002", {point("09:25", 10.0)});
  const json out = track(store, "000002", "", 10, "", flat_day(M0935, 10.0));
  // A flat day: every computed number is a float, so zeros are written 0.0.
  EXPECT_EQ(out["latest"]["change_pct"].dump(), "0.0");
  EXPECT_EQ(out["latest"]["price_change"].dump(), "0.0");
  EXPECT_EQ(out["latest"]["drop_from_high"].dump(), "0.0");
  EXPECT_EQ(out["latest"]["vol_ratio"].dump(), "1.0");
  EXPECT_EQ(out["latest"]["score"].dump(), "5.0");

  DayStats day;
  day.current_minute = "09:35";
  day.current_price = 10;
  const json nan_move =
      evaluate(day, VolumeSurge{}, "09:25", std::numeric_limits<double>::quiet_NaN(), 0);
  EXPECT_TRUE(nan_move["price_change"].is_null());
  EXPECT_EQ(nan_move["direction"], "DOWN");
}

TEST(TrackIntraday, IntervalBelowOneMeansTen) {
  for (const std::int64_t interval : {std::int64_t{10}, std::int64_t{0}, std::int64_t{-5},
                                      std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(interval);
    TrackStore store;
    store.save("600000", {point("09:25", 10.0), point("09:33", 10.0)});
    auto bars = flat_day(M0935, 10.0);
    bars.back().price = 10.1;
    const json out = track(store, "600000", "", interval, "", bars);
    // Target 09:25: both earlier samples lie within 5 minutes of it, so the label is the target.
    EXPECT_EQ(out["latest"]["reasons"][0], "09:25→09:35 快速上涨 1.0%");
  }
}

TEST(TrackIntraday, HundredTwentyFirstSamplePushesOutTheOldest) {
  TrackStore store;
  for (int i = 0; i < 121; ++i) {
    track(store, "600519", "", 10, "", flat_day(M0935 + i, 10.0));
  }
  const auto history = store.get("600519");
  ASSERT_EQ(history.size(), 120u);
  EXPECT_EQ(history.front().time, hhmm(M0935 + 1));
  EXPECT_EQ(history.back().time, hhmm(M0935 + 120));
}

// Yesterday's afternoon is never the base for this morning: a sample of another trading day
// is dropped, and the first call of the day is a first record.
TEST(TrackIntraday, NewTradingDayStartsAfresh) {
  TrackStore store;
  store.save("600519",
             {point("13:01", 10.0, 0.0, "20261211"), point("14:59", 10.0, 0.0, "20261211")});
  auto bars = flat_day(9 * 60 + 31, 10.2);
  bars.front().price = 10.0; // a 2 % move that would read as 急拉 against yesterday
  const json first = track(store, "600519", "", 10, "20261214", bars);
  EXPECT_EQ(first["latest"]["reasons"], json::array({"首次记录 09:31，等待下次对比"}));
  EXPECT_FALSE(first["latest"]["triggered"].get<bool>());
  auto history = store.get("600519");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].day, "20261214");

  // Later the same day the samples of the day are kept and compared.
  const json next = track(store, "600519", "", 10, "20261214", flat_day(9 * 60 + 41, 10.2));
  EXPECT_TRUE(next["latest"].contains("price_change"));
  EXPECT_EQ(store.get("600519").size(), 2u);

  // An answer that names no day is a different day from one that did.
  const json undated = track(store, "600519", "", 10, "", flat_day(9 * 60 + 42, 10.2));
  EXPECT_EQ(undated["latest"]["reasons"][0], "首次记录 09:42，等待下次对比");
}

// Comparison base, from the history with the sample just taken last.
TEST(ComparisonBase, Table) {
  struct Row {
    const char* what;
    std::vector<TrackHistoryPoint> history;
    std::string now;
    std::int64_t interval;
    double price;
    double change;
    std::string label;
  };
  const Row rows[] = {
      {"all three earlier samples within 5 minutes of the target: their mean",
       {point("09:30", 10.0, 1.0), point("09:35", 10.3, 2.0), point("09:40", 10.5, 4.5),
        point("09:45", 11.0)},
       "09:45", 10,
       10.266666666666666, 2.5,
       "09:35"},
      {"only samples within 5 minutes count",
       {point("09:29", 9.0, 9.0), point("09:30", 10.0, 1.0), point("09:40", 12.0, 3.0),
        point("09:41", 13.0, 7.0), point("09:45", 11.0)},
       "09:45", 10,
       11.0,               2.0,
       "09:35"},
      {"after the lunch break: newest sample at or before the target",
       {point("11:20", 9.0), point("11:25", 9.5), point("11:30", 10.0, 0.7), point("13:05", 11.0)},
       "13:05", 10,
       10.0,               0.7,
       "11:30"},
      {"nothing at or before the target: the oldest sample",
       {point("09:35", 10.0, 0.1), point("09:40", 10.1), point("09:45", 10.2), point("09:50", 10.3),
        point("09:55", 10.4)},
       "09:55", 30,
       10.0,               0.1,
       "09:35"},
      {"target label zero-padded",
       {point("01:04", 10.0), point("01:15", 10.0)},
       "01:15", 10,
       10.0,               0.0,
       "01:05"},
      {"an unreadable sample time counts as minute 0",
       {point("bad", 10.0, 0.3), point("00:07", 10.0)},
       "00:07", 2,
       10.0,               0.3,
       "00:05"},
      {"a target before midnight keeps its sign",
       {point("00:-9", 10.0), point("00:03", 10.0)},
       "00:03", 10,
       10.0,               0.0,
       "00:-7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const ComparisonBase base = vornitel::engine::choose_comparison_base(
        r.history, vornitel::engine::time_to_minutes(r.now), r.interval);
    EXPECT_NEAR(base.price, r.price, 1e-12);
    EXPECT_NEAR(base.change_pct, r.change, 1e-12);
    EXPECT_EQ(base.label, r.label);
  }
}

// Times far outside a day must not overflow the clock arithmetic.
TEST(ComparisonBase, ExtremeTimesSaturate) {
  const std::vector<TrackHistoryPoint> history = {point("-9223372036854775808:0", 10.0),
                                                  point("9223372036854775807:0", 11.0)};
  const auto min = std::numeric_limits<std::int64_t>::min();
  const auto max = std::numeric_limits<std::int64_t>::max();
  const ComparisonBase from_min = vornitel::engine::choose_comparison_base(history, min, max);
  EXPECT_DOUBLE_EQ(from_min.price, 10.0); // target saturates at the minimum, next to the sample
  const ComparisonBase from_max = vornitel::engine::choose_comparison_base(history, max, 1);
  EXPECT_DOUBLE_EQ(from_max.price, 10.0); // nothing within 5: newest at or before the target
  EXPECT_EQ(from_max.label, "-9223372036854775808:0");
}

DayStats quiet_day() {
  DayStats day;
  day.current_minute = "09:35";
  day.current_price = 12.3;
  day.day_change = 0;
  day.drop_from_high = 0;
  day.total_amount = 1000;
  return day;
}

// Reason rows, their trigger flags and the level shown, around every boundary.
TEST(EvaluateLatest, ReasonRows) {
  struct Row {
    const char* what;
    double vol_ratio;
    double price_change;
    double change_diff;
    double drop_from_high;
    double day_change;
    double total_amount;
    std::vector<std::string> reasons;
    bool triggered;
    std::string level;
  };
  // Kept by hand, one row to a case: aligned by clang-format the rows break at random fields.
  // clang-format off
  const Row rows[] = {
      {"nothing happens",
       1, 0, 0, 0, 0, 1000, {"价格稳定在 12.30，暂无异动"}, false, "NONE"},
      {"-0.8 is a quick drop without trigger",
       1, -0.8, 0, 0, 0, 1000, {"09:25→09:35 快速回落 0.8%"}, false, "NONE"},
      {"just above -0.8 is nothing",
       1, -0.79, 0, 0, 0, 1000, {"价格稳定在 12.30，暂无异动"}, false, "NONE"},
      {"-1.5 is a sharp drop that triggers",
       1, -1.5, 0, 0, 0, 1000, {"09:25→09:35 急跌 1.5%，可能有恐慌抛售"}, true, "L2"},
      {"0.8 is a quick rise without trigger",
       1, 0.8, 0, 0, 0, 1000, {"09:25→09:35 快速上涨 0.8%"}, false, "NONE"},
      {"1.5 is a sharp rise that triggers",
       1, 1.5, 0, 0, 0, 1000, {"09:25→09:35 急拉 1.5%，可能有资金抢筹"}, true, "L2"},
      {"2 points of price change is L3",
       1, -2, 0, 0, 0, 1000, {"09:25→09:35 急跌 2.0%，可能有恐慌抛售"}, true, "L3"},
      {"volume ratio 4.5 is written as 4",
       4.5, 0, 0, 0, 0, 1000, {"明显放量：09:35 成交量是平时的 4 倍"}, true, "L2"},
      {"volume ratio 5.5 is written as 6",
       5.5, 0, 0, 0, 0, 1000, {"爆量：09:35 成交量是平时的 6 倍，可能有大资金进场"}, true, "L3"},
      {"volume ratio just below 3 is nothing",
       2.99, 0, 0, 0, 0, 1000, {"价格稳定在 12.30，暂无异动"}, false, "NONE"},
      {"change difference -1 widens the fall",
       1, 0, -1, 0, 0, 1000, {"跌幅扩大 1.0%，空方加速"}, true, "L2"},
      {"change difference 2.25 widens the rise (tie to even)",
       1, 0, 2.25, 0, 0, 1000, {"涨幅扩大 2.2%，多方加速"}, true, "L3"},
      {"drop from high on a flat day",
       1, 0, 0, 3.2, 0, 1000, {"从最高点回落 3.2%，下跌趋势明显"}, true, "L1"},
      {"drop from high on a rising day",
       1, 0, 0, 3.2, 0.5, 1000, {"从最高点回落 3.2%，追高风险大"}, true, "L1"},
      {"turnover of exactly one billion is not mentioned",
       1, 0, 0, 0, 0, 1'000'000'000, {"价格稳定在 12.30，暂无异动"}, false, "NONE"},
      {"turnover above one billion is mentioned, without trigger",
       1, 0, 0, 0, 0, 1'500'000'000, {"成交 15.0 亿，交投非常活跃"}, false, "NONE"},
      {"all rows in order",
       6, -1.6, 1.2, 4, 1, 2'000'000'000,
       {"爆量：09:35 成交量是平时的 6 倍，可能有大资金进场", "09:25→09:35 急跌 1.6%，可能有恐慌抛售",
        "涨幅扩大 1.2%，多方加速", "从最高点回落 4.0%，追高风险大", "成交 20.0 亿，交投非常活跃"},
       true, "L3"},
      {"NaN quantities trigger nothing",
       std::nan(""), std::nan(""), std::nan(""), std::nan(""), 0, std::nan(""),
       {"价格稳定在 12.30，暂无异动"}, false, "NONE"},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    DayStats day = quiet_day();
    day.drop_from_high = r.drop_from_high;
    day.day_change = r.day_change;
    day.total_amount = r.total_amount;
    const json latest =
        evaluate(day, VolumeSurge{r.vol_ratio, "09:35"}, "09:25", r.price_change, r.change_diff);
    EXPECT_EQ(latest["reasons"].get<std::vector<std::string>>(), r.reasons);
    EXPECT_EQ(latest["triggered"].get<bool>(), r.triggered);
    EXPECT_EQ(latest["level"], r.level);
    const std::string label = r.level == "L3"   ? "爆量"
                              : r.level == "L2" ? "明显放量"
                              : r.level == "L1" ? "温和放量"
                                                : "";
    EXPECT_EQ(latest["level_label"], label);
  }
}

TEST(EvaluateLatest, ScoreAndRoundedNumbers) {
  struct Row {
    double vol_ratio;
    double price_change;
    double change_diff;
    std::string score;
    std::string vol_ratio_json;
  };
  const Row rows[] = {
      {12,    3,    0,     "100.0", "12.0"}, // 60 + 60 before the cap
      {4.5,   0,    0,     "22.5",  "4.5" },
      {5.5,   -0.5, 0,     "37.5",  "5.5" },
      {1.234, 0.1,  -0.25, "10.7",  "1.23"}, // 2.5 + 6.17 + 2.0 = 10.67
      {1.005, 0,    0,     "5.0",   "1.0" }, // 1.005 is stored just below, so it rounds down
      {1.125, 0,    0,     "5.6",   "1.13"}, // an exact half rounds away from zero
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.score);
    const json latest = evaluate(quiet_day(), VolumeSurge{r.vol_ratio, "09:35"}, "09:25",
                                 r.price_change, r.change_diff);
    EXPECT_EQ(latest["score"].dump(), r.score);
    EXPECT_EQ(latest["vol_ratio"].dump(), r.vol_ratio_json);
  }
}

TEST(DayStats, FromBars) {
  const std::vector<MinuteBar> bars = {
      {"09:30", 10.0,         100, 1000},
      {"09:31", 10.8,         300, 3000},
      {"09:32", std::nan(""), 100, 1000}, // a NaN price is not the high
      {"09:33", 10.26,        300, 500 }
  };
  const DayStats d = vornitel::engine::compute_day_stats(bars);
  EXPECT_DOUBLE_EQ(d.total_volume, 800);
  EXPECT_DOUBLE_EQ(d.total_amount, 5500);
  EXPECT_DOUBLE_EQ(d.day_high, 10.8);
  EXPECT_NEAR(d.day_change, 2.6, 1e-12);
  EXPECT_NEAR(d.drop_from_high, 5.0, 1e-12);
  EXPECT_EQ(d.current_minute, "09:33");
  EXPECT_EQ(d.now, 573);
  EXPECT_DOUBLE_EQ(d.avg_minute_volume, 200);

  // Guarded divisions: no positive first price or high gives 0, not a division.
  const DayStats z = vornitel::engine::compute_day_stats({
      {"09:30", 0, 1, 0},
      {"09:31", 0, 1, 0}
  });
  EXPECT_EQ(z.day_change, 0);
  EXPECT_EQ(z.drop_from_high, 0);
}

// Bars at the given times with the given volumes, flat at 10.00.
std::vector<MinuteBar> bars_at(const std::vector<std::pair<std::string, double>>& minutes) {
  std::vector<MinuteBar> bars;
  for (const auto& [time, volume] : minutes) {
    bars.push_back({time, 10.0, volume, 1000});
  }
  return bars;
}

// The volume ratio measures the minutes since the stock's previous sample against the day's
// average minute, and the volume reason names the minute of the largest of them.
TEST(TrackIntraday, VolumeRatioOfTheNewestMinutes) {
  struct Row {
    const char* what;
    std::vector<TrackHistoryPoint> history; // what earlier calls left, all of 20261214
    std::vector<MinuteBar> bars;
    std::string vol_ratio;            // as written in the answer
    std::vector<std::string> reasons; // the volume reason, or the quiet text
    std::string date;
  };
  const Row rows[] = {
  // 7 bars of 09:54-10:00 hold 900 lots, so the day has 6000 in 10 minutes: 600 a minute.
      {"worked example: the largest minute since the 10:00 sample",
       {point("10:00", 10.0, 0, "20261214")},
       bars_at({{"09:54", 100},
                {"09:55", 100},
                {"09:56", 100},
                {"09:57", 150},
                {"09:58", 150},
                {"09:59", 150},
                {"10:00", 150},
                {"10:01", 900},
                {"10:02", 3000},
                {"10:03", 1200}}),
       "5.0", {"爆量：10:02 成交量是平时的 5 倍，可能有大资金进场"},
       "10:03"},
 // The 09:54 opening print (4000 of 5000 lots) would read as 8 times the average minute.
      {"a larger minute before the previous sample no longer counts",
       {point("09:58", 10.0, 0, "20261214"), point("10:00", 10.0, 0, "20261214")},
       bars_at({{"09:54", 4000},
                {"09:55", 100},
                {"09:56", 100},
                {"09:57", 100},
                {"09:58", 100},
                {"09:59", 100},
                {"10:00", 100},
                {"10:01", 100},
                {"10:02", 100},
                {"10:03", 200}}),
       "0.4", {"价格稳定在 10.00，暂无异动"},
       "10:03"},
 // Same minute as the sample, price changed: only 10:03 (3300 of 6000) is measured.
      {"no newer minute: the newest bar alone, and the reason names it",
       {point("10:03", 10.0005, 0, "20261214")},
       bars_at({{"09:54", 300},
                {"09:55", 300},
                {"09:56", 300},
                {"09:57", 300},
                {"09:58", 300},
                {"09:59", 300},
                {"10:00", 300},
                {"10:01", 300},
                {"10:02", 300},
                {"10:03", 3300}}),
       "5.5", {"爆量：10:03 成交量是平时的 6 倍，可能有大资金进场"},
       "10:03"},
      {"same minute with a changed price: an earlier large minute is not measured",
       {point("10:03", 10.0005, 0, "20261214")},
       bars_at({{"09:54", 300},
                {"09:55", 300},
                {"09:56", 300},
                {"09:57", 300},
                {"09:58", 300},
                {"09:59", 300},
                {"10:00", 300},
                {"10:01", 300},
                {"10:02", 3000},
                {"10:03", 600}}),
       "1.0", {"价格稳定在 10.00，暂无异动"},
       "10:03"},
      {"an answer older than the sample: the newest bar alone",
       {point("10:05", 10.0, 0, "20261214")},
       bars_at({{"09:54", 150},
                {"09:55", 150},
                {"09:56", 150},
                {"09:57", 150},
                {"09:58", 150},
                {"09:59", 150},
                {"10:00", 150},
                {"10:01", 150},
                {"10:02", 3000},
                {"10:03", 1800}}),
       "3.0", {"明显放量：10:03 成交量是平时的 3 倍"},
       "10:03"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TrackStore store;
    store.save("600519", r.history);
    const json latest = track(store, "600519", "", 10, "20261214", r.bars)["latest"];
    EXPECT_EQ(latest["vol_ratio"].dump(), r.vol_ratio);
    EXPECT_EQ(latest["reasons"].get<std::vector<std::string>>(), r.reasons);
    EXPECT_EQ(latest["date"], r.date);
  }
}

// The first comparison of a new day measures from that day's first sample, not from a sample
// of the day before (whose later time would leave only the newest bar).
TEST(TrackIntraday, FirstComparisonOfANewDayMeasuresFromItsFirstSample) {
  TrackStore store;
  store.save("600519", {point("14:59", 10.0, 0, "20261211")});
  std::vector<std::pair<std::string, double>> minutes = {
      {"09:26", 2000}
  }; // the opening print
  for (int m = 9 * 60 + 27; m <= M0935; ++m) {
    minutes.emplace_back(hhmm(m), 100);
  }
  const json first = track(store, "600519", "", 10, "20261214", bars_at(minutes));
  EXPECT_EQ(first["latest"]["reasons"], json::array({"首次记录 09:35，等待下次对比"}));

  // 13 minutes, 4800 lots: 369.2 a minute. Since 09:35 the largest is 09:37 with 1500.
  minutes.insert(minutes.end(), {
                                    {"09:36", 100 },
                                    {"09:37", 1500},
                                    {"09:38", 300 }
  });
  const json next = track(store, "600519", "", 10, "20261214", bars_at(minutes));
  EXPECT_EQ(next["latest"]["vol_ratio"].dump(), "4.06");
  EXPECT_EQ(next["latest"]["reasons"], json::array({"明显放量：09:37 成交量是平时的 4 倍"}));
  EXPECT_EQ(next["latest"]["date"], "09:38");
  EXPECT_EQ(next["latest"]["level"], "L2");
}

TEST(MeasureNewestSurge, Table) {
  const auto bars = bars_at({
      {"09:30", 100},
      {"09:31", 300},
      {"09:32", 100},
      {"09:33", 300}
  });
  struct Row {
    const char* what;
    std::string previous_sample;
    double avg;
    double ratio;
    std::string minute;
  };
  const Row rows[] = {
      {"every bar newer: the earliest of equal volumes is named", "09:29", 200, 1.5, "09:31"},
      {"only the bars after 09:31",                               "09:31", 200, 1.5, "09:33"},
      {"only bars at or before the sample: the newest alone",     "09:33", 100, 3.0, "09:33"},
      {"a day without volume gives 0",                            "09:29", 0,   0,   "09:31"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const VolumeSurge s = vornitel::engine::measure_newest_surge(
        bars, vornitel::engine::time_to_minutes(r.previous_sample), r.avg);
    EXPECT_DOUBLE_EQ(s.ratio, r.ratio);
    EXPECT_EQ(s.minute, r.minute);
  }
}

} // namespace
