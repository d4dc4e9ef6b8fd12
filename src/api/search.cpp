// Stock search: suggestion first, market list searched locally when that gives nothing.
#include "api/search.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/http_client.h"
#include "api/json_read.h"
#include "api/market_list.h"
#include "api/security_code.h"
#include "api/unicode_text.h"

namespace vornitel::api {

namespace {

// The suggestion endpoint answers poorly to tiny counts, so it is always asked for at least 5.
constexpr std::uint64_t MIN_SUGGEST_COUNT = 5;
// Enough of the most active stocks to find any name a user is likely to type.
constexpr std::uint64_t FALLBACK_PAGE_SIZE = 500;

// Kept entries of the suggestion answer, or nothing when the request or the parse failed. A
// failure here is not reported: the market-list fallback decides the outcome instead.
std::optional<std::vector<models::StockItem>>
suggest(const Settings& settings, std::string_view keyword, std::uint64_t limit) {
  const std::uint64_t count = std::max(limit, MIN_SUGGEST_COUNT);
  const std::string url = "https://" + settings.em_search_host +
                          "/api/suggest/get?input=" + urlencoding_encode(keyword) +
                          "&type=14&token=" + settings.em_search_token +
                          "&count=" + std::to_string(count);
  const auto doc = get_json(settings, url, errors::SUGGEST);
  if (!doc) {
    return std::nullopt;
  }
  std::vector<models::StockItem> items;
  for (const auto& entry : array_at(object_at(*doc, "QuotationCodeTable"), "Data")) {
    models::StockItem item;
    item.code = std::string(trim_unicode(text_at(entry, "Code")));
    item.name = std::string(trim_unicode(text_at(entry, "Name")));
    const std::string quote_id(trim_unicode(text_at(entry, "QuoteID")));
    // Market numbers 0 and 1 are the Shenzhen/Beijing and Shanghai A-share markets; other
    // numbers are funds, indices, Hong Kong or US listings.
    const bool a_share = quote_id.starts_with("0.") || quote_id.starts_with("1.");
    if (item.code.empty() || item.name.empty() || !a_share) {
      continue;
    }
    items.push_back(std::move(item));
  }
  return items;
}

} // namespace

Result<std::vector<models::StockItem>>
search_stocks(const Settings& settings, std::string_view keyword, std::uint64_t limit) {
  const std::string_view trimmed = trim_unicode(keyword);
  if (trimmed.empty()) {
    return std::vector<models::StockItem>{};
  }

  if (auto found = suggest(settings, trimmed, limit); found && !found->empty()) {
    if (found->size() > limit) {
      found->resize(static_cast<std::size_t>(limit));
    }
    return std::move(*found);
  }

  auto list = fetch_market_list(settings, FALLBACK_PAGE_SIZE);
  if (!list) {
    return fail(list.error());
  }
  const std::string needle = to_upper_unicode(trimmed);
  std::vector<models::StockItem> selected;
  for (auto& item : *list) {
    if (selected.size() >= limit) {
      break;
    }
    // The code is only upper-cased when the name did not match (codes are nearly always
    // digits, but the provider does not promise it).
    if (to_upper_unicode(item.name).find(needle) != std::string::npos ||
        to_upper_unicode(item.code).find(needle) != std::string::npos) {
      selected.push_back(std::move(item));
    }
  }
  return selected;
}

} // namespace vornitel::api
