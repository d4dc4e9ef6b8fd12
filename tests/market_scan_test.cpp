// market_scan through the command table against a paged fake of the whole-market list: the
// pages asked for, the first pass of a day, the minute picture from two snapshots, failing
// pages, suspended and Beijing rows, minAmount; plus the session clock the ratios rest on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/market_pages.h"
#include "core_test_util.h"
#include "engine/market_scan.h"
#include "lib/commands.h"
#include "support/fake_provider.h"

using namespace std::chrono;
using namespace vornitel;
using namespace vornitel::testing;
using nlohmann::json;

namespace {

constexpr const char* PATH = "/api/qt/clist/get";

// Unix seconds of a China wall-clock time.
std::int64_t china(int y, unsigned mo, unsigned d, int h, int mi) {
  const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  return duration_cast<seconds>(day.time_since_epoch()).count() + (h - 8) * 3600 + mi * 60;
}

std::string query_value(const std::string& query, const std::string& key) {
  const auto at = ("&" + query).find("&" + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + key.size() + 1;
  const auto end = query.find('&', start);
  return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Stock {
  std::string code;
  std::string name;
  int market = 1;
  double prev_close = 10;
  double price = 10;
  double volume = 0; // lots so far
  double amount = 0;
  double change_5m = 0;
  bool suspended = false;
};

// The whole market at one moment, served 100 rows a page like the provider.
class PagedMarket {
public:
  PagedMarket() {
    fake_.on(PATH, [this](const FakeRequest& r) {
      const int pn = std::stoi(query_value(r.query, "pn"));
      const int pz = std::min(100, std::stoi(query_value(r.query, "pz")));
      std::lock_guard lock(mu_);
      if (failing_.contains(pn) || fail_all_) {
        return FakeResponse::html("<html>busy</html>", 502);
      }
      json diff = json::array();
      for (std::size_t i = (pn - 1) * pz; i < rows_.size() && i < std::size_t(pn * pz); ++i) {
        diff.push_back(rows_[i]);
      }
      return FakeResponse::json(json{
          {"rc",   0                                        },
          {"data", {{"total", rows_.size()}, {"diff", diff}}}
      }
                                    .dump());
    });
  }
  void show(const std::vector<Stock>& stocks, std::int64_t clock) {
    std::lock_guard lock(mu_);
    rows_.clear();
    for (const auto& s : stocks) {
      json row = {
          {"f12", s.code  },
          {"f13", s.market},
          {"f14", s.name  }
      };
      if (s.suspended) {
        for (const char* f : {"f2", "f3", "f5", "f6", "f11", "f15", "f16", "f17"}) {
          row[f] = "-";
        }
        row["f18"] = s.prev_close;
        row["f124"] = clock - 86400 * 3;
      } else {
        row["f2"] = s.price;
        row["f3"] = std::round((s.price / s.prev_close - 1) * 10000) / 100;
        row["f5"] = s.volume;
        row["f6"] = s.amount;
        row["f10"] = 1.1;
        row["f11"] = s.change_5m;
        row["f15"] = std::max(s.price, s.prev_close);
        row["f16"] = std::min(s.price, s.prev_close);
        row["f17"] = s.prev_close;
        row["f18"] = s.prev_close;
        row["f22"] = 0.1;
        row["f124"] = clock;
      }
      rows_.push_back(row);
    }
  }
  void fail_pages(std::set<int> pages) {
    std::lock_guard lock(mu_);
    failing_ = std::move(pages);
  }
  void fail_all(bool on) {
    std::lock_guard lock(mu_);
    fail_all_ = on;
  }
  FakeProvider& fake() { return fake_; }

private:
  FakeProvider fake_;
  std::mutex mu_;
  std::vector<json> rows_;
  std::set<int> failing_;
  bool fail_all_ = false;
};

// `n` calm stocks of the main boards at 10:30 of `day`: each traded at its day's average rate.
std::vector<Stock> calm_market(std::size_t n) {
  std::vector<Stock> stocks;
  for (std::size_t i = 0; i < n; ++i) {
    Stock s;
    s.code = (i % 2 == 0 ? "600" : "000") + std::to_string(100 + i);
    s.market = i % 2 == 0 ? 1 : 0;
    s.name = "股票" + std::to_string(i);
    s.prev_close = 10 + static_cast<double>(i % 7);
    s.price = s.prev_close * 1.004;
    s.volume = 60'000 + 100.0 * static_cast<double>(i); // over 60 session minutes
    s.amount = s.volume * 100 * s.price;
    stocks.push_back(s);
  }
  return stocks;
}

// One more minute of calm trading: the same volume per minute as so far (60 minutes), price
// unchanged.
void calm_minute(std::vector<Stock>& stocks) {
  for (auto& s : stocks) {
    if (!s.suspended) {
      s.volume += s.volume / 60.0;
      s.amount = s.volume * 100 * s.price;
    }
  }
}

lib::CommandOutcome scan(const PagedMarket& m, const std::string& args = "{}") {
  return lib::run_command(settings_for(const_cast<PagedMarket&>(m).fake().host()), "market_scan",
                          args);
}

json scan_ok(const PagedMarket& m, const std::string& args = "{}") {
  const auto out = scan(m, args);
  EXPECT_TRUE(out.ok) << out.payload;
  return out.ok ? json::parse(out.payload) : json::object();
}

const json* alert_for(const json& answer, const std::string& code) {
  for (const auto& a : answer["alerts"]) {
    if (a["code"] == code) {
      return &a;
    }
  }
  return nullptr;
}

} // namespace

TEST(MarketScan, AsksEveryPageOfTheWholeMarketAndFirstPassHasNoAlerts) {
  PagedMarket m;
  auto stocks = calm_market(250);
  stocks[7].volume *= 3; // whatever the first pass sees, it has nothing to compare with
  m.show(stocks, china(2026, 12, 1, 10, 30));
  const json a = scan_ok(m);
  EXPECT_EQ(a["date"], "2026-12-01");
  EXPECT_EQ(a["time"], "10:30");
  EXPECT_EQ(a["total"], 250);
  EXPECT_EQ(a["scanned"], 250);
  EXPECT_EQ(a["failed_pages"], 0);
  EXPECT_EQ(a["alerts"], json::array());
  std::set<std::string> pages;
  for (const auto& r : m.fake().requests_to(PATH)) {
    pages.insert(query_value(r.query, "pn"));
    EXPECT_EQ(query_value(r.query, "pz"), "100");
    EXPECT_EQ(query_value(r.query, "ut"), "3e5a7c1f0b2d4e6a8c0e2a4c6e8a0c2e");
    EXPECT_EQ(query_value(r.query, "fs"), "m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23,m:0+t:81+s:2048");
    const std::string fields = query_value(r.query, "fields");
    for (const char* f : {"f2", "f3", "f5", "f6", "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                          "f17", "f18", "f22", "f124"}) {
      EXPECT_NE(("," + fields + ",").find(std::string(",") + f + ","), std::string::npos) << f;
    }
  }
  EXPECT_EQ(pages, (std::set<std::string>{"1", "2", "3"}));
}

// Two passes a minute apart; `change` shapes the second one. The table covers what a minute
// can bring and what the answer must then say. The fixture trades evenly since the open, but
// 10:31 usually trades below the day's average so far (the open is busy), so six average
// minutes are eight usual ones; a move is measured from the base where it is largest in the
// stock's own terms, here the previous minute.
TEST(MarketScan, SecondPassGradesTheMinute) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Stock>&)> change;
    std::string args = "{}";
    std::set<int> failing_pages = {};
    std::optional<std::string> alerted; // the one stock expected to alert, or none
    std::vector<std::string> kinds = {};
    std::string level = "";
    std::string direction = "";
    std::string reason_part = "";
    std::uint64_t scanned = 250;
    std::uint64_t failed_pages = 0;
  };
  const std::vector<Case> cases = {
      {"calm pass",                                                          [](auto&) {}},
      { .name = "surge",
       .change = [](auto& s) { s[42].volume += s[42].volume / 60.0 * 5; },
       .alerted = "600142",
       .kinds = {"volume"},
       .level = "L3",
       .direction = "UP",
       .reason_part = "爆量：10:31 成交量是平时的 8 倍"},
      {                          .name = "jump",
       .change =
           [](auto& s) {
             s[43].price = s[43].prev_close * 1.035;
             s[43].change_5m = 3.1;
           }, .alerted = "000143",
       .kinds = {"fast_up", "accel_up"},
       .level = "L3",
       .direction = "UP",
       .reason_part = "10:30→10:31 急拉 3.1%"},
      {                                                                    .name = "drop",
       .change =
           [](auto& s) {
             s[44].price = s[44].prev_close * 0.985;
             s[44].change_5m = -1.7;
           },                                                           .alerted = "600144",
       .kinds = {"fast_down", "accel_down"},
       .level = "L3",
       .direction = "DOWN",
       .reason_part = "10:30→10:31 急跌 1.9%"},
      {                                                                        .name = "one failing page",
       .change = [](auto& s) { s[242].volume += s[242].volume / 60.0 * 5; },
       .failing_pages = {2},
       .alerted = "600342",
       .kinds = {"volume"},
       .level = "L3",
       .direction = "UP",
       .scanned = 150,
       .failed_pages = 1},
      {                                                                  .name = "suspended rows",
       .change =
           [](auto& s) {
             for (int i : {10, 11, 12}) {
               s[i].suspended = true;
             }
           },                                                                                          .scanned = 247                                                                                                              },
      {.name = "minAmount leaves small stocks out",
       .change = [](auto& s) { s[42].volume += s[42].volume / 60.0 * 5; },
       .args = R"({"minAmount": 1e12})"},
      {                                                   .name = "minAmount keeps larger ones",
       .change = [](auto& s) { s[42].volume += s[42].volume / 60.0 * 5; },
       .args = R"({"minAmount": 1e6, "preset": "balanced"})",
       .alerted = "600142",
       .kinds = {"volume"},
       .level = "L3"},
  };
  unsigned day = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagedMarket m;
    auto stocks = calm_market(250);
    // Each case on a day of its own: the process-wide store starts the day afresh.
    // A few calm minutes first: started this late in the day, the radar judges a stock's
    // moves only once it has seen five of its minutes.
    for (int minute = 25; minute <= 30; ++minute) {
      if (minute > 25) {
        calm_minute(stocks);
      }
      m.show(stocks, china(2026, 12, day, 10, minute));
      ASSERT_EQ(scan_ok(m)["alerts"], json::array());
    }
    calm_minute(stocks);
    c.change(stocks);
    for (auto& s : stocks) {
      s.amount = s.volume * 100 * s.price;
    }
    m.fail_pages(c.failing_pages);
    m.show(stocks, china(2026, 12, day, 10, 31));
    const auto out = scan(m, c.args);
    ASSERT_TRUE(out.ok) << out.payload;
    const std::string scan_payload = out.payload;
    const json a = json::parse(scan_payload);
    ++day;
    EXPECT_EQ(a["time"], "10:31");
    EXPECT_EQ(a["scanned"], c.scanned);
    EXPECT_EQ(a["failed_pages"], c.failed_pages);
    EXPECT_EQ(a["total"], 250);
    if (!c.alerted) {
      EXPECT_EQ(a["alerts"], json::array()) << a.dump();
      continue;
    }
    ASSERT_EQ(a["alerts"].size(), 1u) << a.dump();
    const json& alert = a["alerts"][0];
    EXPECT_EQ(alert["code"], *c.alerted);
    EXPECT_EQ(alert["kinds"], json(c.kinds));
    EXPECT_EQ(alert["level"], c.level);
    EXPECT_EQ(alert["level_label"], c.level == "L3" ? "爆量" : "明显放量");
    if (!c.direction.empty()) {
      EXPECT_EQ(alert["direction"], c.direction);
    }
    if (!c.reason_part.empty()) {
      bool found = false;
      for (const auto& r : alert["reasons"]) {
        found = found || r.get<std::string>().find(c.reason_part) != std::string::npos;
      }
      EXPECT_TRUE(found) << alert["reasons"].dump();
    }
    std::vector<std::string> keys;
    const auto in_order = nlohmann::ordered_json::parse(scan_payload);
    for (const auto& [k, v] : in_order["alerts"][0].items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "level", "level_label", "score",
                                              "direction", "kinds", "reasons", "price",
                                              "change_pct", "vol_ratio", "amount"}));
  }
}

