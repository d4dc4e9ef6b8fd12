// The command table and the one entry point that runs a call: name match, argument decoding,
// the body, and the fence that turns anything stray into a rejection text; plus the runner
// with its bounded pool of workers.
#include "lib/commands.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "models/json_depth.h"

namespace vornitel::lib {

// Each entry is defined in its command's own file, src/lib/<name>_command.cpp.
extern const Command SEARCH_STOCKS_COMMAND;
extern const Command ANALYZE_STOCK_COMMAND;
extern const Command DETECT_TRACK_COMMAND;
extern const Command AUTO_PICK_COMMAND;
extern const Command DAILY_BARS_COMMAND;
extern const Command MINUTE_BARS_COMMAND;
extern const Command PUSH_COMMAND;
extern const Command MARKET_SCAN_COMMAND;

namespace {

using nlohmann::json;

// Every command the bridge and the CLI know, in the order the handler lists them.
const Command* const COMMANDS[] = {
    &SEARCH_STOCKS_COMMAND, &ANALYZE_STOCK_COMMAND, &DETECT_TRACK_COMMAND, &AUTO_PICK_COMMAND,
    &DAILY_BARS_COMMAND,    &MINUTE_BARS_COMMAND,   &PUSH_COMMAND,         &MARKET_SCAN_COMMAND,
};

const Command* find_command(std::string_view name) {
  for (const Command* c : COMMANDS) {
    if (c->name == name) {
      return c;
    }
  }
  return nullptr;
}

CommandOutcome reject(std::string text) { return {false, std::move(text)}; }

} // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command* c : COMMANDS) {
    names.push_back(c->name);
  }
  return names;
}

CommandOutcome run_parsed_command(const api::Settings& settings, std::string_view name,
                                  const json& args) noexcept {
  // Commands and the libraries under them report failures as values; this fence is for the
  // rest (say an allocation failing), so nothing unwinds into a runner thread's top frame.
  try {
    const Command* command = find_command(name);
    if (command == nullptr) {
      return reject("command " + std::string(name) + " not found");
    }
    if (!args.is_object()) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: invalid type: " + unexpected_value(args) + ", expected a map");
    }
    return command->call(settings, command->name, args);
  } catch (const std::exception& e) {
    return reject(std::string("command ") + std::string(name) + " failed: " + e.what());
  } catch (...) {
    return reject(std::string("command ") + std::string(name) + " failed");
  }
}

CommandOutcome run_command(const api::Settings& settings, std::string_view name,
                           std::string_view args_json) noexcept {
  try {
    // An unknown name is reported before anything about its arguments.
    if (find_command(name) == nullptr) {
      return reject("command " + std::string(name) + " not found");
    }
    if (!models::nesting_within(args_json)) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: " + models::too_deep_cause());
    }
    const json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: the arguments are not valid JSON");
    }
    return run_parsed_command(settings, name, args);
  } catch (const std::exception& e) {
    return reject(std::string("command ") + std::string(name) + " failed: " + e.what());
  } catch (...) {
    return reject(std::string("command ") + std::string(name) + " failed");
  }
}

// ---- CommandRunner ----

struct CommandRunner::Impl {
  struct Call {
    std::string name;
    nlohmann::json args;
    std::function<void(CommandOutcome)> done;
  };

  api::Settings settings;
  std::size_t max_workers = 1;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Call> queue; // oldest first
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  bool stopping = false;

  static void answer(Call& call, CommandOutcome outcome) noexcept {
    try {
      call.done(std::move(outcome));
    } catch (...) {
      // The receiver's own failure; the call itself is settled.
    }
  }

  // Takes calls in order until the runner stops and the queue is empty.
  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) {
        return; // stopping, and nothing left to answer
      }
      Call call = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      answer(call, run_parsed_command(settings, call.name, call.args));
      call = Call{}; // drop the receiver before taking the lock again
      lock.lock();
    }
  }
};

CommandRunner::CommandRunner(api::Settings settings, std::size_t workers)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->max_workers = workers == 0 ? 1 : workers;
}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Workers drain the queue before they leave, so every call submitted is answered.
  for (auto& w : impl_->workers) {
    w.join();
  }
}

void CommandRunner::submit(std::string name, nlohmann::json args,
                           std::function<void(CommandOutcome)> done) {
  Impl::Call call{std::move(name), std::move(args), std::move(done)};
  std::unique_lock lock(impl_->mu);
  // A new worker only when the idle ones already have a queued call each (a woken worker counts
  // as idle until it takes one) and the pool is not full.
  if (impl_->queue.size() >= impl_->idle && impl_->workers.size() < impl_->max_workers) {
    try {
      impl_->workers.emplace_back([impl = impl_.get()] { impl->work(); });
    } catch (const std::exception& e) {
      if (impl_->workers.empty()) {
        // No worker at all to run it: still answer, every call is settled exactly once.
        lock.unlock();
        Impl::answer(call, CommandOutcome{false, "command " + call.name + " failed: " + e.what()});
        return;
      }
      // Otherwise the workers already running take it in turn.
    }
  }
  impl_->queue.push_back(std::move(call));
  lock.unlock();
  impl_->wake.notify_one();
}

} // namespace vornitel::lib
