// Small daily series for the engine tests: flat bars that each test then bends where its
// point lies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "models/models.h"

namespace vornitel::testing {

inline std::string day_name(std::size_t k) { return "d" + std::to_string(k); }

// n bars dated d0, d1, ... with volume 100 and open = high = low = close = 10.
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

} // namespace vornitel::testing
