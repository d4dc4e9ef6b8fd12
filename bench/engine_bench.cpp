// Cost of the daily analysis: analyze_stock's computation over a year of bars (with the
// moving averages computed once per series, next to recomputing them for every scored bar) and
// its growth from 130 to 1040 bars, auto_pick's scoring of fifty 120-bar series, and a whole
// auto_pick over a loopback Eastmoney to show how little of a real run the computation is.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/settings.h"
#include "engine/analysis.h"
#include "engine/auto_pick.h"
#include "engine/config.h"
#include "engine/pre_volume.h"
#include "engine/signals.h"
#include "lib/commands.h"
#include "support/fake_provider.h"

namespace {

using namespace vornitel;

// A deterministic, bumpy daily series: prices wander, volumes swing between quiet stretches
// and surges, so every component of the score is exercised.
std::vector<models::OHLCV> wandering_series(std::size_t n, std::uint64_t seed) {
  std::vector<models::OHLCV> bars;
  std::uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((state >> 33) % 10000) / 10000.0;
  };
  double close = 20 + 10 * next();
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    close = std::fmax(1.0, close * (0.97 + 0.065 * next()));
    const double high = std::fmax(open, close) * (1 + 0.02 * next());
    const double low = std::fmin(open, close) * (1 - 0.02 * next());
    const double volume = 20000 * (0.5 + next() + (k % 23 < 3 ? 1.5 * next() : 0.0));
    bars.push_back(models::OHLCV{"2024-" + std::to_string(k), open, high, low, close, volume});
  }
  return bars;
}

void BM_AnalyzeStock260Bars(benchmark::State& state) {
  const auto bars = wandering_series(260, 7);
  const engine::EngineConfig config;
  for (auto _ : state) {
    auto result = engine::analyze_bars("600519", "贵州茅台", bars, config, 10);
    benchmark::DoNotOptimize(result);
  }
  state.counters["signals"] = static_cast<double>(
      engine::analyze_bars("600519", "", bars, config, 10).summary.total_signals);
}
BENCHMARK(BM_AnalyzeStock260Bars)->Unit(benchmark::kMicrosecond);

// The time of one analysis per bar that can score (the first min_history bars cannot), which
// stays flat when the cost grows linearly.
void count_scored_bars(benchmark::State& state, std::size_t bars,
                       const engine::EngineConfig& config) {
  const double scored = static_cast<double>(bars - config.min_history);
  state.counters["per_scored_bar"] = benchmark::Counter(
      scored, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(state.range(0));
}

// The same computation over half a year to four years of bars (Google Benchmark fits the
// growth; "BigO" near N and a small RMS mean linear).
void BM_AnalyzeStockBars(benchmark::State& state) {
  const auto bars = wandering_series(static_cast<std::size_t>(state.range(0)), 7);
  const engine::EngineConfig config;
  for (auto _ : state) {
    auto result = engine::analyze_bars("600519", "贵州茅台", bars, config, 10);
    benchmark::DoNotOptimize(result);
  }
  count_scored_bars(state, bars.size(), config);
}
BENCHMARK(BM_AnalyzeStockBars)
    ->Arg(130)
    ->Arg(260)
    ->Arg(520)
    ->Arg(1040)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// A confirmation window as long as the series (the argument takes any count): every signal's
// hit check then looks as far as the newest bar.
void BM_AnalyzeStockWholeSeriesWindowBars(benchmark::State& state) {
  const auto bars = wandering_series(static_cast<std::size_t>(state.range(0)), 7);
  engine::EngineConfig config;
  config.confirm_window = bars.size();
  config.major_spike_ratio = 1e9; // never reached: every check runs to the end of the series
  for (auto _ : state) {
    auto result = engine::analyze_bars("600519", "贵州茅台", bars, config, 10);
    benchmark::DoNotOptimize(result);
  }
  count_scored_bars(state, bars.size(), config);
}
BENCHMARK(BM_AnalyzeStockWholeSeriesWindowBars)
    ->Arg(130)
    ->Arg(260)
    ->Arg(520)
    ->Arg(1040)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The same scoring with the averages recomputed for every bar, as a plain reading of the
// score's definition would do it: the baseline that computing them once replaces.
void BM_ScoreEveryBarRecomputingAverages260Bars(benchmark::State& state) {
  const auto bars = wandering_series(260, 7);
  const engine::EngineConfig config;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      total += engine::build_pre_volume_score(bars, i, config).score;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ScoreEveryBarRecomputingAverages260Bars)->Unit(benchmark::kMicrosecond);

void BM_AutoPickScoring50Series120Bars(benchmark::State& state) {
  std::vector<models::StockItem> market;
  std::vector<std::vector<models::OHLCV>> series;
  for (int k = 0; k < 50; ++k) {
    market.push_back(models::StockItem{"6000" + std::to_string(10 + k), "s", 0, 0, 0, 0});
    series.push_back(wandering_series(120, 100 + static_cast<std::uint64_t>(k)));
  }
  const engine::EngineConfig config;
  for (auto _ : state) {
    std::vector<models::AutoPickItem> scored;
    for (std::size_t k = 0; k < market.size(); ++k) {
      if (auto item = engine::score_candidate(market[k], series[k], config)) {
        scored.push_back(std::move(*item));
      }
    }
    auto picks = engine::choose_picks(market, std::move(scored), config, 8);
    benchmark::DoNotOptimize(picks);
  }
}
BENCHMARK(BM_AutoPickScoring50Series120Bars)->Unit(benchmark::kMicrosecond);

std::string klines_body(const std::vector<models::OHLCV>& bars) {
  std::string rows;
  for (const auto& b : bars) {
    rows += (rows.empty() ? "\"" : ",\"") + b.date + "," + std::to_string(b.open) + "," +
            std::to_string(b.close) + "," + std::to_string(b.high) + "," + std::to_string(b.low) +
            "," + std::to_string(b.volume) + "\"";
  }
  return R"({"data":{"klines":[)" + rows + "]}}";
}

// 1 list request and 50 daily-bar requests, one after another, each on a fresh connection.
void BM_AutoPickCommandLoopback50Stocks(benchmark::State& state) {
  testing::FakeProvider em;
  std::string diff;
  std::map<std::string, std::string> bodies;
  for (int k = 0; k < 50; ++k) {
    const std::string code = "6000" + std::to_string(10 + k);
    diff += (diff.empty() ? "" : ",") + std::string(R"({"f12":")") + code + R"(","f14":"s"})";
    bodies[code] = klines_body(wandering_series(120, 100 + static_cast<std::uint64_t>(k)));
  }
  em.on_json("/api/qt/clist/get", R"({"data":{"diff":[)" + diff + "]}}");
  em.on("/api/qt/stock/kline/get", [&bodies](const testing::FakeRequest& req) {
    const std::size_t at = req.query.find("secid=1.") + 8;
    const auto it = bodies.find(req.query.substr(at, req.query.find('&', at) - at));
    return testing::FakeResponse::json(it == bodies.end() ? "{}" : it->second);
  });
  api::Settings s;
  s.em_list_host = em.host();
  s.em_kline_host = em.host();
  s.tx_kline_host = testing::closed_port_host();
  for (auto _ : state) {
    auto out = lib::run_command(s, "auto_pick", "{}");
    if (!out.ok) {
      state.SkipWithError(out.payload.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AutoPickCommandLoopback50Stocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
