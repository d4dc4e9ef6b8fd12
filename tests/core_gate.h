// A latch for fake-provider handlers: a request parks until the test opens the gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vornitel::testing {

class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until opened; gives up after `cap` so a broken test cannot hang the suite.
  bool wait(std::chrono::seconds cap = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, cap, [this] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

} // namespace vornitel::testing
