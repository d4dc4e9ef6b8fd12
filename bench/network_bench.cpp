// Provider traffic over a slow network: a monitor pass (50 detect_track calls, one stock after
// another, as the page scans its watchlist) and one auto_pick over 50 stocks, through loopback
// proxies that add a 30 ms round trip, with connections kept alive and shared (reuse:1) and
// with a new connection for every request (reuse:0, how the client worked before). The
// counters set each figure against the ideal of one round trip per request:
//   requests        provider requests per run
//   connections     TCP connections opened per run
//   ms              wall time per run
//   round_trips     ms / 30
//   per_request     round_trips / requests (1.0 is the ideal; the target is at most 1.2)
// Run: build/vornitel_bench --benchmark_filter=SlowNetwork
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/settings.h"
#include "daily_bars.h"
#include "daily_fake.h"
#include "lib/commands.h"
#include "support/delay_proxy.h"
#include "support/fake_provider.h"

namespace {

using namespace vornitel;
using namespace vornitel::testing;
using Clock = std::chrono::steady_clock;

constexpr auto ROUND_TRIP = std::chrono::milliseconds(30);
constexpr int STOCKS = 50;
constexpr const char* MINUTE_PATH = "/appstock/app/minute/query";

std::string code_of(int k) { return std::to_string(600001 + k); }

// A full morning of minute rows (about 7 KiB), as a running total, for the code in the query.
std::string minute_answer(const std::string& query) {
  const std::string key = query.substr(query.find('=') + 1); // "sh600001"
  std::string rows;
  for (int m = 0; m < 120; ++m) {
    const int hh = 9 + (30 + m) / 60;
    const int mm = (30 + m) % 60;
    char row[64];
    std::snprintf(row, sizeof row, "%s\"%02d%02d 10.%02d %d %d.00\"", rows.empty() ? "" : ",", hh,
                  mm, m % 100, 1000 * (m + 1), 10000 * (m + 1));
    rows += row;
  }
  return R"({"code":0,"msg":"","data":{")" + key + R"(":{"data":{"data":[)" + rows +
         R"(],"date":"20261214"}}}})";
}

// Eastmoney (list and daily bars, plain HTTP) and Tencent (minute data, HTTPS), each behind
// its own delaying proxy per provider host, as the real hosts are separate.
struct SlowNetwork {
  FakeProvider em;
  FakeProvider tx{FakeProvider::Scheme::Https};
  bench::DelayProxy list_proxy{em.port(), ROUND_TRIP};
  bench::DelayProxy kline_proxy{em.port(), ROUND_TRIP};
  bench::DelayProxy tx_proxy{tx.port(), ROUND_TRIP};

  SlowNetwork() {
    em.keep_alive(true);
    tx.keep_alive(true);
    std::vector<std::pair<std::string, std::string>> rows;
    std::map<std::string, std::vector<models::OHLCV>> bars;
    for (int k = 0; k < STOCKS; ++k) {
      rows.emplace_back(code_of(k), "股" + std::to_string(k));
      bars[code_of(k)] = rising_volume_series(120);
    }
    em.on_json(EM_LIST_PATH, market_list_body(rows));
    serve_daily_bars(em, bars);
    tx.on(MINUTE_PATH,
          [](const FakeRequest& req) { return FakeResponse::json(minute_answer(req.query)); });
  }

  api::Settings settings(bool reuse) const {
    api::Settings s;
    s.em_list_host = list_proxy.host();
    s.em_kline_host = kline_proxy.host();
    s.tx_kline_host = tx_proxy.host();
    s.tx_minute_host = tx_proxy.host();
    s.ca_bundle = tx.ca_bundle();
    s.reuse_connections = reuse;
    return s;
  }

  std::size_t requests() const { return em.requests().size() + tx.requests().size(); }
  std::size_t connections() const {
    return list_proxy.connections_accepted() + kline_proxy.connections_accepted() +
           tx_proxy.connections_accepted();
  }
};

// Fresh fakes and proxies for every benchmark, so nothing kept alive carries over from the
// previous one; the first run of each benchmark pays its connection set-up as a real first
// scan would.
template <class Run> void measure(benchmark::State& state, Run run) {
  SlowNetwork net;
  const api::Settings s = net.settings(state.range(0) != 0);
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!run(s)) {
      state.SkipWithError("a call failed");
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const double runs = static_cast<double>(state.iterations());
  const double requests = static_cast<double>(net.requests()) / runs;
  const double ms = total_ms / runs;
  const double round_trips = ms / static_cast<double>(ROUND_TRIP.count());
  state.counters["requests"] = requests;
  state.counters["connections"] = static_cast<double>(net.connections()) / runs;
  state.counters["ms"] = ms;
  state.counters["round_trips"] = round_trips;
  state.counters["per_request"] = round_trips / requests;
}

void BM_SlowNetworkMonitorPass(benchmark::State& state) {
  measure(state, [](const api::Settings& s) {
    for (int k = 0; k < STOCKS; ++k) {
      const auto out = lib::run_command(s, "detect_track", R"({"code":")" + code_of(k) + R"("})");
      if (!out.ok) {
        return false;
      }
    }
    return true;
  });
}
BENCHMARK(BM_SlowNetworkMonitorPass)
    ->ArgName("reuse")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SlowNetworkAutoPick(benchmark::State& state) {
  measure(state, [](const api::Settings& s) {
    const auto out = lib::run_command(s, "auto_pick", R"({"universeLimit":50})");
    return out.ok && out.payload != "[]";
  });
}
BENCHMARK(BM_SlowNetworkAutoPick)
    ->ArgName("reuse")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