TEST(MarketScan, AlertsComeByScoreDescending) {
  PagedMarket m;
  auto stocks = calm_market(120);
  m.show(stocks, china(2026, 11, 2, 10, 30));
  scan_ok(m);
  calm_minute(stocks);
  stocks[3].volume += stocks[3].volume / 60.0 * 3;   // 4x
  stocks[90].volume += stocks[90].volume / 60.0 * 9; // 10x
  stocks[50].volume += stocks[50].volume / 60.0 * 5; // 6x
  m.show(stocks, china(2026, 11, 2, 10, 31));
  const json a = scan_ok(m);
  ASSERT_EQ(a["alerts"].size(), 3u) << a.dump();
  EXPECT_EQ(a["alerts"][0]["code"], stocks[90].code);
  EXPECT_EQ(a["alerts"][1]["code"], stocks[50].code);
  EXPECT_EQ(a["alerts"][2]["code"], stocks[3].code);
}

TEST(MarketScan, AllPagesFailingIsTheOnlyError) {
  PagedMarket m;
  m.show(calm_market(250), china(2026, 11, 3, 10, 30));
  m.fail_all(true);
  const auto out = scan(m);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.payload.starts_with("解析市场列表JSON失败: ")) << out.payload;

  const auto refused = lib::run_command(settings_for(closed_port_host()), "market_scan", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.payload.starts_with("请求市场列表失败: ")) << refused.payload;
}

