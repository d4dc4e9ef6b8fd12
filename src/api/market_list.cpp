// Market list: one request to the Eastmoney list endpoint, rows read leniently.
#include "api/market_list.h"

#include <string>

#include "api/http_client.h"
#include "api/json_read.h"
#include "api/unicode_text.h"

namespace vornitel::api {

namespace {

// Filter (Shanghai/Shenzhen A shares and their boards) and field list are sent literally:
// the endpoint expects the plus signs, colons and commas unencoded.
constexpr const char* LIST_QUERY_TAIL = "&fltt=2&invt=2&fid=f6&fs=m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23"
                                        "&fields=f12,f14,f2,f3,f6,f8";

} // namespace

Result<std::vector<models::StockItem>> fetch_market_list(const Settings& settings,
                                                         std::uint64_t page_size) {
  const std::string url = "http://" + settings.em_list_host +
                          "/api/qt/clist/get?pn=1&pz=" + std::to_string(page_size) +
                          "&po=1&np=1&ut=" + settings.em_list_token + LIST_QUERY_TAIL;
  const auto doc = get_json(settings, url, errors::MARKET_LIST);
  if (!doc) {
    return fail(doc.error());
  }

  std::vector<models::StockItem> items;
  for (const auto& row : array_at(object_at(*doc, "data"), "diff")) {
    models::StockItem item;
    item.code = std::string(trim_unicode(text_at(row, "f12")));
    item.name = std::string(trim_unicode(text_at(row, "f14")));
    if (item.code.empty() || item.name.empty()) {
      continue;
    }
    item.price = number_at(row, "f2");
    item.pct = number_at(row, "f3");
    item.amount = number_at(row, "f6");
    item.vol_ratio = number_at(row, "f8");
    items.push_back(std::move(item));
  }
  return items;
}

} // namespace vornitel::api
