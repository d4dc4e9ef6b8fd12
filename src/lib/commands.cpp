// The command table and the one entry point that runs a call: name match, argument decoding,
// the body, and the fence that turns anything stray into a rejection text; plus the runner
// that gives every call its own thread.
#include "lib/commands.h"

#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/command.h"

namespace vornitel::lib {

// Each entry is defined in its command's own file, src/lib/<name>_command.cpp.
extern const Command SEARCH_STOCKS_COMMAND;
extern const Command ANALYZE_STOCK_COMMAND;
extern const Command DETECT_TRACK_COMMAND;
extern const Command AUTO_PICK_COMMAND;

namespace {

using nlohmann::json;

// Every command the bridge and the CLI know, in the order the handler lists them.
const Command* const COMMANDS[] = {
    &SEARCH_STOCKS_COMMAND,
    &ANALYZE_STOCK_COMMAND,
    &DETECT_TRACK_COMMAND,
    &AUTO_PICK_COMMAND,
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

CommandOutcome run_command(const api::Settings& settings, std::string_view name,
                           std::string_view args_json) noexcept {
  // Commands and the libraries under them report failures as values; this fence is for the
  // rest (say an allocation failing), so nothing unwinds into a runner thread's top frame.
  try {
    const Command* command = find_command(name);
    if (command == nullptr) {
      return reject("command " + std::string(name) + " not found");
    }
    const json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: the arguments are not valid JSON");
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

// ---- CommandRunner ----

// One thread per call: a call never waits for a free worker, so a long auto_pick cannot hold
// back a monitor scan. Finished threads are joined on the next submit and at destruction.
struct CommandRunner::Impl {
  api::Settings settings;
  std::mutex mu;
  struct Call {
    std::thread thread;
    bool done = false;
  };
  std::list<Call> calls;

  void reap_locked(std::list<Call>& finished) {
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), calls, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
};

CommandRunner::CommandRunner(api::Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}

CommandRunner::~CommandRunner() {
  std::list<Impl::Call> all;
  {
    std::lock_guard lock(impl_->mu);
    all.swap(impl_->calls);
  }
  for (auto& c : all) {
    c.thread.join();
  }
}

void CommandRunner::submit(std::string name, std::string args_json,
                           std::function<void(CommandOutcome)> done) {
  std::list<Impl::Call> finished;
  std::optional<CommandOutcome> failed_to_start;
  {
    std::lock_guard lock(impl_->mu);
    impl_->reap_locked(finished);
    auto& call = impl_->calls.emplace_back();
    Impl* impl = impl_.get();
    Impl::Call* self = &call;
    auto task = [impl, self, name, args = std::move(args_json), done] {
      CommandOutcome outcome = run_command(impl->settings, name, args);
      try {
        done(std::move(outcome));
      } catch (...) {
        // The receiver's own failure; the call itself is settled.
      }
      std::lock_guard inner(impl->mu);
      self->done = true;
    };
    try {
      call.thread = std::thread(std::move(task));
    } catch (const std::exception& e) {
      impl_->calls.pop_back();
      // Still answer the call: every call is settled exactly once.
      failed_to_start = CommandOutcome{false, "command " + name + " failed: " + e.what()};
    }
  }
  if (failed_to_start) {
    try {
      done(std::move(*failed_to_start));
    } catch (...) {
    }
  }
  for (auto& c : finished) {
    c.thread.join();
  }
}

} // namespace vornitel::lib