TEST(MarketScan, BeijingRowsAreScannedAndGraded) {
  PagedMarket m;
  auto stocks = calm_market(30);
  stocks[5].code = "830799";
  stocks[5].market = 0;
  stocks[6].code = "920002";
  stocks[6].market = 0;
  m.show(stocks, china(2026, 11, 4, 10, 30));
  EXPECT_EQ(scan_ok(m)["scanned"], 30);
  calm_minute(stocks);
  stocks[6].volume += stocks[6].volume / 60.0 * 5;
  m.show(stocks, china(2026, 11, 4, 10, 31));
  const json a = scan_ok(m);
  ASSERT_NE(alert_for(a, "920002"), nullptr) << a.dump();
  EXPECT_EQ(a["alerts"].size(), 1u);
}

TEST(MarketScan, ANewDayStartsWithoutAlertsAndThenCompares) {
  PagedMarket m;
  auto stocks = calm_market(30);
  m.show(stocks, china(2026, 11, 5, 14, 59));
  scan_ok(m);
  // The next morning everything differs from yesterday's close: still nothing to compare.
  auto next_day = calm_market(30);
  for (auto& s : next_day) {
    s.volume /= 4;
  }
  next_day[2].volume *= 2;
  m.show(next_day, china(2026, 11, 6, 10, 31));
  const json first = scan_ok(m);
  EXPECT_EQ(first["date"], "2026-11-06");
  EXPECT_EQ(first["alerts"], json::array());
  calm_minute(next_day);
  next_day[2].volume += next_day[2].volume / 60.0 * 5;
  m.show(next_day, china(2026, 11, 6, 10, 32));
  const json second = scan_ok(m);
  ASSERT_EQ(second["alerts"].size(), 1u) << second.dump();
  EXPECT_EQ(second["alerts"][0]["code"], next_day[2].code);
}

