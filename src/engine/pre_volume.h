// Pre-volume score of one daily bar: the quiet build-up that tends to precede a volume surge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.h"
#include "models/models.h"

namespace vornitel::engine {

inline constexpr const char* REASON_RISING_VOLUME = "量能连续抬升";
inline constexpr const char* REASON_WARNING_RATIO = "当前量比处于预警区";
inline constexpr const char* REASON_AFTER_SHRINK = "前期缩量后转强";
inline constexpr const char* REASON_ABOVE_AVERAGES = "价格站上快慢均线";
inline constexpr const char* REASON_CLOSE_NEAR_HIGH = "收盘靠近当根高位";
inline constexpr const char* REASON_REPEATED_SURGES = "存在第3次放量结构";
inline constexpr const char* GUARD_SHORT_HISTORY = "历史数据不足";
inline constexpr const char* GUARD_NO_AVERAGES = "均线尚未形成";

struct PreVolumeScore {
  std::vector<std::string> reasons;
  double score = 0;     // 0 to 100, two decimals
  double vol_ratio = 0; // volume over its 20-bar mean, two decimals
};

// How far back the score looks: quiet bars among the 10 before, the highest high of the 21
// ending at the bar, mild surges among the 15 before.
inline constexpr std::size_t QUIET_LOOK_BACK = 10;
inline constexpr std::size_t HIGH_LOOK_BACK = 20;
inline constexpr std::size_t SURGE_LOOK_BACK = 15;

// The value columns of a series and its three moving averages, each over the whole series.
// Every average is trailing, so scoring bar i from these columns gives exactly what scoring
// the newest bar of the series cut after i would give; compute them once per series when
// scoring many bars.
struct SeriesColumns {
  std::vector<double> volume;
  std::vector<double> close;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<std::optional<double>> vol_ma;
  std::vector<std::optional<double>> ma_fast;
  std::vector<std::optional<double>> ma_slow;
  // The look-backs of the score, carried along the series once, so that scoring a bar costs
  // the same whatever the series' length: quiet bars and mild surges counted over bars 0..k-1
  // (n + 1 entries each: a look-back's count is a difference of two), and the highest high of
  // the bars k-20..k (highs that are not numbers are ignored; minus infinity when none is).
  std::vector<std::size_t> quiet_before;
  std::vector<std::size_t> surges_before;
  std::vector<double> high_max;
};

SeriesColumns build_series_columns(const std::vector<models::OHLCV>& bars,
                                   const EngineConfig& config);

// Scores bar i (0 = oldest). Below min_history the single reason "历史数据不足" with score and
// ratio 0; an index past the end is treated the same way. Without all three averages at i, the
// single reason "均线尚未形成" with score and ratio 0.
PreVolumeScore build_pre_volume_score(const std::vector<models::OHLCV>& bars, std::size_t i,
                                      const EngineConfig& config);
PreVolumeScore build_pre_volume_score(const SeriesColumns& columns, std::size_t i,
                                      const EngineConfig& config);

} // namespace vornitel::engine
