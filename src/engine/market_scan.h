// The market radar's engine: the whole market's previous snapshot of the day (the store beside
// the track store), and one pass that turns two snapshots into graded, explained alerts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/market.h"

namespace vornitel::engine {

// A stock's price at an earlier snapshot: a base the newest price is measured from.
struct PricePoint {
  std::int64_t clock = 0; // Unix seconds
  double price = 0;
  double change_pct = 0;
};

// Earlier snapshots kept per stock besides the newest: with a pass a minute, the bases of the
// one- to five-minute moves.
inline constexpr std::size_t EARLIER_PRICES = 4;

// What the radar keeps of one stock between passes: the running totals and price of its last
// snapshot, a few earlier prices, and what its moves so far today say about its volatility.
struct MarketStockState {
  std::int64_t clock = 0; // Unix seconds of the snapshot this state came from
  double volume = 0;
  double price = 0;
  double change_pct = 0;
  double high = 0; // the day's high and low as of that snapshot
  double low = 0;
  double seen_high = 0; // the highest the radar saw the stock trade since its first pass
  std::array<PricePoint, EARLIER_PRICES> earlier{}; // newest first
  std::size_t earlier_count = 0;
  // Squared log moves between this stock's snapshots since the day's first, each capped at a
  // few of the stock's usual moves so one event does not hide the next: the day's volatility,
  // trends included.
  double move_sq_sum = 0;
  // The minute-to-minute noise: half the squared change from one step's move to the next, each
  // step's move in units of the day's volatility over its span. A steady climb changes little
  // from step to step, so it is read as a move, not as noise.
  double noise_sq_sum = 0;
  std::size_t noise_steps = 0;
  double last_step = 0;
};

struct MarketSnapshot {
  std::string day;              // YYYY-MM-DD, China time
  std::int64_t clock = 0;       // newest update among the rows
  std::int64_t first_clock = 0; // the day's first snapshot: where the moves are summed from
  std::uint64_t total = 0;
  std::unordered_map<std::string, MarketStockState> stocks;
};

// The previous snapshot of the trading day, behind one lock held only for the computing of a
// pass (never across a fetch).
class MarketStore {
public:
  template <class Step> auto update(Step&& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<Step>(step)(snapshot_);
  }
  // The row count the provider gave last, so the next pass can ask for every page at once.
  std::uint64_t last_total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_.total;
  }

private:
  std::mutex mutex_;
  MarketSnapshot snapshot_;
};

// The process-wide radar store: in memory only, one snapshot of the whole market.
extern MarketStore MARKET_STATE;

// Session minutes (09:30-11:30, 13:00-15:00 China time) passed by a minute of the day.
double session_minutes_at(double minute_of_day);

// China date and minute of a Unix time: "YYYY-MM-DD", "HH:MM".
std::string china_date(std::int64_t unix_seconds);
std::string china_time(std::int64_t unix_seconds);

struct MarketScanOptions {
  std::string preset = "balanced";
  double min_amount = 0;
  std::uint64_t total = 0; // the provider's row count, kept for the next pass
};

// One pass over the rows just read. The first pass of a day (or one whose clock did not move
// past the stored snapshot) answers without alerts. Suspended rows are skipped; stocks missing
// from this pass (their page failed) keep their previous state for the next one. Fills
// everything but `total` and `failed_pages`.
models::MarketScanResult scan_market(MarketStore& store,
                                     const std::vector<models::MarketQuote>& quotes,
                                     const MarketScanOptions& options);

} // namespace vornitel::engine
