// Clock arithmetic on minutes of the day, as the intraday tracking reads its samples' times.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornitel::engine {

// Minutes since midnight of "hours:minutes" (09:35 gives 575, 9:5 gives 545). Each part is an
// optional sign and ASCII digits; an unreadable part counts as 0, a text that is not exactly
// two parts gives 0. No range check (24:00 gives 1440), but the arithmetic saturates at the
// 64-bit limits instead of overflowing.
std::int64_t time_to_minutes(std::string_view text);

// a - b and a + b saturated at the 64-bit limits, for clock arithmetic on untrusted minutes.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

} // namespace vornitel::engine
