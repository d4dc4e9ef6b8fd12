// Stock search: the Eastmoney suggestion endpoint, with the market list as local fallback.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/settings.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::api {

// At most `limit` stocks matching `keyword` (trimmed; empty gives [] without a request). The
// only errors are the market list's, when the fallback is needed and fails too.
Result<std::vector<models::StockItem>> search_stocks(const Settings& settings,
                                                     std::string_view keyword, std::uint64_t limit);

} // namespace vornitel::api
