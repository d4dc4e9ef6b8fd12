// What one command file gives the command table: an entry made of the command's name, the
// decoding of its arguments and its body, plus the argument decoder every command shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "engine/config.h"
#include "lib/commands.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::lib {

// What was found instead of the expected value, worded like serde's `Unexpected`
// ("floating point `7.5`", "sequence").
std::string unexpected_value(const nlohmann::json& v);

// Reads the arguments of one command in the order its decoder asks for them. After the first
// failure every further read is skipped and returns a placeholder, so the first error is the
// one reported. For an optional argument a missing key and a null are the same: absent.
class ArgDecoder {
public:
  ArgDecoder(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  const std::optional<std::string>& error() const { return error_; }

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<double> number(std::string_view key);
  std::optional<std::uint64_t> count(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key);

  // The strategy arguments shared by the daily commands, in their two runs of the declared
  // order: `preset` and the three thresholds, then (after the command's own keys) the levels.
  void strategy_thresholds(engine::StrategyOverrides& out);
  void strategy_levels(engine::StrategyOverrides& out);

  // Records a value of the right type that the command cannot use (the first error wins).
  void reject(std::string_view key, const std::string& message);

private:
  const nlohmann::json* present(std::string_view key) const;
  void invalid(std::string_view key, const std::string& message);

  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

// One entry of the command table. `call` decodes `args` (a JSON object) and runs the body in
// the calling thread; `name` is handed back to it for the decoder's messages.
struct Command {
  std::string_view name;
  CommandOutcome (*call)(const api::Settings& settings, std::string_view name,
                         const nlohmann::json& args);
};

// The success value as compact JSON, or the body's error text unchanged. A body may answer
// with a record (written through its to_json) or with JSON it built itself.
template <class T> CommandOutcome settle(const Result<T>& result) {
  if (!result) {
    return {false, result.error()};
  }
  if constexpr (std::is_same_v<T, models::OrderedJson>) {
    return {true, models::dump_compact(*result)};
  } else {
    return {true, models::dump_compact(models::to_json(*result))};
  }
}

template <auto Decode, auto Run>
CommandOutcome decode_then_run(const api::Settings& settings, std::string_view name,
                               const nlohmann::json& args) {
  ArgDecoder decoder(name, args);
  const auto decoded = Decode(decoder);
  if (decoder.error()) {
    return {false, *decoder.error()};
  }
  return settle(Run(settings, decoded));
}

// The table entry of a command: `Decode(ArgDecoder&)` returns the command's arguments with
// their defaults applied, `Run(settings, arguments)` returns its value or one error text.
template <auto Decode, auto Run> constexpr Command make_command(std::string_view name) {
  return Command{name, &decode_then_run<Decode, Run>};
}

} // namespace vornitel::lib
