// analyze_stock and auto_pick end to end: decoding through the dispatch, fetches against a
// loopback Eastmoney (Tencent unreachable, so a stock Eastmoney does not know fails), and
// vornitel-cli's contract.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/kline.h"
#include "core_test_util.h"
#include "daily_bars.h"
#include "daily_fake.h"
#include "engine/analysis.h"
#include "engine/config.h"
#include "lib/commands.h"
#include "support/fake_provider.h"
#include "support/subprocess.h"

using namespace vornitel;
using namespace vornitel::testing;
using nlohmann::json;

namespace {

constexpr const char* FIXTURE_260 = "eastmoney_kline_600519_260_bars.json";

// Eastmoney on the fake; Tencent (the fallback) on a closed port.
api::Settings settings_with(const FakeProvider& em) {
  api::Settings s = settings_for(em.host());
  s.tx_kline_host = closed_port_host();
  return s;
}

std::string codes_of(const json& items) {
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : ",") + item.at("code").get<std::string>();
  }
  return out;
}

} // namespace

TEST(AnalyzeStockCommand, ArgumentsReachTheAnalysis) {
  FakeProvider em;
  em.on_json(EM_KLINE_PATH, read_fixture(FIXTURE_260));
  const auto s = settings_with(em);

  const auto top0 = lib::run_command(s, "analyze_stock", R"({"code":"600519","top":0})");
  ASSERT_TRUE(top0.ok) << top0.payload;
  const json a = json::parse(top0.payload);
  EXPECT_EQ(a["recent"], json::array());
  EXPECT_GT(a["summary"]["total_signals"].get<int>(), 0);
  EXPECT_EQ(a["stock"], json::parse(R"({"code":"600519","name":"600519"})"));

  const auto named = lib::run_command(s, "analyze_stock", R"({"code":"600519","name":"茅台"})");
  ASSERT_TRUE(named.ok) << named.payload;
  const json b = json::parse(named.payload);
  EXPECT_EQ(b["stock"]["name"], "茅台");
  EXPECT_EQ(b["recent"].size(), 10u); // default top

  const auto empty_name = lib::run_command(s, "analyze_stock", R"({"code":"600519","name":""})");
  EXPECT_EQ(json::parse(empty_name.payload)["stock"]["name"], "600519");

  // Strict raises the threshold from 20 to 30 and the explicit value does not undo it.
  const auto strict = lib::run_command(s, "analyze_stock",
                                       R"({"code":"600519","preset":"strict","scoreThreshold":5})");
  ASSERT_TRUE(strict.ok) << strict.payload;
  EXPECT_LT(json::parse(strict.payload)["summary"]["total_signals"].get<int>(),
            a["summary"]["total_signals"].get<int>());

  const auto seen = em.requests_to(EM_KLINE_PATH);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].query.rfind("secid=1.600519&klt=101&fqt=1&lmt=260&", 0), 0u) << seen[0].query;
}

