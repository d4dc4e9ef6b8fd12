// Resolution of command arguments and a preset name into one EngineConfig.
#include "engine/config.h"

namespace vornitel::engine {

// Each supplied argument overwrites its default on its own, then a matching preset row overwrites
// five of those fields again: a score_threshold of 25 with preset "strict" ends as 30, while a
// confirm_window of 5 stays 5.
EngineConfig resolve_config(const StrategyOverrides& overrides) {
  EngineConfig config;
  if (overrides.score_threshold) {
    config.score_threshold = *overrides.score_threshold;
  }
  if (overrides.major_spike_ratio) {
    config.major_spike_ratio = *overrides.major_spike_ratio;
  }
  if (overrides.confirm_window) {
    config.confirm_window = *overrides.confirm_window;
  }
  if (overrides.level_l1) {
    config.level_l1 = *overrides.level_l1;
  }
  if (overrides.level_l2) {
    config.level_l2 = *overrides.level_l2;
  }
  if (overrides.level_l3) {
    config.level_l3 = *overrides.level_l3;
  }
  // Stored before the lookup, so an unknown name stays in the result while the numbers keep their
  // defaults or supplied values.
  config.preset = overrides.preset;
  if (!overrides.preset) {
    return config;
  }
  for (const auto& row : PRESETS) {
    if (*overrides.preset == row.name) {
      config.score_threshold = row.score_threshold;
      config.major_spike_ratio = row.major_spike_ratio;
      config.level_l1 = row.level_l1;
      config.level_l2 = row.level_l2;
      config.level_l3 = row.level_l3;
      break;
    }
  }
  return config;
}

} // namespace vornitel::engine
