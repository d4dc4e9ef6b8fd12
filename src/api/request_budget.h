// How fast the process may ask each provider host: at most N requests per rolling minute per
// host, and a pause with jitter after a host pushed back (refused or reset a connection, or
// answered 403, 429 or 5xx). Providers ban addresses that poll too hard; one budget object is
// shared by every request of the process (monitor, daily analysis and radar alike), so their
// sum stays inside it. Requests beyond the budget wait their turn; none is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace vornitel::api {

// The time the budget reads and waits on. The process uses the steady clock; tests put in a
// clock of their own so a trading day passes in a moment.
class BudgetClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~BudgetClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point when) = 0;
};

std::shared_ptr<BudgetClock> steady_budget_clock();

// The window the limit counts in.
inline constexpr std::chrono::seconds BUDGET_WINDOW{60};

// What the desktop app allows when VORNITEL_REQUESTS_PER_MINUTE is not set.
inline constexpr std::size_t APP_REQUESTS_PER_MINUTE = 300;

struct BudgetOptions {
  std::size_t per_minute = 0; // 0: no limit (back-off still applies)
  // First pause after a push-back; each further one in a row doubles it, up to the cap. The
  // pause actually taken is drawn between half and one and a half times that, so clients that
  // were refused together do not come back together.
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{60'000};
  std::shared_ptr<BudgetClock> clock; // null: the steady clock
  // One line when a host's throttling starts and one when it ends; null: silent.
  std::function<void(const std::string&)> log;
  std::uint64_t seed = 0; // of the jitter; 0 draws one
};

class RequestBudget {
public:
  explicit RequestBudget(BudgetOptions options);
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Blocks until a request to `host` may go out, then counts it as in flight. Every acquire
  // is followed by exactly one release for the same host.
  void acquire(const std::string& host);

  // The request is over. `pushed_back`: the host refused or reset the connection or answered
  // 403, 429 or 5xx, so the next requests to it wait a while.
  void release(const std::string& host, bool pushed_back);

  std::size_t per_minute() const { return options_.per_minute; }

private:
  using time_point = BudgetClock::time_point;
  struct Host;

  void log(const std::string& line) const;

  BudgetOptions options_;
  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, std::unique_ptr<Host>> hosts_;
  std::mt19937_64 rng_;
};

// Whether an HTTP status is a host pushing back: 403, 429 or any 5xx.
bool is_push_back_status(long status);

} // namespace vornitel::api
