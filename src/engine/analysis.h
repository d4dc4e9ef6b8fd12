// The daily analysis of one stock once its bars are in hand: signals, their hit rate, the state
// of the newest bar and the newest signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config.h"
#include "models/models.h"

namespace vornitel::engine {

// Counts and hit rate in percent (two decimals, halves away from zero); all zero without
// signals.
models::AnalysisSummary summarize_signals(const std::vector<models::Signal>& signals);

// Detects signals over `bars` (oldest first) and assembles the result. `latest` is the newest
// signal whose date equals the newest bar's date; `recent` holds at most `top` signals, newest
// first. An empty `name` falls back to the code. With no bars, `latest` carries an empty date.
models::AnalysisResult analyze_bars(const std::string& code, const std::string& name,
                                    const std::vector<models::OHLCV>& bars,
                                    const EngineConfig& config, std::uint64_t top);

} // namespace vornitel::engine
