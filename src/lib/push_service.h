// Delivery of push messages, away from the command workers: every target has a lane with one
// thread of its own, so a slow or dead receiver holds up neither a command, nor the page's scan,
// nor the other targets. A lane keeps the target's rate limit (so many messages per window; the
// alerts beyond it are folded into one summary sent as soon as the window has room again) and
// retries a failed attempt after growing pauses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/settings.h"
#include "lib/push_config.h"
#include "lib/push_message.h"

namespace vornitel::lib {

struct PushTiming {
  std::size_t per_window = 20; // what the chat robots accept per minute
  std::chrono::milliseconds window{60000};
  // Pause before each retry; one attempt more than there are pauses.
  std::vector<std::chrono::milliseconds> retry_pauses{
      std::chrono::seconds(2), std::chrono::seconds(8), std::chrono::seconds(30)};
};

enum class PushState { Pending, Delivered, Folded, Failed };

// What became of one queued message; a caller may wait for it.
class PushTicket {
public:
  void settle(PushState state, std::string detail);
  // Waits until settled or `deadline`; returns the state then (Pending when still open).
  PushState wait_until(std::chrono::steady_clock::time_point deadline, std::string& detail);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  PushState state_ = PushState::Pending;
  std::string detail_;
};

struct PushStatus {
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  std::uint64_t folded = 0;
  std::size_t pending = 0;
  std::string last_ok_at;    // local time text, empty when never
  std::string last_error;    // the latest failure's cause, cleared by a later delivery
  std::string last_error_at; // kept after a later delivery, for the record
};

class PushService {
public:
  explicit PushService(api::Settings settings, PushTiming timing = {});
  // Stops every lane: messages still queued are settled as failed, a pause is cut short, and an
  // attempt on the wire is waited for (at most the HTTP client's time limit).
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // Queues an alert (folded when the target's window is full) for `target`. Never blocks on
  // the network.
  std::shared_ptr<PushTicket> send_alert(const PushTarget& target, const PushAlert& alert);
  // Queues a test message (never folded: it waits for room in the window instead).
  std::shared_ptr<PushTicket> send_test(const PushTarget& target);

  // The target's counters and last outcome; zeros for a target never sent to.
  PushStatus status(const std::string& target_id) const;

private:
  struct Lane;
  struct Job;
  std::shared_ptr<PushTicket> enqueue(const PushTarget& target, Job job);
  void run_lane(Lane& lane);

  api::Settings settings_;
  PushTiming timing_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;
};

// The service of the process, made on first use with the settings of that call. Never destroyed:
// a delivery in flight at exit is abandoned with the process.
PushService& process_push_service(const api::Settings& settings);

} // namespace vornitel::lib
