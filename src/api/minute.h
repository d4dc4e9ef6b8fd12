// Tencent minute query: today's minute bars of one stock, running totals turned into
// per-minute volume and turnover.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "models/models.h"
#include "models/result.h"

namespace vornitel::api {

struct MinuteData {
  // The trading day the answer names beside its minute array (for example "20261214"), exactly
  // as sent; empty when it names none.
  std::string date;
  // Minutes with positive volume, oldest first.
  std::vector<models::MinuteBar> bars;
  // The previous close from the quote beside the minutes (its fifth field); 0 when the answer
  // carries none or not a positive decimal there.
  double prev_close = 0;
};

// The minute bars of an answer already parsed. Any other layout, an unknown code or a day
// without data gives no bars; malformed rows are skipped or read as 0, never an error.
MinuteData read_minute_answer(const nlohmann::json& doc, const std::string& code);

// One GET of /appstock/app/minute/query?code=<prefix><code>. Fails with the request-failure
// or parse-failure prefix of the minute query followed by the cause.
Result<MinuteData> fetch_minute_data(const Settings& settings, const std::string& code);

} // namespace vornitel::api
