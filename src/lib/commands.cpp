// Command dispatch: name match, argument decoding with serde-style messages, defaults, and a
// runner that gives every call its own thread.
#include "lib/commands.h"

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/command_bodies.h"
#include "models/models.h"

namespace vornitel::lib {

namespace {

using nlohmann::json;

constexpr std::string_view COMMANDS[] = {"search_stocks", "analyze_stock", "detect_track",
                                         "auto_pick"};

// Shortest round-trip decimal without exponent, always with a decimal point, the way the
// decoder messages have always shown floats ("7.5", "10.0", "100000000000000000000.0").
std::string float_text(double x) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(x);
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) {
    s += ".0";
  }
  return s;
}

// What was found instead of the expected value, worded like serde's `Unexpected`.
std::string unexpected(const json& v) {
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  case json::value_t::number_integer:
    return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  case json::value_t::number_unsigned:
    return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  case json::value_t::number_float:
    return "floating point `" + float_text(v.get<double>()) + "`";
  case json::value_t::string:
    return "string " + models::dump_compact(v);
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  default:
    return "unexpected value";
  }
}

// Decodes the arguments of one command in order; after the first failure every further read
// is skipped and returns a placeholder, so the first error is the one reported.
class Decoder {
public:
  Decoder(std::string_view command, const json& args) : command_(command), args_(args) {}

  const std::optional<std::string>& error() const { return error_; }

  std::string required_string(std::string_view key) {
    if (error_) {
      return {};
    }
    const auto it = args_.find(key);
    if (it == args_.end()) {
      error_ = "command " + std::string(command_) + " missing required key " + std::string(key);
      return {};
    }
    // A null for a required string is a type error, not a missing key.
    if (!it->is_string()) {
      invalid(key, "invalid type: " + unexpected(*it) + ", expected a string");
      return {};
    }
    return it->get<std::string>();
  }

  std::optional<std::string> optional_string(std::string_view key) {
    const json* v = present(key);
    if (v == nullptr) {
      return std::nullopt;
    }
    if (!v->is_string()) {
      invalid(key, "invalid type: " + unexpected(*v) + ", expected a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  std::optional<double> number(std::string_view key) {
    const json* v = present(key);
    if (v == nullptr) {
      return std::nullopt;
    }
    if (!v->is_number()) {
      invalid(key, "invalid type: " + unexpected(*v) + ", expected f64");
      return std::nullopt;
    }
    return v->get<double>();
  }

  std::optional<std::uint64_t> count(std::string_view key) {
    const json* v = present(key);
    if (v == nullptr) {
      return std::nullopt;
    }
    if (v->is_number_unsigned()) {
      return v->get<std::uint64_t>();
    }
    if (v->is_number_integer() && v->get<std::int64_t>() == 0) {
      return 0; // "-0" is read as a signed zero
    }
    if (v->is_number_integer()) { // negative: right type, wrong range
      invalid(key, "invalid value: " + unexpected(*v) + ", expected usize");
    } else {
      invalid(key, "invalid type: " + unexpected(*v) + ", expected usize");
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(std::string_view key) {
    const json* v = present(key);
    if (v == nullptr) {
      return std::nullopt;
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      return v->get<std::int64_t>();
    }
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      invalid(key, "invalid value: " + unexpected(*v) + ", expected i64");
      return std::nullopt;
    }
    invalid(key, "invalid type: " + unexpected(*v) + ", expected i64");
    return std::nullopt;
  }

private:
  // The value of an optional argument, or nullptr when it is absent: a missing key and a
  // null mean the same. Also nullptr once an error has been recorded.
  const json* present(std::string_view key) const {
    if (error_) {
      return nullptr;
    }
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  void invalid(std::string_view key, const std::string& message) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
             "`: " + message;
  }

  std::string_view command_;
  const json& args_;
  std::optional<std::string> error_;
};

CommandOutcome reject(std::string text) { return {false, std::move(text)}; }

template <class T> CommandOutcome settle(const Result<T>& result) {
  if (!result) {
    return reject(result.error());
  }
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return {true, models::dump_compact(*result)};
  } else {
    return {true, models::dump_compact(models::to_json(*result))};
  }
}

StrategyArgs decode_thresholds(Decoder& d, StrategyArgs s) {
  s.score_threshold = d.number("scoreThreshold");
  s.major_spike_ratio = d.number("majorSpikeRatio");
  s.confirm_window = d.count("confirmWindow");
  return s;
}

void decode_levels(Decoder& d, StrategyArgs& s) {
  s.level_l1 = d.number("levelL1");
  s.level_l2 = d.number("levelL2");
  s.level_l3 = d.number("levelL3");
}

CommandOutcome dispatch(const api::Settings& settings, std::string_view name, const json& args) {
  Decoder d(name, args);
  if (name == "search_stocks") {
    const std::string keyword = d.required_string("keyword");
    const std::uint64_t limit = d.count("limit").value_or(20);
    if (d.error()) {
      return reject(*d.error());
    }
    return settle(search_stocks_command(settings, keyword, limit));
  }
  if (name == "analyze_stock") {
    AnalyzeArgs a;
    a.code = d.required_string("code");
    const auto given_name = d.optional_string("name");
    StrategyArgs s;
    s.preset = d.optional_string("preset");
    s = decode_thresholds(d, s);
    a.top = d.count("top").value_or(10);
    decode_levels(d, s);
    if (d.error()) {
      return reject(*d.error());
    }
    a.name = given_name.value_or(a.code);
    a.strategy = s;
    return settle(analyze_stock_command(settings, a));
  }
  if (name == "detect_track") {
    DetectTrackArgs a;
    a.code = d.required_string("code");
    const auto given_name = d.optional_string("name");
    a.compare_interval = d.integer("compareInterval").value_or(10);
    if (d.error()) {
      return reject(*d.error());
    }
    a.name = given_name.value_or(a.code);
    return settle(detect_track_command(settings, a));
  }
  if (name == "auto_pick") {
    AutoPickArgs a;
    StrategyArgs s;
    s.preset = d.optional_string("preset");
    s = decode_thresholds(d, s);
    a.universe_limit = d.count("universeLimit").value_or(50);
    a.pick_top = d.count("pickTop").value_or(8);
    decode_levels(d, s);
    if (d.error()) {
      return reject(*d.error());
    }
    a.strategy = s;
    return settle(auto_pick_command(settings, a));
  }
  return reject("command " + std::string(name) + " not found");
}

} // namespace

bool is_known_command(std::string_view name) {
  for (const auto c : COMMANDS) {
    if (c == name) {
      return true;
    }
  }
  return false;
}

CommandOutcome run_command(const api::Settings& settings, std::string_view name,
                           std::string_view args_json) noexcept {
  // The one catch-all: nothing stray may reach a worker thread's top frame or the UI loop.
  try {
    if (!is_known_command(name)) {
      return reject("command " + std::string(name) + " not found");
    }
    const json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: the arguments are not valid JSON");
    }
    if (!args.is_object()) {
      return reject("invalid args for command `" + std::string(name) +
                    "`: invalid type: " + unexpected(args) + ", expected a map");
    }
    return dispatch(settings, name, args);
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
