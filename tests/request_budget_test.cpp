// The per-host request budget: the rolling-minute limit as a provider would count it, waiting
// instead of dropping, back-off with jitter after push-backs, and the two log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/request_budget.h"
#include "api/settings.h"
#include "lib/commands.h"
#include "support/fake_provider.h"
#include "support/virtual_clock.h"

using namespace std::chrono_literals;
using namespace vornitel;
using namespace vornitel::testing;
using Clock = api::BudgetClock;

namespace {

// The most arrivals any rolling minute [t, t + 60 s) holds.
std::size_t busiest_minute(std::vector<Clock::time_point> arrivals) {
  std::sort(arrivals.begin(), arrivals.end());
  std::size_t best = 0;
  std::size_t lo = 0;
  for (std::size_t hi = 0; hi < arrivals.size(); ++hi) {
    while (arrivals[hi] - arrivals[lo] >= api::BUDGET_WINDOW) {
      ++lo;
    }
    best = std::max(best, hi - lo + 1);
  }
  return best;
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
};

} // namespace

TEST(RequestBudget, NoMoreThanTheLimitInAnyRollingMinuteAndNothingDropped) {
  auto clock = std::make_shared<VirtualClock>();
  Recorder log;
  api::RequestBudget budget({.per_minute = 5, .clock = clock, .log = log.sink(), .seed = 1});
  std::vector<Clock::time_point> sent;
  // Twelve requests asked for at once, each taking two seconds; then a quiet spell.
  for (int i = 0; i < 12; ++i) {
    budget.acquire("h:1");
    sent.push_back(clock->now());
    clock->advance(2s);
    budget.release("h:1", false);
  }
  EXPECT_EQ(sent.size(), 12u);
  EXPECT_LE(busiest_minute(sent), 5u);
  // The sixth waits for the first one's minute to pass, counted from its end.
  EXPECT_EQ(sent[5] - sent[0], 62s);
  clock->advance(10min);
  budget.acquire("h:1");
  budget.release("h:1", false);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("throttling requests to h:1 (5 per minute reached)"),
            std::string::npos);
  EXPECT_NE(log.lines[1].find("requests to h:1 flow freely again"), std::string::npos);
}

TEST(RequestBudget, HostsHaveBudgetsOfTheirOwn) {
  auto clock = std::make_shared<VirtualClock>();
  api::RequestBudget budget({.per_minute = 2, .clock = clock});
  for (const char* host : {"a:1", "a:1", "b:1", "b:1"}) {
    budget.acquire(host);
    budget.release(host, false);
  }
  EXPECT_EQ(clock->now(), Clock::time_point{}); // nobody waited
}

TEST(RequestBudgetConcurrency, CallersOnManyThreadsShareTheLimit) {
  auto clock = std::make_shared<VirtualClock>();
  api::RequestBudget budget({.per_minute = 10, .clock = clock});
  std::mutex mu;
  std::vector<Clock::time_point> sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        budget.acquire("h:1");
        {
          std::lock_guard lock(mu);
          sent.push_back(clock->now());
        }
        budget.release("h:1", false);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(sent.size(), 80u);
  EXPECT_LE(busiest_minute(sent), 10u);
}

TEST(RequestBudget, UnlimitedWithoutALimitButStillBacksOff) {
  auto clock = std::make_shared<VirtualClock>();
  api::RequestBudget budget({.per_minute = 0, .clock = clock, .seed = 7});
  for (int i = 0; i < 1000; ++i) {
    budget.acquire("h:1");
    budget.release("h:1", false);
  }
  EXPECT_EQ(clock->now(), Clock::time_point{});
  budget.acquire("h:1");
  budget.release("h:1", true);
  budget.acquire("h:1");
  budget.release("h:1", false);
  EXPECT_GE(clock->now() - Clock::time_point{}, 250ms); // half the 500 ms base at least
  EXPECT_LE(clock->now() - Clock::time_point{}, 750ms);
}

// A provider that answers a burst of 429s and then recovers: the pauses grow with each refusal
// (doubling, with jitter within half to one and a half times), and the first success ends them.
TEST(RequestBudget, BacksOffAfterABurstOf429) {
  auto clock = std::make_shared<VirtualClock>();
  Recorder log;
  FakeProvider fake;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  fake.on("/q", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(clock->now());
    return arrivals.size() <= 5 ? FakeResponse::json(R"({"rc":429})", 429)
                                : FakeResponse::json(R"({"rc":0})");
  });
  api::Settings s;
  s.budget = std::make_shared<api::RequestBudget>(
      api::BudgetOptions{.per_minute = 300, .clock = clock, .log = log.sink(), .seed = 3});
  auto client = api::build_client(s);
  for (int i = 0; i < 8; ++i) {
    auto res = client.get(fake.url("/q"));
    ASSERT_TRUE(res) << res.error().message;
  }
  ASSERT_EQ(arrivals.size(), 8u);
  for (std::size_t k = 1; k <= 5; ++k) { // the pause after the k-th refusal
    const auto gap = arrivals[k] - arrivals[k - 1];
    const auto nominal = 500ms * (1 << (k - 1));
    EXPECT_GE(gap, nominal / 2) << "after refusal " << k;
    EXPECT_LE(gap, nominal * 3 / 2) << "after refusal " << k;
  }
  EXPECT_EQ(arrivals[6], arrivals[5]); // a success clears the back-off
  EXPECT_EQ(arrivals[7], arrivals[6]);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("backing off"), std::string::npos);
  EXPECT_EQ(log.lines.size(), 1u); // one line for the whole spell, however many pauses
}

