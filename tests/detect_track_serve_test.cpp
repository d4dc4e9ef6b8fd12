// detect_track through `vornitel-cli serve`, as the page's monitor loop drives it: one process,
// one history, a minute answer that grows from call to call.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daily_fake.h"
#include "support/fake_provider.h"
#include "support/subprocess.h"

namespace {

using vornitel::testing::ChildProcess;
using vornitel::testing::FakeProvider;
using vornitel::testing::FakeRequest;
using vornitel::testing::FakeResponse;

struct Minute {
  std::string hhmm; // as Tencent sends it, e.g. 0931
  std::string price;
  long volume;
  long amount;
};

// A Tencent minute answer for sh600519 on `date`, with running totals as the provider sends.
std::string minute_answer(const std::string& date, const std::vector<Minute>& minutes) {
  std::string rows;
  long volume = 0;
  long amount = 0;
  for (const auto& m : minutes) {
    volume += m.volume;
    amount += m.amount;
    rows += (rows.empty() ? "\"" : ",\"") + m.hhmm + " " + m.price + " " + std::to_string(volume) +
            " " + std::to_string(amount) + "\"";
  }
  return R"({"code":0,"msg":"","data":{"sh600519":{"data":{"data":[)" + rows + R"(],"date":")" +
         date + R"("},"qt":{}}}})";
}

std::string hhmm(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d", minute / 60, minute % 60);
  return buf;
}

