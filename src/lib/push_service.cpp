// Push lanes: one thread per target, rate limit with folding, retries (see push_service.h).
#include "lib/push_service.h"

#include <deque>
#include <thread>

namespace vornitel::lib {

using Clock = std::chrono::steady_clock;

// The first settlement wins; a later call changes nothing and wakes nobody. The notify comes after
// mu_ is released so that a woken waiter can take it at once.
void PushTicket::settle(PushState state, std::string detail) {
  {
    std::lock_guard lock(mu_);
    if (state_ != PushState::Pending) {
      return;
    }
    state_ = state;
    detail_ = std::move(detail);
  }
  cv_.notify_all();
}

// The predicate is checked before sleeping, so a ticket settled earlier returns at once. On a
// timeout the state is still Pending and `detail` comes back empty.
PushState PushTicket::wait_until(Clock::time_point deadline, std::string& detail) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return state_ != PushState::Pending; });
  detail = detail_;
  return state_;
}

// An alert is kept raw and rendered only when its turn comes, because until then it may still be
// folded into a summary.
struct PushService::Job {
  PushTarget target;
  bool foldable = false;
  PushAlert alert;             // when foldable
  api::WebhookMessage message; // otherwise
  std::shared_ptr<PushTicket> ticket;
};

// The service's mu_ guards the queue, folded list, status and stop flag, and `wake` is waited on
// with that same mutex.
struct PushService::Lane {
  PushTarget target; // as last queued: the summary goes where the folded alerts were headed
  std::deque<Job> queue;
  std::vector<PushAlert> folded;
  std::deque<Clock::time_point> sent; // attempts within the current window, oldest first
  PushStatus status;
  bool stopping = false;
  std::condition_variable wake;
  std::thread thread;
};

PushService::PushService(api::Settings settings, PushTiming timing)
    : settings_(std::move(settings)), timing_(std::move(timing)) {
  // With a limit of 0 the window would count as full even with no attempts, and run_lane would
  // read the front of an empty `sent`.
  if (timing_.per_window == 0) {
    timing_.per_window = 1;
  }
}

PushService::~PushService() {
  std::vector<std::thread> threads;
  {
    // Setting the flag under mu_ keeps a lane from checking its wait condition, missing the flag
    // and then sleeping through the notify.
    std::lock_guard lock(mu_);
    for (auto& [id, lane] : lanes_) {
      lane->stopping = true;
      lane->wake.notify_all();
    }
  }
  // Joined without mu_, since each lane thread must take it again before it can finish.
  for (auto& [id, lane] : lanes_) {
    if (lane->thread.joinable()) {
      lane->thread.join();
    }
  }
}

std::shared_ptr<PushTicket> PushService::send_alert(const PushTarget& target,
                                                    const PushAlert& alert) {
  Job job;
  job.foldable = true;
  job.alert = alert;
  return enqueue(target, std::move(job));
}

std::shared_ptr<PushTicket> PushService::send_test(const PushTarget& target) {
  Job job;
  // The text is fixed here, so a test that waits for room still shows the time it was queued.
  job.message = test_message(target.name, local_time_text());
  return enqueue(target, std::move(job));
}

std::shared_ptr<PushTicket> PushService::enqueue(const PushTarget& target, Job job) {
  auto ticket = std::make_shared<PushTicket>();
  job.target = target;
  job.ticket = ticket;
  std::lock_guard lock(mu_);
  auto& slot = lanes_[target.id];
  if (!slot) {
    slot = std::make_unique<Lane>();
    try {
      // The thread may hold a bare Lane pointer because the map owns the lane through a
      // unique_ptr, so its address stays put. run_lane first blocks on mu_, so it sees the job
      // queued below.
      slot->thread = std::thread([this, lane = slot.get()] { run_lane(*lane); });
    } catch (const std::exception& e) {
      // This leaves `slot` dangling, hence the immediate return; the next send to this target
      // tries a new thread.
      lanes_.erase(target.id);
      ticket->settle(PushState::Failed, std::string("推送线程无法启动: ") + e.what());
      return ticket;
    }
  }
  slot->target = target;
  slot->queue.push_back(std::move(job));
  slot->wake.notify_one();
  return ticket;
}

