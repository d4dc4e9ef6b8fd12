// Candidate scoring and ranking of the automatic pick, once the market list and each
// candidate's bars are in hand.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/config.h"
#include "models/models.h"

namespace vornitel::engine {

inline constexpr const char* REASON_PLACEHOLDER = "候选监控池";

// Scores the newest bar of one candidate. Nothing when fewer than min_history bars arrived:
// such a stock is left out of the ranking altogether.
std::optional<models::AutoPickItem> score_candidate(const models::StockItem& row,
                                                    const std::vector<models::OHLCV>& bars,
                                                    const EngineConfig& config);

// `scored` in market-list order. The items at or above the threshold, highest score first
// (ties keep list order), at most `top`; failing that, the items with a positive score in the
// same order; failing that, placeholder rows for the first `top` rows of the market list.
std::vector<models::AutoPickItem> choose_picks(const std::vector<models::StockItem>& market,
                                               std::vector<models::AutoPickItem> scored,
                                               const EngineConfig& config, std::uint64_t top);

} // namespace vornitel::engine
