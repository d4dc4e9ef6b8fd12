// Daily bars of one stock: Eastmoney first, Tencent only when Eastmoney yields nothing usable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/settings.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::api {

// Eastmoney attempt: bars in the provider's order, possibly none. Its error text is never shown
// to a user: the caller falls back to Tencent instead.
Result<std::vector<models::OHLCV>>
fetch_ohlcv_eastmoney(const Settings& settings, const std::string& code, std::uint64_t days);

// Tencent attempt: bars from "qfqday" (or from "day" when the answer has no "qfqday"), possibly
// none, or an error text with the Tencent daily-bar prefixes.
Result<std::vector<models::OHLCV>> fetch_ohlcv_tencent(const Settings& settings,
                                                       const std::string& code, std::uint64_t days);

// At least one bar, or one error text: Tencent's own, or "未获取到股票日K数据: " + code when
// neither provider had rows. Eastmoney's failure is never reported. Bars are neither sorted,
// merged nor cut to `days`.
Result<std::vector<models::OHLCV>> fetch_ohlcv_by_code(const Settings& settings,
                                                       const std::string& code, std::uint64_t days);

} // namespace vornitel::api