PushStatus PushService::status(const std::string& target_id) const {
  std::lock_guard lock(mu_);
  const auto it = lanes_.find(target_id);
  if (it == lanes_.end()) {
    return {};
  }
  PushStatus s = it->second->status;
  // All folded alerts count as one coming message: 3 queued and 5 folded give 4. A message being
  // sent has already left both lists.
  s.pending = it->second->queue.size() + (it->second->folded.empty() ? 0 : 1);
  return s;
}

void PushService::run_lane(Lane& lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    lane.wake.wait(lock,
                   [&] { return lane.stopping || !lane.queue.empty() || !lane.folded.empty(); });
    if (lane.stopping) {
      break;
    }
    const auto now = Clock::now();
    // Sliding window: with 60 s, an attempt made at second 10 stops counting at second 70.
    while (!lane.sent.empty() && lane.sent.front() + timing_.window <= now) {
      lane.sent.pop_front();
    }
    if (lane.sent.size() >= timing_.per_window) {
      // The window is full: alerts waiting now go into the summary; tests wait for room.
      for (auto it = lane.queue.begin(); it != lane.queue.end();) {
        if (it->foldable) {
          lane.folded.push_back(std::move(it->alert));
          ++lane.status.folded;
          it->ticket->settle(PushState::Folded, "已合并到汇总消息");
          it = lane.queue.erase(it);
        } else {
          ++it;
        }
      }
      const auto room_at = lane.sent.front() + timing_.window;
      // Only a stop ends this wait early; new jobs stay queued until the oldest attempt expires.
      // The loop then prunes and checks the window again.
      lane.wake.wait_until(lock, room_at, [&] { return lane.stopping; });
      continue;
    }
    PushTarget target = lane.target;
    api::WebhookMessage message;
    std::shared_ptr<PushTicket> ticket;
    // A summary goes ahead of the queue and carries no ticket, as those of its alerts were settled
    // when folded.
    if (!lane.folded.empty()) {
      message = summary_message(lane.folded, timing_.per_window);
      lane.folded.clear();
    } else {
      Job job = std::move(lane.queue.front());
      lane.queue.pop_front();
      // A job keeps the target it was queued with, even if a later send has changed the lane's.
      target = std::move(job.target);
      message = job.foldable ? alert_message(job.alert) : std::move(job.message);
      ticket = std::move(job.ticket);
    }
    const api::WebhookTarget receiver{target.kind, target.url, target.secret};
    api::DeliveryOutcome outcome;
    std::size_t attempts = 0;
    for (;;) {
      // Retries use up the window too, so every attempt is recorded, not every message.
      lane.sent.push_back(Clock::now());
      ++attempts;
      // mu_ is shared by all lanes and callers, so holding it during the post would stall them
      // all.
      lock.unlock();
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      outcome = api::post_webhook(settings_, api::build_webhook_request(receiver, message, now_ms));
      lock.lock();
      // With three pauses, attempts 1 to 3 may each be followed by a pause and attempt 4 is the
      // last, which also keeps the index `attempts - 1` in range.
      if (outcome.verdict != api::DeliveryVerdict::Retry ||
          attempts > timing_.retry_pauses.size() || lane.stopping) {
        break;
      }
      lane.wake.wait_for(lock, timing_.retry_pauses[attempts - 1], [&] { return lane.stopping; });
      if (lane.stopping) {
        break;
      }
    }
    if (outcome.verdict == api::DeliveryVerdict::Delivered) {
      ++lane.status.delivered;
      lane.status.last_ok_at = local_time_text();
      lane.status.last_error.clear();
      if (ticket) {
        ticket->settle(PushState::Delivered, {});
      }
    } else {
      // A Retry verdict still standing here, after the last attempt or a stop, counts as a
      // failure.
      std::string detail = outcome.detail;
      if (attempts > 1) {
        detail += "（共尝试 " + std::to_string(attempts) + " 次）";
      }
      ++lane.status.failed;
      lane.status.last_error = detail;
      lane.status.last_error_at = local_time_text();
      if (ticket) {
        ticket->settle(PushState::Failed, std::move(detail));
      }
    }
  }
  // mu_ is still held here. Every queued job has a ticket from enqueue, and settling it releases
  // callers that would otherwise wait until their deadline.
  for (Job& job : lane.queue) {
    job.ticket->settle(PushState::Failed, "推送已停止");
  }
  lane.queue.clear();
}

PushService& process_push_service(const api::Settings& settings) {
  // Initialisation of a local static is thread-safe, so concurrent first calls still make one
  // service.
  static PushService* const service = new PushService(settings);
  return *service;
}

} // namespace vornitel::lib
