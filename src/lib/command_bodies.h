// The four command bodies behind the bridge, with their arguments already decoded and
// defaulted. Each returns its success value or one error text; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::lib {

// Strategy arguments shared by analyze_stock and auto_pick; absent means "not supplied".
struct StrategyArgs {
  std::optional<std::string> preset;
  std::optional<double> score_threshold;
  std::optional<double> major_spike_ratio;
  std::optional<std::uint64_t> confirm_window;
  std::optional<double> level_l1;
  std::optional<double> level_l2;
  std::optional<double> level_l3;
};

struct AnalyzeArgs {
  std::string code;
  std::string name; // already defaulted to the code when absent
  StrategyArgs strategy;
  std::uint64_t top = 10;
};

struct AutoPickArgs {
  StrategyArgs strategy;
  std::uint64_t universe_limit = 50;
  std::uint64_t pick_top = 8;
};

struct DetectTrackArgs {
  std::string code;
  std::string name; // already defaulted to the code when absent
  std::int64_t compare_interval = 10;
};

Result<std::vector<models::StockItem>> search_stocks_command(const api::Settings& s,
                                                             const std::string& keyword,
                                                             std::uint64_t limit);
Result<models::AnalysisResult> analyze_stock_command(const api::Settings& s,
                                                     const AnalyzeArgs& args);
Result<std::vector<models::AutoPickItem>> auto_pick_command(const api::Settings& s,
                                                            const AutoPickArgs& args);
// The tracker's object: keys in ascending byte order (nlohmann::json's std::map order).
Result<nlohmann::json> detect_track_command(const api::Settings& s, const DetectTrackArgs& args);

} // namespace vornitel::lib
