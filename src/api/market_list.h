// The first page of the Eastmoney stock list, ordered by turnover.
#pragma once

#include <cstdint>
#include <vector>

#include "api/settings.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::api {

// Rows in the provider's order with all six fields, rows without code or name skipped. Not
// sorted, de-duplicated or cut to `page_size`. Errors carry the market-list prefixes.
Result<std::vector<models::StockItem>> fetch_market_list(const Settings& settings,
                                                         std::uint64_t page_size);

} // namespace vornitel::api
