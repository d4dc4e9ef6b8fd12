// Settings of the market-data client, read from VORNITEL_* environment variables.
#include "api/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vornitel::api {

namespace {

// An unset or empty variable keeps the built-in default, so `VAR= vornitel-cli ...` cannot
// leave a request without a host.
void read_var(const char* name, std::string& target) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') {
    target = value;
  }
}

// Digits only, no sign, no spaces; anything else (or a value past a billion) is refused.
std::optional<std::size_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

} // namespace

Settings settings_from_env(std::size_t default_requests_per_minute,
                           std::function<void(const std::string&)> log) {
  Settings s;
  read_var("VORNITEL_EM_SEARCH_HOST", s.em_search_host);
  read_var("VORNITEL_EM_LIST_HOST", s.em_list_host);
  read_var("VORNITEL_EM_KLINE_HOST", s.em_kline_host);
  read_var("VORNITEL_TX_KLINE_HOST", s.tx_kline_host);
  read_var("VORNITEL_TX_MINUTE_HOST", s.tx_minute_host);
  read_var("VORNITEL_REFERER", s.referer);
  read_var("VORNITEL_EM_LIST_TOKEN", s.em_list_token);
  read_var("VORNITEL_EM_SEARCH_TOKEN", s.em_search_token);
  std::string ca;
  read_var("VORNITEL_CA_BUNDLE", ca);
  if (!ca.empty()) {
    s.ca_bundle = ca;
  }
  BudgetOptions budget;
  budget.per_minute = default_requests_per_minute;
  budget.log = std::move(log);
  std::string per_minute;
  read_var("VORNITEL_REQUESTS_PER_MINUTE", per_minute);
  if (!per_minute.empty()) {
    if (const auto n = whole_number(per_minute)) {
      budget.per_minute = *n;
    } else {
      std::fprintf(stderr,
                   "vornitel: VORNITEL_REQUESTS_PER_MINUTE=%s is not a whole number of requests; "
                   "keeping %zu (0 means no limit)\n",
                   per_minute.c_str(), default_requests_per_minute);
    }
  }
  s.budget = std::make_shared<RequestBudget>(std::move(budget));
  return s;
}

} // namespace vornitel::api
