// analyze_stock: one year of daily bars, then signal detection and its summary.
#include "api/kline.h"
#include "engine/analysis.h"
#include "engine/config.h"
#include "lib/command_bodies.h"
#include "lib/strategy_overrides.h"

namespace vornitel::lib {

namespace {

// About one trading year.
constexpr std::uint64_t ANALYSIS_BARS = 260;

} // namespace

Result<models::AnalysisResult> analyze_stock_command(const api::Settings& s,
                                                     const AnalyzeArgs& args) {
  const engine::EngineConfig config = engine::resolve_config(to_overrides(args.strategy));
  auto bars = api::fetch_ohlcv_by_code(s, args.code, ANALYSIS_BARS);
  if (!bars) {
    return fail(bars.error()); // already carries its prefix
  }
  if (bars->empty()) {
    return fail("股票 " + args.code + " 无K线数据");
  }
  return engine::analyze_bars(args.code, args.name, *bars, config, args.top);
}

} // namespace vornitel::lib
