// Lenient reading of provider answers. Providers change shapes without notice, so a missing
// member, a null or a value of the wrong type is never an error: it reads as 0, "" or "no
// rows", and the caller skips what it cannot use. All leniency lives here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/json_depth.h"

namespace vornitel::api {

// The parsed document, or nothing when the text is not exactly one JSON value or nests deeper
// than models::MAX_JSON_DEPTH (no provider answer does; a hostile one could crash whatever
// walks it later). Never throws.
inline std::optional<nlohmann::json> parse_json(std::string_view text) {
  if (!models::nesting_within(text)) {
    return std::nullopt;
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return std::nullopt;
  }
  return doc;
}

// Cause text for a body that parse_json refused, for use after a parse-failure prefix.
inline std::string describe_invalid_json(std::string_view body) {
  if (body.empty()) {
    return "empty body, expected JSON";
  }
  if (!models::nesting_within(body)) {
    return models::too_deep_cause() + " (" + std::to_string(body.size()) + " bytes)";
  }
  constexpr std::size_t SHOWN = 40;
  std::string head(body.substr(0, SHOWN));
  for (char& c : head) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return "body is not valid JSON (" + std::to_string(body.size()) + " bytes, starting \"" + head +
         (body.size() > SHOWN ? "...\")" : "\")");
}

// A provider's number text, wherever it stands (a K-line field, a minute row's field): read only
// when the whole text is a plain decimal number (optional sign, digits, optional "." and digits,
// optional exponent); anything else (empty, spaces around it, "inf", "nan", hexadecimal, "1,000",
// "-") is 0. A decimal too large for a double is infinite with its sign, one too small is 0.
double parse_decimal_number(std::string_view text);

// Member `key` of `obj`, or nullptr when `obj` is not an object or lacks the member.
inline const nlohmann::json* member_at(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON number (integer or fractional) as f64; anything else, numeric strings included, is 0.
inline double number_at(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member_at(obj, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// A JSON string as is; anything else is "".
inline std::string text_at(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member_at(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON array; anything else reads as an empty array.
inline const nlohmann::json& array_at(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json EMPTY = nlohmann::json::array();
  const auto* v = member_at(obj, key);
  return v != nullptr && v->is_array() ? *v : EMPTY;
}

// A JSON object; anything else reads as an empty object.
inline const nlohmann::json& object_at(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json EMPTY = nlohmann::json::object();
  const auto* v = member_at(obj, key);
  return v != nullptr && v->is_object() ? *v : EMPTY;
}

} // namespace vornitel::api
