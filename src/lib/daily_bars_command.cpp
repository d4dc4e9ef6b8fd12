// daily_bars: the daily bars behind analyze_stock, for the page's K-line chart. Same fetch
// (Eastmoney, then Tencent), same error texts, the bars as the provider lists them.
#include "api/errors.h"
#include "api/kline.h"
#include "lib/command.h"

namespace vornitel::lib {

namespace {

// The count analyze_stock asks for, so the chart shows the bars its signals were found on.
constexpr std::uint64_t DEFAULT_BARS = 260;

struct Args {
  std::string code;
  std::uint64_t count = DEFAULT_BARS;
};

Args decode(ArgDecoder& d) {
  Args a;
  a.code = d.required_string("code");
  a.count = d.count("count").value_or(DEFAULT_BARS);
  return a;
}

Result<std::vector<models::OHLCV>> run(const api::Settings& s, const Args& a) {
  auto bars = api::fetch_ohlcv_by_code(s, a.code, a.count);
  if (!bars) {
    return fail(bars.error()); // already carries its prefix
  }
  if (bars->empty()) {
    return fail(api::errors::no_bars(a.code));
  }
  return bars;
}

} // namespace

extern const Command DAILY_BARS_COMMAND = make_command<decode, run>("daily_bars");

} // namespace vornitel::lib