TEST(RequestBudget, RefusedConnectionsAndServerErrorsBackOffButNotFound404DoesNot) {
  struct Case {
    const char* name;
    int status; // 0: connection refused
    bool backs_off;
  };
  const Case cases[] = {
      {"refused", 0,   true },
      {"403",     403, true },
      {"500",     500, true },
      {"503",     503, true },
      {"404",     404, false},
      {"200",     200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<VirtualClock>();
    FakeProvider fake;
    fake.on("/q", [&](const FakeRequest&) { return FakeResponse::json("{}", c.status); });
    api::Settings s;
    s.budget = std::make_shared<api::RequestBudget>(
        api::BudgetOptions{.per_minute = 0, .clock = clock, .seed = 5});
    const std::string host = c.status == 0 ? closed_port_host() : fake.host();
    auto client = api::build_client(s);
    (void)client.get("http://" + host + "/q");
    const auto before = clock->now();
    (void)client.get("http://" + host + "/q");
    EXPECT_EQ(clock->now() > before, c.backs_off);
  }
}

TEST(RequestBudget, EnvironmentSetsTheLimitAndABadValueKeepsTheDefault) {
  struct Case {
    const char* value; // null: unset
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, 300},
      {"120",   120},
      {"0",     0  },
      {"12x",   300},
      {"-5",    300},
      {"",      300}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VORNITEL_REQUESTS_PER_MINUTE", c.value, 1);
    } else {
      unsetenv("VORNITEL_REQUESTS_PER_MINUTE");
    }
    const auto s = api::settings_from_env(300);
    ASSERT_NE(s.budget, nullptr);
    EXPECT_EQ(s.budget->per_minute(), c.expected);
  }
  unsetenv("VORNITEL_REQUESTS_PER_MINUTE");
  EXPECT_EQ(api::settings_from_env().budget->per_minute(), 0u); // the CLI's: no limit
}

// The app's default budget over a simulated trading day: the radar once a minute (54 pages of
// the whole market) and a 50-stock watchlist polled every 10 s, side by side on their own
// threads as in the app. Whatever the two together ask, no fake host ever sees more than 300
// requests in any rolling minute, and every call is still answered.
TEST(RequestBudget, ADayOfRadarAndWatchlistStaysInsideTheAppDefault) {
  auto clock = std::make_shared<VirtualClock>();
  Recorder log;
  FakeProvider list;                                // the radar's host (plain HTTP)
  FakeProvider minute(FakeProvider::Scheme::Https); // the watchlist's host
  list.keep_alive(true);
  minute.keep_alive(true);
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> arrivals;
  auto stamp = [&](const std::string& host) {
    std::lock_guard lock(mu);
    arrivals[host].push_back(clock->now());
  };
  list.on("/api/qt/clist/get", [&](const FakeRequest&) {
    stamp("list");
    return FakeResponse::json(
        R"({"data":{"total":5400,"diff":[{"f12":"600000","f14":"浦发银行","f2":7.5,"f5":1,"f124":1765762200}]}})");
  });
  minute.on("/appstock/app/minute/query", [&](const FakeRequest&) {
    stamp("minute");
    return FakeResponse::json(R"({"code":0,"data":{}})");
  });
  api::Settings s;
  s.em_list_host = list.host();
  s.tx_minute_host = minute.host();
  s.ca_bundle = minute.ca_bundle();
  s.budget = std::make_shared<api::RequestBudget>(api::BudgetOptions{
      .per_minute = api::APP_REQUESTS_PER_MINUTE, .clock = clock, .log = log.sink()});

  const auto start = clock->now();
  const auto day = 240min;
  std::atomic<int> radar_passes{0};
  std::atomic<int> watch_calls{0};
  std::thread radar([&] {
    for (auto t = 0min; t < day; t += 1min) {
      clock->sleep_until(start + t);
      const auto out = lib::run_command(s, "market_scan", "{}");
      EXPECT_TRUE(out.ok) << out.payload;
      ++radar_passes;
    }
  });
  std::thread watchlist([&] {
    for (auto t = 0s; t < day; t += 10s) {
      clock->sleep_until(start + t);
      for (int i = 0; i < 50; ++i) {
        const auto code = std::to_string(600000 + i);
        (void)lib::run_command(s, "detect_track", R"({"code":")" + code + R"("})");
        ++watch_calls;
      }
    }
  });
  radar.join();
  watchlist.join();

  EXPECT_EQ(radar_passes.load(), 240);
  EXPECT_EQ(watch_calls.load(), 240 * 6 * 50);
  EXPECT_EQ(arrivals["list"].size(), 240u * 54u); // every page of every pass asked for
  EXPECT_EQ(arrivals["minute"].size(), 240u * 6u * 50u);
  for (const auto& [host, times] : arrivals) {
    SCOPED_TRACE(host);
    EXPECT_LE(busiest_minute(times), api::APP_REQUESTS_PER_MINUTE);
  }
  // The watchlist alone asks for the whole budget, so the minute host was throttled.
  const bool minute_throttled =
      std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
        return line.find("throttling requests to " + minute.host()) != std::string::npos;
      });
  EXPECT_TRUE(minute_throttled);
}