TEST(AnalyzeStockCommand, FetchErrorIsReturnedUnchanged) {
  const auto s = settings_for(closed_port_host());
  const auto out = lib::run_command(s, "analyze_stock", R"({"code":"600519"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload.rfind("请求腾讯日K失败: ", 0), 0u) << out.payload;

  FakeProvider em;
  em.on_json(EM_KLINE_PATH, R"({"data":null})");
  FakeProvider tx(FakeProvider::Scheme::Https);
  tx.on_json("/appstock/app/fqkline/get", R"({"data":{}})");
  api::Settings both = settings_for(em.host());
  both.tx_kline_host = tx.host();
  both.ca_bundle = tx.ca_bundle();
  const auto none = lib::run_command(both, "analyze_stock", R"({"code":"600519"})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "未获取到股票日K数据: 600519");
}

// Six rows of the market list: three that reach the default threshold (32, 42.13, 32), one
// Eastmoney does not know (its fetch fails), one with too few bars and one scoring 10.
struct PickMarket {
  FakeProvider em;
  PickMarket() {
    em.on_json(EM_LIST_PATH, market_list_body({
                                 {"600001", "甲"},
                                 {"600002", "乙"},
                                 {"600003", "丙"},
                                 {"600004", "丁"},
                                 {"600005", "戊"},
                                 {"600006", "己"}
    }));
    serve_daily_bars(em, {
                             {"600001", rising_volume_series()          },
                             {"600002", rising_volume_near_high_series()},
                             {"600003", rising_volume_series()          },
                             {"600005", flat_bars(59)                   },
                             {"600006", quiet_series()                  }
    });
  }
};

TEST(AutoPickCommand, BranchesThroughTheDispatch) {
  PickMarket market;
  const auto s = settings_with(market.em);
  struct Row {
    const char* args;
    std::string codes;
  };
  const Row rows[] = {
      {R"({})",                                      "600002,600001,600003"       }, // 42.13 first; equal 32s keep list order
      {R"({"pickTop":2})",                           "600002,600001"              },
      {R"({"pickTop":0})",                           ""                           },
      {R"({"scoreThreshold":10})",                   "600002,600001,600003,600006"},
      {R"({"preset":"strict","scoreThreshold":10})", "600002,600001,600003"       }, // threshold 30
      {R"({"scoreThreshold":50})",                   "600002,600001,600003,600006"}, // none picked: positives
      {R"({"scoreThreshold":50,"pickTop":1})",       "600002"                     },
      {R"({"scoreThreshold":50,"pickTop":0})",       ""                           },
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    const auto out = lib::run_command(s, "auto_pick", r.args);
    ASSERT_TRUE(out.ok) << out.payload;
    EXPECT_EQ(codes_of(json::parse(out.payload)), r.codes);
  }
}

TEST(AutoPickCommand, ItemsAndRequests) {
  PickMarket market;
  const auto s = settings_with(market.em);
  const auto out = lib::run_command(s, "auto_pick", R"({"pickTop":1,"universeLimit":6})");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, R"([{"code":"600002","name":"乙","score":42.13,"vol_ratio":1.18,)"
                         R"("reasons":["量能连续抬升","当前量比处于预警区","收盘靠近当根高位"],)"
                         R"("latest_date":"d60"}])");
  const auto list = market.em.requests_to(EM_LIST_PATH);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].query.rfind("pn=1&pz=6&", 0), 0u) << list[0].query;
  // One daily-bar request per row, in list order, each for 120 bars.
  const auto klines = market.em.requests_to(EM_KLINE_PATH);
  ASSERT_EQ(klines.size(), 6u);
  for (std::size_t k = 0; k < klines.size(); ++k) {
    EXPECT_EQ(code_of_secid_query(klines[k].query), "60000" + std::to_string(k + 1));
    EXPECT_NE(klines[k].query.find("&lmt=120&"), std::string::npos);
  }
}

TEST(AutoPickCommand, PlaceholdersWhenNothingScores) {
  FakeProvider em;
  em.on_json(EM_LIST_PATH, market_list_body({
                               {"600004", "丁"},
                               {"600005", "戊"},
                               {"600007", "庚"}
  }));
  serve_daily_bars(em, {
                           {"600005", flat_bars(59)},
                           {"600007", flat_bars(60)}
  });
  const auto out = lib::run_command(settings_with(em), "auto_pick", R"({"pickTop":2})");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, R"([{"code":"600004","name":"丁","score":0.0,"vol_ratio":0.0,)"
                         R"("reasons":["候选监控池"],"latest_date":""},)"
                         R"({"code":"600005","name":"戊","score":0.0,"vol_ratio":0.0,)"
                         R"("reasons":["候选监控池"],"latest_date":""}])");

  FakeProvider empty;
  empty.on_json(EM_LIST_PATH, market_list_body({}));
  const auto none = lib::run_command(settings_with(empty), "auto_pick", "{}");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.payload, "[]");
}

// The provider sends 50 rows to a request for 2: only the first 2 are fetched and ranked, so
// one list request and one daily-bar request per row asked for. Tencent (the fallback) is on a
// closed port and counts no requests.
TEST(AutoPickCommand, ReadsNoMoreRowsThanAskedFor) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::map<std::string, std::vector<models::OHLCV>> bars;
  for (int k = 1; k <= 50; ++k) {
    const std::string code = std::to_string(600000 + k);
    rows.emplace_back(code, "股" + std::to_string(k));
    bars[code] = rising_volume_series(); // every stock would be picked
  }
  struct Row {
    const char* what;
    bool with_bars;
    std::string codes;
  };
  const Row cases[] = {
      {"picked",       true,  "600001,600002"},
      {"placeholders", false, "600001,600002"}, // no bars anywhere: the first rows stand in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProvider em;
    em.on_json(EM_LIST_PATH, market_list_body(rows));
    serve_daily_bars(em, c.with_bars ? bars : decltype(bars){});
    const auto out =
        lib::run_command(settings_with(em), "auto_pick", R"({"universeLimit":2,"pickTop":8})");
    ASSERT_TRUE(out.ok) << out.payload;
    EXPECT_EQ(codes_of(json::parse(out.payload)), c.codes);
    EXPECT_EQ(em.requests_to(EM_LIST_PATH).size(), 1u);
    EXPECT_EQ(em.requests_to(EM_KLINE_PATH).size(), 2u);
  }
}

