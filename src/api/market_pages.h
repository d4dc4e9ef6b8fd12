// The whole market list, page by page: every A-share of Shanghai, Shenzhen and Beijing with the
// day's running volume and amount, read by a small fetch pool of its own over kept-alive
// connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/settings.h"
#include "models/market.h"
#include "models/result.h"

namespace vornitel::api {

// The provider serves at most this many rows per page, whatever is asked.
inline constexpr std::uint64_t MARKET_PAGE_ROWS = 100;

// Pages in flight at once: enough to hide the round trip, few enough to look like one browser.
inline constexpr std::size_t MARKET_FETCH_CONCURRENCY = 8;

struct MarketPass {
  std::vector<models::MarketQuote> quotes; // each code once, suspended rows included
  std::uint64_t total = 0;                 // the provider's data.total
  std::uint64_t pages = 0;                 // pages asked for
  std::uint64_t failed_pages = 0;
};

// URL of one page of the whole-market list.
std::string market_page_url(const Settings& settings, std::uint64_t page);

// Reads every page. With `expected_total` (the previous pass's total) all pages are asked for
// at once; without it the first page comes alone to learn the total. A page that fails (no
// answer, not JSON, time limit) counts in failed_pages and the others are still read; the call
// fails, with the first page's error text, only when every page failed.
Result<MarketPass> fetch_whole_market(const Settings& settings, std::uint64_t expected_total = 0,
                                      std::size_t concurrency = MARKET_FETCH_CONCURRENCY);

// Runs job(0) .. job(count - 1) on at most `concurrency` threads of its own and returns when
// all are done. The threads belong to this call: a caller on a bounded worker pool never waits
// on other workers of that pool.
void run_fetch_pool(std::size_t count, std::size_t concurrency,
                    const std::function<void(std::size_t)>& job);

} // namespace vornitel::api
