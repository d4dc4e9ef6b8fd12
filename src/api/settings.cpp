// Settings of the market-data client, read from VORNITEL_* environment variables.
#include "api/settings.h"

#include <cstdlib>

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

} // namespace

Settings settings_from_env() {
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
  return s;
}

} // namespace vornitel::api
