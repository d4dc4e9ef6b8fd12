// Ranking of auto-pick candidates with its two relaxations.
#include "engine/auto_pick.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pre_volume.h"

namespace vornitel::engine {

namespace {

// Highest first. A score that is not a number ranks below every number so that the order
// stays a strict weak ordering; such an item is never picked nor kept as positive anyway.
double rank_key(const models::AutoPickItem& item) {
  return std::isnan(item.score) ? -std::numeric_limits<double>::infinity() : item.score;
}

void sort_by_score(std::vector<models::AutoPickItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return rank_key(a) > rank_key(b); });
}

} // namespace

std::optional<models::AutoPickItem> score_candidate(const models::StockItem& row,
                                                    const std::vector<models::OHLCV>& bars,
                                                    const EngineConfig& config) {
  if (bars.empty() || bars.size() < config.min_history) {
    return std::nullopt;
  }
  // A stock with exactly min_history bars is scored at index min_history - 1 and so gets the
  // short-history guard: it is ranked with score 0 but can never be picked.
  PreVolumeScore s = build_pre_volume_score(bars, bars.size() - 1, config);
  return models::AutoPickItem{row.code,        row.name, s.score, s.vol_ratio, std::move(s.reasons),
                              bars.back().date};
}

std::vector<models::AutoPickItem> choose_picks(const std::vector<models::StockItem>& market,
                                               std::vector<models::AutoPickItem> scored,
                                               const EngineConfig& config, std::uint64_t top) {
  std::vector<models::AutoPickItem> out;

  std::vector<models::AutoPickItem> picked;
  for (const auto& item : scored) {
    if (item.score >= config.score_threshold) {
      picked.push_back(item);
    }
  }
  if (!picked.empty()) {
    sort_by_score(picked);
    for (auto& item : picked) {
      if (out.size() >= top) {
        break;
      }
      out.push_back(std::move(item));
    }
    return out;
  }

  sort_by_score(scored);
  for (auto& item : scored) {
    if (out.size() >= top) {
      break;
    }
    if (item.score > 0) {
      out.push_back(std::move(item));
    }
  }
  if (!out.empty()) {
    return out;
  }

  for (const auto& row : market) {
    if (out.size() >= top) {
      break;
    }
    out.push_back(models::AutoPickItem{row.code, row.name, 0.0, 0.0, {REASON_PLACEHOLDER}, ""});
  }
  return out;
}

} // namespace vornitel::engine
