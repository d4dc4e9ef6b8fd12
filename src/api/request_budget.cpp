// Per-host request budget and back-off.
#include "api/request_budget.h"

#include <algorithm>
#include <deque>
#include <thread>

namespace vornitel::api {

namespace {

class SteadyClock final : public BudgetClock {
public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point when) override { std::this_thread::sleep_until(when); }
};

} // namespace

std::shared_ptr<BudgetClock> steady_budget_clock() {
  static const std::shared_ptr<BudgetClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

bool is_push_back_status(long status) { return status == 403 || status == 429 || status >= 500; }

// A request holds its slot from the moment it is let go until a full window after it ended.
// Counting the end rather than the start keeps the promise as the provider counts it: whenever
// the request arrives there, it lies inside the span the budget charged it for, so no window
// of the provider's can hold more than the limit.
struct RequestBudget::Host {
  std::size_t in_flight = 0;
  std::deque<time_point> ended; // ends within the last window, oldest first
  int strikes = 0;              // push-backs in a row
  time_point not_before{};      // back-off: nothing goes out before this
  bool throttled = false;
  time_point last_wait{};
};

RequestBudget::RequestBudget(BudgetOptions options)
    : options_(std::move(options)),
      rng_(options_.seed != 0 ? options_.seed : std::random_device{}()) {
  if (!options_.clock) {
    options_.clock = steady_budget_clock();
  }
}

RequestBudget::~RequestBudget() = default;

void RequestBudget::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  }
}

void RequestBudget::acquire(const std::string& host) {
  BudgetClock& clock = *options_.clock;
  std::unique_lock lock(mu_);
  auto& slot = hosts_[host];
  if (!slot) {
    slot = std::make_unique<Host>();
  }
  Host& h = *slot;
  const std::size_t limit = options_.per_minute;
  for (;;) {
    const time_point now = clock.now();
    while (!h.ended.empty() && h.ended.front() + BUDGET_WINDOW <= now) {
      h.ended.pop_front();
    }
    const bool full = limit > 0 && h.in_flight + h.ended.size() >= limit;
    if (full && h.ended.empty()) {
      // Every slot is a request still under way: wait for one to end.
      released_.wait(lock);
      continue;
    }
    time_point wake = h.not_before;
    if (full) {
      wake = std::max(wake, h.ended.front() + BUDGET_WINDOW);
    }
    if (wake <= now) {
      ++h.in_flight;
      // Over once a whole window has passed without anyone waiting for this host.
      if (h.throttled && now - h.last_wait >= BUDGET_WINDOW) {
        h.throttled = false;
        log("request budget: requests to " + host + " flow freely again");
      }
      return;
    }
    if (!h.throttled) {
      h.throttled = true;
      log("request budget: throttling requests to " + host +
          (full ? " (" + std::to_string(limit) + " per minute reached)"
                : std::string(" (backing off after the host pushed back)")));
    }
    h.last_wait = wake;
    lock.unlock();
    clock.sleep_until(wake);
    lock.lock();
  }
}

void RequestBudget::release(const std::string& host, bool pushed_back) {
  BudgetClock& clock = *options_.clock;
  {
    std::lock_guard lock(mu_);
    Host& h = *hosts_.at(host);
    const time_point now = clock.now();
    --h.in_flight;
    // The clock only moves forward, so the list stays in order.
    h.ended.push_back(std::max(now, h.ended.empty() ? now : h.ended.back()));
    if (pushed_back) {
      h.strikes = std::min(h.strikes + 1, 30);
      auto pause = options_.backoff_base * (std::int64_t{1} << std::min(h.strikes - 1, 20));
      pause = std::min(pause, options_.backoff_cap);
      std::uniform_real_distribution<double> jitter(0.5, 1.5);
      const auto jittered =
          std::chrono::duration_cast<BudgetClock::time_point::duration>(pause * jitter(rng_));
      h.not_before = std::max(h.not_before, now + jittered);
    } else {
      h.strikes = 0;
    }
  }
  released_.notify_all();
}

} // namespace vornitel::api
