// The decoded strategy arguments of a command, handed to the engine's resolution rule.
#pragma once

#include "engine/config.h"
#include "lib/command_bodies.h"

namespace vornitel::lib {

inline engine::StrategyOverrides to_overrides(const StrategyArgs& a) {
  return engine::StrategyOverrides{a.preset,         a.score_threshold, a.major_spike_ratio,
                                   a.confirm_window, a.level_l1,        a.level_l2,
                                   a.level_l3};
}

} // namespace vornitel::lib
