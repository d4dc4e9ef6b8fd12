// Command calls shared by the window's bridge and vornitel-cli: exact name match, argument
// decoding in declared order with the two argument-error forms, defaults, and a runner on
// which each call runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/settings.h"

namespace vornitel::lib {

// Either the compact JSON text of the success value, or the rejection text.
struct CommandOutcome {
  bool ok = false;
  std::string payload;
};

// Every command name, in the order of the command table.
std::vector<std::string_view> command_names();

// Decodes `args_json` (the text of one JSON object) and runs the command in the calling
// thread. Never throws: anything stray becomes a rejection text.
CommandOutcome run_command(const api::Settings& settings, std::string_view name,
                           std::string_view args_json) noexcept;

// Runs calls concurrently, each on a thread of its own; a call never queues behind calls in
// flight (a two-minute auto_pick must not hold back a monitor scan). `done` is invoked on the
// call's thread exactly once per submitted call.
class CommandRunner {
public:
  explicit CommandRunner(api::Settings settings);
  ~CommandRunner(); // waits for the calls in flight
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void submit(std::string name, std::string args_json, std::function<void(CommandOutcome)> done);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornitel::lib
