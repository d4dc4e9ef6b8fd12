// A loopback Eastmoney serving daily bars per code, for the daily-analysis command tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "daily_bars.h"
#include "support/fake_provider.h"

namespace vornitel::testing {

inline constexpr const char* EM_KLINE_PATH = "/api/qt/stock/kline/get";
inline constexpr const char* EM_LIST_PATH = "/api/qt/clist/get";

// The code behind "secid=1.600519&...", or "" when the query has no secid.
inline std::string code_of_secid_query(const std::string& query) {
  const std::size_t at = query.find("secid=");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + 6;
  const std::string secid = query.substr(start, query.find('&', start) - start);
  const std::size_t dot = secid.find('.');
  return dot == std::string::npos ? secid : secid.substr(dot + 1);
}

// Eastmoney answers each code's bars; a code it does not know gets {"data":null}, as the real
// endpoint answers for an unknown security.
inline void serve_daily_bars(FakeProvider& em,
                             std::map<std::string, std::vector<models::OHLCV>> by_code) {
  std::map<std::string, std::string> bodies;
  for (const auto& [code, bars] : by_code) {
    bodies[code] = eastmoney_klines_body(bars);
  }
  em.on(EM_KLINE_PATH, [bodies = std::move(bodies)](const FakeRequest& req) {
    const auto it = bodies.find(code_of_secid_query(req.query));
    return FakeResponse::json(it == bodies.end() ? R"({"rc":0,"data":null})" : it->second);
  });
}

} // namespace vornitel::testing