// 09:26-09:35 flat at 10.00; then 09:36-09:45 climbing to 10.10 with a 400 lot minute last;
// then 09:46-10:10 flat at 9.95.
std::vector<Minute> day_until(int last_minute) {
  const char* climb[] = {"10.00", "10.01", "10.02", "10.03", "10.04",
                         "10.05", "10.06", "10.07", "10.08", "10.1"};
  std::vector<Minute> out;
  for (int m = 9 * 60 + 26; m <= last_minute; ++m) {
    Minute row{hhmm(m), "10.00", 100, 100'000};
    if (m >= 9 * 60 + 36 && m <= 9 * 60 + 45) {
      row.price = climb[m - (9 * 60 + 36)];
    }
    if (m == 9 * 60 + 45) {
      row.volume = 400;
    }
    if (m > 9 * 60 + 45) {
      row.price = "9.95";
    }
    out.push_back(row);
  }
  return out;
}

TEST(DetectTrackServe, GrowingDayGoesThroughFirstRecordNoUpdateAndComparisons) {
  FakeProvider fake(FakeProvider::Scheme::Https);
  const std::vector<std::string> answers = {
      minute_answer("20261214", day_until(9 * 60 + 35)),  // first record at 09:35
      minute_answer("20261214", day_until(9 * 60 + 35)),  // nothing new yet
      minute_answer("20261214", day_until(9 * 60 + 45)),  // 09:35 sample is the base
      minute_answer("20261214", day_until(10 * 60 + 10)), // nothing near 10:00: newest before
      minute_answer("20261215", day_until(9 * 60 + 35)),  // next trading day starts afresh
      R"({"code":0,"data":{"sh600519":{"data":{"data":[],"date":"20261215"}}}})",
  };
  std::mutex mu;
  std::size_t served = 0;
  fake.on("/appstock/app/minute/query", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    const std::size_t i = served < answers.size() ? served : answers.size() - 1;
    ++served;
    return FakeResponse::json(answers[i]);
  });

  ChildProcess cli(
      VORNITEL_CLI_PATH,
      {
          "serve"
  },
      {{"VORNITEL_TX_MINUTE_HOST", fake.host()}, {"VORNITEL_CA_BUNDLE", fake.ca_bundle()}});

  const std::string stock = R"("stock":{"code":"600519","name":"贵州茅台"})";
  const std::vector<std::string> expected = {
      R"({"latest":{"date":"09:35","direction":"UP","kinds":[],"level":"NONE","level_label":"",)"
      R"("reasons":["首次记录 09:35，等待下次对比"],"score":0,"triggered":false,"vol_ratio":0},)" +
          stock + "}",
      R"({"latest":{"date":"09:35","direction":"UP","kinds":[],"level":"NONE","level_label":"",)"
      R"("reasons":["数据未更新，当前 09:35"],"score":0,"triggered":false,"vol_ratio":0},)" +
          stock + "}",
      // Volume ratio 400 / 115; price up 1.0 % against the 09:35 sample; score
      // 10.0 + 17.39 + 20.0.
      R"({"latest":{"change_pct":1.0,"date":"09:45","direction":"UP","drop_from_high":0.0,)"
      R"("kinds":["volume"],"level":"L2","level_label":"明显放量","price_change":1.0,"reasons":[)"
      R"("明显放量：09:45 成交量是平时的 3 倍","09:35→09:45 快速上涨 1.0%"],)"
      R"("score":47.4,"triggered":true,"vol_ratio":3.48},)" +
          stock + "}",
      // Target 10:00 has no sample within 5 minutes, so the 09:45 sample is the base: price
      // down 1.485 %, day change -0.5 against 1.0. The 400 lot minute lies before that sample,
      // so the volume ratio is the newest minutes' 100 / (4800 / 45) = 0.94: no volume reason.
      R"({"latest":{"change_pct":-0.5,"date":"10:10","direction":"DOWN","drop_from_high":1.49,)"
      R"("kinds":["accel_down"],"level":"L2","level_label":"明显放量","price_change":-1.49,"reasons":[)"
      R"("09:45→10:10 快速回落 1.5%","跌幅扩大 1.5%，空方加速"],)"
      R"("score":49.4,"triggered":true,"vol_ratio":0.94},)" +
          stock + "}",
      R"({"latest":{"date":"09:35","direction":"UP","kinds":[],"level":"NONE","level_label":"",)"
      R"("reasons":["首次记录 09:35，等待下次对比"],"score":0,"triggered":false,"vol_ratio":0},)" +
          stock + "}",
      R"({"latest":{"kinds":[],"reasons":["数据不足"],"triggered":false},)" + stock + "}",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // One call at a time, as the monitor loop issues them.
    ASSERT_TRUE(
        cli.write_line(R"({"id":)" + std::to_string(i) +
                       R"(,"cmd":"detect_track","args":{"code":"600519","name":"贵州茅台"}})"));
    EXPECT_EQ(cli.read_line().value_or("<no line>"),
              R"({"id":)" + std::to_string(i) + R"(,"ok":)" + expected[i] + "}");
  }

  // A provider that is down fails the call with the request-failure text; the process lives on.
  fake.on("/appstock/app/minute/query",
          [](const FakeRequest&) { return FakeResponse::html("<html>maintenance</html>"); });
  ASSERT_TRUE(cli.write_line(R"({"id":"x","cmd":"detect_track","args":{"code":"600519"}})"));
  const std::string failed = cli.read_line().value_or("<no line>");
  EXPECT_EQ(failed.rfind(R"({"id":"x","error":"解析腾讯分时失败: )", 0), 0u) << failed;
  cli.close_stdin();
  EXPECT_EQ(cli.wait(), 0);
}

// With `scale: "stock"` a 1 % climb, which the fixed scale only shows, is sharp for a stock
// whose days move about 1.25 %; its daily bars are asked for once per stock and trading day,
// and a preset name travels into the thresholds.
TEST(DetectTrackServe, StockScaleFetchesDailyBarsOncePerDay) {
  FakeProvider fake(FakeProvider::Scheme::Https);
  FakeProvider em; // Eastmoney's daily bars come over plain HTTP
  std::vector<vornitel::models::OHLCV> daily;
  for (int d = 1; d <= 28; ++d) {
    vornitel::models::OHLCV b;
    b.date = "2026-11-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
    b.open = b.high = b.low = b.close = d % 2 ? 10.0 : 10.1; // 1 % changes
    b.volume = 1000;
    daily.push_back(b);
  }
  std::mutex mu;
  int kline_requests = 0;
  const std::string body = vornitel::testing::eastmoney_klines_body(daily);
  em.on(vornitel::testing::EM_KLINE_PATH, [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    ++kline_requests;
    return FakeResponse::json(body);
  });
  std::string minute_body;
  fake.on("/appstock/app/minute/query", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    return FakeResponse::json(minute_body);
  });
  ChildProcess cli(VORNITEL_CLI_PATH,
                   {
                       "serve"
  },
                   {{"VORNITEL_TX_MINUTE_HOST", fake.host()},
                    {"VORNITEL_EM_KLINE_HOST", em.host()},
                    {"VORNITEL_TX_KLINE_HOST", fake.host()},
                    {"VORNITEL_CA_BUNDLE", fake.ca_bundle()}});
  auto call = [&](const std::string& date, int last_minute, const std::string& extra) {
    {
      std::lock_guard lock(mu);
      minute_body = minute_answer(date, day_until(last_minute));
    }
    EXPECT_TRUE(
        cli.write_line(R"({"id":1,"cmd":"detect_track","args":{"code":"600519")" + extra + "}}"));
    const auto line = nlohmann::json::parse(cli.read_line().value_or("{}"));
    return line.contains("ok") ? line["ok"]["latest"] : line;
  };
  const std::string stock = R"(,"scale":"stock","preset":"balanced")";

  EXPECT_EQ(call("20261214", 9 * 60 + 35, stock)["reasons"][0], "首次记录 09:35，等待下次对比");
  const auto climbed = call("20261214", 9 * 60 + 45, stock);
  EXPECT_EQ(climbed["kinds"], nlohmann::json::parse(R"(["volume","fast_up","accel_up"])"));
  EXPECT_EQ(climbed["reasons"][1].get<std::string>().rfind("09:35→09:45 急拉 1.0%", 0), 0u)
      << climbed.dump();
  EXPECT_EQ(kline_requests, 1);

  // Strict asks for 6 times the average minute and more of a move: the same climb (on a new
  // day, so a fresh history) raises nothing; the new day asks for the daily bars again.
  EXPECT_EQ(call("20261215", 9 * 60 + 35, R"(,"scale":"stock","preset":"strict")")["triggered"],
            false);
  const auto strict = call("20261215", 9 * 60 + 45, R"(,"scale":"stock","preset":"strict")");
  EXPECT_EQ(strict["kinds"], nlohmann::json::array()) << strict.dump();
  EXPECT_EQ(kline_requests, 2);

  // Without the new arguments nothing of the daily bars is asked for.
  call("20261216", 9 * 60 + 35, "");
  call("20261216", 9 * 60 + 45, "");
  EXPECT_EQ(kline_requests, 2);
}

} // namespace
