// Trailing moving average, alert levels and their labels, and signal detection over a daily
// series. The level labels are shared with intraday tracking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.h"
#include "models/models.h"

namespace vornitel::engine {

inline constexpr const char* LEVEL_L1 = "L1";
inline constexpr const char* LEVEL_L2 = "L2";
inline constexpr const char* LEVEL_L3 = "L3";
inline constexpr const char* LEVEL_NONE = "NONE";

inline constexpr const char* LABEL_L1 = "温和放量";
inline constexpr const char* LABEL_L2 = "明显放量";
inline constexpr const char* LABEL_L3 = "爆量";

// Trailing mean; positions before the first full window stay empty, and a window of 0 or
// longer than the series leaves every position empty. The sum is carried forward (one
// subtraction and one addition per step), so results match that exact order of operations.
std::vector<std::optional<double>> rolling_mean(const std::vector<double>& values,
                                                std::size_t window);

// First threshold reached from the top ("L3", then "L2", then "L1"), else "NONE"; a ratio that
// is not a number reaches none.
std::string get_alert_level(double ratio, const EngineConfig& config);

// Label of exactly "L1", "L2" or "L3"; any other text has the empty label.
std::string get_level_label(std::string_view level);

// Every bar whose pre-volume score reaches the threshold, oldest first, each with its hit
// check over the next confirm_window bars.
std::vector<models::Signal> detect_signals(const std::vector<models::OHLCV>& bars,
                                           const EngineConfig& config);

} // namespace vornitel::engine
