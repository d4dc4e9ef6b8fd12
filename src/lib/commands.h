// Command calls shared by the window's bridge and vornitel-cli: exact name match, argument
// decoding in declared order with the two argument-error forms, defaults, and a runner that
// spreads calls over a bounded pool of worker threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "lib/command_outcome.h"

namespace vornitel::lib {

// Every command name, in the order of the command table.
std::vector<std::string_view> command_names();

// Runs the command on `args` (a JSON object, already parsed) in the calling thread. Never
// throws: anything stray becomes a rejection text.
CommandOutcome run_parsed_command(const api::Settings& settings, std::string_view name,
                                  const nlohmann::json& args) noexcept;

// The same on `args_json`, the text of one JSON object, parsed here once.
CommandOutcome run_command(const api::Settings& settings, std::string_view name,
                           std::string_view args_json) noexcept;

// Worker threads of a CommandRunner. Enough that a long auto_pick, a search and the monitor's
// detect_track calls run side by side; few enough that thousands of calls in flight (a flood on
// `serve` or through the bridge) cost queue entries, not threads.
inline constexpr std::size_t COMMAND_WORKERS = 8;

// Runs calls concurrently on at most `workers` threads, started as calls need them. A call that
// finds every worker busy waits in a queue and starts in submission order; a slow call holds
// only its own worker. `done` is invoked on a worker thread exactly once per submitted call.
class CommandRunner {
public:
  explicit CommandRunner(api::Settings settings, std::size_t workers = COMMAND_WORKERS);
  ~CommandRunner(); // runs and answers every call still queued or in flight, then returns
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void submit(std::string name, nlohmann::json args, std::function<void(CommandOutcome)> done);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornitel::lib
