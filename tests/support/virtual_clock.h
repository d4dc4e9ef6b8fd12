// A budget clock for tests: time stands still until someone sleeps, and a sleep moves it to
// the moment asked for at once. A trading day of paced requests passes in a moment, and the
// fake provider can stamp each arrival with the same clock the budget reads.
#pragma once

#include <algorithm>
#include <mutex>

#include "api/request_budget.h"

namespace vornitel::testing {

class VirtualClock final : public api::BudgetClock {
public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_until(time_point when) override {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, when);
  }
  template <class Duration> void advance(Duration d) { sleep_until(now() + d); }

private:
  std::mutex mu_;
  time_point now_{}; // the steady clock's epoch: every test starts at 0
};

} // namespace vornitel::testing
