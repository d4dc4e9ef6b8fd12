// A stock's own volatility: its daily volatility from recent daily bars, today's from its minute
// bars, the blend of both, the share of it expected over a span of the session (intraday
// volatility is U-shaped: highest at the open), and the per-stock, per-day cache of the daily
// figure.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"

namespace vornitel::engine {

// Daily bars asked for: enough changes for a steady estimate after leaving today out.
inline constexpr std::uint64_t VOLATILITY_BARS = 70;

// Daily volatility in percent: sqrt(pi/2) x the mean absolute close-to-close change (percent)
// over the newest 60 changes, which is the standard deviation for normal changes but is moved
// less by a single limit day. Bars are taken in date order whatever the provider's; a bar of
// `today` (YYYYMMDD or YYYY-MM-DD) is left out, since it holds the very move being judged.
// Absent with fewer than 5 usable changes.
std::optional<double> daily_volatility(const std::vector<models::OHLCV>& bars,
                                       std::string_view today);

// Today's volatility in daily terms from the minute bars: the mean absolute change over
// five-minute steps, each divided by the share of the day's variance expected in its span.
// Absent with fewer than 3 steps.
std::optional<double> intraday_volatility(const std::vector<models::MinuteBar>& bars);

// The daily figure, pulled towards today's as today's minutes accumulate (today counts for up
// to half by the close); today's alone when there is no daily figure.
std::optional<double> blended_volatility(std::optional<double> daily_pct,
                                         const std::vector<models::MinuteBar>& bars);

// Minutes of the session before clock minute `clock` (minutes since midnight): 0 at 09:30,
// 120 from 11:30 to 13:00, 240 from 15:00.
std::int64_t session_minute(std::int64_t clock);

// Expected share of the day's variance between two clock minutes (in either order), with the
// open's higher volatility; at least `min_span` session minutes are counted.
inline constexpr std::int64_t MIN_VOL_SPAN = 5;
double variance_share(std::int64_t from_clock, std::int64_t to_clock,
                      std::int64_t min_span = MIN_VOL_SPAN);

// One standard deviation of the move from `from_clock` to `to_clock` for a daily volatility.
double window_volatility(double daily_pct, std::int64_t from_clock, std::int64_t to_clock);

// The daily volatility per code and trading day, so the daily bars are asked for at most once
// per stock per day. A failed or unusable fetch is remembered as absent for the day as well.
class VolatilityStore {
public:
  enum class State { Known, Fetch, Pending };
  struct Lookup {
    State state;
    std::optional<double> daily_pct; // when Known
  };
  // Known: the figure (possibly absent). Fetch: nothing yet for this day; the caller is now the
  // one to fetch and must call put. Pending: another call is fetching; go on without it.
  Lookup claim(const std::string& code, const std::string& day);
  void put(const std::string& code, const std::string& day, std::optional<double> daily_pct);

private:
  struct Entry {
    std::string day;
    bool pending = false;
    std::optional<double> daily_pct;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process-wide cache, in memory only, beside the tracking history.
extern VolatilityStore VOLATILITY_STATE;

} // namespace vornitel::engine
