// The market radar's engine: the whole market's previous snapshot of the day (the store beside
// the track store), and one pass that turns two snapshots into graded, explained alerts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/market.h"

namespace vornitel::engine {

// What the radar keeps of one stock between passes: the running totals and price of its last
// snapshot, and the sum of its squared minute moves so far today (its own volatility).
struct MarketStockState {
  std::int64_t clock = 0; // Unix seconds of the snapshot this state came from
  double volume = 0;
  double price = 0;
  double change_pct = 0;
  double high = 0; // the day's high and low as of that snapshot
  double low = 0;
  // Squared log moves between this stock's snapshots since the day's first, each capped at a
  // few of the stock's usual moves so one event does not hide the next.
  double move_sq_sum = 0;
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
