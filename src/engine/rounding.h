// The two rounding rules of the engine, kept in one place.
// Numbers placed into results round halves away from zero (multiply, round, divide), which is
// what traders expect to see in a table. Numbers inside reason texts are printed with fixed
// decimals from the exact binary value, an exact tie going to the even digit, as a correctly
// rounding printf does: 0.25 prints 0.2 with one decimal, 0.35 (stored just below) 0.3.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace vornitel::engine {

inline double round_places(double x, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale; // std::round: halves away from zero
}

inline double round2(double x) { return round_places(x, 2); }
inline double round1(double x) { return round_places(x, 1); }

// Plain decimal notation with exactly `decimals` digits after the point (none for 0).
inline std::string format_fixed(double x, int decimals) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  if (n < 0) {
    return {};
  }
  if (static_cast<std::size_t>(n) < sizeof buf) {
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

} // namespace vornitel::engine
