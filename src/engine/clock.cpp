// Minute-of-day reading and saturating minute arithmetic (see clock.h).
#include "engine/clock.h"

#include <limits>

namespace vornitel::engine {

namespace {

constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();

__extension__ typedef __int128 Wide; // GCC/Clang builtin; __extension__ keeps -Wpedantic quiet

// Any sum or product of two 64-bit values with a small factor fits in 128 bits exactly, so the
// clamp below gives the true result whenever it is representable.
std::int64_t clamp64(Wide v) {
  if (v < MIN64) {
    return MIN64;
  }
  if (v > MAX64) {
    return MAX64;
  }
  return static_cast<std::int64_t>(v);
}

// A signed 64-bit decimal: one optional '+' or '-', then one or more ASCII digits, nothing
// else. False when malformed or outside the 64-bit range.
bool parse_int64(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  Wide v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
    if (v > static_cast<Wide>(MAX64) + 1) {
      return false;
    }
  }
  if (negative) {
    v = -v;
  }
  if (v < MIN64 || v > MAX64) {
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

} // namespace

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  return clamp64(static_cast<Wide>(a) - b);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return clamp64(static_cast<Wide>(a) + b);
}

std::int64_t time_to_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return 0;
  }
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  if (!parse_int64(text.substr(0, colon), hours)) {
    hours = 0;
  }
  if (!parse_int64(text.substr(colon + 1), minutes)) {
    minutes = 0;
  }
  return clamp64(static_cast<Wide>(hours) * 60 + minutes);
}

} // namespace vornitel::engine
