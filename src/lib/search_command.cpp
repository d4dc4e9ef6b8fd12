// search_stocks: the bridge's arguments go straight to the stock search.
#include "api/search.h"
#include "lib/command_bodies.h"

namespace vornitel::lib {

Result<std::vector<models::StockItem>>
search_stocks_command(const api::Settings& s, const std::string& keyword, std::uint64_t limit) {
  return api::search_stocks(s, keyword, limit);
}

} // namespace vornitel::lib