TEST(MarketScan, AStoppedClockComparesNothing) {
  // Lunch: the provider's clock stays at 11:30, the snapshot is the same.
  PagedMarket m;
  auto stocks = calm_market(30);
  m.show(stocks, china(2026, 11, 9, 11, 30));
  scan_ok(m);
  stocks[1].volume *= 2;
  m.show(stocks, china(2026, 11, 9, 11, 30));
  EXPECT_EQ(scan_ok(m)["alerts"], json::array());
  // The afternoon's first minute is one session minute after the morning's last.
  calm_minute(stocks);
  m.show(stocks, china(2026, 11, 9, 13, 1));
  EXPECT_EQ(scan_ok(m)["alerts"].size(), 1u); // stock 1's doubled volume, now inside the minute
}

TEST(MarketScan, ArgumentsAreChecked) {
  const auto s = settings_for(closed_port_host());
  EXPECT_EQ(lib::run_command(s, "market_scan", R"({"minAmount":"big"})").payload,
            "invalid args `minAmount` for command `market_scan`: invalid type: string \"big\", "
            "expected f64");
  EXPECT_EQ(lib::run_command(s, "market_scan", R"({"preset":3})").payload,
            "invalid args `preset` for command `market_scan`: invalid type: integer `3`, expected "
            "a string");
}

