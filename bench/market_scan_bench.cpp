// The market radar: one market_scan pass over a 5,400-row market (54 pages of 100) through a
// loopback proxy that adds a 30 ms round trip, and a simulated trading day of passes.
//   MarketPassSlowNetwork   counters: pages, ms (wall per pass), floor_ms (ceil(pages/8) round
//                           trips), budget_ms (1.5 x floor + 100, the target), cpu_ms (CPU per
//                           pass of this process: fetch, parse and compare; the fake provider
//                           and the proxy run in a child process)
//   MarketScanEngine        the compare step alone on 5,400 rows (CPU time per pass)
//   MarketDayMemory         240 passes, one per session minute: peak_rss_growth_mib (the
//                           process's peak resident size after the day less before it)
// Run: build/vornitel_bench --benchmark_filter=Market
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api/market_pages.h"
#include "api/settings.h"
#include "engine/market_scan.h"
#include "lib/commands.h"
#include "support/delay_proxy.h"
#include "support/fake_provider.h"

namespace {

using namespace vornitel;
using namespace vornitel::testing;
using Clock = std::chrono::steady_clock;

constexpr auto ROUND_TRIP = std::chrono::milliseconds(30);
constexpr int ROWS = 5400;
constexpr int PAGE = 100;
// 2026-12-14 09:30 China time.
constexpr std::int64_t OPEN_UNIX = 1797168600;

std::string code_of(int i) {
  static const char* const prefixes[] = {"600", "601", "688", "000", "002", "300", "301", "830"};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%03d", prefixes[i % 8], i / 8);
  return buf;
}

// A market whose every stock trades steadily with a small wobble, minute `m` (1..240) of the
// session: running volume and amount, price and range, the clock in f124.
std::string page_body(int page, int minute) {
  std::string out = R"({"rc":0,"data":{"total":)" + std::to_string(ROWS) + R"(,"diff":[)";
  const int from = (page - 1) * PAGE;
  const std::int64_t clock = OPEN_UNIX + (minute <= 120 ? minute : minute + 90) * 60;
  for (int i = from; i < from + PAGE && i < ROWS; ++i) {
    const double prev = 5 + (i % 97);
    const double price = prev * (1 + 0.002 * std::sin(i + minute * 0.3));
    const double volume = (200 + i % 500) * minute * (1 + 0.05 * std::sin(i * 1.7 + minute));
    char row[400];
    std::snprintf(row, sizeof row,
                  R"(%s{"f2":%.2f,"f3":%.2f,"f5":%.0f,"f6":%.0f,"f10":1.1,"f11":%.2f,"f12":"%s",)"
                  R"("f13":%d,"f14":"股票%d","f15":%.2f,"f16":%.2f,"f17":%.2f,"f18":%.2f,)"
                  R"("f22":0.01,"f124":%lld})",
                  i == from ? "" : ",", price, (price / prev - 1) * 100, volume,
                  volume * 100 * price, 0.1 * std::sin(i + minute), code_of(i).c_str(),
                  code_of(i)[0] == '6' ? 1 : 0, i, prev * 1.01, prev * 0.99, prev, prev,
                  static_cast<long long>(clock));
    out += row;
  }
  return out + "]}}";
}

int query_int(const std::string& query, const std::string& key) {
  const auto at = ("&" + query).find("&" + key + "=");
  return at == std::string::npos ? 0 : std::atoi(query.c_str() + at + key.size() + 1);
}

// The provider moves one minute on after every whole pass it served. With `minutes` > 0 the
// pages of that many minutes are made beforehand and served in turn, so the provider's own work
// (it runs in this process) is only the sending.
struct PagedMarket {
  FakeProvider fake;
  std::atomic<int> served{0};
  std::vector<std::vector<std::string>> made; // [minute][page]
  explicit PagedMarket(int minutes = 0) {
    for (int m = 1; m <= minutes; ++m) {
      made.emplace_back();
      for (int p = 1; p <= ROWS / PAGE; ++p) {
        made.back().push_back(page_body(p, m));
      }
    }
    fake.keep_alive(true);
    fake.on("/api/qt/clist/get", [this](const FakeRequest& r) {
      const int pass = served++ / (ROWS / PAGE);
      const int page = query_int(r.query, "pn");
      if (!made.empty() && page >= 1 && page <= ROWS / PAGE) {
        return FakeResponse::json(made[pass % made.size()][page - 1]);
      }
      return FakeResponse::json(page_body(page, 1 + pass % 240));
    });
  }
};

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The provider and the slow network in a child process, so that the CPU the pass costs is the
// client's alone (fetch, parse, compare), as it is in the app.
class RemoteMarket {
public:
  RemoteMarket() {
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      {
        PagedMarket market(12);
        bench::DelayProxy proxy(market.fake.port(), ROUND_TRIP);
        const std::string line = proxy.host() + "\n";
        if (write(ready[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
          char c;
          while (read(hold[0], &c, 1) > 0) {
          }
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
      host_ += c;
    }
    close(ready[0]);
  }
  ~RemoteMarket() {
    if (hold_ >= 0) {
      close(hold_);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  RemoteMarket(const RemoteMarket&) = delete;
  RemoteMarket& operator=(const RemoteMarket&) = delete;
  const std::string& host() const { return host_; }

private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string host_;
};

void BM_MarketPassSlowNetwork(benchmark::State& state) {
  RemoteMarket market;
  if (market.host().empty()) {
    state.SkipWithError("the market process did not start");
    return;
  }
  api::Settings s;
  s.em_list_host = market.host();
  // One pass to learn the row count (and open the connections), as the app's first pass does.
  if (const auto first = lib::run_command(s, "market_scan", "{}"); !first.ok) {
    std::fprintf(stderr, "%s\n", first.payload.c_str());
    state.SkipWithError("the first pass failed");
    return;
  }
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_ms();
    const auto start = Clock::now();
    const auto out = lib::run_command(s, "market_scan", "{}");
    wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpu += cpu_ms() - cpu0;
    if (!out.ok || out.payload.find(R"("scanned":5400)") == std::string::npos) {
      state.SkipWithError("a pass failed or missed rows");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double pages = std::ceil(double(ROWS) / PAGE);
  const double floor_ms =
      std::ceil(pages / double(api::MARKET_FETCH_CONCURRENCY)) * double(ROUND_TRIP.count());
  state.counters["pages"] = pages;
  state.counters["ms"] = wall / runs;
  state.counters["floor_ms"] = floor_ms;
  state.counters["budget_ms"] = 1.5 * floor_ms + 100;
  state.counters["cpu_ms"] = cpu / runs;
}
BENCHMARK(BM_MarketPassSlowNetwork)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<models::MarketQuote> quotes_at(int minute) {
  std::vector<models::MarketQuote> quotes;
  quotes.reserve(ROWS);
  const std::int64_t clock = OPEN_UNIX + (minute <= 120 ? minute : minute + 90) * 60;
  for (int i = 0; i < ROWS; ++i) {
    models::MarketQuote q;
    q.code = code_of(i);
    q.name = "股票" + std::to_string(i);
    q.prev_close = 5 + (i % 97);
    q.price = q.prev_close * (1 + 0.002 * std::sin(i + minute * 0.3));
    q.change_pct = (q.price / q.prev_close - 1) * 100;
    q.volume = (200 + i % 500) * minute * (1 + 0.05 * std::sin(i * 1.7 + minute));
    q.amount = q.volume * 100 * q.price;
    q.has_change_5m = true;
    q.change_5m = 0.1 * std::sin(i + minute);
    q.high = q.prev_close * 1.01;
    q.low = q.prev_close * 0.99;
    q.open = q.prev_close;
    q.updated = clock;
    quotes.push_back(std::move(q));
  }
  return quotes;
}

void BM_MarketScanEngine(benchmark::State& state) {
  engine::MarketStore store;
  std::vector<std::vector<models::MarketQuote>> minutes;
  for (int m = 1; m <= 60; ++m) {
    minutes.push_back(quotes_at(m));
  }
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = engine::scan_market(store, minutes[k++ % minutes.size()], {});
    benchmark::DoNotOptimize(r);
    if (k % minutes.size() == 0) {
      store.update([](engine::MarketSnapshot& s) { s = engine::MarketSnapshot{}; });
    }
  }
}
BENCHMARK(BM_MarketScanEngine)->Unit(benchmark::kMillisecond);

void BM_MarketDayMemory(benchmark::State& state) {
  for (auto _ : state) {
    PagedMarket market;
    api::Settings s;
    s.em_list_host = market.fake.host();
    (void)lib::run_command(s, "market_scan", "{}"); // warm: connections, first snapshot
    const double before = peak_rss_mib();
    for (int pass = 0; pass < 240; ++pass) {
      if (!lib::run_command(s, "market_scan", "{}").ok) {
        state.SkipWithError("a pass failed");
        return;
      }
    }
    state.counters["peak_rss_growth_mib"] = peak_rss_mib() - before;
    state.counters["peak_rss_mib"] = peak_rss_mib();
  }
}
BENCHMARK(BM_MarketDayMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
