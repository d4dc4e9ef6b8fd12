// The argument decoder shared by the commands, with messages worded like serde's.
#include "lib/command.h"

#include <charconv>
#include <limits>

namespace vornitel::lib {

namespace {

using nlohmann::json;

// Shortest round-trip decimal without exponent, always with a decimal point, the way the
// decoder messages have always shown floats ("7.5", "10.0", "100000000000000000000.0").
std::string float_text(double x) {
  // Fixed notation can run long: the largest double has 309 integer digits, and a value near
  // 1e-308 needs over 320 characters for its leading zeros and digits. 400 holds either with its
  // sign.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(x);
  // A whole number comes out of to_chars without a point, so 10.0 gives "10" and becomes "10.0"
  // here. The letters n and i detect "nan" and "inf", which take no suffix.
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) {
    s += ".0";
  }
  return s;
}

} // namespace

std::string unexpected_value(const json& v) {
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  case json::value_t::number_integer:
    return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  // Kept apart from the signed case because a value above the int64 maximum would print as a
  // negative number if read as int64.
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

std::string ArgDecoder::required_string(std::string_view key) {
  if (error_) {
    return {};
  }
  // Looked up directly instead of through present(), which returns nullptr for a missing key and
  // for a null alike, while the two need different messages here.
  const auto it = args_.find(key);
  if (it == args_.end()) {
    error_ = "command " + std::string(command_) + " missing required key " + std::string(key);
    return {};
  }
  // A null for a required string is a type error, not a missing key.
  if (!it->is_string()) {
    invalid(key, "invalid type: " + unexpected_value(*it) + ", expected a string");
    return {};
  }
  return it->get<std::string>();
}

std::optional<std::string> ArgDecoder::optional_string(std::string_view key) {
  const json* v = present(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (!v->is_string()) {
    invalid(key, "invalid type: " + unexpected_value(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<double> ArgDecoder::number(std::string_view key) {
  const json* v = present(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  // Integers pass too: a JSON 7 is returned as 7.0.
  if (!v->is_number()) {
    invalid(key, "invalid type: " + unexpected_value(*v) + ", expected f64");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::uint64_t> ArgDecoder::count(std::string_view key) {
  const json* v = present(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  // The parser stores integers without a minus sign as unsigned, so 10 is taken here, while 10.0
  // is a float and ends as a type error below.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) {
    return 0; // "-0" is read as a signed zero
  }
  if (v->is_number_integer()) { // negative: right type, wrong range
    invalid(key, "invalid value: " + unexpected_value(*v) + ", expected usize");
  } else {
    invalid(key, "invalid type: " + unexpected_value(*v) + ", expected usize");
  }
  return std::nullopt;
}

std::optional<std::int64_t> ArgDecoder::integer(std::string_view key) {
  const json* v = present(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  // is_number_integer() is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return v->get<std::int64_t>();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Checked before the cast: 9223372036854775808, one above the limit, is reported as an invalid
    // value instead of wrapping to a negative.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    invalid(key, "invalid value: " + unexpected_value(*v) + ", expected i64");
    return std::nullopt;
  }
  invalid(key, "invalid type: " + unexpected_value(*v) + ", expected i64");
  return std::nullopt;
}

// Statement order decides which error is reported: if `preset` and `confirmWindow` are both
// malformed, the message names `preset`.
void ArgDecoder::strategy_thresholds(engine::StrategyOverrides& out) {
  out.preset = optional_string("preset");
  out.score_threshold = number("scoreThreshold");
  out.major_spike_ratio = number("majorSpikeRatio");
  out.confirm_window = count("confirmWindow");
}

void ArgDecoder::strategy_levels(engine::StrategyOverrides& out) {
  out.level_l1 = number("levelL1");
  out.level_l2 = number("levelL2");
  out.level_l3 = number("levelL3");
}

// The value of an optional argument, or nullptr when it is absent. Also nullptr once an error
// has been recorded.
const json* ArgDecoder::present(std::string_view key) const {
  // invalid() overwrites error_ unconditionally, so this check is what keeps a later optional read
  // from replacing the first error.
  if (error_) {
    return nullptr;
  }
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) {
    return nullptr;
  }
  // Points into the caller's JSON, which the decoder holds by reference, so the arguments must
  // outlive the decoder.
  return &*it;
}

// Called by a command's decoder on a value it has already read, so no present() check comes before
// it and it tests error_ itself.
void ArgDecoder::reject(std::string_view key, const std::string& message) {
  if (!error_) {
    invalid(key, "invalid value: " + message);
  }
}

// Callers must have made sure that error_ is still empty.
void ArgDecoder::invalid(std::string_view key, const std::string& message) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + message;
}

} // namespace vornitel::lib