// The pass itself, minute by minute, on a few quiet stocks (prices still, so their noise is the
// floor of 1 % a day): what a minute's volume means at its time of day, moves measured from
// the base where they are largest, and the lunch break counted as no time at all.
TEST(MarketScanEngine, JudgesEachMinuteInItsTimeOfDayAndTheStocksOwnTerms) {
  struct Pass {
    int h, m;
    double price;     // of the stock watched; the others stay at 10
    double volume;    // lots traded in this minute by the stock watched
    double change_5m; // the provider's five-minute change, percent
    double high = 0;  // the day's high when above the prices seen
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;       // the last one is judged
    std::vector<std::string> kinds; // expected of the stock watched, none: no alert
    std::string reason_part = "";
  };
  // Quiet minutes with an even volume since the open: 100 lots a session minute.
  const auto quiet = [](int h, int from, int to) {
    std::vector<Pass> out;
    for (int m = from; m <= to; ++m) {
      out.push_back({h, m, 10, 100, 0});
    }
    return out;
  };
  const auto with = [](std::vector<Pass> a, std::vector<Pass> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto high_of = [](std::vector<Pass> passes, double high) {
    for (auto& p : passes) {
      p.high = high;
    }
    return passes;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"2.6 average minutes at 10:45 are over three usual ones",
       with(quiet(10, 30, 44), {{10, 45, 10, 260, 0}}),
       {"volume"}, "成交量是平时的 3 倍"},
      {"2.6 average minutes at 14:50 are what the close usually trades",
       with(quiet(14, 30, 49), {{14, 50, 10, 260, 0}}),
       {}},
      {"a fall too slow for one or two minutes is sharp over three",
       with(quiet(9, 31, 50), {{9, 51, 9.981, 100, 0}, {9, 52, 9.962, 100, 0},
                               {9, 53, 9.943, 100, 0}}),
       {"fast_down", "accel_down"}, "09:50→09:53 急跌 0.6%"},
      {"two minutes of it are not yet",
       with(quiet(9, 31, 50), {{9, 51, 9.981, 100, 0}, {9, 52, 9.962, 100, 0}}),
       {}},
      {"the afternoon's first minute is one minute after the morning's last",
       with(quiet(11, 20, 30), {{13, 1, 10.07, 100, 0.7}}),
       {"fast_up", "accel_up"}, "11:30→13:01 急拉 0.7%"},
      {"a late start judges no moves before it has seen five minutes of them",
       with(quiet(13, 30, 32), {{13, 33, 10.3, 100, 3}}),
       {}},
      {"a turn made before a late start is not news",
       high_of(with(quiet(13, 30, 59), quiet(14, 0, 5)), 10.6),
       {}},
      {"but volume from its second pass",
       with(quiet(13, 30, 32), {{13, 33, 10, 600, 0}}),
       {"volume"}, "成交量是平时的"},
  };
  // clang-format on
  std::uint64_t day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::MarketStore store;
    models::MarketScanResult last;
    const double before = c.passes.front().h * 60 + c.passes.front().m;
    double volume = 100 * engine::session_minutes_at(before); // even since the open
    for (const auto& p : c.passes) {
      volume += p.volume;
      std::vector<models::MarketQuote> quotes;
      for (int i = 0; i < 3; ++i) {
        models::MarketQuote q;
        q.code = "60000" + std::to_string(i);
        q.name = "股票" + std::to_string(i);
        q.prev_close = 10;
        q.price = i == 0 ? p.price : 10;
        q.change_pct = (q.price / q.prev_close - 1) * 100;
        q.volume = i == 0 ? volume : 100 * engine::session_minutes_at(p.h * 60 + p.m);
        q.amount = q.volume * 100 * q.price;
        q.change_5m = i == 0 ? p.change_5m : 0;
        q.has_change_5m = true;
        q.high = std::max({10.0, q.price, i == 0 ? p.high : 0.0});
        q.low = std::min(10.0, q.price);
        q.updated = china(2026, 9, static_cast<unsigned>(day), p.h, p.m);
        quotes.push_back(q);
      }
      last = engine::scan_market(store, quotes, {});
    }
    ++day;
    if (c.kinds.empty()) {
      EXPECT_TRUE(last.alerts.empty()) << last.alerts.front().reasons.front();
      continue;
    }
    ASSERT_EQ(last.alerts.size(), 1u);
    EXPECT_EQ(last.alerts[0].code, "600000");
    EXPECT_EQ(last.alerts[0].kinds, c.kinds);
    bool found = false;
    for (const auto& r : last.alerts[0].reasons) {
      found = found || r.find(c.reason_part) != std::string::npos;
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(last.alerts[0].reasons);
  }
}

