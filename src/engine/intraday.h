// Intraday tracking of one stock: the day's statistics from its minute bars, the comparison
// with what this process saw a set number of minutes earlier, and the alert record for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/track_store.h"
#include "models/models.h"

namespace vornitel::engine {

// Samples kept per code: two hours of one-minute scans, enough for any comparison window the
// page offers, while a code watched all day keeps a bounded list.
inline constexpr std::size_t MAX_TRACK_POINTS = 120;

// Fewer minute bars than this give the "too little data" answer.
inline constexpr std::size_t MIN_MINUTE_BARS = 10;

// Comparison window used when the caller's is below one minute.
inline constexpr std::int64_t DEFAULT_COMPARE_INTERVAL = 10;

// Statistics of the day so far, from all minute bars.
struct DayStats {
  double total_volume = 0;
  double total_amount = 0;
  double first_price = 0;
  double current_price = 0;
  std::string current_minute; // time of the newest bar, HH:MM
  double day_high = 0;
  double avg_minute_volume = 0; // the day's: total volume over the number of bars
  double day_change = 0;        // percent since the first bar's price
  double drop_from_high = 0;    // percent below the day's high
  std::int64_t now = 0;         // current minute as minutes since midnight
};

// `bars` must not be empty.
DayStats compute_day_stats(const std::vector<models::MinuteBar>& bars);

// How the newest minutes trade against the day's average minute: the largest volume among the
// bars newer than the stock's previous sample, over the average minute volume.
struct VolumeSurge {
  double ratio = 0;   // 0 when the day has no volume
  std::string minute; // time of that largest bar, HH:MM
};

// `previous_sample` is the time (minutes since midnight) of the stock's previous sample. Only
// bars later than it are measured, so a surge is reported while it is new rather than all day
// long; when no bar is later (the same minute with a changed price, or an answer older than
// the sample), the newest bar alone. Among equal volumes the earliest bar is named. `bars`
// must not be empty.
VolumeSurge measure_newest_surge(const std::vector<models::MinuteBar>& bars,
                                 std::int64_t previous_sample, double avg_minute_volume);

// What the newest state is compared with.
struct ComparisonBase {
  double price = 0;
  double change_pct = 0;
  std::string label;
};

// Picks the base from `history`, whose last point is the sample just taken and whose earlier
// points are the candidates. `history` must hold at least two points.
ComparisonBase choose_comparison_base(const std::vector<TrackHistoryPoint>& history,
                                      std::int64_t now, std::int64_t interval);

// How a call wants its move graded: the sensitivity preset (any other name, or none, grades as
// "balanced") and, for thresholds in the stock's own terms, its daily volatility in percent
// from its daily bars (absent when they could not be had; today's minutes then stand in).
struct TrackOptions {
  std::optional<std::string> preset;
  bool stock_scale = false;
  std::optional<double> daily_vol_pct;
};

// The `latest` record of a comparing call (reasons, trigger, level, score and the rounded
// percentages) for the day's statistics and the newest minutes' surge against `base`.
models::TrackLatest compare_latest(const DayStats& day, const VolumeSurge& surge,
                                   const ComparisonBase& base);
// The same graded with `options`; on the stock's scale `bars` (today's) feed the volatility.
models::TrackLatest compare_latest(const DayStats& day, const VolumeSurge& surge,
                                   const ComparisonBase& base, const TrackOptions& options,
                                   const std::vector<models::MinuteBar>& bars);

// Lower-level form of compare_latest for given price change (percent since the base) and
// change difference (percentage points), so rule boundaries can be checked exactly.
models::TrackLatest evaluate_latest(const DayStats& day, const VolumeSurge& surge,
                                    const std::string& base_label, double price_change,
                                    double change_diff);
// The same graded through grade_move with a preset and, when given, the stock's volatilities.
models::TrackLatest evaluate_latest(const DayStats& day, const VolumeSurge& surge,
                                    const std::string& base_label, double price_change,
                                    double change_diff, const std::optional<std::string>& preset,
                                    std::optional<double> window_vol_pct,
                                    std::optional<double> daily_vol_pct);

// One tracking call over bars already fetched: records the newest sample in `store` under
// `code` (one critical section, see TrackStore::update) and returns the answer for the page.
// `trading_day` is the day the minute answer named; samples of another day are dropped first,
// so the first call of a new day is a first record rather than a comparison with yesterday.
models::TrackResult track_intraday(TrackStore& store, const std::string& code,
                                   const std::string& name, std::int64_t compare_interval,
                                   const std::string& trading_day,
                                   const std::vector<models::MinuteBar>& bars,
                                   const TrackOptions& options = {});

// The same on the process-wide TRACK_STATE.
models::TrackResult track_intraday(const std::string& code, const std::string& name,
                                   std::int64_t compare_interval, const std::string& trading_day,
                                   const std::vector<models::MinuteBar>& bars,
                                   const TrackOptions& options = {});

} // namespace vornitel::engine
