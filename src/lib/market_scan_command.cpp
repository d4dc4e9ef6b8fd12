// market_scan: the whole market's list in pages, compared with the previous pass of the day.
#include "api/market_pages.h"
#include "engine/market_scan.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

struct Args {
  std::string preset = "balanced";
  double min_amount = 0;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.preset = d.optional_string("preset").value_or("balanced");
  a.min_amount = d.number("minAmount").value_or(0);
  return a;
}

Result<models::MarketScanResult> run(const api::Settings& s, const Args& a) {
  // The pages are read first and alone; the store is touched only once they are all in.
  auto pass = api::fetch_whole_market(s, engine::MARKET_STATE.last_total());
  if (!pass) {
    return fail(pass.error());
  }
  engine::MarketScanOptions options;
  options.preset = a.preset;
  options.min_amount = a.min_amount;
  options.total = pass->total;
  auto result = engine::scan_market(engine::MARKET_STATE, pass->quotes, options);
  result.total = pass->total;
  result.failed_pages = pass->failed_pages;
  return result;
}

} // namespace

extern const Command MARKET_SCAN_COMMAND = make_command<decode, run>("market_scan");

} // namespace vornitel::lib