TEST(MarketSession, MinutesCountOnlyTradingTime) {
  struct Case {
    int h, m;
    double minutes;
  };
  for (const auto& c : std::vector<Case>{
           {9,  15, 0  },
           {9,  30, 0  },
           {9,  31, 1  },
           {11, 30, 120},
           {12, 15, 120},
           {13, 0,  120},
           {13, 1,  121},
           {15, 0,  240},
           {15, 30, 240}
  }) {
    EXPECT_EQ(engine::session_minutes_at(c.h * 60 + c.m), c.minutes) << c.h << ":" << c.m;
  }
  EXPECT_EQ(engine::china_date(china(2026, 12, 31, 23, 59)), "2026-12-31");
  EXPECT_EQ(engine::china_time(china(2027, 1, 1, 0, 5)), "00:05");
}

// Passes that overlap (a page double-click, the CLI's serve) share one store: each is answered,
// and the next pass still compares with a whole snapshot.
TEST(MarketScanConcurrency, OverlappingPassesShareOneSnapshot) {
  PagedMarket m;
  auto stocks = calm_market(250);
  m.show(stocks, china(2026, 10, 12, 10, 30));
  std::vector<std::thread> passes;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    passes.emplace_back([&] {
      if (scan(m).ok) {
        ++answered;
      }
    });
  }
  for (auto& t : passes) {
    t.join();
  }
  EXPECT_EQ(answered.load(), 4);
  calm_minute(stocks);
  stocks[9].volume += stocks[9].volume / 60.0 * 5;
  m.show(stocks, china(2026, 10, 12, 10, 31));
  const json a = scan_ok(m);
  EXPECT_EQ(a["scanned"], 250);
  ASSERT_EQ(a["alerts"].size(), 1u) << a.dump();
  EXPECT_EQ(a["alerts"][0]["code"], stocks[9].code);
}