TEST(AutoPickCommand, MarketListErrorIsReturnedUnchanged) {
  const auto out = lib::run_command(settings_for(closed_port_host()), "auto_pick", "{}");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload.rfind("请求市场列表失败: ", 0), 0u) << out.payload;
}

// The CLI reads its hosts from the environment, exactly as a user would point it elsewhere.
EnvOverrides cli_env(const FakeProvider& em) {
  return {
      {"VORNITEL_EM_KLINE_HOST", em.host()         },
      {"VORNITEL_EM_LIST_HOST",  em.host()         },
      {"VORNITEL_TX_KLINE_HOST", closed_port_host()}
  };
}

TEST(DailyCli, AnalyzeStockOnAYearOfBars) {
  FakeProvider em;
  em.on_json(EM_KLINE_PATH, read_fixture(FIXTURE_260));
  const auto run =
      run_process(VORNITEL_CLI_PATH, {"analyze_stock", R"({"code":"600519"})"}, cli_env(em));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

  // The same bars through the engine in this process give the same text.
  const auto bars = api::fetch_ohlcv_by_code(settings_with(em), "600519", 260);
  ASSERT_TRUE(bars) << bars.error();
  ASSERT_EQ(bars->size(), 260u);
  const auto expected = engine::analyze_bars("600519", "600519", *bars, engine::EngineConfig{}, 10);
  EXPECT_EQ(run.out, models::dump_compact(models::to_json(expected)) + "\n");

  const json r = json::parse(run.out);
  const auto& summary = r["summary"];
  const int total = summary["total_signals"];
  const int hits = summary["hit_signals"];
  EXPECT_EQ(summary["hit_rate"], std::round(hits * 100.0 / total * 100.0) / 100.0);
  ASSERT_EQ(r["recent"].size(), 10u);
  // Newest first, and the newest bar's own signal can never be a hit.
  EXPECT_EQ(r["latest"]["date"], bars->back().date);
  for (std::size_t k = 1; k < r["recent"].size(); ++k) {
    EXPECT_GT(r["recent"][k - 1]["date"].get<std::string>(),
              r["recent"][k]["date"].get<std::string>());
  }
  if (r["latest"]["triggered"].get<bool>()) {
    EXPECT_EQ(r["recent"][0]["date"], bars->back().date);
    EXPECT_FALSE(r["recent"][0]["hit"].get<bool>());
  }
  // Each listed ratio is the bar's volume over the plain mean of the 20 volumes ending there.
  for (const auto& item : r["recent"]) {
    const auto it = std::find_if(bars->begin(), bars->end(),
                                 [&](const auto& b) { return b.date == item["date"]; });
    ASSERT_NE(it, bars->end());
    const auto i = static_cast<std::size_t>(it - bars->begin());
    double sum = 0;
    for (std::size_t k = i - 19; k <= i; ++k) {
      sum += (*bars)[k].volume;
    }
    EXPECT_NEAR(item["vol_ratio"].get<double>(), (*bars)[i].volume / (sum / 20), 0.005);
  }
}

TEST(DailyCli, AutoPickOverFiftyStocks) {
  // Fifty stocks cycling through five kinds: 42.13, 32, 10, 17.8 and one Eastmoney lacks.
  std::vector<std::pair<std::string, std::string>> rows;
  std::map<std::string, std::vector<models::OHLCV>> bars;
  for (int k = 0; k < 50; ++k) {
    const std::string code = "6000" + std::string(k < 10 ? "0" : "") + std::to_string(k);
    rows.emplace_back(code, "股" + std::to_string(k));
    auto close_high = quiet_series();
    close_high[60].low = 3.5;
    close_high[60].high = 13.5;
    switch (k % 5) {
    case 0:
      bars[code] = rising_volume_near_high_series();
      break;
    case 1:
      bars[code] = rising_volume_series();
      break;
    case 2:
      bars[code] = quiet_series();
      break;
    case 3:
      bars[code] = close_high;
      break;
    default:
      break;
    }
  }
  FakeProvider em;
  em.on_json(EM_LIST_PATH, market_list_body(rows));
  serve_daily_bars(em, bars);

  const auto run = run_process(VORNITEL_CLI_PATH, {"auto_pick", "{}"}, cli_env(em));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json picks = json::parse(run.out);
  // The ten 42.13 stocks outrank the ten at 32; the first eight in list order are kept.
  EXPECT_EQ(codes_of(picks), "600000,600005,600010,600015,600020,600025,600030,600035");
  for (const auto& p : picks) {
    EXPECT_EQ(p["score"], 42.13);
  }
  EXPECT_EQ(em.requests_to(EM_KLINE_PATH).size(), 50u);
}
