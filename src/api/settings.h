// Settings of the market-data client: provider hosts, referer, access tokens, trusted roots.
// Read once from the environment at process start and passed down as a const value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/request_budget.h"

namespace vornitel::api {

struct Settings {
  // Host names, optionally with ":port". Schemes are fixed per endpoint.
  std::string em_search_host = "searchapi.eastmoney.com";
  std::string em_list_host = "push2.eastmoney.com";
  std::string em_kline_host = "push2his.eastmoney.com";
  std::string tx_kline_host = "web.ifzq.gtimg.cn";
  std::string tx_minute_host = "web.ifzq.gtimg.cn";
  std::string referer = "https://quote.eastmoney.com/";
  std::string em_list_token = "3e5a7c1f0b2d4e6a8c0e2a4c6e8a0c2e";
  std::string em_search_token = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
  // PEM file of trusted roots used instead of the system's; verification stays on either way.
  std::optional<std::string> ca_bundle;
  // Requests share kept-alive connections across the process. Off only where the cost of a new
  // connection per request is to be measured (benchmarks); no environment variable sets it.
  bool reuse_connections = true;
  // Shared by every copy of these settings, so all requests of the process draw on one budget
  // per host. Null: no limit and no back-off (tests that do not look at pacing).
  std::shared_ptr<RequestBudget> budget;
};

// VORNITEL_EM_SEARCH_HOST, VORNITEL_EM_LIST_HOST, VORNITEL_EM_KLINE_HOST, VORNITEL_TX_KLINE_HOST,
// VORNITEL_TX_MINUTE_HOST, VORNITEL_REFERER, VORNITEL_EM_LIST_TOKEN, VORNITEL_EM_SEARCH_TOKEN,
// VORNITEL_CA_BUNDLE; unset or empty variables keep the defaults above. The request budget
// allows VORNITEL_REQUESTS_PER_MINUTE requests per rolling minute per host (0: no limit), else
// `default_requests_per_minute`; back-off applies either way. A value that is not a whole
// number is reported on standard error and the default kept. `log` gets the budget's lines.
Settings settings_from_env(std::size_t default_requests_per_minute = 0,
                           std::function<void(const std::string&)> log = {});

} // namespace vornitel::api
