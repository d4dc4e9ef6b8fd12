// Small daily series for the daily-analysis tests: flat bars that each test then bends where
// its point lies, and the provider answers that carry them.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "models/models.h"

namespace vornitel::testing {

inline std::string day_name(std::size_t k) { return "d" + std::to_string(k); }

// n bars dated d0, d1, ... with one volume and open = high = low = close = price.
inline std::vector<models::OHLCV> flat_bars(std::size_t n, double volume = 100, double price = 10) {
  std::vector<models::OHLCV> bars;
  for (std::size_t k = 0; k < n; ++k) {
    bars.push_back(models::OHLCV{day_name(k), price, price, price, price, volume});
  }
  return bars;
}

inline std::vector<models::OHLCV> bars_from_volumes(const std::vector<double>& volumes) {
  std::vector<models::OHLCV> bars = flat_bars(volumes.size());
  for (std::size_t k = 0; k < volumes.size(); ++k) {
    bars[k].volume = volumes[k];
  }
  return bars;
}

// Flat bars whose newest bar scores exactly 10: ratio 1 (the warning zone) and nothing else.
// Bar n-6 gets a high of 20 so the close sits at half the recent high (no points for G), and
// the newest bar is flat with its close on its low (no points for F).
inline std::vector<models::OHLCV> quiet_series(std::size_t n = 61, double volume = 100) {
  auto bars = flat_bars(n, volume);
  bars[n - 6].high = 20;
  return bars;
}

// Newest bar scores exactly 32 with ratio 1.18: volume rising 100, 110, 120 (22) and the
// warning zone (10).
inline std::vector<models::OHLCV> rising_volume_series(std::size_t n = 61) {
  auto bars = quiet_series(n);
  bars[n - 3].volume = 100;
  bars[n - 2].volume = 110;
  bars[n - 1].volume = 120;
  return bars;
}

// Newest bar's raw score is exactly 42.125 (32 + 12 * 27/32 for a close at 27/32 of the day's
// range), rounded half away from zero to 42.13.
inline std::vector<models::OHLCV> rising_volume_near_high_series(std::size_t n = 61) {
  auto bars = rising_volume_series(n);
  bars[n - 1].low = 6.625;
  bars[n - 1].high = 10.625;
  return bars;
}

inline std::string number_text(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x); // shortest form that reads back exactly
  return std::string(buf, r.ptr);
}

// Eastmoney daily-bar answer: "date,open,close,high,low,volume" per bar.
inline std::string eastmoney_klines_body(const std::vector<models::OHLCV>& bars) {
  std::string rows;
  for (const auto& b : bars) {
    rows += (rows.empty() ? "\"" : ",\"") + b.date + "," + number_text(b.open) + "," +
            number_text(b.close) + "," + number_text(b.high) + "," + number_text(b.low) + "," +
            number_text(b.volume) + "\"";
  }
  return R"({"rc":0,"data":{"klines":[)" + rows + "]}}";
}

// Eastmoney market-list answer with code and name only (the other fields read as 0).
inline std::string market_list_body(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string diff;
  for (const auto& [code, name] : rows) {
    diff += (diff.empty() ? "" : ",") + std::string(R"({"f12":")") + code + R"(","f14":")" + name +
            "\"}";
  }
  return R"({"rc":0,"data":{"total":)" + std::to_string(rows.size()) + R"(,"diff":[)" + diff +
         "]}}";
}

} // namespace vornitel::testing
