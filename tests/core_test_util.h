// Small helpers shared by the core tests: fixture files and settings aimed at fake providers.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "api/settings.h"

namespace vornitel::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VORNITEL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing fixture " + name);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Default settings with every host pointing at one address (a fake, or a closed port).
inline api::Settings settings_for(const std::string& host) {
  api::Settings s;
  s.em_search_host = host;
  s.em_list_host = host;
  s.em_kline_host = host;
  s.tx_kline_host = host;
  s.tx_minute_host = host;
  return s;
}

} // namespace vornitel::testing
