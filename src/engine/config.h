// Strategy parameters of the daily analysis: defaults, the three named presets, and the rule
// that turns a command's optional arguments into one configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornitel::engine {

// One value per command invocation; read-only once resolved.
struct EngineConfig {
  std::optional<std::string> preset;
  double score_threshold = 20.0;
  double major_spike_ratio = 1.2;
  std::uint64_t confirm_window = 3;
  double level_l1 = 1.5;
  double level_l2 = 2.0;
  double level_l3 = 3.0;
  // Fixed windows: no argument or preset changes them.
  std::uint64_t vol_ma_window = 20;
  std::uint64_t ma_fast_window = 20;
  std::uint64_t ma_slow_window = 60;
  std::uint64_t min_history = 60;
};

// The five fields a preset sets; confirm_window and the windows are never part of a preset.
struct PresetRow {
  const char* name;
  double score_threshold;
  double major_spike_ratio;
  double level_l1;
  double level_l2;
  double level_l3;
};

inline constexpr PresetRow PRESETS[] = {
    {"loose",    15.0, 1.1, 1.3, 1.8, 2.5},
    {"balanced", 20.0, 1.2, 1.5, 2.0, 3.0},
    {"strict",   30.0, 1.5, 2.0, 2.8, 4.0},
};

// What a caller supplied; absent means "keep the default".
struct StrategyOverrides {
  std::optional<std::string> preset;
  std::optional<double> score_threshold;
  std::optional<double> major_spike_ratio;
  std::optional<std::uint64_t> confirm_window;
  std::optional<double> level_l1;
  std::optional<double> level_l2;
  std::optional<double> level_l3;
};

// Defaults, then the supplied values, then a recognised preset (exact, case-sensitive name) on
// top. A named preset therefore wins over explicit thresholds and levels, while an explicit
// confirm window always survives. Values are taken as given: no range or ordering checks.
EngineConfig resolve_config(const StrategyOverrides& overrides);

} // namespace vornitel::engine
