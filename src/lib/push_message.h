// What a push says: one alert, a summary of alerts folded by the rate limit, or a test
// message, as Chinese markdown for the chat robots (and structured data for a JSON receiver).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/webhook.h"
#include "models/result.h"

namespace vornitel::lib {

// One alert as the page raised it. Texts come from the providers and the page: they are made
// safe for markdown when a message is built, not here.
struct PushAlert {
  std::string code;
  std::string name;
  std::string level;       // "L1".."L3", or empty for a price alert without one
  std::string level_label; // "爆量", ...
  std::vector<std::string> kinds;
  std::vector<std::string> reasons;
  std::optional<double> price;
  std::optional<double> change_pct;
  std::optional<double> score;
  std::string time; // as the page shows it ("2026-12-14 10:32")
};

// The page's alert object ({code, name, level, levelLabel, kinds, reasons, price, changePct,
// score, time}); code is required, the rest optional.
Result<PushAlert> push_alert_from_json(const nlohmann::json& v);

// The rank the per-target minimum is compared with: the level's, or 1 for a price alert that
// carries no level (the user asked for it by name); 0 means never pushed.
int push_alert_rank(const PushAlert& alert);

api::WebhookMessage alert_message(const PushAlert& alert);
// `limit` is the per-window count that was reached.
api::WebhookMessage summary_message(const std::vector<PushAlert>& folded, std::size_t limit);
api::WebhookMessage test_message(const std::string& target_name, const std::string& now_text);

// Local time now as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text();

} // namespace vornitel::lib
