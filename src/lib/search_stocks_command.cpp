// search_stocks: the page's keyword goes straight to the stock search.
#include "api/search.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string keyword;
  std::uint64_t limit = 20;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.keyword = d.required_string("keyword");
  a.limit = d.count("limit").value_or(20);
  return a;
}

Result<std::vector<models::StockItem>> run(const api::Settings& s, const Args& a) {
  return api::search_stocks(s, a.keyword, a.limit);
}

} // namespace

extern const Command SEARCH_STOCKS_COMMAND = make_command<decode, run>("search_stocks");

} // namespace vornitel::lib
