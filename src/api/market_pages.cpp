// Whole-market list: pages read concurrently by a fetch pool, rows read leniently.
#include "api/market_pages.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_set>

#include "api/http_client.h"
#include "api/json_read.h"
#include "api/unicode_text.h"

namespace vornitel::api {

namespace {

// Shanghai and Shenzhen A shares with their boards, plus Beijing. Ordered by code, not by
// amount: pages are read a few milliseconds apart, and under an amount order a stock whose
// turnover just passed its neighbour's would move to the next page and be read twice or not
// at all.
constexpr const char* PAGE_QUERY_TAIL =
    "&po=0&np=1&fltt=2&invt=2&fid=f12"
    "&fs=m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23,m:0+t:81+s:2048"
    "&fields=f2,f3,f5,f6,f10,f11,f12,f13,f14,f15,f16,f17,f18,f22,f124";

struct Page {
  std::vector<models::MarketQuote> quotes;
  std::uint64_t total = 0;
};

Page read_page(const nlohmann::json& doc) {
  Page page;
  const auto& data = object_at(doc, "data");
  page.total = static_cast<std::uint64_t>(std::max(0.0, number_at(data, "total")));
  for (const auto& row : array_at(data, "diff")) {
    models::MarketQuote q;
    q.code = std::string(trim_unicode(text_at(row, "f12")));
    q.name = std::string(trim_unicode(text_at(row, "f14")));
    if (q.code.empty() || q.name.empty()) {
      continue;
    }
    const auto* price = member_at(row, "f2");
    // A suspended stock has no price today: the provider writes "-".
    q.suspended = price == nullptr || !price->is_number() || price->get<double>() <= 0;
    q.market = static_cast<int>(number_at(row, "f13"));
    q.price = number_at(row, "f2");
    q.change_pct = number_at(row, "f3");
    q.volume = number_at(row, "f5");
    q.amount = number_at(row, "f6");
    const auto* change_5m = member_at(row, "f11");
    q.has_change_5m = change_5m != nullptr && change_5m->is_number();
    q.change_5m = number_at(row, "f11");
    q.high = number_at(row, "f15");
    q.low = number_at(row, "f16");
    q.open = number_at(row, "f17");
    q.prev_close = number_at(row, "f18");
    q.updated = static_cast<std::int64_t>(number_at(row, "f124"));
    page.quotes.push_back(std::move(q));
  }
  return page;
}

std::uint64_t pages_for(std::uint64_t total) {
  return std::max<std::uint64_t>(1, (total + MARKET_PAGE_ROWS - 1) / MARKET_PAGE_ROWS);
}

} // namespace

std::string market_page_url(const Settings& settings, std::uint64_t page) {
  return "http://" + settings.em_list_host + "/api/qt/clist/get?pn=" + std::to_string(page) +
         "&pz=" + std::to_string(MARKET_PAGE_ROWS) + "&ut=" + settings.em_list_token +
         PAGE_QUERY_TAIL;
}

void run_fetch_pool(std::size_t count, std::size_t concurrency,
                    const std::function<void(std::size_t)>& job) {
  const std::size_t threads = std::min(count, std::max<std::size_t>(1, concurrency));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      job(i);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break; // fewer threads: the ones there are take the rest
    }
  }
  work(); // the caller is one of the fetchers
  for (auto& t : pool) {
    t.join();
  }
}

Result<MarketPass> fetch_whole_market(const Settings& settings, std::uint64_t expected_total,
                                      std::size_t concurrency) {
  MarketPass pass;
  std::vector<std::optional<Result<Page>>> results;
  auto fetch = [&](std::uint64_t from, std::uint64_t to) { // pages [from, to], 1-based
    results.resize(to);
    run_fetch_pool(static_cast<std::size_t>(to - from + 1), concurrency, [&](std::size_t i) {
      const std::uint64_t page = from + i;
      auto doc = get_json(settings, market_page_url(settings, page), errors::MARKET_LIST);
      results[page - 1] = doc ? Result<Page>(read_page(*doc)) : Result<Page>(fail(doc.error()));
    });
    for (std::uint64_t p = from; p <= to; ++p) {
      if (*results[p - 1]) {
        pass.total = std::max(pass.total, (*results[p - 1])->total);
      }
    }
  };

  std::uint64_t asked = expected_total > 0 ? pages_for(expected_total) : 1;
  fetch(1, asked);
  if (pass.total > 0 && pages_for(pass.total) > asked) {
    const std::uint64_t more = pages_for(pass.total);
    fetch(asked + 1, more);
    asked = more;
  }
  pass.pages = asked;

  std::unordered_set<std::string> seen;
  for (auto& r : results) {
    if (!*r) {
      ++pass.failed_pages;
      continue;
    }
    for (auto& q : (*r)->quotes) {
      if (seen.insert(q.code).second) {
        pass.quotes.push_back(std::move(q));
      }
    }
  }
  if (pass.failed_pages == pass.pages) {
    return fail(results.front()->error());
  }
  return pass;
}

} // namespace vornitel::api
