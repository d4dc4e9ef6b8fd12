// Records of the market radar: one row of the whole-market list as read, and the answer of one
// market_scan pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/models.h"

namespace vornitel::models {

// One stock of the market list at one moment. Volume and amount are the day's running totals.
struct MarketQuote {
  std::string code;
  std::string name;
  int market = 0;         // 1 Shanghai, 0 Shenzhen and Beijing
  bool suspended = false; // no price today: nothing to compare
  double price = 0;
  double change_pct = 0; // percent since the previous close
  double volume = 0;     // lots traded so far today
  double amount = 0;     // yuan traded so far today
  double change_5m = 0;  // percent over the last five minutes
  bool has_change_5m = false;
  double high = 0;
  double low = 0;
  double open = 0;
  double prev_close = 0;
  std::int64_t updated = 0; // Unix seconds of the row's last update
};

struct MarketAlert {
  std::string code;
  std::string name;
  std::string level;
  std::string level_label;
  double score = 0;
  std::string direction;
  std::vector<std::string> kinds;
  std::vector<std::string> reasons;
  double price = 0;
  double change_pct = 0;
  double vol_ratio = 0;
  double amount = 0;
};

struct MarketScanResult {
  std::string date; // YYYY-MM-DD, China time
  std::string time; // HH:MM, China time
  std::uint64_t total = 0;
  std::uint64_t scanned = 0;
  std::uint64_t failed_pages = 0;
  std::vector<MarketAlert> alerts; // score descending
};

OrderedJson to_json(const MarketAlert& v);
OrderedJson to_json(const MarketScanResult& v);

} // namespace vornitel::models
